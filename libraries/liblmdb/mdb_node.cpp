// Node insertion, removal and page split.
//
// A branch or leaf page keeps its pointer array sorted by key and its nodes
// packed from the end of its node area (psize - 16 - trailer) down to
// mp_upper; every node is even-sized at an even offset, and mp_lower never
// passes mp_upper. A P_LEAF2 page packs fixed-size keys from byte 16. The
// page edited is always the top of a cursor's stack and already writable.
// Sub-pages lie at any address inside their node, so pages are read and
// written through the accessors only.
//
// A split keeps the tree a B+tree: the separator handed to the parent is the
// first key of the new right page, a full parent is split first (a root split
// adds a level), and every cursor of the transaction that stood on the split
// page stands on the same entry afterwards.
#include "mdb_node.h"
#include "mdb_pagebuf.h"
#include "mdb_cursor_read.h"
#include "mdb_alloc.h"

#include <cerrno>

namespace {

/* A branch page takes a separator of ksize bytes when it has this much room. */
int branch_room_needed(uint64_t ksize) { return int(mdb_branch_node_size(ksize) + sizeof(indx_t)); }

/* Allocates one branch or leaf page for mc's tree and counts it. */
int mdb_page_new(MDB_cursor *mc, uint16_t flags, MDB_page **ret, MDB_alloc_kind kind) {
  MDB_env *env = mc->mc_txn->mt_env;
  MDB_page *np;
  int rc = mdb_page_alloc(mc->mc_txn, 1, &np, kind);
  if (rc)
    return rc;
  mdb_page_init(np, flags, env->me_psize, mdb_page_trailer(env));
  if (flags & P_BRANCH)
    mc->mc_db->md_branch_pages++;
  else
    mc->mc_db->md_leaf_pages++;
  *ret = np;
  return MDB_SUCCESS;
}

/* Whether the pages that splitting mc's top page can take are to be had,
 * counted before anything changes: the right page, one more for every full
 * parent above it (any key may become a separator), a new root when the
 * splits reach the root, and the run of a new value too large for a node. */
int split_room(MDB_cursor *mc, const MDB_val *newkey, const MDB_val *newdata, unsigned nflags,
               MDB_alloc_kind kind) {
  const MDB_env *env = mc->mc_txn->mt_env;
  const MDB_page *mp = mc->mc_pg[mc->mc_top];
  const int sep_room = branch_room_needed(mdb_env_maxkey(env));
  uint64_t singles = 1;
  int level = int(mc->mc_top) - 1;
  for (; level >= 0 && SIZELEFT(mc->mc_pg[level]) < sep_room; level--)
    singles++;
  if (level < 0)
    singles++;
  uint64_t run = 0;
  if (IS_LEAF(mp) && !IS_LEAF2(mp) && newdata && !(nflags & F_BIGDATA) &&
      mdb_leaf_needs_overflow(newkey->mv_size, newdata->mv_size, env->me_nodemax))
    run = mdb_run_pages(env, newdata->mv_size);
  return mdb_page_room(mc->mc_txn, singles, run, kind);
}

/* The node behind slot i of the split's pointer array, read from mp. */
MDB_node *split_node(MDB_page *mp, MDB_page *slots, unsigned i) {
  return reinterpret_cast<MDB_node *>(mdb_bytes(mp) + PAGEHDRSZ + MP_PTR(slots, i));
}

/* Size of a new leaf or branch node with its pointer, as the split counts it. */
int split_node_size(const MDB_env *env, const MDB_page *mp, const MDB_val *key,
                    const MDB_val *data) {
  const uint64_t ksize = key ? key->mv_size : 0;
  if (!IS_LEAF(mp))
    return branch_room_needed(ksize);
  uint64_t size = NODESIZE + ksize + data->mv_size;
  if (size > env->me_nodemax)
    size = NODESIZE + ksize + sizeof(MDB_bigref);
  return int(mdb_even(size + sizeof(indx_t)));
}

/* Chooses where mp's nkeys nodes plus the new one of nsize bytes (slot
 * newindx of the pointer array in slots) divide, so that both halves fit.
 * Inserts at the end scan from the left and leave the right page nearly
 * empty, which packs sequential inserts densely. */
int split_point(MDB_page *mp, MDB_page *slots, int nkeys, int newindx, int nsize, int pmax) {
  int split_indx = (nkeys + 1) / 2;
  if (nkeys >= 32 && nsize <= pmax / 16 && newindx < nkeys)
    return split_indx;
  int i, j, k;
  if (newindx <= split_indx || newindx >= nkeys) {
    i = 0;
    j = 1;
    k = newindx >= nkeys ? nkeys : split_indx + 1 + (IS_LEAF(mp) ? 1 : 0);
  } else {
    i = nkeys;
    j = -1;
    k = split_indx - 1;
  }
  for (int size = 0; i != k; i += j) {
    if (i == newindx) {
      size += nsize;
    } else {
      const MDB_node *node = split_node(mp, slots, unsigned(i));
      size = int(mdb_even(uint64_t(size) + NODESIZE + mdb_node_payload(mp, node) + sizeof(indx_t)));
    }
    if (size > pmax || i == k - j)
      return i + (j < 0 ? 1 : 0);
  }
  return split_indx;
}

/* Moves the upper keys of the P_LEAF2 page mp, from split_indx on, to rp and
 * inserts the new key where it belongs; sepkey becomes rp's first key. */
void split_leaf2(MDB_cursor *mc, MDB_page *mp, MDB_page *rp, int nkeys, int split_indx,
                 MDB_val *newkey, MDB_val *sepkey) {
  const int ksize = int(mc->mc_db->md_pad);
  const int newindx = mc->mc_ki[mc->mc_top];
  const int x = newindx - split_indx;
  unsigned char *split = mdb_bytes(LEAF2KEY(mp, unsigned(split_indx), unsigned(ksize)));
  const int rsize = (nkeys - split_indx) * ksize;
  const int lsize = (nkeys - split_indx) * int(sizeof(indx_t));
  SET_MP_LOWER(mp, indx_t(MP_LOWER(mp) - lsize));
  SET_MP_LOWER(rp, indx_t(MP_LOWER(rp) + lsize));
  SET_MP_UPPER(mp, indx_t(MP_UPPER(mp) + rsize - lsize));
  SET_MP_UPPER(rp, indx_t(MP_UPPER(rp) - (rsize - lsize)));
  unsigned char *rkeys = mdb_bytes(LEAF2KEY(rp, 0, unsigned(ksize)));
  MDB_page *into;
  unsigned char *ins;
  if (x < 0) {
    /* The new key stays left; the upper keys move as they are. */
    std::memcpy(rkeys, split, size_t(rsize));
    ins = mdb_bytes(LEAF2KEY(mp, unsigned(newindx), unsigned(ksize)));
    std::memmove(ins + ksize, ins, size_t(split_indx - newindx) * size_t(ksize));
    into = mp;
  } else {
    if (x)
      std::memcpy(rkeys, split, size_t(x) * size_t(ksize));
    ins = rkeys + size_t(x) * size_t(ksize);
    std::memcpy(ins + ksize, split + size_t(x) * size_t(ksize), size_t(rsize - x * ksize));
    mc->mc_ki[mc->mc_top] = indx_t(x);
    into = rp;
  }
  std::memcpy(ins, newkey->mv_data, size_t(ksize));
  SET_MP_LOWER(into, indx_t(MP_LOWER(into) + sizeof(indx_t)));
  SET_MP_UPPER(into, indx_t(MP_UPPER(into) - (ksize - int(sizeof(indx_t)))));
  sepkey->mv_size = uint32_t(ksize);
  sepkey->mv_data = rkeys;
}

/* After the cursor moved to the right page at level ptop + 1: when its
 * index at ptop is past its page there, the right page hangs under mn's
 * parent, whose path it takes. */
void rehome_to_right(MDB_cursor *mc, const MDB_cursor &mn, int ptop) {
  if (mn.mc_pg[ptop] != mc->mc_pg[ptop] && mc->mc_ki[ptop] >= NUMKEYS(mc->mc_pg[ptop])) {
    for (int i = 0; i <= ptop; i++) {
      mc->mc_pg[i] = mn.mc_pg[i];
      mc->mc_ki[i] = mn.mc_ki[i];
    }
  }
}

/* Fixes every other cursor on mc's tree after mp split into mp and rp at
 * level mc_top (the sub-cursors when mc is one). new_root is the depth the
 * tree had before a root split, else 0; did_split tells that the parent
 * split too, whose own fix-ups already moved the parent indexes. */
void split_fix_cursors(MDB_cursor *mc, const MDB_cursor &mn, MDB_page *mp, MDB_page *rp,
                       unsigned newindx, unsigned nflags, int new_root, bool did_split, int ptop) {
  const unsigned n = NUMKEYS(mp);
  const unsigned top = mc->mc_top;
  for (MDB_cursor *m2 = mc->mc_txn->mt_cursors[mc->mc_dbi]; m2; m2 = m2->mc_next) {
    MDB_cursor *m3 = mdb_cursor_peer(m2, mc);
    if (!m3 || m3 == mc || !(m2->mc_flags & m3->mc_flags & C_INITIALIZED) || !m3->mc_snum)
      continue;
    if (new_root) {
      /* A sub-cursor of another key may walk another tree. */
      if (m3->mc_pg[0] != mp)
        continue;
      mdb_eassert(mc->mc_txn->mt_env, m3->mc_snum < CURSOR_STACK);
      for (unsigned k = m3->mc_snum; k > 0; k--) {
        m3->mc_ki[k] = m3->mc_ki[k - 1];
        m3->mc_pg[k] = m3->mc_pg[k - 1];
      }
      m3->mc_ki[0] = m3->mc_ki[1] >= n ? 1 : 0;
      m3->mc_pg[0] = mc->mc_pg[0];
      m3->mc_snum++;
      m3->mc_top++;
    }
    if (m3->mc_top >= top && m3->mc_pg[top] == mp) {
      if (m3->mc_ki[top] >= newindx && !(nflags & MDB_SPLIT_REPLACE))
        m3->mc_ki[top]++;
      if (m3->mc_ki[top] >= n) {
        m3->mc_pg[top] = rp;
        m3->mc_ki[top] = indx_t(m3->mc_ki[top] - n);
        for (unsigned i = 0; i < top; i++) {
          m3->mc_ki[i] = mn.mc_ki[i];
          m3->mc_pg[i] = mn.mc_pg[i];
        }
      }
    } else if (!did_split && m3->mc_top >= ptop && m3->mc_pg[ptop] == mc->mc_pg[ptop] &&
               m3->mc_ki[ptop] >= mc->mc_ki[ptop]) {
      m3->mc_ki[ptop]++;
    }
    if (IS_LEAF(mp) && m3->mc_snum > top)
      mdb_xcursor_refresh(m3, top, m3->mc_pg[top]);
  }
}

}  // namespace

