// Page allocation and map growth.
//
// Every page a write transaction creates comes from mdb_page_alloc, which
// keeps these invariants:
// - a page handed out is dirty in the transaction: its mp_txnid is the work
//   stamp and, unless the map is written directly, it is in the dirty list;
// - a page is reused only when no live snapshot can reach it: loose pages
//   were freed by this very transaction, and free-page records are merged
//   into me_pghead only when their txnid is below the oldest snapshot;
// - me_pghead stays sorted in descending order;
// - the map never shrinks and never ends before a page that was handed out.
//   It grows by the growth ratio in whole 256 KiB units, capped by the
//   maximum file size; once that is reached only deletions get more room.
// - a page handed out holds no loose-list link (a process address);
// - no page past the maximum file size is handed out but to a deletion or
//   to the commit's free-list save, whatever room the map has beyond it.
#include "mdb_alloc.h"
#include "mdb_pagebuf.h"
#include "mdb_hooks.h"
#include "mdb_map.h"
#include "mdb_search.h"
#include "mdb_cursor_read.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace {

constexpr unsigned MDB_GROW_UNIT_SHIFT = 18; /* the map grows in 256 KiB units */
/* The largest whole number of units below 4 GiB: a map size fits 32 bits. */
constexpr uint64_t MDB_GROW_MAX = 0xFFFC0000u;
/* A run of n pages is searched for after each of at most 60n record merges. */
constexpr int64_t MDB_RUN_RETRIES = 60;

/* The txnid below which free-page records may be reused: one below this
 * transaction (the previous commit's record stays untouched), or the last
 * synced meta in steady-meta mode, lowered by every live reader's snapshot.
 * The slots are read without the reader mutex: a slot that changes meanwhile
 * can only hold a newer snapshot, so the result stays a safe bound. */
txnid_t mdb_find_oldest(const MDB_txn *txn) {
  const MDB_env *env = txn->mt_env;
  txnid_t oldest = (env->me_flags & MDB_STEADYMETA) ? env->me_synced_txnid : txn->mt_txnid - 1;
  if (MDB_txninfo *ti = env->me_txns) {
    const MDB_reader *r = mdb_txns_readers(ti);
    for (uint32_t i = mdb_txns_numreaders(ti, env->me_maxreaders); i-- > 0;) {
      if (!mdb_lload(&r[i].mr_pid))
        continue;
      const txnid_t snap = mdb_lload(&r[i].mr_txnid);
      if (snap < oldest)
        oldest = snap;
    }
  }
  return oldest;
}

/* Checks a free-page record as read from the file: a count word that its
 * data holds, followed by distinct page numbers in descending order, each
 * a page that can be free (not a meta page, below the file end). */
int mdb_freerec_check(const MDB_txn *txn, const MDB_val *data, MDB_ID *count) {
  if (data->mv_size < sizeof(MDB_ID))
    return MDB_CORRUPT_HERE;
  const unsigned char *ids = mdb_bytes(data->mv_data);
  const MDB_ID n = mdb_load<MDB_ID>(ids);
  if (uint64_t(n) + 1 > data->mv_size / sizeof(MDB_ID))
    return MDB_CORRUPT_HERE;
  MDB_ID prev = txn->mt_next_pgno;
  for (MDB_ID i = 1; i <= n; i++) {
    const MDB_ID id = mdb_load<MDB_ID>(ids + size_t(i) * sizeof(MDB_ID));
    if (id >= prev || id < CORE_DBS)
      return MDB_CORRUPT_HERE;
    prev = id;
  }
  *count = n;
  return MDB_SUCCESS;
}

/* Merges the checked record data into me_pghead, which has room for it. A
 * record is 4-byte aligned on every page this engine writes; one that is
 * not is merged from an aligned copy. */
int mdb_freerec_merge(MDB_env *env, const MDB_val *data, MDB_ID count) {
  MDB_IDL rec = static_cast<MDB_IDL>(data->mv_data);
  MDB_IDL copy = nullptr;
  if (reinterpret_cast<uintptr_t>(rec) % alignof(MDB_ID)) {
    if (!(copy = mdb_midl_alloc(count)))
      return ENOMEM;
    std::memcpy(copy, rec, (size_t(count) + 1) * sizeof(MDB_ID));
    rec = copy;
  }
  mdb_midl_xmerge(env->me_pghead, rec);
  mdb_midl_free(copy);
  return MDB_SUCCESS;
}

/* The map size that growth by the ratio asks for when pages up to end must
 * fit, capped by the maximum file size; 0 when the ratio gives nothing
 * usable (not finite, negative, below one unit). */
