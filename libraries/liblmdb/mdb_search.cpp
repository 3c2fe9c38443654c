// Page lookup, tree search, the cursor stack and key comparators.
//
// A transaction sees its own changes first: mdb_page_get looks a page up in
// the dirty lists of the transaction and its ancestors, then in the spill
// lists of the nested ones, and only then in the map. Every page number read
// from the file is checked against mt_next_pgno and against the pages the
// file holds, and every page read from the map must carry the number it was
// asked for. Every page that a search puts on a cursor's stack is checked to
// be a branch or leaf page whose pointer array and free room lie inside it,
// and a full descent must meet the depth of the tree's record, so that a
// damaged file answers MDB_CORRUPTED or MDB_PAGE_NOTFOUND (and fails the
// transaction) instead of sending a read outside the page or the stack.
//
// Keys are ordered by the handle's comparator. The integer comparators read
// values as unsigned little-endian numbers of any length and never read past
// either value: values of equal length keep the plain word order (4-byte
// values are one 32-bit word), and values of unequal length compare by
// number first and by length when the numbers are equal, so the order stays
// total.
//
// A descent builds a cursor's stack from the root down (mdb_cursor_push),
// so the stack's set-up (mdb_cursor_init) and its push and pop live here,
// below the cursor moves that use them.
#include "mdb_search.h"
#include "mdb_hooks.h"
#include "mdb_map.h"
#include "mdb_cow.h"

#include <algorithm>
#include <bit>