int mdb_node_add(MDB_cursor *mc, indx_t indx, MDB_val *key, MDB_val *data, pgno_t pgno,
                 unsigned flags, MDB_alloc_kind kind) {
  MDB_txn *txn = mc->mc_txn;
  MDB_env *env = txn->mt_env;
  MDB_page *mp = mc->mc_pg[mc->mc_top];
  const int lower = MP_LOWER(mp), upper = MP_UPPER(mp);
  mdb_eassert(env, upper >= lower);

  if (IS_LEAF2(mp)) {
    /* The caller made sure of the room. */
    const unsigned ksize = mc->mc_db->md_pad;
    unsigned char *ptr = mdb_bytes(LEAF2KEY(mp, indx, ksize));
    std::memmove(ptr + ksize, ptr, size_t(NUMKEYS(mp) - indx) * ksize);
    std::memcpy(ptr, key->mv_data, ksize);
    SET_MP_LOWER(mp, indx_t(lower + int(sizeof(indx_t))));
    SET_MP_UPPER(mp, indx_t(upper - (int(ksize) - int(sizeof(indx_t)))));
    return MDB_SUCCESS;
  }

  const int64_t room = int64_t(upper - lower) - int64_t(sizeof(indx_t));
  uint64_t node_size = NODESIZE + (key ? uint64_t(key->mv_size) : 0);
  MDB_page *ofp = nullptr;
  pgno_t ovpages = 0;
  if (IS_LEAF(mp)) {
    mdb_eassert(env, key && data);
    if (flags & F_BIGDATA) {
      node_size += sizeof(MDB_bigref);
    } else if (mdb_leaf_needs_overflow(key->mv_size, data->mv_size, env->me_nodemax)) {
      node_size = mdb_bigdata_node_size(key->mv_size);
      if (int64_t(node_size) > room)
        goto full;
      /* A run longer than any map fails like any run the map cannot hold.
       * Its last bytes are the page hooks' trailer. */
      const uint64_t pages = mdb_run_pages(env, data->mv_size);
      if (pages > MDB_MAX_MAPSIZE / env->me_psize)
        return MDB_MAP_FULL;
      ovpages = pgno_t(pages);
      int rc = mdb_page_alloc(txn, int(ovpages), &ofp, kind);
      if (rc)
        return rc;
      SET_MP_FLAGS(ofp, P_OVERFLOW);
      SET_MP_PAGES(ofp, ovpages);
      mc->mc_db->md_overflow_pages += ovpages;
      flags |= F_BIGDATA;
    } else {
      node_size += data->mv_size;
    }
  }
  node_size = mdb_even(node_size);
  if (int64_t(node_size) > room)
    goto full;

  {
    const unsigned numkeys = NUMKEYS(mp);
    std::memmove(mdb_bytes(MP_PTRS(mp)) + (indx + 1) * sizeof(indx_t),
                 mdb_bytes(MP_PTRS(mp)) + indx * sizeof(indx_t), (numkeys - indx) * sizeof(indx_t));
    const indx_t ofs = indx_t(upper - int(node_size));
    mdb_eassert(env, ofs >= lower + sizeof(indx_t));
    SET_MP_PTR(mp, indx, ofs);
    SET_MP_UPPER(mp, ofs);
    SET_MP_LOWER(mp, indx_t(lower + int(sizeof(indx_t))));
  }
  {
    MDB_node *node = NODEPTR(mp, indx);
    SET_NODEKSZ(node, key ? uint16_t(key->mv_size) : 0);
    SET_NODEFLAGS(node, uint16_t(flags));
    if (IS_LEAF(mp))
      SET_NODEDSZ(node, data->mv_size);
    else
      SET_NODEPGNO(node, pgno);
    if (key && key->mv_size)
      std::memcpy(NODEKEY(node), key->mv_data, key->mv_size);
    if (!IS_LEAF(mp))
      return MDB_SUCCESS;

    unsigned char *ndata = mdb_bytes(NODEDATA(node));
    if (ofp) {
      mdb_store<MDB_bigref>(ndata, MDB_bigref{ofp->mp_pgno, txn->mt_txnid, ovpages});
      ndata = mdb_bytes(METADATA(ofp));
    } else if (flags & F_BIGDATA) {
      std::memcpy(ndata, data->mv_data, sizeof(MDB_bigref));
      return MDB_SUCCESS;
    }
    if (flags & MDB_RESERVE)
      data->mv_data = ndata;
    else if (data->mv_size)
      std::memcpy(ndata, data->mv_data, data->mv_size);
  }
  return MDB_SUCCESS;

full:
  txn->mt_flags |= MDB_TXN_ERROR;
  return MDB_PAGE_FULL;
}

