// Transactions: begin, renew, reset, end and abort, and tree statistics.
//
// A read-only transaction holds a reader slot whose mr_txnid names its
// snapshot from begin to end, so that no writer reuses a page the snapshot
// can reach. A write transaction holds the writer lock from renew to end:
// the lock-file mutex shared by every process, or under MDB_NOLOCK this
// process's own lock of the data file. Either way a thread that already
// holds it is refused at once (EBUSY) instead of waiting on itself.
//
// Work stamps: a page is dirty for a write transaction when its mp_txnid is
// at least the transaction's mt_workid. The top-level stamp is the multiple
// of 16 above the transaction id, each nested child's is 16 above its
// parent's highest stamp, so a chain of transactions has strictly rising
// stamps, all above the id (which spilled pages carry). Stamps and ids are
// 32 bits in the file: a write transaction is refused (EOVERFLOW) before the
// id space runs out, and when a child's stamp would pass 2^32 the chain is
// renumbered downwards, every dirty page of each transaction taking that
// transaction's new stamp.
#include "mdb_txn.h"
#include "mdb_pagebuf.h"
#include "mdb_hooks.h"
#include "mdb_map.h"
#include "mdb_search.h"
#include "mdb_cursor_read.h"
#include "mdb_alloc.h"
#include "mdb_lock.h"
#include "mdb_meta.h"

#include <algorithm>
#include <cerrno>

#ifdef MDB_TEST_SEAMS
void (*mdb_test_reader_snapshot)(MDB_txn *txn);
#endif