uint64_t mdb_grow_size(const MDB_env *env, uint64_t end) {
  const double target = double(end) * env->me_growratio * double(env->me_psize);
  const double units = 1.0 + std::ldexp(target, -int(MDB_GROW_UNIT_SHIFT));
  if (!std::isfinite(units) || units < 1.0)
    return 0;
  /* Saturate before converting, so that no value passes 32 bits. */
  constexpr double max_units = double(MDB_GROW_MAX >> MDB_GROW_UNIT_SHIFT);
  uint64_t size = uint64_t(units < max_units ? units : max_units) << MDB_GROW_UNIT_SHIFT;
  if (env->me_maxfilesize && size > env->me_maxfilesize)
    size = env->me_maxfilesize;
  return size;
}

/* Makes the map cover pages pgno .. pgno + num - 1, or answers MDB_MAP_FULL
 * leaving the transaction usable. Once the maximum file size is reached only
 * deletions get room, four times their pages, so that they can finish. A
 * size that is not above the current one is never applied, and a mapping
 * that cannot be made keeps the old one. */
int mdb_map_grow(MDB_txn *txn, pgno_t pgno, unsigned num, MDB_alloc_kind kind) {
  MDB_env *env = txn->mt_env;
  const uint64_t end = uint64_t(pgno) + num;
  const uint64_t mapsize = env->me_mapsize;
  uint64_t size;
  if (env->me_maxfilesize && env->me_maxfilesize <= mapsize) {
    if (kind != MDB_ALLOC_DELETE)
      return MDB_MAP_FULL;
    size = mapsize + uint64_t(num) * env->me_psize * 4;
    if (size > MDB_MAX_MAPSIZE)
      size = 0;
  } else {
    size = mdb_grow_size(env, end);
  }
  if (size > mapsize)
    mdb_map_resize(env, uint32_t(size), 0);
  return end <= env->me_maxpg ? MDB_SUCCESS : MDB_MAP_FULL;
}

/* The pages an allocation of this kind may hand out lie below this number:
 * for anything but a deletion or the free-list save, the pages that fit the
 * maximum file size. So the room that deletions and saves got beyond the
 * maximum, and the pages there that they free again, never take an
 * insertion past it. */
uint64_t mdb_alloc_cap(const MDB_txn *txn, MDB_alloc_kind kind) {
  const MDB_env *env = txn->mt_env;
  if (!env->me_maxfilesize || kind == MDB_ALLOC_DELETE || (txn->mt_flags & MDB_TXN_SAVING))
    return UINT64_MAX;
  return env->me_maxfilesize / env->me_psize;
}

/* Takes the first loose page below cap off the loose list, or null. */
MDB_page *mdb_loose_take(MDB_txn *txn, uint64_t cap) {
  MDB_page *prev = nullptr;
  for (MDB_page *mp = txn->mt_loose_pgs; mp; prev = mp, mp = mdb_loose_next(mp)) {
    if (mp->mp_pgno >= cap)
      continue;
    if (prev)
      mdb_set_loose_next(prev, mdb_loose_next(mp));
    else
      txn->mt_loose_pgs = mdb_loose_next(mp);
    txn->mt_loose_count--;
    return mp;
  }
  return nullptr;
}

/* How many ids of a descending list (its count word first, len ids after
 * it, at any alignment) lie below cap. */
uint64_t mdb_ids_below(const void *list, MDB_ID len, uint64_t cap) {
  const unsigned char *ids = mdb_bytes(list);
  uint64_t n = 0;
  while (n < len && mdb_load<MDB_ID>(ids + size_t(len - n) * sizeof(MDB_ID)) < cap)
    n++;
  return n;
}

/* Position of the first (highest-positioned) run of num consecutive page
 * numbers below cap in the descending list mop, scanning from its tail, or
 * 0. The run occupies positions i - num + 1 .. i, with mop[i] its first
 * page. */
unsigned mdb_pghead_run(const MDB_ID *mop, unsigned num, uint64_t cap) {
  const MDB_ID len = mop[0];
  for (unsigned i = len; i >= num && uint64_t(mop[i]) + num <= cap; i--)
    if (mop[i - (num - 1)] == mop[i] + (num - 1))
      return i;
  return 0;
}

/* Takes the run found at position i out of mop, closing the gap. */
void mdb_pghead_take(MDB_ID *mop, unsigned i, unsigned num) {
  const MDB_ID len = mop[0];
  std::memmove(mop + i - num + 1, mop + i + 1, (len - i) * sizeof(MDB_ID));
  mop[0] = len - num;
}

