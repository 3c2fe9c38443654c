// Commit and free-list save.
//
// Invariants kept:
// - Nothing in the data file changes before the page flush. The pages a
//   commit wrote reach the file (and, without MDB_NOSYNC, the disk) before
//   the meta that names them; the meta write makes the commit visible. Any
//   failure before the meta write aborts the transaction, and no meta ever
//   names the pages it wrote.
// - After the free-list save every page of the file is in exactly one
//   place: a tree (with its overflow runs and sub-databases), a free-page
//   record, or the two meta pages. The record keyed by the committing
//   transaction lists the pages it freed; reclaimed pages it did not use go
//   back in records keyed at or below me_pglast, which every live reader's
//   snapshot is above.
// - A nested commit hands the child's pages, lists, records and handle
//   states to its parent, which then sees exactly what the child did.
#include "mdb_commit.h"
#include "mdb_pagebuf.h"
#include "mdb_hooks.h"
#include "mdb_map.h"
#include "mdb_search.h"
#include "mdb_cursor_read.h"
#include "mdb_alloc.h"
#include "mdb_flush.h"
#include "mdb_delete.h"
#include "mdb_dbi.h"
#include "mdb_lock.h"
#include "mdb_meta.h"
#include "mdb_txn.h"

#include <cerrno>
#include <cstdint>