namespace {

int sign(uint64_t a, uint64_t b) { return a < b ? -1 : a > b; }

// Values as little-endian unsigned numbers: the shorter one is taken with
// zeros above its top byte.
int cmp_le_numbers(const MDB_val *a, const MDB_val *b) {
  const unsigned char *pa = mdb_bytes(a->mv_data), *pb = mdb_bytes(b->mv_data);
  size_t la = a->mv_size, lb = b->mv_size;
  if (la == lb) {
    if (la == 8)
      return sign(mdb_load<uint64_t>(pa), mdb_load<uint64_t>(pb));
    if (la == 4)
      return sign(mdb_load<uint32_t>(pa), mdb_load<uint32_t>(pb));
  }
  for (size_t i = la; i > lb; i--)
    if (pa[i - 1])
      return 1;
  for (size_t i = lb; i > la; i--)
    if (pb[i - 1])
      return -1;
  for (size_t i = std::min(la, lb); i > 0; i--)
    if (pa[i - 1] != pb[i - 1])
      return pa[i - 1] < pb[i - 1] ? -1 : 1;
  return sign(la, lb);
}

// Byte order, then length: the default key order. Inline, so that the
// search of a page compares without a call; eight bytes at a time as
// big-endian words, which order like their bytes.
inline int bytes_compare(const void *a, size_t la, const void *b, size_t lb) {
  const unsigned char *pa = mdb_bytes(a), *pb = mdb_bytes(b);
  size_t n = std::min(la, lb);
  if constexpr (std::endian::native == std::endian::little) {
    for (; n >= 8; n -= 8, pa += 8, pb += 8) {
      const uint64_t x = __builtin_bswap64(mdb_load<uint64_t>(pa));
      const uint64_t y = __builtin_bswap64(mdb_load<uint64_t>(pb));
      if (x != y)
        return x < y ? -1 : 1;
    }
  }
  for (; n > 0; n--, pa++, pb++)
    if (*pa != *pb)
      return *pa < *pb ? -1 : 1;
  return sign(la, lb);
}

// Starts loading node i of mp: its header and the first bytes of its key,
// which the search compares next. Reads only the pointer array, which the
// caller knows to lie in the page; a prefetch never faults.
MDB_PREFETCH_FN void prefetch_node(const MDB_page *mp, int i) {
  const unsigned char *node = mdb_bytes(mp) + PAGEHDRSZ + MP_PTR(mp, unsigned(i));
  __builtin_prefetch(node);
  __builtin_prefetch(node + NODESIZE + 16);
}
// The probe of a binary search over [low, high], when there is one.
MDB_PREFETCH_FN void prefetch_probe(const MDB_page *mp, int low, int high) {
  if (low <= high)
    prefetch_node(mp, (low + high) >> 1);
}
// The probes two steps below the one at i = (low + high) / 2: the search
// loads them while it compares the nodes in between, so that a descent
// through a page waits for memory about half as often.
MDB_PREFETCH_FN void prefetch_grandchildren(const MDB_page *mp, int low, int i, int high) {
  const int left = (low + i - 1) >> 1, right = (i + 1 + high) >> 1;
  if (low <= i - 1) {
    prefetch_probe(mp, low, left - 1);
    prefetch_probe(mp, left + 1, i - 1);
  }
  if (i + 1 <= high) {
    prefetch_probe(mp, i + 1, right - 1);
    prefetch_probe(mp, right + 1, high);
  }
}

// The headers of the children of branch nodes first .. last that lie in the
// map below the file's end: the search of a branch page starts loading the
// few among which it still chooses, so that the child is on its way before
// the choice is made.
MDB_PREFETCH_FN void prefetch_children(const MDB_txn *txn, MDB_page *mp, int first, int last,
                                       const char *map) {
  const unsigned psize = txn->mt_env->me_psize;
  for (int j = first; j <= last; j++) {
    if (PAGEHDRSZ + MP_PTR(mp, unsigned(j)) + NODESIZE > psize)
      continue;
    const pgno_t pgno = NODEPGNO(NODEPTR(mp, unsigned(j)));
    if (pgno < txn->mt_next_pgno)
      __builtin_prefetch(map + size_t(psize) * pgno);
  }
}

// The whole of page pgno, once the descent has chosen it as the next page
// of the last two levels (the leaf, and the branch above it, whose pages are
// too many to stay cached): the probes of its search then find their nodes
// on the way, instead of waiting for them one step after the other. Pages
// larger than WHOLE_PAGE_PREFETCH would cost more memory traffic than the
// waits they save.
constexpr unsigned WHOLE_PAGE_PREFETCH = 4096;
MDB_PREFETCH_FN void prefetch_child(const MDB_txn *txn, const char *map, pgno_t pgno) {
  const unsigned psize = txn->mt_env->me_psize;
  if (psize > WHOLE_PAGE_PREFETCH || pgno >= txn->mt_next_pgno)
    return;
  mdb_prefetch_page(map + size_t(psize) * pgno, psize);
}

// The 4-byte word comparator; other lengths are compared as numbers.
int cmp_word(const MDB_val *a, const MDB_val *b) {
  if (a->mv_size == 4 && b->mv_size == 4)
    return sign(mdb_load<uint32_t>(a->mv_data), mdb_load<uint32_t>(b->mv_data));
  return cmp_le_numbers(a, b);
}

// The named database's record for mc, reloaded from the main database
// because another transaction may have changed or dropped it.
int refresh_stale_record(MDB_cursor *mc) {
  MDB_txn *txn = mc->mc_txn;
  if (TXN_DBI_CHANGED(txn, mc->mc_dbi))
    return MDB_BAD_DBI;
  // Only the search of the main database is needed: no sub-cursor, so a
  // main record claiming duplicates (possible only in a damaged file) is
  // never entered.
  MDB_cursor mc2;
  mdb_cursor_init(&mc2, txn, MAIN_DBI, nullptr);
  MDB_cursor_refs refs(&mc2);
  MDB_val *name = &mc->mc_dbx->md_name;
  int rc = mdb_page_search(&mc2, name, 0);
  if (rc)
    return rc;
  int exact = 0;
  MDB_node *leaf = mdb_node_search(&mc2, name, &exact);
  if (!leaf && (txn->mt_flags & MDB_TXN_ERROR))
    return MDB_CORRUPTED; /* found and recorded by mdb_node_search */
  if (!exact)
    return MDB_NOTFOUND;
  if ((NODEFLAGS(leaf) & (F_DUPDATA | F_SUBDATA)) != F_SUBDATA)
    return MDB_INCOMPATIBLE;
  if (NODEDSZ(leaf) != sizeof(MDB_db))
    return mdb_corrupted(txn);
  MDB_val data;
  if ((rc = mdb_node_read(&mc2, leaf, &data)))
    return rc;
  MDB_db stored = mdb_load<MDB_db>(data.mv_data);
  if ((stored.md_flags & ~MDB_VALID) != (mc->mc_db->md_flags & ~MDB_VALID))
    return MDB_INCOMPATIBLE;
  *mc->mc_db = stored;
  *mc->mc_dbflag &= ~DB_STALE;
  return MDB_SUCCESS;
}

}  // namespace