/* The free-page records that may be reclaimed, oldest first: those after
 * me_pglast (the newest one merged into me_pghead) whose txnid is below the
 * oldest snapshot in use. The cached bound is recomputed at most once per
 * walk; reading a record changes nothing. */
class MDB_reclaimable {
 public:
  explicit MDB_reclaimable(MDB_txn *txn) : txn_(txn), refs_(&m2_) { m2_.mc_txn = txn; }

  /* The next record, checked, with its txnid and page count; MDB_NOTFOUND
   * when none is left, or an error of the walk. */
  int next(txnid_t *id, MDB_val *data, MDB_ID *count) {
    MDB_env *env = txn_->mt_env;
    if (op_ == MDB_FIRST) {
      last_ = env->me_pglast;
      oldest_ = env->me_pgoldest;
      mdb_cursor_init(&m2_, txn_, FREE_DBI, nullptr);
      if (last_)
        op_ = MDB_SET_RANGE;
    }
    last_++;
    if (too_recent(last_))
      return MDB_NOTFOUND;
    MDB_val key;
    key.mv_size = sizeof(last_);
    key.mv_data = &last_;
    int rc = mdb_cursor_get(&m2_, &key, data, op_);
    if (rc)
      return rc;
    op_ = MDB_NEXT;
    if (key.mv_size != sizeof(txnid_t))
      return MDB_CORRUPT_HERE;
    last_ = mdb_load<txnid_t>(key.mv_data);
    if (too_recent(last_))
      return MDB_NOTFOUND;
    *id = last_;
    return mdb_freerec_check(txn_, data, count);
  }

 private:
  /* Records with an id at or above oldest are still readable. */
  bool too_recent(txnid_t id) {
    if (id >= oldest_ && !recomputed_) {
      oldest_ = txn_->mt_env->me_pgoldest = mdb_find_oldest(txn_);
      recomputed_ = true;
    }
    return id >= oldest_;
  }

  MDB_txn *txn_;
  MDB_cursor m2_{}; /* set up when the first record is read */
  MDB_cursor_refs refs_;
  MDB_cursor_op op_ = MDB_FIRST;
  bool recomputed_ = false;
  txnid_t last_ = 0, oldest_ = 0;
};

/* Merges reclaimable free-page records into me_pghead until it holds a run
 * of num pages below cap. Answers the run's position in *pos, or 0 when the
 * pages must come from the end of the file; errors of the walk set
 * MDB_TXN_ERROR. */
int mdb_pghead_fill(MDB_txn *txn, unsigned num, uint64_t cap, unsigned *pos) {
  MDB_env *env = txn->mt_env;
  int64_t retry = MDB_RUN_RETRIES * num;
  MDB_reclaimable records(txn);
  int rc;
  *pos = 0;
  for (;;) {
    MDB_IDL mop = env->me_pghead;
    if (mop && mop[0] >= num) {
      if ((*pos = mdb_pghead_run(mop, num, cap)))
        return MDB_SUCCESS;
      /* A single page is sought in every record, as mdb_page_room counts. */
      if (num > 1 && --retry < 0)
        return MDB_SUCCESS;
    }
    txnid_t id;
    MDB_val data;
    MDB_ID count;
    if ((rc = records.next(&id, &data, &count))) {
      if (rc == MDB_NOTFOUND)
        return MDB_SUCCESS;
      break;
    }
    if (!env->me_pghead) {
      if (!(env->me_pghead = mdb_midl_alloc(count))) {
        rc = ENOMEM;
        break;
      }
    } else if ((rc = mdb_midl_need(&env->me_pghead, count))) {
      break;
    }
    if ((rc = mdb_freerec_merge(env, &data, count)))
      break;
    env->me_pglast = id;
  }
  txn->mt_flags |= MDB_TXN_ERROR;
  return rc;
}

}  // namespace