namespace {

/* The last committed id after which a write transaction may still begin:
 * its id and stamp (id | 15) + 1 then stay below 2^32. */
constexpr txnid_t MDB_LAST_WRITABLE_ID = 0xFFFFFFEEu;
constexpr uint32_t MDB_STAMP_STEP = 16;
/* The remap at transaction start: whole units, at most the largest whole
 * number of units in 32 bits. */
constexpr uint64_t MDB_REMAP_UNIT = 262144;
constexpr uint64_t MDB_REMAP_MAX = 0xFFFC0000u;
constexpr uint64_t STAMP_OVERFLOW = UINT64_MAX;

// ---- Records ----

/* A read-only transaction's block: the record, then per handle an MDB_db
 * and a flag byte. */
MDB_txn *alloc_read_txn(MDB_env *env) {
  const size_t n = env->me_maxdbs;
  size_t size = sizeof(MDB_txn);
  if (!mdb_add_array(&size, n, sizeof(MDB_db)) || !mdb_add_array(&size, n, 1))
    return nullptr;
  MDB_txn *txn = static_cast<MDB_txn *>(mdb_calloc(1, size));
  if (!txn)
    return nullptr;
  txn->mt_dbs = reinterpret_cast<MDB_db *>(txn + 1);
  txn->mt_dbflags = reinterpret_cast<unsigned char *>(txn->mt_dbs + n);
  if (env->me_flags & MDB_REMAP_CHUNKS) {
    if (!(txn->mt_rpages = static_cast<MDB_ID3L>(mdb_calloc(MDB_TRPAGE_SIZE, sizeof(MDB_ID3))))) {
      mdb_free(txn);
      return nullptr;
    }
    txn->mt_rpcheck = MDB_TRPAGE_CHECK;
  }
  return txn;
}

/* A nested transaction's block: the record with the saved parent state,
 * then per handle a cursor-list pointer, an MDB_db and a flag byte (ordered
 * by alignment). It uses its parent's sequence numbers. */
MDB_txn *alloc_child_txn(MDB_env *env) {
  const size_t n = env->me_maxdbs;
  size_t size = sizeof(MDB_ntxn);
  if (!mdb_add_array(&size, n, sizeof(MDB_cursor *)) || !mdb_add_array(&size, n, sizeof(MDB_db)) ||
      !mdb_add_array(&size, n, 1))
    return nullptr;
  MDB_ntxn *ntxn = static_cast<MDB_ntxn *>(mdb_calloc(1, size));
  if (!ntxn)
    return nullptr;
  MDB_txn *txn = &ntxn->mnt_txn;
  txn->mt_cursors = reinterpret_cast<MDB_cursor **>(ntxn + 1);
  txn->mt_dbs = reinterpret_cast<MDB_db *>(txn->mt_cursors + n);
  txn->mt_dbflags = reinterpret_cast<unsigned char *>(txn->mt_dbs + n);
  return txn;
}

/* Frees a record this file allocated (never me_txn0). A child shares its
 * parent's remap list. */
void free_txn(MDB_txn *txn) {
  if (!txn->mt_parent)
    mdb_free(txn->mt_rpages);
  mdb_free(txn);
}

MDB_pgstate &saved_pgstate(MDB_txn *child) {
  return reinterpret_cast<MDB_ntxn *>(child)->mnt_pgstate;
}

// ---- Work stamps ----

/* Renumbers the stamps of txn and its ancestors from the bottom of the
 * top-level id's block of 16 upwards, each transaction 16 above the one
 * before, and gives every page in each dirty list its owner's new stamp
 * (they may carry the stamps of committed children). Returns txn's new
 * stamp, or STAMP_OVERFLOW when it does not fit 32 bits; the ancestors
 * renumbered by then keep a valid order. */
uint64_t restamp_chain(MDB_txn *txn) {
  const uint64_t base = txn->mt_parent ? restamp_chain(txn->mt_parent)
                                       : uint64_t(txn->mt_txnid & ~txnid_t(MDB_STAMP_STEP - 1));
  if (base == STAMP_OVERFLOW || base + MDB_STAMP_STEP > UINT32_MAX)
    return STAMP_OVERFLOW;
  const txnid_t stamp = txnid_t(base + MDB_STAMP_STEP);
  MDB_ID2L dl = txn->mt_dirty_list;
  for (unsigned i = 1; i <= dl[0].mid; i++)
    static_cast<MDB_page *>(dl[i].mptr)->mp_txnid = stamp;
  txn->mt_workid = txn->mt_last_workid = stamp;
  return stamp;
}

/* The stamp of a new child of parent: 0 when even a renumbered chain has
 * none left below 2^32. */
txnid_t child_stamp(MDB_txn *parent) {
  const txnid_t top = UINT32_MAX - MDB_STAMP_STEP;
  if (parent->mt_last_workid > top &&
      (restamp_chain(parent) == STAMP_OVERFLOW || parent->mt_last_workid > top))
    return 0;
  return parent->mt_last_workid + MDB_STAMP_STEP;
}

// ---- Cursors of nested transactions ----

/* Moves the parent's cursors into the child, keeping a backup of each (and
 * of its sub-cursor) to restore when the child aborts. ENOMEM leaves the
 * cursors moved so far in the child, with their backups. */
int cursors_shadow(MDB_txn *parent, MDB_txn *child) {
  for (uint32_t i = parent->mt_numdbs; i-- > 0;) {
    MDB_cursor *mc = parent->mt_cursors[i];
    while (mc) {
      MDB_cursor_couple *bk = static_cast<MDB_cursor_couple *>(
          mdb_malloc(mc->mc_xcursor ? sizeof(MDB_cursor_couple) : sizeof(MDB_cursor)));
      if (!bk)
        return ENOMEM;
      bk->outer = *mc;
      mc->mc_backup = &bk->outer;
      mc->mc_db = &child->mt_dbs[i];
      mc->mc_dbflag = &child->mt_dbflags[i];
      mc->mc_txn = child;
      if (MDB_xcursor *mx = mc->mc_xcursor) {
        bk->inner = *mx;
        mx->mx_cursor.mc_txn = child;
      }
      // Under the remap cache the backup holds its pages as the cursor does.
      if (parent->mt_rpages) {
        mdb_cursor_hold(&bk->outer, 1);
        if (mc->mc_xcursor)
          mdb_cursor_hold(&bk->inner.mx_cursor, 1);
      }
      mc->mc_next = child->mt_cursors[i];
      child->mt_cursors[i] = mc;
      mc = bk->outer.mc_next;
    }
  }
  return MDB_SUCCESS;
}

int begin_child(MDB_env *env, MDB_txn *parent, unsigned flags, MDB_txn **ret) {
  const txnid_t stamp = child_stamp(parent);
  if (!stamp)
    return EOVERFLOW;
  MDB_txn *txn = alloc_child_txn(env);
  if (!txn)
    return ENOMEM;
  txn->mt_dirty_list = static_cast<MDB_ID2L>(mdb_malloc(sizeof(MDB_ID2) * MDB_IDL_UM_SIZE));
  if (!txn->mt_dirty_list || !(txn->mt_free_pgs = mdb_midl_alloc(MDB_IDL_UM_MAX))) {
    mdb_free(txn->mt_dirty_list);
    mdb_free(txn);
    return ENOMEM;
  }
  txn->mt_dirty_list[0].mid = 0;
  txn->mt_flags = flags;
  txn->mt_env = env;
  txn->mt_dbxs = env->me_dbxs;
  txn->mt_workid = txn->mt_last_workid = stamp;
  txn->mt_dbiseqs = parent->mt_dbiseqs;
  txn->mt_txnid = parent->mt_txnid;
  txn->mt_dirty_room = parent->mt_dirty_room;
  txn->mt_next_pgno = parent->mt_next_pgno;
  txn->mt_last_pgno = parent->mt_last_pgno;
  txn->mt_held_pgno = parent->mt_held_pgno;
  txn->mt_numdbs = parent->mt_numdbs;
  txn->mt_rpages = parent->mt_rpages;
  txn->mt_rpcheck = parent->mt_rpcheck;
  txn->mt_parent = parent;
  parent->mt_child = txn;
  parent->mt_flags |= MDB_TXN_HAS_CHILD;
  std::memcpy(txn->mt_dbs, parent->mt_dbs, txn->mt_numdbs * sizeof(MDB_db));
  for (uint32_t i = 0; i < txn->mt_numdbs; i++)
    txn->mt_dbflags[i] = parent->mt_dbflags[i] & ~DB_NEW;

  // The child works on a copy of the reclaimed pages; the parent's list
  // comes back when the child ends. A failed copy leaves me_pghead null, so
  // the end below frees nothing of the parent's.
  MDB_pgstate &saved = saved_pgstate(txn);
  saved.mf_pghead = env->me_pghead;
  saved.mf_pglast = env->me_pglast;
  int rc = MDB_SUCCESS;
  if (MDB_IDL pghead = saved.mf_pghead) {
    if ((env->me_pghead = mdb_midl_alloc(pghead[0])))
      std::memcpy(env->me_pghead, pghead, MDB_IDL_SIZEOF(pghead));
    else
      rc = ENOMEM;
  }
  if (!rc)
    rc = cursors_shadow(parent, txn);
  if (rc) {
    mdb_txn_end(txn, MDB_END_FAIL_BEGINCHILD | MDB_END_FREE);
    return rc;
  }
  *ret = txn;
  return MDB_SUCCESS;
}

// ---- Renew ----

/* The reader slot and snapshot of a read-only transaction: the meta that
 * snapshot committed, or null after an error in *rc. */
MDB_meta *renew_reader(MDB_txn *txn, bool *claimed, int *rc) {
  MDB_env *env = txn->mt_env;
  MDB_txninfo *ti = env->me_txns;
  if (!ti) {
    MDB_meta *meta = mdb_env_pick_meta(env);
    txn->mt_txnid = meta->mm_txnid;
    txn->mt_reader = nullptr;
    return meta;
  }
  MDB_reader *r = (env->me_flags & MDB_NOTLS) ? txn->mt_reader : nullptr;
  *claimed = (env->me_flags & MDB_NOTLS) && !r;
  if ((*rc = mdb_reader_slot(env, &r)))
    return nullptr;
  txn->mt_reader = r;
  txn->mt_txnid = mdb_reader_snapshot(ti, r);
  return env->me_metas[txn->mt_txnid & 1].load();
}

/* The writer lock and the state of a top-level write transaction: the meta
 * of the last commit, or null after an error in *rc. */
MDB_meta *renew_writer(MDB_txn *txn, int *rc) {
  MDB_env *env = txn->mt_env;
  if ((*rc = mdb_writer_lock(env)))
    return nullptr;
  MDB_meta *meta;
  txnid_t last;
  if (MDB_txninfo *ti = env->me_txns) {
    last = mdb_lload(&ti->mti_txnid);
    meta = env->me_metas[last & 1].load();
  } else {
    meta = mdb_env_pick_meta(env);
    last = meta->mm_txnid;
  }
  if (last > MDB_LAST_WRITABLE_ID) {
    mdb_writer_unlock(env);
    *rc = EOVERFLOW;
    return nullptr;
  }
  const bool writemap = env->me_flags & MDB_WRITEMAP;
  txn->mt_child = nullptr;
  txn->mt_loose_pgs = nullptr;
  txn->mt_loose_count = 0;
  txn->mt_dirty_room = writemap ? 1 : MDB_IDL_UM_MAX;
  txn->mt_dirty_list = env->me_dirty_list;
  txn->mt_dirty_list[0].mid = 0;
  txn->mt_txnid = last + 1;
  txn->mt_workid = txn->mt_last_workid = writemap ? txn->mt_txnid : (txn->mt_txnid | 15) + 1;
  txn->mt_free_pgs = env->me_free_pgs;
  txn->mt_free_pgs[0] = 0;
  txn->mt_spill_pgs = nullptr;
  env->me_txn = txn;
  std::memcpy(txn->mt_dbiseqs, env->me_dbiseqs, env->me_maxdbs * sizeof(uint32_t));
  return meta;
}

/* Grows this process's map when another process grew the file past it.
 * The size is computed in 64 bits, and mdb_map_resize re-checks the
 * need under the remap lock, so a racing thread's larger map is never
 * replaced by a smaller one. */
int remap_for(MDB_txn *txn) {
  MDB_env *env = txn->mt_env;
  if (env->me_maxpg.load() >= txn->mt_next_pgno)
    return MDB_SUCCESS;
  const uint64_t want =
      ((uint64_t(txn->mt_next_pgno) * 2 * env->me_psize) & ~(MDB_REMAP_UNIT - 1)) + MDB_REMAP_UNIT;
  return mdb_map_resize(env, uint32_t(std::min(want, MDB_REMAP_MAX)), txn->mt_next_pgno);
}

// ---- End ----

/* Gives the dirty page buffers back. */
void dirty_pages_free(MDB_txn *txn) {
  MDB_env *env = txn->mt_env;
  MDB_ID2L dl = txn->mt_dirty_list;
  const bool flushing = txn->mt_flags & MDB_TXN_FLUSHING;
  for (unsigned i = 1; i <= dl[0].mid; i++) {
    MDB_page *dp = static_cast<MDB_page *>(dl[i].mptr);
    const unsigned pages = flushing ? env->me_flush_counts[i] : IS_OVERFLOW(dp) ? MP_PAGES(dp) : 1;
    mdb_dpage_free(env, dp, pages);
  }
  dl[0].mid = 0;
}

/* Keeps or forgets the handles opened in txn. */
void handles_end(MDB_txn *txn, unsigned mode) {
  MDB_env *env = txn->mt_env;
  if (mode & MDB_END_UPDATE) {
    for (uint32_t i = txn->mt_numdbs; i-- > CORE_DBS;)
      if (txn->mt_dbflags[i] & DB_NEW)
        mdb_dbflags_store(env, i, uint16_t(txn->mt_dbs[i].md_flags | MDB_VALID));
    /* Raised only, after the flags it covers: a reader beginning meanwhile
     * takes either count with the flags of every handle below it. Read-only
     * transactions that kept handles end on their own threads, hence the
     * compare-and-swap. */
    uint32_t n = env->me_numdbs.load(std::memory_order_relaxed);
    while (n < txn->mt_numdbs &&
           !env->me_numdbs.compare_exchange_weak(n, txn->mt_numdbs, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
    }
    return;
  }
  for (uint32_t i = txn->mt_numdbs; i-- > CORE_DBS;) {
    MDB_dbx *x = &env->me_dbxs[i];
    if (!(txn->mt_dbflags[i] & DB_NEW) || !x->md_name.mv_size)
      continue;
    void *name = x->md_name.mv_data;
    x->md_name.mv_size = 0;
    x->md_name.mv_data = nullptr;
    mdb_dbflags_store(env, i, 0);
    env->me_dbiseqs[i]++;
    mdb_free(name);
  }
}

void write_txn_end(MDB_txn *txn, unsigned mode) {
  MDB_env *env = txn->mt_env;
  MDB_IDL pghead = env->me_pghead;
  if (!(mode & MDB_END_UPDATE)) /* a commit has closed them already */
    mdb_cursors_close(txn, false);
  if (!(env->me_flags & MDB_WRITEMAP))
    dirty_pages_free(txn);
  txn->mt_numdbs = 0;
  txn->mt_flags = MDB_TXN_FINISHED;
  mdb_midl_free(txn->mt_spill_pgs);
  txn->mt_spill_pgs = nullptr;
  if (MDB_txn *parent = txn->mt_parent) {
    parent->mt_child = nullptr;
    parent->mt_flags &= ~MDB_TXN_HAS_CHILD;
    const MDB_pgstate &saved = saved_pgstate(txn);
    env->me_pghead = saved.mf_pghead;
    env->me_pglast = saved.mf_pglast;
    mdb_midl_free(txn->mt_free_pgs);
    mdb_free(txn->mt_dirty_list);
  } else {
    mdb_midl_shrink(&txn->mt_free_pgs);
    env->me_free_pgs = txn->mt_free_pgs;
    env->me_pghead = nullptr;
    env->me_pglast = 0;
    env->me_txn = nullptr;
    mdb_writer_unlock(env);
  }
  mdb_midl_free(pghead);
}

}  // namespace

int mdb_txn_attach(MDB_txn *txn) {
  MDB_env *env = txn->mt_env;
  bool claimed = false;
  int rc = MDB_SUCCESS;
  MDB_meta *meta =
      (txn->mt_flags & MDB_RDONLY) ? renew_reader(txn, &claimed, &rc) : renew_writer(txn, &rc);
  if (!meta)
    return rc;
  MDB_txninfo *ti = (txn->mt_flags & MDB_RDONLY) ? env->me_txns : nullptr;
  for (;;) {
#ifdef MDB_TEST_SEAMS
    if (ti && mdb_test_reader_snapshot)
      mdb_test_reader_snapshot(txn);
#endif
    std::memcpy(txn->mt_dbs, meta->mm_dbs, CORE_DBS * sizeof(MDB_db));
    txn->mt_next_pgno = meta->mm_last_pg + 1;
    txn->mt_last_pgno = meta->mm_last_pg;
    // A reader copies without a lock: once two commits have passed its id,
    // the second has rewritten this meta slot, and the copy may be its
    // record or a torn one. The last id unchanged since the copy (fence:
    // the copy's reads come first) says the slot was not rewritten.
    if (!ti)
      break;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (mdb_lload(&ti->mti_txnid) == txn->mt_txnid)
      break;
    txn->mt_txnid = mdb_reader_snapshot(ti, txn->mt_reader);
    meta = env->me_metas[txn->mt_txnid & 1].load();
  }
  txn->mt_flags &= MDB_RDONLY;
  txn->mt_numdbs = env->me_numdbs.load(std::memory_order_acquire);
  for (uint32_t i = CORE_DBS; i < txn->mt_numdbs; i++) {
    const unsigned x = mdb_dbflags_load(env, i);
    txn->mt_dbs[i].md_flags = uint16_t(x & ~MDB_VALID);
    txn->mt_dbflags[i] = (x & MDB_VALID) ? DB_VALID | DB_USRVALID | DB_STALE : 0;
  }
  txn->mt_dbflags[MAIN_DBI] = DB_VALID | DB_USRVALID;
  txn->mt_dbflags[FREE_DBI] = DB_VALID;
  const unsigned fail_mode = MDB_END_FAIL_BEGIN | (claimed ? MDB_END_SLOT : 0);
  if (env->me_flags & MDB_FATAL_ERROR) {
    mdb_txn_end(txn, fail_mode);
    return MDB_PANIC;
  }
  if ((txn->mt_flags & MDB_RDONLY) &&
      txn->mt_next_pgno > env->me_file_pages.load(std::memory_order_relaxed) &&
      (rc = mdb_map_file_pages(env))) {
    mdb_txn_end(txn, fail_mode);
    return rc;
  }
  txn->mt_held_pgno = pgno_t(
      std::min<uint64_t>(txn->mt_next_pgno, env->me_file_pages.load(std::memory_order_relaxed)));
  // A snapshot beyond the map cannot be read from it.
  if ((rc = remap_for(txn)))
    mdb_txn_end(txn, fail_mode);
  return rc;
}

int mdb_txn_begin(MDB_env *env, MDB_txn *parent, unsigned int flags, MDB_txn **ret) {
  if (!env || !ret || !env->me_map.load())
    return EINVAL;
  flags &= MDB_TXN_BEGIN_FLAGS;
  flags |= env->me_flags & MDB_WRITEMAP;
  if ((env->me_flags & MDB_RDONLY) & ~flags)
    return EACCES;
  if (parent) {
    flags |= parent->mt_flags;
    if (flags & (MDB_RDONLY | MDB_WRITEMAP | MDB_TXN_BLOCKED))
      return (parent->mt_flags & MDB_RDONLY) ? EINVAL : MDB_BAD_TXN;
    return begin_child(env, parent, flags, ret);
  }
  MDB_txn *txn = env->me_txn0;
  if (flags & MDB_RDONLY) {
    if (!(txn = alloc_read_txn(env)))
      return ENOMEM;
    txn->mt_flags = flags;
    txn->mt_env = env;
    txn->mt_dbxs = env->me_dbxs;
    txn->mt_dbiseqs = env->me_dbiseqs;
  }
  int rc = mdb_txn_attach(txn);
  if (rc) {
    if (txn != env->me_txn0)
      free_txn(txn);
    return rc;
  }
  txn->mt_flags |= flags;
  *ret = txn;
  return MDB_SUCCESS;
}

void mdb_txn_end(MDB_txn *txn, unsigned mode) {
  MDB_env *env = txn->mt_env;
  handles_end(txn, mode);
  if (txn->mt_flags & MDB_RDONLY) {
    if (MDB_reader *r = txn->mt_reader) {
      mdb_reader_end(env, r, (mode & MDB_END_SLOT) != 0);
      // A thread's slot stays with the thread; a MDB_NOTLS transaction
      // keeps its own until it is released.
      if (!(env->me_flags & MDB_NOTLS) || (mode & MDB_END_SLOT))
        txn->mt_reader = nullptr;
    }
    txn->mt_numdbs = 0;
    txn->mt_flags |= MDB_TXN_FINISHED;
  } else if (!(txn->mt_flags & MDB_TXN_FINISHED)) {
    write_txn_end(txn, mode);
  }
  // A nested transaction shares its parent's remap-cache list.
  if (!txn->mt_parent && txn->mt_rpages)
    mdb_rpage_txn_release(txn, (mode & MDB_END_FREE) != 0);
  if ((mode & MDB_END_FREE) && txn != env->me_txn0)
    free_txn(txn);
}

void mdb_txn_abort(MDB_txn *txn) {
  if (!txn)
    return;
  if (txn->mt_child)
    mdb_txn_abort(txn->mt_child);
  mdb_txn_end(txn, MDB_END_ABORT | MDB_END_SLOT | MDB_END_FREE);
}

void mdb_txn_reset(MDB_txn *txn) {
  if (txn && (txn->mt_flags & MDB_RDONLY))
    mdb_txn_end(txn, MDB_END_RESET);
}

int mdb_txn_renew(MDB_txn *txn) {
  if (!txn || (txn->mt_flags & (MDB_RDONLY | MDB_TXN_FINISHED)) != (MDB_RDONLY | MDB_TXN_FINISHED))
    return EINVAL;
  return mdb_txn_attach(txn);
}

void mdb_cursors_close(MDB_txn *txn, bool merge) {
  MDB_cursor **cursors = txn->mt_cursors;
  // Under the remap cache every record of a position holds its pages: the
  // one that goes lets go of them.
  const bool remap = txn->mt_rpages != nullptr;
  for (uint32_t i = txn->mt_numdbs; i-- > 0;) {
    MDB_cursor *next;
    for (MDB_cursor *mc = cursors[i]; mc; mc = next) {
      next = mc->mc_next;
      if (MDB_cursor *bk = mc->mc_backup) {
        MDB_xcursor *mx = mc->mc_xcursor;
        if (remap && merge) {
          mdb_cursor_hold(bk, -1);
          if (mx)
            mdb_cursor_hold(&reinterpret_cast<MDB_cursor_couple *>(bk)->inner.mx_cursor, -1);
        } else if (remap) {
          mdb_cursor_unref(mc);
        }
        if (merge) {
          // Back to the parent, keeping the position reached here.
          mc->mc_next = bk->mc_next;
          mc->mc_backup = bk->mc_backup;
          mc->mc_txn = bk->mc_txn;
          mc->mc_db = bk->mc_db;
          mc->mc_dbflag = bk->mc_dbflag;
          if (mx)
            mx->mx_cursor.mc_txn = bk->mc_txn;
        } else {
          *mc = *bk;
          if (mx)
            *mx = reinterpret_cast<MDB_cursor_couple *>(bk)->inner;
        }
        mc = bk;
      } else if (remap) {
        mdb_cursor_unref(mc);
      }
      mdb_free(mc);
    }
    cursors[i] = nullptr;
  }
}

void mdb_db_stat(const MDB_env *env, const MDB_db *db, MDB_stat *st) {
  st->ms_psize = env->me_psize;
  st->ms_depth = db->md_depth;
  st->ms_branch_pages = db->md_branch_pages;
  st->ms_leaf_pages = db->md_leaf_pages;
  st->ms_overflow_pages = db->md_overflow_pages;
  st->ms_entries = db->md_entries;
}

int mdb_stat(MDB_txn *txn, MDB_dbi dbi, MDB_stat *stat) {
  if (!stat || !TXN_DBI_EXIST(txn, dbi, DB_VALID))
    return EINVAL;
  if (txn->mt_flags & MDB_TXN_BLOCKED)
    return MDB_BAD_TXN;
  if (txn->mt_dbflags[dbi] & DB_STALE) {
    // The reload is done here rather than by the cursor's set-up, which
    // keeps its answer to itself: a record that cannot be reloaded (dropped,
    // recreated, damaged) gives its error, never the stale figures.
    MDB_cursor_couple cx;
    txn->mt_dbflags[dbi] &= ~DB_STALE;
    mdb_cursor_init(&cx.outer, txn, dbi, &cx.inner);
    txn->mt_dbflags[dbi] |= DB_STALE;
    MDB_cursor_refs refs(&cx.outer);
    int rc = mdb_page_search(&cx.outer, nullptr, MDB_PS_ROOTONLY);
    if (txn->mt_dbflags[dbi] & DB_STALE)
      return rc;
  }
  mdb_db_stat(txn->mt_env, &txn->mt_dbs[dbi], stat);
  return MDB_SUCCESS;
}