// ---- Comparators ------------------------------------------------------------

int mdb_cmp_memn(const MDB_val *a, const MDB_val *b) {
  return bytes_compare(a->mv_data, a->mv_size, b->mv_data, b->mv_size);
}

int mdb_cmp_memnr(const MDB_val *a, const MDB_val *b) {
  const unsigned char *pa = mdb_bytes(a->mv_data) + a->mv_size;
  const unsigned char *pb = mdb_bytes(b->mv_data) + b->mv_size;
  for (size_t n = std::min(a->mv_size, b->mv_size); n > 0; n--) {
    int diff = int(*--pa) - int(*--pb);
    if (diff)
      return diff;
  }
  return sign(a->mv_size, b->mv_size);
}

int mdb_cmp_int(const MDB_val *a, const MDB_val *b) { return cmp_word(a, b); }

// The free-page database's keys are 4-byte transaction ids on every build.
int mdb_cmp_long(const MDB_val *a, const MDB_val *b) { return cmp_word(a, b); }

int mdb_cmp_cint(const MDB_val *a, const MDB_val *b) { return cmp_le_numbers(a, b); }

void mdb_default_cmp(MDB_txn *txn, MDB_dbi dbi) {
  const unsigned f = txn->mt_dbs[dbi].md_flags;
  MDB_dbx *x = mdb_txn_dbx(txn, dbi);
  x->md_cmp = (f & MDB_REVERSEKEY)   ? mdb_cmp_memnr
              : (f & MDB_INTEGERKEY) ? mdb_cmp_cint
                                     : mdb_cmp_memn;
  if (!(f & MDB_DUPSORT))
    x->md_dcmp = nullptr;
  else if (f & MDB_INTEGERDUP)
    x->md_dcmp = (f & MDB_DUPFIXED) ? mdb_cmp_int : mdb_cmp_cint;
  else
    x->md_dcmp = (f & MDB_REVERSEDUP) ? mdb_cmp_memnr : mdb_cmp_memn;
}

// ---- Page lookup ------------------------------------------------------------

namespace {
// The check of mdb_page_get for pages pgno .. end - 1 when they do not all
// lie below mt_held_pgno. A page the transaction's snapshot never used is
// not found. A writer also reads what it spilled (written to the file
// early), and, under the write map, its own pages, which lie in the map;
// any other page past the end of the file is damage, for readers and
// writers alike. The file length a writer knows may be older than the
// commits that grew the file: it is looked up again before a page is
// refused.
int page_past_held(MDB_txn *txn, pgno_t pgno, uint64_t end) {
  if (pgno >= txn->mt_next_pgno) {
    txn->mt_flags |= MDB_TXN_ERROR;
    return MDB_PAGE_NOTFOUND;
  }
  if (!(txn->mt_flags & MDB_RDONLY)) {
    if (txn->mt_flags & MDB_WRITEMAP)
      return MDB_SUCCESS;
    for (MDB_txn *tx = txn; tx; tx = tx->mt_parent)
      if (mdb_spill_find(tx->mt_spill_pgs, pgno))
        return MDB_SUCCESS;
    MDB_env *env = txn->mt_env;
    if (int rc = mdb_map_file_pages(env)) {
      txn->mt_flags |= MDB_TXN_ERROR;
      return rc;
    }
    txn->mt_held_pgno = pgno_t(
        std::min<uint64_t>(txn->mt_next_pgno, env->me_file_pages.load(std::memory_order_relaxed)));
    if (end <= txn->mt_held_pgno)
      return MDB_SUCCESS;
  }
  return mdb_corrupted(txn);
}
}  // namespace