void mdb_node_del(MDB_cursor *mc, int ksize) {
  MDB_page *mp = mc->mc_pg[mc->mc_top];
  const indx_t indx = mc->mc_ki[mc->mc_top];
  const unsigned numkeys = NUMKEYS(mp);
  const int lower = MP_LOWER(mp), upper = MP_UPPER(mp);
  mdb_eassert(mc->mc_txn->mt_env, indx < numkeys);

  if (IS_LEAF2(mp)) {
    unsigned char *base = mdb_bytes(LEAF2KEY(mp, indx, unsigned(ksize)));
    std::memmove(base, base + ksize, size_t(numkeys - 1 - indx) * size_t(ksize));
    SET_MP_LOWER(mp, indx_t(lower - int(sizeof(indx_t))));
    SET_MP_UPPER(mp, indx_t(upper + ksize - int(sizeof(indx_t))));
    return;
  }

  MDB_node *node = NODEPTR(mp, indx);
  const unsigned sz = unsigned(mdb_even(NODESIZE + mdb_node_payload(mp, node)));
  const indx_t ptr = MP_PTR(mp, indx);
  for (unsigned i = 0, j = 0; i < numkeys; i++) {
    if (i == indx)
      continue;
    indx_t p = MP_PTR(mp, i);
    if (p < ptr)
      p = indx_t(p + sz);
    SET_MP_PTR(mp, j++, p);
  }
  unsigned char *base = mdb_bytes(mp) + PAGEHDRSZ + upper;
  std::memmove(base + sz, base, size_t(ptr - upper));
  SET_MP_LOWER(mp, indx_t(lower - int(sizeof(indx_t))));
  SET_MP_UPPER(mp, indx_t(upper + int(sz)));
}