int mdb_page_alloc(MDB_txn *txn, int num, MDB_page **mp, MDB_alloc_kind kind) {
  MDB_env *env = txn->mt_env;
  *mp = nullptr;
  mdb_eassert(env, num > 0);
  const unsigned n = unsigned(num);

  const uint64_t cap = mdb_alloc_cap(txn, kind);
  if (n == 1 && txn->mt_loose_pgs) {
    if (MDB_page *np = mdb_loose_take(txn, cap)) {
      SET_MP_FLAGS(np, 0);
      mdb_clear_loose_link(np);
      *mp = np;
      return MDB_SUCCESS;
    }
  }
  if (!txn->mt_dirty_room) {
    txn->mt_flags |= MDB_TXN_ERROR;
    return MDB_TXN_FULL;
  }

  unsigned pos;
  int rc = mdb_pghead_fill(txn, n, cap, &pos);
  if (rc)
    return rc;
  pgno_t pgno;
  if (pos) {
    pgno = env->me_pghead[pos];
  } else {
    pgno = txn->mt_next_pgno;
    const uint64_t end = std::min<uint64_t>(env->me_maxpg, cap);
    if (uint64_t(pgno) + n >= end && (rc = mdb_map_grow(txn, pgno, n, kind)))
      return rc;
  }

  /* The buffer comes first, so that running out of memory changes nothing. */
  MDB_page *np;
  if (txn->mt_flags & MDB_WRITEMAP) {
    np = reinterpret_cast<MDB_page *>(env->me_map.load() + size_t(pgno) * env->me_psize);
    /* A transaction aborted before may have left its loose links there. */
    for (unsigned i = 0; i < n; i++)
      mdb_clear_loose_link(reinterpret_cast<MDB_page *>(mdb_bytes(np) + size_t(i) * env->me_psize));
  } else if (!(np = mdb_page_malloc(txn, n))) {
    txn->mt_flags |= MDB_TXN_ERROR;
    return ENOMEM;
  }
  if (pos)
    mdb_pghead_take(env->me_pghead, pos, n);
  else
    txn->mt_next_pgno = pgno + n;

  np->mp_pgno = pgno;
  SET_MP_FLAGS(np, 0);
  np->mp_txnid = txn->mt_workid;
  if (!mdb_page_dirty(txn, np)) {
    /* Free-page records that name one page twice (a damaged file) handed
     * out a page this transaction holds dirty already. */
    mdb_dpage_free(env, np, n);
    return mdb_corrupted(txn);
  }
  *mp = np;
  return MDB_SUCCESS;
}

int mdb_page_room(MDB_txn *txn, uint64_t singles, uint64_t run, MDB_alloc_kind kind) {
  MDB_env *env = txn->mt_env;
  const uint64_t cap = mdb_alloc_cap(txn, kind);
  if (cap == UINT64_MAX)
    return MDB_SUCCESS;
  /* A page at pgno comes from the end without growth failing while pgno + 1
   * stays below the cap; below the maximum the map grows up to it. */
  const uint64_t next = txn->mt_next_pgno;
  const uint64_t at_end = cap > next + 1 ? cap - next - 1 : 0;
  if (singles + run <= at_end)
    return MDB_SUCCESS;
  if (run > at_end)
    return MDB_MAP_FULL; /* runs are counted from the end alone */
  /* The single pages beyond what the end gives must be free ones. */
  const uint64_t want = singles - (at_end - run);
  uint64_t have = env->me_pghead ? mdb_ids_below(env->me_pghead, env->me_pghead[0], cap) : 0;
  for (const MDB_page *mp = txn->mt_loose_pgs; mp && have < want; mp = mdb_loose_next(mp))
    have += mp->mp_pgno < cap;
  MDB_reclaimable records(txn);
  while (have < want) {
    txnid_t id;
    MDB_val data;
    MDB_ID count;
    if (int rc = records.next(&id, &data, &count)) {
      if (rc == MDB_NOTFOUND)
        return MDB_MAP_FULL;
      txn->mt_flags |= MDB_TXN_ERROR;
      return rc;
    }
    have += mdb_ids_below(data.mv_data, count, cap);
  }
  return MDB_SUCCESS;
}

bool mdb_page_dirty(MDB_txn *txn, MDB_page *mp) {
  if (txn->mt_flags & MDB_WRITEMAP) {
    txn->mt_flags |= MDB_TXN_DIRTY;
    return true;
  }
  MDB_ID2 entry = {mp->mp_pgno, mp};
  if (mdb_mid2l_insert(txn->mt_dirty_list, &entry))
    return false;
  txn->mt_dirty_room--;
  return true;
}

int mdb_page_loose(MDB_cursor *mc, MDB_page *mp) {
  MDB_txn *txn = mc->mc_txn;
  /* The free-page tree's own pages are not reused while it is written. */
  if (mc->mc_dbi != FREE_DBI && mp->mp_txnid >= txn->mt_workid) {
    mdb_set_loose_next(mp, txn->mt_loose_pgs);
    txn->mt_loose_pgs = mp;
    txn->mt_loose_count++;
    SET_MP_FLAGS(mp, MP_FLAGS(mp) | P_LOOSE);
    return MDB_SUCCESS;
  }
  return mdb_midl_append(&txn->mt_free_pgs, mp->mp_pgno);
}