int mdb_page_get(MDB_txn *txn, uint32_t cflags, pgno_t pgno, int numpgs, MDB_page **ret) {
  if (!(cflags & (C_ORIG_RDONLY | C_WRITEMAP))) {
    for (MDB_txn *tx = txn; tx; tx = tx->mt_parent) {
      // The list ascends; its last entry, the page allocated last, is the
      // one an appending writer asks for again and again.
      MDB_ID2L dl = tx->mt_dirty_list;
      if (const unsigned n = dl[0].mid; n && pgno <= dl[n].mid) {
        unsigned x = dl[n].mid == pgno ? n : mdb_mid2l_search(dl, pgno);
        if (x <= n && dl[x].mid == pgno) {
          *ret = static_cast<MDB_page *>(dl[x].mptr);
          return MDB_SUCCESS;
        }
      }
      // A page spilled by a nested transaction is read back from the map;
      // the top-level transaction's spilled pages are found there anyway.
      if (tx->mt_parent && mdb_spill_find(tx->mt_spill_pgs, pgno))
        break;
    }
  }
  const uint64_t end = uint64_t(pgno) + unsigned(numpgs > 1 ? numpgs : 1);
  if (end > txn->mt_held_pgno) {
    if (int rc = page_past_held(txn, pgno, end))
      return rc;
  }
  MDB_env *env = txn->mt_env;
  // The map holds only the meta pages: other pages come from the remap
  // cache, which maps a run with its full length.
  if (env->me_flags & MDB_REMAP_CHUNKS) {
    if (int rc = mdb_rpage_get(txn, pgno, numpgs > 0 ? unsigned(numpgs) : 1u, ret))
      return rc;
  } else {
    *ret = reinterpret_cast<MDB_page *>(env->me_map.load(std::memory_order_acquire) +
                                        size_t(env->me_psize) * pgno);
  }
  // Every page carries its own number: a page written over another (or a
  // number that names the middle of a run) is not the page asked for.
  // A committed page carries an id below every work stamp of the writer: one
  // at or above its stamp would be taken for dirty, and touch would write it
  // in place, into the read-only map.
  if ((*ret)->mp_pgno != pgno || (!((cflags | txn->mt_flags) & (MDB_RDONLY | MDB_WRITEMAP)) &&
                                  (*ret)->mp_txnid >= txn->mt_workid))
    return mdb_corrupted(txn);
  return MDB_SUCCESS;
}

// ---- Searching a page and descending ----------------------------------------

namespace {
// mdb_node_search; map (the map of a branch page's children, or null) asks
// for the children still in the running to be prefetched.
MDB_node *search_page(MDB_cursor *mc, MDB_val *key, int *exactp, const char *map) {
  MDB_page *mp = mc->mc_pg[mc->mc_top];
  const int nkeys = int(NUMKEYS(mp));
  const unsigned psize = mc->mc_txn->mt_env->me_psize;
  const bool leaf2 = IS_LEAF2(mp);
  MDB_cmp_func *cmp = mc->mc_dbx->md_cmp;
  // The default order is compared inline; pages of the map (not sub-pages,
  // which lie in their parent's cache lines) have their probes prefetched.
  const bool bytewise = cmp == mdb_cmp_memn;
  const bool prefetch = !leaf2 && !IS_SUBP(mp);
  int low = IS_LEAF(mp) ? 0 : 1; /* a branch page's first key is never compared */
  int high = nkeys - 1;
  int i = 0, rc = 0;
  MDB_node *node = nullptr;
  MDB_val nodekey;
  nodekey.mv_size = mc->mc_db->md_pad;
  if (prefetch && low <= high) {
    i = (low + high) >> 1;
    prefetch_node(mp, i);
    prefetch_probe(mp, low, i - 1);
    prefetch_probe(mp, i + 1, high);
  }
  while (low <= high) {
    i = (low + high) >> 1;
    if (leaf2) {
      nodekey.mv_data = LEAF2KEY(mp, unsigned(i), nodekey.mv_size);
    } else {
      if (prefetch)
        prefetch_grandchildren(mp, low, i, high);
      if (!(node = mdb_node_get(mp, unsigned(i), psize)))
        goto damaged;
      nodekey.mv_size = NODEKSZ(node);
      nodekey.mv_data = NODEKEY(node);
    }
    rc = bytewise ? bytes_compare(key->mv_data, key->mv_size, nodekey.mv_data, nodekey.mv_size)
                  : cmp(key, &nodekey);
    if (!rc)
      break;
    if (rc > 0)
      low = i + 1;
    else
      high = i - 1;
    if (map && high - low < 2) {
      prefetch_children(mc->mc_txn, mp, low > 0 ? low - 1 : 0, high, map);
      map = nullptr;
    }
  }
  if (rc > 0) /* the first entry greater than the key */
    i++;
  if (i < nkeys && !leaf2 && (rc > 0 || !node) && !(node = mdb_node_get(mp, unsigned(i), psize)))
    goto damaged;
  if (exactp)
    *exactp = rc == 0 && nkeys > 0;
  mc->mc_ki[mc->mc_top] = indx_t(i);
  if (i >= nkeys)
    return nullptr;
  // P_LEAF2 keys are read by index: any non-null result says "found".
  return leaf2 ? static_cast<MDB_node *>(METADATA(mp)) : node;

damaged:
  // The caller finds no entry, and the transaction has failed.
  (void)mdb_corrupted(mc->mc_txn);
  mc->mc_ki[mc->mc_top] = indx_t(nkeys);
  if (exactp)
    *exactp = 0;
  return nullptr;
}
}  // namespace