void mdb_node_shrink(MDB_page *mp, indx_t indx) {
  MDB_node *node = NODEPTR(mp, indx);
  MDB_page *sp = static_cast<MDB_page *>(NODEDATA(node));
  const int delta = SIZELEFT(sp);
  const uint32_t nsize = NODEDSZ(node) - uint32_t(delta);
  size_t keep; /* bytes at the start of the sub-page that move with the nodes */
  if (IS_LEAF2(sp)) {
    if (nsize & 1)
      return; /* a node is never made odd-sized */
    keep = nsize;
  } else {
    /* The pointers move delta bytes on, next to the nodes, and shrink by as
     * much; from the last, so that none is overwritten before it is read. */
    MDB_page *xp = reinterpret_cast<MDB_page *>(mdb_bytes(sp) + delta);
    for (unsigned i = NUMKEYS(sp); i-- > 0;)
      SET_MP_PTR(xp, i, indx_t(MP_PTR(sp, i) - delta));
    keep = PAGEHDRSZ;
  }
  SET_MP_UPPER(sp, MP_LOWER(sp));
  mdb_store<pgno_t>(sp, mp->mp_pgno);
  SET_NODEDSZ(node, nsize);

  unsigned char *base = mdb_bytes(mp) + PAGEHDRSZ + MP_UPPER(mp);
  std::memmove(base + delta, base, size_t(mdb_bytes(sp) + keep - base));
  const indx_t ptr = MP_PTR(mp, indx);
  for (unsigned i = 0, n = NUMKEYS(mp); i < n; i++)
    if (MP_PTR(mp, i) <= ptr)
      SET_MP_PTR(mp, i, indx_t(MP_PTR(mp, i) + delta));
  SET_MP_UPPER(mp, indx_t(MP_UPPER(mp) + delta));
}