namespace {

/* How a commit that writes nothing ends the transaction. */
constexpr unsigned END_EMPTY_COMMIT =
    MDB_END_EMPTY_COMMIT | MDB_END_UPDATE | MDB_END_FREE | MDB_END_SLOT;

unsigned dpage_count(const MDB_page *mp) { return IS_OVERFLOW(mp) ? MP_PAGES(mp) : 1; }

/* ---- nested commit ------------------------------------------------------- */

/* The parent had spilled pages that the child has dirty again: they will be
 * written from the child's copies. Both lists are sorted (spill list
 * descending, dirty list ascending). */
void drop_respilled(MDB_IDL spill, MDB_ID2L dirty) {
  unsigned d = dirty[0].mid, out = 0;
  for (unsigned i = 1, n = spill[0]; i <= n; i++) {
    const MDB_ID e = spill[i];
    while (d && (MDB_ID(dirty[d].mid) << 1) > e)
      d--;
    if (d && (MDB_ID(dirty[d].mid) << 1) == e)
      continue;
    spill[++out] = e;
  }
  spill[0] = out;
}

/* The child wrote pages out early that the parent still holds dirty: the
 * parent's copies are older and must not be written over them. */
void drop_child_spilled(MDB_env *env, MDB_ID2L dst, MDB_IDL spill) {
  for (unsigned i = 1; i <= spill[0]; i++) {
    MDB_ID pn = spill[i];
    if (pn & 1)
      continue; /* unspilled again: the child's dirty copy stands */
    pn >>= 1;
    unsigned y = mdb_mid2l_search(dst, pn);
    if (y > dst[0].mid || dst[y].mid != pn)
      continue;
    MDB_page *mp = static_cast<MDB_page *>(dst[y].mptr);
    mdb_dpage_free(env, mp, dpage_count(mp));
    for (; y < dst[0].mid; y++)
      dst[y] = dst[y + 1];
    dst[0].mid--;
  }
}

/* Merges the child's dirty list into the parent's (both ascending) from
 * the high end; where both hold a page the child's copy wins. */
int merge_dirty(MDB_txn *parent, MDB_txn *txn) {
  MDB_env *env = txn->mt_env;
  MDB_ID2L dst = parent->mt_dirty_list, src = txn->mt_dirty_list;
  unsigned x = dst[0].mid, y = src[0].mid, common = 0;
  for (unsigned i = 1, j = 1; i <= x && j <= y;) {
    if (dst[i].mid < src[j].mid)
      i++;
    else if (dst[i].mid > src[j].mid)
      j++;
    else {
      common++;
      i++;
      j++;
    }
  }
  const unsigned len = x + y - common;
  if (len > MDB_IDL_UM_MAX)
    return MDB_TXN_FULL;
  dst[0].mid = 0; /* a floor for the downward scans */
  unsigned i = len;
  for (; y; dst[i--] = src[y--]) {
    const MDB_ID yp = src[y].mid;
    while (yp < dst[x].mid)
      dst[i--] = dst[x--];
    if (yp == dst[x].mid) {
      MDB_page *mp = static_cast<MDB_page *>(dst[x--].mptr);
      mdb_dpage_free(env, mp, dpage_count(mp));
    }
  }
  /* The parent's remaining entries are already in place. */
  mdb_eassert(env, i == x);
  dst[0].mid = len;
  return MDB_SUCCESS;
}

/* Commits child txn into its parent and frees it. */
int commit_child(MDB_txn *txn) {
  MDB_txn *parent = txn->mt_parent;
  MDB_env *env = txn->mt_env;
  int rc = mdb_midl_append_list(&parent->mt_free_pgs, txn->mt_free_pgs);
  if (rc) {
    mdb_txn_abort(txn);
    return rc;
  }
  mdb_midl_free(txn->mt_free_pgs);
  txn->mt_free_pgs = nullptr;
  /* From here on a failure cannot be undone: it fails the parent. */
  parent->mt_next_pgno = txn->mt_next_pgno;
  parent->mt_flags = txn->mt_flags;

  mdb_cursors_close(txn, true);

  std::memcpy(parent->mt_dbs, txn->mt_dbs, txn->mt_numdbs * sizeof(MDB_db));
  parent->mt_numdbs = txn->mt_numdbs;
  mdb_main_flags_changed(parent);
  parent->mt_dbflags[FREE_DBI] = txn->mt_dbflags[FREE_DBI];
  parent->mt_dbflags[MAIN_DBI] = txn->mt_dbflags[MAIN_DBI];
  for (MDB_dbi i = CORE_DBS; i < txn->mt_numdbs; i++)
    parent->mt_dbflags[i] = uint8_t(txn->mt_dbflags[i] | (parent->mt_dbflags[i] & DB_NEW));

  if (parent->mt_spill_pgs && parent->mt_spill_pgs[0])
    drop_respilled(parent->mt_spill_pgs, txn->mt_dirty_list);
  if (txn->mt_spill_pgs && txn->mt_spill_pgs[0])
    drop_child_spilled(env, parent->mt_dirty_list, txn->mt_spill_pgs);
  if ((rc = merge_dirty(parent, txn)))
    parent->mt_flags |= MDB_TXN_ERROR;
  mdb_free(txn->mt_dirty_list);
  txn->mt_dirty_list = nullptr;
  parent->mt_dirty_room = txn->mt_dirty_room;

  if (txn->mt_spill_pgs) {
    if (parent->mt_spill_pgs) {
      int rc2 = mdb_midl_append_list(&parent->mt_spill_pgs, txn->mt_spill_pgs);
      if (rc2) {
        parent->mt_flags |= MDB_TXN_ERROR;
        if (!rc)
          rc = rc2;
      }
      mdb_midl_free(txn->mt_spill_pgs);
      mdb_midl_sort(parent->mt_spill_pgs);
    } else {
      parent->mt_spill_pgs = txn->mt_spill_pgs;
    }
    txn->mt_spill_pgs = nullptr;
  }

  if (txn->mt_loose_pgs) {
    if (!parent->mt_loose_pgs) {
      parent->mt_loose_pgs = txn->mt_loose_pgs;
    } else {
      MDB_page *last = parent->mt_loose_pgs;
      while (MDB_page *next = mdb_loose_next(last))
        last = next;
      mdb_set_loose_next(last, txn->mt_loose_pgs);
    }
  }
  parent->mt_loose_count += txn->mt_loose_count;

  parent->mt_last_workid = txn->mt_last_workid;
  parent->mt_child = nullptr;
  /* The environment keeps the reclaimed-page list as the child left it. */
  mdb_midl_free(reinterpret_cast<MDB_ntxn *>(txn)->mnt_pgstate.mf_pghead);
  mdb_free(txn);
  return rc;
}

/* ---- top-level commit ---------------------------------------------------- */

/* The records of the named databases changed in txn go into the main
 * database. */
int store_named_records(MDB_txn *txn) {
  if (txn->mt_numdbs <= CORE_DBS)
    return MDB_SUCCESS;
  MDB_cursor mc;
  mdb_cursor_init(&mc, txn, MAIN_DBI, nullptr);
  MDB_cursor_refs refs(&mc);
  for (MDB_dbi i = CORE_DBS; i < txn->mt_numdbs; i++) {
    if (!(txn->mt_dbflags[i] & DB_DIRTY))
      continue;
    if (TXN_DBI_CHANGED(txn, i))
      return MDB_BAD_DBI;
    MDB_val data = {sizeof(MDB_db), &txn->mt_dbs[i]};
    int rc = mdb_cursor_put(&mc, &txn->mt_dbxs[i].md_name, &data, F_SUBDATA);
    if (rc)
      return rc;
  }
  return MDB_SUCCESS;
}

/* Writes, syncs and publishes a top-level transaction that changed
 * something. On failure the caller aborts it. */
int commit_top(MDB_txn *txn) {
  MDB_env *env = txn->mt_env;
  int rc;
  if ((rc = store_named_records(txn)) || (rc = mdb_freelist_save(txn)))
    return rc;
  mdb_midl_free(env->me_pghead);
  env->me_pghead = nullptr;
  mdb_midl_shrink(&txn->mt_free_pgs);

  if ((rc = mdb_page_flush(txn, 0)))
    return rc;
  /* What the flush left in the dirty list must be loose pages. */
  if (unsigned(txn->mt_loose_count) < txn->mt_dirty_list[0].mid) {
    mdb_problem_set_loose_count(unsigned(txn->mt_loose_count),
                                (unsigned long)txn->mt_dirty_list[0].mid);
    return MDB_PROBLEM;
  }

  /* A meta is steady only when the pages it names were flushed, whichever
   * of the transaction and the environment asked not to flush. */
  const bool flushed = !((txn->mt_flags | env->me_flags) & MDB_NOSYNC);
  if (!(txn->mt_flags & MDB_NOSYNC) && (rc = mdb_env_flush_data(env, false, txn->mt_next_pgno)))
    return rc;
  uint16_t &fflags = txn->mt_dbs[FREE_DBI].md_flags;
  if (!flushed && (env->me_flags & MDB_STEADYMETA))
    fflags = uint16_t(fflags | MDB_META_WEAK);
  else
    fflags = uint16_t(fflags & ~MDB_META_WEAK);
  if ((rc = mdb_env_write_meta(txn, MDB_META_TXN_PAGE)))
    return rc;
  if (flushed)
    env->me_synced_txnid = txn->mt_txnid;

  /* The commit is visible from here on: it ends as committed whatever the
   * lock downgrade answers. */
  if (env->me_flags & MDB_PREVSNAPSHOT) {
    if (!(env->me_flags & MDB_NOLOCK)) {
      int excl = 1;
      rc = mdb_env_share_locks(env, &excl);
    }
    env->me_flags &= ~uint32_t(MDB_PREVSNAPSHOT);
  }
  mdb_txn_end(txn, MDB_END_COMMITTED | MDB_END_UPDATE);
  return rc;
}

/* ---- free-list save ------------------------------------------------------ */

/* Without a reclaimed-page list the loose pages cannot go back to one: they
 * join the pages this transaction freed, and leave the dirty list (without
 * a write map) so that they are not written. */
int loose_to_freed(MDB_txn *txn, unsigned *handled) {
  MDB_env *env = txn->mt_env;
  int rc = mdb_midl_need(&txn->mt_free_pgs, MDB_ID(txn->mt_loose_count));
  if (rc)
    return rc;
  const bool writemap = (txn->mt_flags & MDB_WRITEMAP) != 0;
  MDB_ID2L dl = txn->mt_dirty_list;
  unsigned n = 0;
  for (MDB_page *mp = txn->mt_loose_pgs; mp;) {
    MDB_page *next = mdb_loose_next(mp);
    if (n++ == unsigned(txn->mt_loose_count))
      return MDB_PROBLEM;     /* the count is behind the list */
    mdb_clear_loose_link(mp); /* in the map itself under MDB_WRITEMAP */
    mdb_midl_xappend(txn->mt_free_pgs, mp->mp_pgno);
    if (!writemap) {
      const unsigned x = mdb_mid2l_search(dl, mp->mp_pgno);
      mdb_eassert(env, x <= dl[0].mid);
      mdb_eassert(env, dl[x].mid == mp->mp_pgno);
      dl[x].mptr = nullptr;
      mdb_dpage_free(env, mp, 1);
    }
    mp = next;
  }
  if (!writemap) {
    unsigned out = 0;
    for (unsigned i = 1; i <= dl[0].mid; i++)
      if (dl[i].mptr)
        dl[++out] = dl[i];
    dl[0].mid = out;
  }
  txn->mt_loose_pgs = nullptr;
  txn->mt_loose_count = 0;
  *handled += n;
  return MDB_SUCCESS;
}

/* Loose pages left at the end go back to the reclaimed-page list (they stay
 * in the dirty list, marked loose, and are not written). */
int loose_to_pghead(MDB_txn *txn, unsigned *handled) {
  MDB_env *env = txn->mt_env;
  const unsigned count = unsigned(txn->mt_loose_count);
  int rc;
  if (!env->me_pghead) {
    if (!(env->me_pghead = mdb_midl_alloc(2 * count + 1)))
      return ENOMEM;
  } else if ((rc = mdb_midl_need(&env->me_pghead, 2 * count + 1))) {
    return rc;
  }
  MDB_IDL mop = env->me_pghead;
  /* A sorted list of them in the free end of the allocation. */
  MDB_IDL loose = mop + MDB_IDL_ALLOCLEN(mop) - count;
  unsigned n = 0;
  for (MDB_page *mp = txn->mt_loose_pgs; mp && n < count;) {
    MDB_page *next = mdb_loose_next(mp);
    loose[++n] = mp->mp_pgno;
    mdb_clear_loose_link(mp); /* in the map itself under MDB_WRITEMAP */
    mp = next;
  }
  loose[0] = n;
  mdb_midl_sort(loose);
  mdb_midl_xmerge(mop, loose);
  txn->mt_loose_pgs = nullptr;
  txn->mt_loose_count = 0;
  *handled += n;
  return MDB_SUCCESS;
}

/* Fills the records reserved for the reclaimed pages, smallest key first,
 * each with the smallest ids left (descending within a record). Nothing may
 * be allocated meanwhile: the list is detached and the dirty room 0. */
int fill_reserved(MDB_txn *txn, MDB_cursor *mc, int64_t mop_len) {
  MDB_env *env = txn->mt_env;
  MDB_IDL mop = env->me_pghead;
  const uint32_t room = txn->mt_dirty_room;
  env->me_pghead = nullptr;
  txn->mt_dirty_room = 0;
  MDB_val key, data;
  int rc = mdb_cursor_first(mc, &key, &data);
  for (; rc == MDB_SUCCESS; rc = mdb_cursor_next(mc, &key, &data, MDB_NEXT)) {
    if (key.mv_size != sizeof(txnid_t)) {
      rc = mdb_corrupted(txn);
      break;
    }
    txnid_t id = mdb_load<txnid_t>(key.mv_data);
    int64_t len = int64_t(data.mv_size / sizeof(MDB_ID)) - 1;
    if (len < 0 || id > env->me_pglast) {
      rc = mdb_corrupted(txn);
      break;
    }
    if (len > mop_len) {
      len = mop_len;
      data.mv_size = uint32_t((len + 1) * sizeof(MDB_ID));
    }
    /* The record is its count and the ids after it, written as they lie in
     * the list; the word in front is borrowed for the count. */
    MDB_ID *at = mop + (mop_len - len);
    const MDB_ID save = *at;
    *at = MDB_ID(len);
    key.mv_data = &id;
    data.mv_data = at;
    rc = mdb_cursor_put(mc, &key, &data, MDB_CURRENT | MDB_NOSPILL);
    *at = save;
    if (rc || !(mop_len -= len))
      break;
  }
  env->me_pghead = mop;
  txn->mt_dirty_room = room;
  return rc;
}

/* At the maximum file size the save could not copy the free-page tree's
 * paths nor store its records, and a transaction that freed pages could
 * never commit: a full file could not be shrunk. Like the deletions that
 * freed them, the save may then go beyond the maximum, by what it can need
 * at most; the map is made to cover that before it starts. */
void room_for_the_save(MDB_txn *txn) {
  MDB_env *env = txn->mt_env;
  if (!env->me_maxfilesize || env->me_maxfilesize > env->me_mapsize)
    return;
  const uint64_t ids = uint64_t(txn->mt_free_pgs[0]) + uint64_t(txn->mt_loose_count) +
                       (env->me_pghead ? env->me_pghead[0] : 0);
  if (!ids)
    return;
  const uint64_t depth = txn->mt_dbs[FREE_DBI].md_depth + 1;
  const uint64_t records = ids / uint64_t(env->me_maxfree_1pg) + 3;
  /* Both ends of the tree copied and every record put splitting a path
   * (single pages, which the loose pages serve first), and the run of this
   * transaction's record when it is too large for a node; twice that, for
   * the rounds in which the lists grow. */
  const uint64_t bytes = (ids + 1) * sizeof(MDB_ID);
  const uint64_t run =
      bytes + NODESIZE + sizeof(txnid_t) > env->me_nodemax ? mdb_run_pages(env, bytes) : 0;
  const uint64_t singles = 2 * (2 * depth + records * (depth + 1));
  const uint64_t loose = uint64_t(txn->mt_loose_count);
  if (!run && singles <= loose)
    return;
  const uint64_t need = 2 * run + (singles > loose ? singles - loose : 0);
  const uint64_t end = uint64_t(txn->mt_next_pgno) + need;
  if (end <= env->me_maxpg || end * env->me_psize > MDB_MAX_MAPSIZE)
    return;
  mdb_map_resize(env, uint32_t(end * env->me_psize), pgno_t(end));
}

/* Writes the free lists into the free-page database: the pages this
 * transaction freed in a record under its id, and the reclaimed pages it did
 * not use, with the loose ones, in the records they came from. */
int freelist_save_in_room(MDB_txn *txn) {
  MDB_env *env = txn->mt_env;
  const int64_t maxfree = env->me_maxfree_1pg;
  MDB_cursor mc;
  mdb_cursor_init(&mc, txn, FREE_DBI, nullptr);
  MDB_cursor_refs refs(&mc);
  int rc;
  unsigned handled = 0;

  if (env->me_pghead) {
    /* The first page of the free-page tree is touched (and its old number
     * freed) before the records are counted. */
    rc = mdb_page_search(&mc, nullptr, MDB_PS_FIRST | MDB_PS_MODIFY);
    if (rc && rc != MDB_NOTFOUND)
      return rc;
  }

  /* Reserved records are zeroed beyond their count word only where the
   * buffer could hold stale bytes. */
  const int64_t clean_limit =
      (env->me_flags & (MDB_NOMEMINIT | MDB_WRITEMAP)) ? INT64_MAX : maxfree;
  txnid_t pglast = 0, head_id = 0;
  MDB_ID freecnt = 0;
  int64_t total_room = 0, head_room = 0, mop_len = 0;
  bool more = true;
  for (;;) {
    MDB_val key, data;
    /* The records merged into me_pghead go, and with them any room
     * reserved so far (the ids may have moved). */
    while (pglast < env->me_pglast) {
      if ((rc = mdb_cursor_first(&mc, &key, nullptr)))
        return rc;
      if (key.mv_size != sizeof(txnid_t))
        return mdb_corrupted(txn);
      pglast = head_id = mdb_load<txnid_t>(key.mv_data);
      total_room = head_room = 0;
      if (pglast > env->me_pglast)
        return mdb_corrupted(txn);
      if ((rc = mdb_cursor_del(&mc, 0)))
        return rc;
    }

    /* This transaction's freed pages, in one record under its id. Reserving
     * it may free pages in turn: then it is reserved again, larger.
     * Without a reclaimed-page list the loose pages have no other record to
     * go to: the record is reserved with room for them, its own pages are
     * taken from them, and the rest join the freed pages. So a transaction
     * that freed pages commits even in a full file. */
    if (freecnt < txn->mt_free_pgs[0] || (!env->me_pghead && txn->mt_loose_pgs)) {
      if (!freecnt) {
        rc = mdb_page_search(&mc, nullptr, MDB_PS_LAST | MDB_PS_MODIFY);
        if (rc && rc != MDB_NOTFOUND)
          return rc;
      }
      txnid_t id = txn->mt_txnid;
      key.mv_size = sizeof id;
      key.mv_data = &id;
      MDB_ID room;
      do {
        room = txn->mt_free_pgs[0] + (env->me_pghead ? 0u : MDB_ID(txn->mt_loose_count));
        data.mv_size = uint32_t((uint64_t(room) + 1) * sizeof(MDB_ID));
        if ((rc = mdb_cursor_put(&mc, &key, &data, MDB_RESERVE)))
          return rc;
        if (!env->me_pghead && txn->mt_loose_pgs && (rc = loose_to_freed(txn, &handled)))
          return rc;
      } while (room < txn->mt_free_pgs[0]);
      freecnt = txn->mt_free_pgs[0];
      mdb_midl_sort(txn->mt_free_pgs);
      std::memcpy(data.mv_data, txn->mt_free_pgs, MDB_IDL_SIZEOF(txn->mt_free_pgs));
      std::memset(mdb_bytes(data.mv_data) + MDB_IDL_SIZEOF(txn->mt_free_pgs), 0,
                  data.mv_size - MDB_IDL_SIZEOF(txn->mt_free_pgs));
      continue;
    }

    /* Room for the reclaimed pages not used (and the loose ones), in
     * records keyed head_id, head_id - 1, ...: each of them at most a page
     * of ids, spread so that no record needs an overflow run. */
    mop_len = env->me_pghead ? int64_t(env->me_pghead[0]) + txn->mt_loose_count : 0;
    if (total_room >= mop_len) {
      if (total_room == mop_len || !more)
        break;
      more = false; /* one more round shrinks the last record */
    } else if (head_room >= maxfree && head_id > 1) {
      head_id--;
      head_room = 0;
    }
    total_room -= head_room;
    head_room = mop_len - total_room;
    if (head_room > maxfree && head_id > 1) {
      head_room /= head_id;
      head_room += maxfree - head_room % (maxfree + 1);
    } else if (head_room < 0) {
      head_room = 0;
    }
    txnid_t hid = head_id;
    key.mv_size = sizeof hid;
    key.mv_data = &hid;
    data.mv_size = uint32_t((head_room + 1) * int64_t(sizeof(MDB_ID)));
    if ((rc = mdb_cursor_put(&mc, &key, &data, MDB_RESERVE)))
      return rc;
    /* An empty record until the fill below. */
    std::memset(data.mv_data, 0, head_room > clean_limit ? data.mv_size : sizeof(MDB_ID));
    total_room += head_room;
  }

  if (txn->mt_loose_pgs) {
    if ((rc = loose_to_pghead(txn, &handled)))
      return rc;
    mop_len = env->me_pghead[0];
  }

  rc = mop_len > 0 ? fill_reserved(txn, &mc, mop_len) : MDB_SUCCESS;
  /* The page flush leaves the loose pages in the dirty list; commit checks
   * that nothing else stayed. */
  if (!(txn->mt_flags & MDB_WRITEMAP))
    txn->mt_loose_count = int(handled);
  return rc;
}

}  // namespace