MDB_node *mdb_node_search(MDB_cursor *mc, MDB_val *key, int *exactp) {
  return search_page(mc, key, exactp, nullptr);
}

int mdb_page_search_root(MDB_cursor *mc, MDB_val *key, unsigned flags) {
  MDB_txn *txn = mc->mc_txn;
  const unsigned psize = txn->mt_env->me_psize;
  MDB_page *mp = mc->mc_pg[mc->mc_top];
  if (!key && !(flags & (MDB_PS_FIRST | MDB_PS_LAST)))
    flags |= MDB_PS_FIRST; /* a missing key never reaches a comparator */
  // Children are prefetched from the map for read-only transactions: a
  // writer's pages are often its own copies, and under the remap cache pages
  // do not lie at their place in the map.
  const char *children =
      (mc->mc_flags & C_ORIG_RDONLY) && !(txn->mt_env->me_flags & MDB_REMAP_CHUNKS)
          ? txn->mt_env->me_map.load(std::memory_order_relaxed)
          : nullptr;
  while (IS_BRANCH(mp)) {
    const unsigned nkeys = NUMKEYS(mp);
    // Only the free-page tree may pass through a branch with a single child.
    if (nkeys < (mc->mc_dbi ? 2u : 1u))
      return mdb_corrupted(txn);
    unsigned i;
    if (flags & MDB_PS_FIRST) {
      i = 0;
    } else if (flags & MDB_PS_LAST) {
      i = nkeys - 1;
    } else {
      int exact;
      if (!search_page(mc, key, &exact, children)) {
        if (txn->mt_flags & MDB_TXN_ERROR)
          return MDB_CORRUPTED; /* found and recorded by search_page */
        i = nkeys - 1;
      } else {
        i = mc->mc_ki[mc->mc_top];
        if (!exact) {
          if (i == 0)
            return mdb_corrupted(txn);
          i--; /* the child whose range holds the key */
        }
      }
    }
    MDB_node *node = mdb_node_get(mp, i, psize);
    if (!node)
      return mdb_corrupted(txn);
    if (children && mc->mc_top + 3u >= mc->mc_db->md_depth)
      prefetch_child(txn, children, NODEPGNO(node));
    int rc = mdb_page_get(txn, mc->mc_flags, NODEPGNO(node), 1, &mp);
    if (rc)
      return rc;
    mc->mc_ki[mc->mc_top] = indx_t(i);
    if ((rc = mdb_cursor_push(mc, mp)))
      return rc;
    if (!mdb_page_sane(mp, psize, mc->mc_db))
      return mdb_corrupted(txn);
    if (flags & MDB_PS_MODIFY) {
      if ((rc = mdb_page_touch(mc, MDB_ALLOC_DESCENT)))
        return rc;
      mp = mc->mc_pg[mc->mc_top];
    }
  }
  if (!IS_LEAF(mp))
    return mdb_corrupted(txn);
  mc->mc_flags |= C_INITIALIZED;
  mc->mc_flags &= ~C_EOF;
  return MDB_SUCCESS;
}