int mdb_update_key(MDB_cursor *mc, MDB_val *key, MDB_alloc_kind kind) {
  MDB_page *mp = mc->mc_pg[mc->mc_top];
  const indx_t indx = mc->mc_ki[mc->mc_top];
  MDB_node *node = NODEPTR(mp, indx);
  const indx_t ptr = MP_PTR(mp, indx);
  const int delta = int(mdb_even(key->mv_size)) - int(mdb_even(NODEKSZ(node)));

  if (delta) {
    if (delta > 0 && SIZELEFT(mp) < delta) {
      /* No room to grow in place: re-insert through a split, which leaves
       * other cursors at this index where they are. */
      const pgno_t pgno = NODEPGNO(node);
      mdb_node_del(mc, 0);
      return mdb_page_split(mc, key, nullptr, pgno, MDB_SPLIT_REPLACE, kind);
    }
    /* The nodes from mp_upper up to this one's header shift by -delta, so
     * that the node still ends where it ended. */
    for (unsigned i = 0, n = NUMKEYS(mp); i < n; i++)
      if (MP_PTR(mp, i) <= ptr)
        SET_MP_PTR(mp, i, indx_t(MP_PTR(mp, i) - delta));
    const int upper = MP_UPPER(mp);
    unsigned char *base = mdb_bytes(mp) + PAGEHDRSZ + upper;
    std::memmove(base - delta, base, size_t(ptr - upper + int(NODESIZE)));
    SET_MP_UPPER(mp, indx_t(upper - delta));
    node = NODEPTR(mp, indx);
  }
  if (NODEKSZ(node) != key->mv_size)
    SET_NODEKSZ(node, uint16_t(key->mv_size));
  if (key->mv_size)
    std::memcpy(NODEKEY(node), key->mv_data, key->mv_size);
  return MDB_SUCCESS;
}