/* Only while the save runs may mdb_page_alloc hand out pages of the room made
 * for it beyond the maximum file size: no insertion ever takes that room. */
int mdb_freelist_save(MDB_txn *txn) {
  room_for_the_save(txn);
  txn->mt_flags |= MDB_TXN_SAVING;
  const int rc = freelist_save_in_room(txn);
  txn->mt_flags &= ~MDB_TXN_SAVING;
  return rc;
}

int mdb_txn_commit(MDB_txn *txn) {
  if (!txn)
    return EINVAL;
  int rc;
  if (txn->mt_child && (rc = mdb_txn_commit(txn->mt_child))) {
    mdb_txn_abort(txn);
    return rc;
  }
  MDB_env *env = txn->mt_env;
  if (txn->mt_flags & MDB_RDONLY) {
    mdb_txn_end(txn, END_EMPTY_COMMIT);
    return MDB_SUCCESS;
  }
  if (txn->mt_flags & (MDB_TXN_FINISHED | MDB_TXN_ERROR)) {
    if (txn->mt_parent)
      txn->mt_parent->mt_flags |= MDB_TXN_ERROR;
    mdb_txn_abort(txn);
    return MDB_BAD_TXN;
  }
  if (txn->mt_parent)
    return commit_child(txn);
  if (txn != env->me_txn) {
    mdb_txn_abort(txn);
    return EINVAL;
  }
  mdb_cursors_close(txn, false);
  if (!txn->mt_dirty_list[0].mid && !(txn->mt_flags & (MDB_TXN_DIRTY | MDB_TXN_SPILLS))) {
    mdb_txn_end(txn, END_EMPTY_COMMIT);
    return MDB_SUCCESS;
  }
  rc = commit_top(txn);
  /* commit_top ends a transaction whose meta it wrote. */
  if (rc && !(txn->mt_flags & MDB_TXN_FINISHED))
    mdb_txn_abort(txn);
  return rc;
}