int mdb_page_search(MDB_cursor *mc, MDB_val *key, unsigned flags) {
  MDB_txn *txn = mc->mc_txn;
  if (txn->mt_flags & MDB_TXN_BLOCKED)
    return MDB_BAD_TXN;
  int rc;
  // A database this transaction changed has its record in mt_dbs: reloading
  // the stored one would drop the changes (or, when the record is gone with
  // a cleared main database, leave a tree that was never searched).
  if ((*mc->mc_dbflag & (DB_STALE | DB_DIRTY)) == DB_STALE && (rc = refresh_stale_record(mc)))
    return rc;
  const pgno_t root = mc->mc_db->md_root;
  if (root == P_INVALID)
    return MDB_NOTFOUND;
  // The record's depth is trusted as the stack's height wherever an edit
  // moves the levels (a root split or collapse): it must fit the stack, and
  // a full descent must meet it.
  const unsigned depth = mc->mc_db->md_depth;
  if (depth == 0 || depth > CURSOR_STACK)
    return mdb_corrupted(txn);
  // A sub-cursor's sub-page stands at the bottom of its stack already; any
  // other root is looked up (and must not be a meta page). Under the remap
  // cache only the pages on the stack hold references: they are let go as
  // the stack is rebuilt, all but a root that stays.
  const bool remap = txn->mt_rpages != nullptr;
  MDB_page *bottom = mc->mc_snum || !remap ? mc->mc_pg[0] : nullptr;
  const bool same_root = bottom && mdb_load<pgno_t>(bottom) == root;
  if (remap) {
    for (unsigned i = same_root ? 1 : 0; i < mc->mc_snum; i++)
      mdb_page_unref(txn, mc->mc_pg[i]);
    mc->mc_snum = same_root ? 1 : 0;
  }
  if (!same_root) {
    if (root < CORE_DBS)
      return mdb_corrupted(txn);
    if ((rc = mdb_page_get(txn, mc->mc_flags, root, 1, &mc->mc_pg[0])))
      return rc;
    if (!mdb_page_sane(mc->mc_pg[0], txn->mt_env->me_psize, mc->mc_db))
      return mdb_corrupted(txn);
  }
  mc->mc_snum = 1;
  mc->mc_top = 0;
  if ((flags & MDB_PS_MODIFY) && (rc = mdb_page_touch(mc, MDB_ALLOC_ROOT)))
    return rc;
  if (flags & MDB_PS_ROOTONLY)
    return MDB_SUCCESS;
  if ((rc = mdb_page_search_root(mc, key, flags)))
    return rc;
  return mc->mc_snum == depth ? MDB_SUCCESS : mdb_corrupted(txn);
}

int mdb_page_search_first(MDB_cursor *mc) { return mdb_page_search(mc, nullptr, MDB_PS_FIRST); }

int mdb_node_read(MDB_cursor *mc, MDB_node *leaf, MDB_val *data) {
  MDB_txn *txn = mc->mc_txn;
  // The overflow page of the cursor's previous value is let go (it is held
  // only under the remap cache).
  if (mc->mc_ovpg) {
    mdb_page_unref(txn, mc->mc_ovpg);
    mc->mc_ovpg = nullptr;
  }
  const uint32_t size = NODEDSZ(leaf);
  if (!(NODEFLAGS(leaf) & F_BIGDATA)) {
    data->mv_size = size;
    data->mv_data = NODEDATA(leaf);
    return MDB_SUCCESS;
  }
  const MDB_bigref ref = mdb_load<MDB_bigref>(NODEDATA(leaf));
  MDB_page *omp;
  int rc = mdb_page_get(txn, mc->mc_flags, ref.op_pgno, int(ref.op_pages), &omp);
  if (rc)
    return rc;
  // Under the remap cache the cursor holds the run, so that its mapping
  // stays while the value is in use.
  if (txn->mt_rpages)
    mc->mc_ovpg = omp;
  // The run and the value in it must lie inside the file.
  const uint64_t run_bytes = uint64_t(ref.op_pages) * txn->mt_env->me_psize;
  if (!IS_OVERFLOW(omp) || uint64_t(ref.op_pgno) + ref.op_pages > txn->mt_next_pgno ||
      PAGEHDRSZ + uint64_t(size) > run_bytes)
    return mdb_corrupted(txn);
  data->mv_size = size;
  data->mv_data = METADATA(omp);
  return MDB_SUCCESS;
}