int mdb_page_split(MDB_cursor *mc, MDB_val *newkey, MDB_val *newdata, pgno_t newpgno,
                   unsigned nflags, MDB_alloc_kind kind) {
  MDB_txn *txn = mc->mc_txn;
  MDB_env *env = txn->mt_env;
  MDB_page *mp = mc->mc_pg[mc->mc_top];
  const int newindx = mc->mc_ki[mc->mc_top];
  const int nkeys = int(NUMKEYS(mp));
  const unsigned trailer = mdb_page_trailer(env);
  const int pmax = int(env->me_psize - PAGEHDRSZ - trailer);
  int new_root = 0, split_indx, ptop;
  bool did_split = false;
  MDB_page *rp, *pp, *copy = nullptr;
  MDB_val sepkey;
  /* The sibling cursor lives in an MDB_xcursor, so that a sub-cursor split
   * links it through a placeholder whose sub-cursor record is whole. */
  MDB_xcursor mnx{};
  MDB_cursor &mn = mnx.mx_cursor;
  int rc;

  /* A root split adds a level: refused before anything changes when the
   * cursor stack could not hold the deeper tree. */
  if (mc->mc_top == 0 && (mc->mc_db->md_depth >= CURSOR_STACK || mc->mc_snum >= CURSOR_STACK)) {
    txn->mt_flags |= MDB_TXN_ERROR;
    return MDB_CURSOR_FULL;
  }
  /* An insertion at the maximum file size fails while nothing has changed. */
  if ((rc = split_room(mc, newkey, newdata, nflags, kind)))
    return rc;
  if ((rc = mdb_page_new(mc, MP_FLAGS(mp) & (P_BRANCH | P_LEAF | P_LEAF2), &rp, kind)))
    return rc;
  SET_MP_PAD(rp, MP_PAD(mp));

  if (mc->mc_top == 0) {
    if ((rc = mdb_page_new(mc, P_BRANCH, &pp, kind)))
      goto done;
    for (unsigned i = mc->mc_snum; i > 0; i--) {
      mc->mc_pg[i] = mc->mc_pg[i - 1];
      mc->mc_ki[i] = mc->mc_ki[i - 1];
    }
    mc->mc_pg[0] = pp;
    mc->mc_ki[0] = 0;
    mc->mc_db->md_root = pp->mp_pgno;
    new_root = mc->mc_db->md_depth++;
    /* The old root becomes the new root's first child, without a key. */
    if ((rc = mdb_node_add(mc, 0, nullptr, nullptr, mp->mp_pgno, 0, kind))) {
      mc->mc_pg[0] = mc->mc_pg[1];
      mc->mc_ki[0] = mc->mc_ki[1];
      mc->mc_db->md_root = mp->mp_pgno;
      mc->mc_db->md_depth--;
      goto done;
    }
    mc->mc_snum++;
    mc->mc_top++;
    ptop = 0;
  } else {
    ptop = mc->mc_top - 1;
  }

  mdb_cursor_copy(mc, &mn);
  mn.mc_pg[mn.mc_top] = rp;
  mn.mc_ki[ptop] = indx_t(mc->mc_ki[ptop] + 1);

  if (nflags & MDB_APPEND) {
    /* Nothing moves: the new key alone starts the right page. */
    mn.mc_ki[mn.mc_top] = 0;
    sepkey = *newkey;
    split_indx = newindx;
  } else if (IS_LEAF2(rp)) {
    split_indx = (nkeys + 1) / 2;
    split_leaf2(mc, mp, rp, nkeys, split_indx, newkey, &sepkey);
  } else {
    /* The left half is rebuilt in a work page, whose pointer array first
     * holds mp's pointers with an empty slot for the new node. */
    if (!(copy = mdb_page_malloc(txn, 1))) {
      rc = ENOMEM;
      goto done;
    }
    copy->mp_pgno = mp->mp_pgno;
    mdb_page_init(copy, MP_FLAGS(mp), env->me_psize, trailer);
    for (int i = 0, j = 0; i < nkeys; i++) {
      if (i == newindx)
        SET_MP_PTR(copy, unsigned(j++), 0);
      SET_MP_PTR(copy, unsigned(j++), MP_PTR(mp, unsigned(i)));
    }
    const int nsize = split_node_size(env, mp, newkey, newdata);
    split_indx = split_point(mp, copy, nkeys, newindx, nsize, pmax);
    if (split_indx == newindx) {
      sepkey = *newkey;
    } else {
      MDB_node *node = split_node(mp, copy, unsigned(split_indx));
      sepkey.mv_size = NODEKSZ(node);
      sepkey.mv_data = NODEKEY(node);
    }
  }

  /* The separator goes into the parent, which is split first when full. */
  if (SIZELEFT(mn.mc_pg[ptop]) < branch_room_needed(sepkey.mv_size)) {
    const unsigned snum = mc->mc_snum;
    mn.mc_snum--;
    mn.mc_top--;
    did_split = true;
    {
      /* The nested split's fix-ups must reach mn and this cursor. */
      MDB_tracking track_mn(&mn);
      MDB_tracking track_mc(mc);
      rc = mdb_page_split(&mn, &sepkey, nullptr, rp->mp_pgno, 0, kind);
    }
    if (rc)
      goto done;
    if (mc->mc_snum > snum)
      ptop++; /* the root split above us */
    /* When mp still hangs under the old parent but its index there is past
     * the end, it moved under mn's new parent together with rp. */
    if (mn.mc_pg[ptop] != mc->mc_pg[ptop] && mc->mc_ki[ptop] >= NUMKEYS(mc->mc_pg[ptop])) {
      for (int i = 0; i < ptop; i++) {
        mc->mc_pg[i] = mn.mc_pg[i];
        mc->mc_ki[i] = mn.mc_ki[i];
      }
      mc->mc_pg[ptop] = mn.mc_pg[ptop];
      if (mn.mc_ki[ptop]) {
        mc->mc_ki[ptop] = indx_t(mn.mc_ki[ptop] - 1);
      } else {
        /* mp is the last child of the left neighbour of mn's parent. */
        const indx_t ki = mc->mc_ki[mc->mc_top];
        mc->mc_ki[ptop] = mn.mc_ki[ptop];
        rc = mdb_cursor_sibling(mc, false);
        mc->mc_ki[mc->mc_top] = ki;
      }
    }
  } else {
    mn.mc_top--;
    rc = mdb_node_add(&mn, mn.mc_ki[ptop], &sepkey, nullptr, rp->mp_pgno, 0, kind);
    mn.mc_top++;
  }
  if (rc) {
    if (rc == MDB_NOTFOUND) {
      mdb_problem_set("improper mdb_cursor_sibling() result");
      rc = MDB_PROBLEM;
    }
    goto done;
  }

  if (nflags & MDB_APPEND) {
    mc->mc_pg[mc->mc_top] = rp;
    mc->mc_ki[mc->mc_top] = 0;
    if ((rc = mdb_node_add(mc, 0, newkey, newdata, newpgno, nflags, kind)))
      goto done;
    /* mn's path is rp's path. */
    for (int i = 0; i < mc->mc_top; i++) {
      mc->mc_pg[i] = mn.mc_pg[i];
      mc->mc_ki[i] = mn.mc_ki[i];
    }
  } else if (IS_LEAF2(mp)) {
    if (newindx >= split_indx) {
      mc->mc_pg[mc->mc_top] = rp;
      mc->mc_ki[ptop]++;
      rehome_to_right(mc, mn, ptop);
    }
  } else {
    /* Right half into rp from the split index on, then, wrapping round,
     * the left half into the work page; then the work page into mp. */
    const bool leaf = IS_LEAF(mp);
    mc->mc_pg[mc->mc_top] = rp;
    int i = split_indx, j = 0;
    do {
      MDB_val rkey, xdata, *rdata = nullptr;
      pgno_t pgno = 0;
      unsigned flags;
      if (i == newindx) {
        rkey = *newkey;
        if (leaf)
          rdata = newdata;
        else
          pgno = newpgno;
        flags = nflags;
        mc->mc_ki[mc->mc_top] = indx_t(j);
      } else {
        MDB_node *node = split_node(mp, copy, unsigned(i));
        rkey.mv_size = NODEKSZ(node);
        rkey.mv_data = NODEKEY(node);
        if (leaf) {
          xdata.mv_size = NODEDSZ(node);
          xdata.mv_data = NODEDATA(node);
          rdata = &xdata;
        } else {
          pgno = NODEPGNO(node);
        }
        flags = NODEFLAGS(node);
      }
      if (!leaf && j == 0)
        rkey.mv_size = 0; /* a branch page's first key is never compared */
      if ((rc = mdb_node_add(mc, indx_t(j), &rkey, rdata, pgno, flags, kind)))
        goto done;
      if (i == nkeys) {
        i = j = 0;
        mc->mc_pg[mc->mc_top] = copy;
      } else {
        i++;
        j++;
      }
    } while (i != split_indx);

    const unsigned left = NUMKEYS(copy);
    const unsigned upper = MP_UPPER(copy);
    std::memcpy(MP_PTRS(mp), MP_PTRS(copy), left * sizeof(indx_t));
    SET_MP_LOWER(mp, MP_LOWER(copy));
    SET_MP_UPPER(mp, indx_t(upper));
    std::memcpy(mdb_bytes(mp) + PAGEHDRSZ + upper, mdb_bytes(copy) + PAGEHDRSZ + upper,
                size_t(pmax) - upper);

    if (newindx < split_indx) {
      mc->mc_pg[mc->mc_top] = mp;
    } else {
      mc->mc_pg[mc->mc_top] = rp;
      mc->mc_ki[ptop]++;
      rehome_to_right(mc, mn, ptop);
    }
    if (nflags & MDB_RESERVE) {
      /* The reserved room moved with its node out of the work page. */
      MDB_node *node = NODEPTR(mc->mc_pg[mc->mc_top], mc->mc_ki[mc->mc_top]);
      if (!(NODEFLAGS(node) & F_BIGDATA))
        newdata->mv_data = NODEDATA(node);
    }
  }

  split_fix_cursors(mc, mn, mp, rp, unsigned(newindx), nflags, new_root, did_split, ptop);

done:
  if (copy)
    mdb_dpage_free(env, copy, 1);
  if (rc)
    txn->mt_flags |= MDB_TXN_ERROR;
  return rc;
}