void mdb_cursor_init(MDB_cursor *mc, MDB_txn *txn, MDB_dbi dbi, MDB_xcursor *mx) {
  mc->mc_next = nullptr;
  mc->mc_backup = nullptr;
  mc->mc_dbi = dbi;
  mc->mc_txn = txn;
  mc->mc_db = &txn->mt_dbs[dbi];
  mc->mc_dbx = mdb_txn_dbx(txn, dbi);
  mc->mc_dbflag = &txn->mt_dbflags[dbi];
  mc->mc_snum = 0;
  mc->mc_top = 0;
  mc->mc_pg[0] = nullptr;
  mc->mc_ki[0] = 0;
  mc->mc_ovpg = nullptr;
  mc->mc_flags = txn->mt_flags & (C_ORIG_RDONLY | C_WRITEMAP);
  // The main database's comparators follow the flags this transaction sees
  // now; a named database's were set when it was opened.
  if (dbi == MAIN_DBI || !mc->mc_dbx->md_cmp)
    mdb_default_cmp(txn, dbi);
  mc->mc_xcursor = nullptr;
  // The free-page tree's flags are the file's flags, never duplicates.
  if (dbi != FREE_DBI && (mc->mc_db->md_flags & MDB_DUPSORT) && mx) {
    MDB_cursor *sub = &mx->mx_cursor;
    mc->mc_xcursor = mx;
    sub->mc_next = nullptr;
    sub->mc_backup = nullptr;
    sub->mc_xcursor = nullptr;
    sub->mc_txn = txn;
    sub->mc_dbi = dbi;
    sub->mc_db = &mx->mx_db;
    sub->mc_dbx = &mx->mx_dbx;
    sub->mc_dbflag = &mx->mx_dbflag;
    sub->mc_snum = 0;
    sub->mc_top = 0;
    sub->mc_pg[0] = nullptr;
    sub->mc_ki[0] = 0;
    sub->mc_ovpg = nullptr;
    sub->mc_flags = C_SUB | (txn->mt_flags & (C_ORIG_RDONLY | C_WRITEMAP));
    mx->mx_dbx.md_name.mv_size = 0;
    mx->mx_dbx.md_name.mv_data = nullptr;
    mx->mx_dbx.md_cmp = mc->mc_dbx->md_dcmp;
    mx->mx_dbx.md_dcmp = nullptr;
  }
  if (*mc->mc_dbflag & DB_STALE)
    mdb_page_search(mc, nullptr, MDB_PS_ROOTONLY);
}

int mdb_cursor_push(MDB_cursor *mc, MDB_page *mp) {
  if (mc->mc_snum >= CURSOR_STACK) {
    mc->mc_txn->mt_flags |= MDB_TXN_ERROR;
    return MDB_CURSOR_FULL;
  }
  mc->mc_top = mc->mc_snum++;
  mc->mc_pg[mc->mc_top] = mp;
  mc->mc_ki[mc->mc_top] = 0;
  return MDB_SUCCESS;
}

void mdb_cursor_pop(MDB_cursor *mc) {
  if (!mc->mc_snum)
    return;
  mdb_page_unref(mc->mc_txn, mc->mc_pg[mc->mc_top]); /* held under the remap cache */
  if (--mc->mc_snum)
    mc->mc_top--;
  else
    mc->mc_flags &= ~C_INITIALIZED;
}
