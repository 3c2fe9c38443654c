// Cursor navigation and reads.
//
// A cursor is a path from the root: mc_pg[0 .. mc_snum-1] with the node
// index taken on each page in mc_ki, and the leaf's index naming the entry.
// Its set-up and the push and pop of that stack belong to the descent
// (mdb_search.cpp); the moves here build on them.
// In a sorted-duplicate database the sub-cursor walks the current key's
// values as the keys of a nested tree: a sub-page held in the leaf node, or
// a sub-database. The sub-cursor is repositioned whenever the cursor lands
// on a key with duplicates and invalidated whenever it lands on one without.
//
// C_EOF marks a cursor left on the last entry by a move that found nothing
// further; C_DEL marks one whose entry was deleted, so that the next NEXT
// returns the entry that moved into its place (or, when the deletion left
// the index at the end of the page, the first entry of the next page). Both
// marks of cursor and sub-cursor are cleared after every read operation.
//
// Nothing here allocates or locks. Entries handed out point into the map, a
// dirty page or an overflow run. A node is read only after it is known to
// lie within its page (mdb_node_get); a sub-page is checked whole before a
// sub-cursor stands on it.
//
// The fix-ups at the end keep the other cursors of a transaction on their
// entries after a write changed a leaf under them (put, copy-on-write, node
// insertion and delete call them).
#include "mdb_cursor_read.h"
#include "mdb_hooks.h"
#include "mdb_search.h"

#include <algorithm>
#include <climits>

namespace {

inline MDB_page *top_page(const MDB_cursor *mc) { return mc->mc_pg[mc->mc_top]; }
inline indx_t &top_index(MDB_cursor *mc) { return mc->mc_ki[mc->mc_top]; }
inline unsigned env_psize(const MDB_cursor *mc) { return mc->mc_txn->mt_env->me_psize; }

inline void node_key(MDB_node *node, MDB_val *key) {
  if (key) {
    key->mv_size = NODEKSZ(node);
    key->mv_data = NODEKEY(node);
  }
}

inline void leaf2_key(const MDB_cursor *mc, MDB_val *key) {
  if (key) {
    key->mv_size = mc->mc_db->md_pad;
    key->mv_data = LEAF2KEY(top_page(mc), mc->mc_ki[mc->mc_top], key->mv_size);
  }
}

// The node at the cursor: null when the page is damaged there, which the
// caller answers with mdb_corrupted.
inline MDB_node *current_node(MDB_cursor *mc) {
  return mdb_node_get(top_page(mc), mc->mc_ki[mc->mc_top], env_psize(mc));
}

// A forward walk over a leaf meets its nodes in key order, which in a page
// filled by random inserts is no order in memory, and meets the leaves in
// key order too, which after random inserts is no order in the file. So the
// walk prefetches node i + SCAN_AHEAD when it reaches node i, the first
// SCAN_AHEAD nodes when it enters a leaf, and the used part of the leaf
// LEAVES_AHEAD further on (named by the parent), so that it finds them
// loaded. Only a pointer array and node headers that are checked to lie in
// their page are read, and only pages below the file's end are prefetched;
// a prefetch never faults.
constexpr unsigned SCAN_AHEAD = 8;
constexpr unsigned LEAVES_AHEAD = 2;
MDB_PREFETCH_FN void prefetch_leaf_node(const MDB_page *mp, unsigned i) {
  if (i < NUMKEYS(mp))
    __builtin_prefetch(mdb_bytes(mp) + PAGEHDRSZ + MP_PTR(mp, i));
}
// The page of the parent's child at index at, when the node lies in the
// parent and the page number below limit, or null.
const char *leaf_ahead(MDB_txn *txn, MDB_page *parent, unsigned at, uint64_t limit) {
  MDB_env *env = txn->mt_env;
  const unsigned psize = env->me_psize;
  if (at >= NUMKEYS(parent) || PAGEHDRSZ + MP_PTR(parent, at) + NODESIZE > psize)
    return nullptr;
  const pgno_t pgno = NODEPGNO(NODEPTR(parent, at));
  if (pgno >= limit)
    return nullptr;
  return env->me_map.load(std::memory_order_relaxed) + size_t(psize) * pgno;
}

MDB_PREFETCH_FN void prefetch_leaf_entry(MDB_cursor *mc) {
  MDB_page *mp = top_page(mc);
  if (IS_LEAF2(mp))
    return;
  for (unsigned i = 0; i < SCAN_AHEAD; i++)
    prefetch_leaf_node(mp, i);
  MDB_txn *txn = mc->mc_txn;
  MDB_env *env = txn->mt_env;
  // Leaves ahead are named by the parent and read from the map: in a
  // read-only transaction (a writer's pages are often its own copies) and
  // without the remap cache (under which pages do not lie at their place).
  if (mc->mc_top == 0 || !(mc->mc_flags & C_ORIG_RDONLY) || (env->me_flags & MDB_REMAP_CHUNKS))
    return;
  MDB_page *parent = mc->mc_pg[mc->mc_top - 1];
  const unsigned at = mc->mc_ki[mc->mc_top - 1];
  const unsigned psize = env->me_psize;
  // The header of the leaf LEAVES_AHEAD + 1 on, and the pointer array and
  // node area of the leaf LEAVES_AHEAD on, whose header came at the previous
  // leaf: that header is read (only from a page the file holds) so that the
  // free room in the middle of the page is skipped.
  if (const char *p = leaf_ahead(txn, parent, at + LEAVES_AHEAD + 1, txn->mt_next_pgno))
    __builtin_prefetch(p);
  if (const char *p = leaf_ahead(txn, parent, at + LEAVES_AHEAD, txn->mt_held_pgno)) {
    const MDB_page *ap = reinterpret_cast<const MDB_page *>(p);
    const unsigned upper = PAGEHDRSZ + MP_UPPER(ap), lower = PAGEHDRSZ + MP_LOWER(ap);
    if (upper <= psize && lower <= upper) {
      for (unsigned off = 64; off < lower; off += 64)
        __builtin_prefetch(p + off);
      for (unsigned off = psize; off > (upper & ~63u);) {
        off -= 64;
        __builtin_prefetch(p + off);
      }
    }
  }
}

inline void sub_invalidate(MDB_cursor *mc) {
  // Under the remap cache the sub-cursor's pages are let go first.
  if (MDB_xcursor *mx = mc->mc_xcursor) {
    if (mc->mc_txn->mt_rpages)
      mdb_cursor_unref(&mx->mx_cursor);
    mx->mx_cursor.mc_flags &= ~(C_INITIALIZED | C_EOF);
  }
}

}  // namespace

// Whether the duplicates held by leaf can be entered: a sub-database record
// of the exact size, or a sub-page whose entries all lie within the node's
// data, placed so that the edits of a write stay there. A sub-page's size is
// known only here, so it is checked whole. A P_LEAF2 sub-page's mp_upper is
// not where its keys end (each key of k bytes takes k - 2 from it, so with
// 1-byte keys it rises past the keys): its keys and free room together must
// fit.
bool mdb_dups_sound(const MDB_cursor *mc, MDB_node *leaf) {
  const unsigned flags = NODEFLAGS(leaf);
  const uint32_t size = NODEDSZ(leaf);
  if (flags & F_BIGDATA)
    return false;
  if (flags & F_SUBDATA)
    return size == sizeof(MDB_db);
  if (size < PAGEHDRSZ)
    return false;
  const MDB_page *fp = static_cast<MDB_page *>(NODEDATA(leaf));
  const unsigned n = NUMKEYS(fp);
  if ((MP_FLAGS(fp) & (P_LEAF | P_SUBP)) != (P_LEAF | P_SUBP) || MP_LOWER(fp) > MP_UPPER(fp))
    return false;
  if (mc->mc_db->md_flags & MDB_DUPFIXED)
    return IS_LEAF2(fp) && MP_PAD(fp) &&
           PAGEHDRSZ + uint64_t(n) * MP_PAD(fp) + SIZELEFT(fp) <= size;
  if (IS_LEAF2(fp) || PAGEHDRSZ + MP_UPPER(fp) > size)
    return false;
  return mdb_page_nodes_in(fp, size);
}

namespace {

// Sets the sub-cursor up for the duplicates of leaf. A node claiming
// duplicates in a database without them is damage.
int enter_dups(MDB_cursor *mc, MDB_node *leaf) {
  return mc->mc_xcursor ? mdb_xcursor_enter(mc, leaf) : mdb_corrupted(mc->mc_txn);
}

// The entry at the cursor into key and data (the common tail of the moves).
// A key with duplicates puts the sub-cursor on its first value, or its last
// one with last; data then receives that value.
int cursor_entry(MDB_cursor *mc, MDB_val *key, MDB_val *data, bool last) {
  if (IS_LEAF2(top_page(mc))) {
    leaf2_key(mc, key);
    return MDB_SUCCESS;
  }
  MDB_node *leaf = current_node(mc);
  if (!leaf)
    return mdb_corrupted(mc->mc_txn);
  int rc;
  if (NODEFLAGS(leaf) & F_DUPDATA) {
    if ((rc = enter_dups(mc, leaf)))
      return rc;
    MDB_cursor *sub = &mc->mc_xcursor->mx_cursor;
    rc = last ? mdb_cursor_last(sub, data, nullptr) : mdb_cursor_first(sub, data, nullptr);
    if (rc)
      return rc;
  } else {
    // The sub-cursor must never describe another key's values: writes
    // through the cursor trust its state.
    sub_invalidate(mc);
    if (data && (rc = mdb_node_read(mc, leaf, data)))
      return rc;
  }
  node_key(leaf, key);
  return MDB_SUCCESS;
}

// Whether a page reached by a move can be read as a leaf: MDB_CORRUPTED
// otherwise. Only a root may be an empty leaf.
int landed_on_leaf(MDB_cursor *mc) {
  const MDB_page *mp = top_page(mc);
  if (!IS_LEAF(mp) || (mc->mc_top > 0 && NUMKEYS(mp) == 0))
    return mdb_corrupted(mc->mc_txn);
  return MDB_SUCCESS;
}

// The first/last shortcut: a positioned cursor whose top page is a
// non-empty root needs no new search.
bool stands_on_root_leaf(const MDB_cursor *mc) {
  return (mc->mc_flags & C_INITIALIZED) && mc->mc_snum > 0 && mc->mc_top == 0 &&
         NUMKEYS(mc->mc_pg[0]) > 0;
}

// The value of the pair at the cursor for GET_CURRENT.
int cursor_current(MDB_cursor *mc, MDB_val *key, MDB_val *data) {
  if (!(mc->mc_flags & C_INITIALIZED))
    return EINVAL;
  MDB_page *mp = top_page(mc);
  const unsigned nkeys = NUMKEYS(mp);
  if (!nkeys || top_index(mc) >= nkeys) {
    top_index(mc) = indx_t(nkeys);
    return MDB_NOTFOUND;
  }
  if (IS_LEAF2(mp)) {
    leaf2_key(mc, key);
    return MDB_SUCCESS;
  }
  MDB_node *leaf = current_node(mc);
  if (!leaf)
    return mdb_corrupted(mc->mc_txn);
  node_key(leaf, key);
  if (!data)
    return MDB_SUCCESS;
  if (NODEFLAGS(leaf) & F_DUPDATA) {
    if (!mc->mc_xcursor)
      return mdb_corrupted(mc->mc_txn);
    return cursor_current(&mc->mc_xcursor->mx_cursor, data, nullptr);
  }
  return mdb_node_read(mc, leaf, data);
}

// FIRST_DUP and LAST_DUP: the first or last value of the current key.
int cursor_edge_dup(MDB_cursor *mc, MDB_val *key, MDB_val *data, bool last) {
  if (!data || !(mc->mc_flags & C_INITIALIZED))
    return EINVAL;
  if (!mc->mc_xcursor)
    return MDB_INCOMPATIBLE;
  const unsigned nkeys = NUMKEYS(top_page(mc));
  if (top_index(mc) >= nkeys) {
    top_index(mc) = indx_t(nkeys);
    return MDB_NOTFOUND;
  }
  mc->mc_flags &= ~C_EOF;
  MDB_node *leaf = current_node(mc);
  if (!leaf)
    return mdb_corrupted(mc->mc_txn);
  if (!(NODEFLAGS(leaf) & F_DUPDATA)) {
    node_key(leaf, key);
    return mdb_node_read(mc, leaf, data);
  }
  MDB_cursor *sub = &mc->mc_xcursor->mx_cursor;
  if (!(sub->mc_flags & C_INITIALIZED))
    return EINVAL;
  return last ? mdb_cursor_last(sub, data, nullptr) : mdb_cursor_first(sub, data, nullptr);
}

// The MULTIPLE operations' result: every fixed-size value on the
// sub-cursor's current page, from its first; the sub-cursor moves to the
// page's last value so that NEXT_MULTIPLE continues on the next page.
int sub_page_values(MDB_cursor *mc, MDB_val *data) {
  MDB_cursor *sub = &mc->mc_xcursor->mx_cursor;
  MDB_page *mp = top_page(sub);
  if (!IS_LEAF2(mp))
    return mdb_corrupted(mc->mc_txn);
  const unsigned nkeys = NUMKEYS(mp);
  data->mv_size = nkeys * sub->mc_db->md_pad;
  data->mv_data = METADATA(mp);
  top_index(sub) = indx_t(nkeys ? nkeys - 1 : 0);
  return MDB_SUCCESS;
}

// The MULTIPLE family needs fixed-size sorted duplicates and a data pair.
int multiple_ready(const MDB_cursor *mc, const MDB_val *data) {
  if (!data)
    return EINVAL;
  const unsigned both = MDB_DUPSORT | MDB_DUPFIXED;
  if (!mc->mc_xcursor || (mc->mc_db->md_flags & both) != both)
    return MDB_INCOMPATIBLE;
  return MDB_SUCCESS;
}

int cursor_multiple(MDB_cursor *mc, MDB_val *key, MDB_val *data, MDB_cursor_op op) {
  int rc = multiple_ready(mc, data);
  if (rc)
    return rc;
  MDB_cursor *sub = &mc->mc_xcursor->mx_cursor;
  switch (op) {
  case MDB_GET_MULTIPLE:
    if (!(mc->mc_flags & C_INITIALIZED))
      return EINVAL;
    // Nothing to hand out: success without a value.
    if (!(sub->mc_flags & C_INITIALIZED) || (sub->mc_flags & C_EOF))
      return MDB_SUCCESS;
    return sub_page_values(mc, data);
  case MDB_NEXT_MULTIPLE:
    if ((rc = mdb_cursor_next(mc, key, data, MDB_NEXT_DUP)))
      return rc;
    return (sub->mc_flags & C_INITIALIZED) ? sub_page_values(mc, data) : MDB_NOTFOUND;
  default: /* MDB_PREV_MULTIPLE */
    if (!(mc->mc_flags & C_INITIALIZED) && (rc = mdb_cursor_last(mc, key, data)))
      return rc;
    if (!(sub->mc_flags & C_INITIALIZED))
      return MDB_NOTFOUND;
    if ((rc = mdb_cursor_sibling(sub, false)))
      return rc;
    return sub_page_values(mc, data);
  }
}

// The step of NEXT (forward) or PREV that stays within the current key's
// values: the result to return, or MOVE_ON when the cursor itself moves to
// another entry.
constexpr int MOVE_ON = INT_MIN; /* neither an engine code nor an errno */
int step_in_key(MDB_cursor *mc, MDB_val *key, MDB_val *data, MDB_cursor_op op, bool forward,
                bool positioned) {
  const bool dup_only = op == (forward ? MDB_NEXT_DUP : MDB_PREV_DUP);
  const bool plain = op == (forward ? MDB_NEXT : MDB_PREV);
  if (!mc->mc_xcursor) {
    // Without sorted duplicates every key has exactly one value.
    return dup_only && positioned && !(mc->mc_flags & C_SUB) ? MDB_NOTFOUND : MOVE_ON;
  }
  if (top_index(mc) >= NUMKEYS(top_page(mc))) {
    if (!forward)
      return MOVE_ON;
    sub_invalidate(mc);
    return dup_only ? MDB_NOTFOUND : MOVE_ON;
  }
  MDB_node *leaf = current_node(mc);
  if (!leaf)
    return mdb_corrupted(mc->mc_txn);
  if (!(NODEFLAGS(leaf) & F_DUPDATA)) {
    sub_invalidate(mc);
    return dup_only ? MDB_NOTFOUND : MOVE_ON;
  }
  // NEXT_NODUP and PREV_NODUP leave the values (the sub-cursor lets go of
  // its pages when the cursor enters the next key).
  if (!plain && !dup_only)
    return MOVE_ON;
  MDB_cursor *sub = &mc->mc_xcursor->mx_cursor;
  int rc = forward ? mdb_cursor_next(sub, data, nullptr, MDB_NEXT)
                   : mdb_cursor_prev(sub, data, nullptr, MDB_PREV);
  if (plain && rc == MDB_NOTFOUND)
    return MOVE_ON;
  if (!rc) {
    node_key(leaf, key);
    if (!forward)
      mc->mc_flags &= ~C_EOF;
  }
  return rc;
}

// NEXT within the current leaf of a database without sorted duplicates,
// the step of nearly every move of a scan: true when it was taken and key
// and data filled. Anything else (another leaf next, a deletion or end
// mark, a big value, a held overflow page, a damaged node) is left to
// mdb_cursor_next. It reads the cursor's first lines, the page header and
// pointer array, and the node, and writes only the index.
inline bool next_on_leaf(MDB_cursor *mc, MDB_val *key, MDB_val *data) {
  if (mc->mc_xcursor || mc->mc_ovpg ||
      (mc->mc_flags & (C_INITIALIZED | C_EOF | C_DEL)) != C_INITIALIZED)
    return false;
  MDB_page *mp = top_page(mc);
  const unsigned i = top_index(mc) + 1u;
  if (i >= NUMKEYS(mp) || (MP_FLAGS(mp) & (P_LEAF | P_LEAF2 | P_SUBP)) != P_LEAF)
    return false;
  const unsigned psize = env_psize(mc);
  if (!mdb_node_in(mp, i, psize))
    return false;
  MDB_node *leaf = NODEPTR(mp, i);
  if (NODEFLAGS(leaf) & (F_BIGDATA | F_DUPDATA))
    return false;
  top_index(mc) = indx_t(i);
  prefetch_leaf_node(mp, i + SCAN_AHEAD);
  if (data) {
    data->mv_size = NODEDSZ(leaf);
    data->mv_data = NODEDATA(leaf);
  }
  node_key(leaf, key);
  return true;
}

}  // namespace

int mdb_xcursor_enter(MDB_cursor *mc, MDB_node *node) {
  MDB_xcursor *mx = mc->mc_xcursor;
  MDB_cursor *sub = &mx->mx_cursor;
  if (mc->mc_txn->mt_rpages) /* the pages of the values it stood on */
    mdb_cursor_unref(sub);
  sub->mc_flags &= C_SUB | C_ORIG_RDONLY | C_WRITEMAP;
  if (!mdb_dups_sound(mc, node)) {
    sub->mc_pg[0] = nullptr;
    sub->mc_snum = sub->mc_top = 0;
    return mdb_corrupted(mc->mc_txn);
  }
  if (NODEFLAGS(node) & F_SUBDATA) {
    mx->mx_db = mdb_load<MDB_db>(NODEDATA(node));
    sub->mc_pg[0] = nullptr;
    sub->mc_snum = 0;
    sub->mc_top = 0;
  } else {
    MDB_page *fp = static_cast<MDB_page *>(NODEDATA(node));
    mx->mx_db.md_pad = 0;
    mx->mx_db.md_flags = 0;
    mx->mx_db.md_depth = 1;
    mx->mx_db.md_branch_pages = 0;
    mx->mx_db.md_leaf_pages = 1;
    mx->mx_db.md_overflow_pages = 0;
    mx->mx_db.md_entries = NUMKEYS(fp);
    mx->mx_db.md_root = mdb_load<pgno_t>(fp); /* the sub-page's mp_pgno */
    sub->mc_snum = 1;
    sub->mc_top = 0;
    sub->mc_flags |= C_INITIALIZED | C_SUBPAGE;
    sub->mc_pg[0] = fp;
    sub->mc_ki[0] = 0;
    const unsigned dbflags = mc->mc_db->md_flags;
    if (dbflags & MDB_DUPFIXED) {
      mx->mx_db.md_flags =
          uint16_t(MDB_DUPFIXED | ((dbflags & MDB_INTEGERDUP) ? MDB_INTEGERKEY : 0));
      mx->mx_db.md_pad = MP_PAD(fp);
    }
  }
  mx->mx_dbflag = DB_VALID | DB_USRVALID | DB_DUPDATA;
  return MDB_SUCCESS;
}

void mdb_xcursor_follow(MDB_cursor *mc, MDB_xcursor *src_mx, bool force) {
  MDB_xcursor *mx = mc->mc_xcursor;
  MDB_cursor *sub = &mx->mx_cursor;
  /* A sub-cursor that names no value keeps naming none: its next use
   * starts it afresh from the node. */
  if (!force && !(sub->mc_flags & C_INITIALIZED))
    return;
  if (force) {
    sub->mc_snum = 1;
    sub->mc_top = 0;
    sub->mc_ki[0] = 0;
    sub->mc_flags |= C_INITIALIZED;
  }
  mx->mx_db = src_mx->mx_db;
  sub->mc_pg[0] = src_mx->mx_cursor.mc_pg[0];
  sub->mc_flags = (sub->mc_flags & ~C_SUBPAGE) | (src_mx->mx_cursor.mc_flags & C_SUBPAGE);
}

int mdb_cursor_sibling(MDB_cursor *mc, bool move_right) {
  if (mc->mc_snum < 2)
    return MDB_NOTFOUND; /* the root has no siblings */
  const bool leaf_level = IS_LEAF(top_page(mc));
  mdb_cursor_pop(mc);
  MDB_page *parent = top_page(mc);
  const bool at_edge = move_right ? top_index(mc) + 1u >= NUMKEYS(parent) : top_index(mc) == 0;
  int rc;
  if (at_edge) {
    if ((rc = mdb_cursor_sibling(mc, move_right))) {
      /* Back on the page popped above, with the reference the pop let go. */
      mc->mc_top++;
      mc->mc_snum++;
      mdb_page_ref(mc->mc_txn, mc->mc_pg[mc->mc_top]);
      return rc;
    }
    parent = top_page(mc);
  } else if (move_right) {
    top_index(mc)++;
  } else {
    top_index(mc)--;
  }
  MDB_txn *txn = mc->mc_txn;
  MDB_node *node = IS_BRANCH(parent) ? mdb_node_get(parent, top_index(mc), env_psize(mc)) : nullptr;
  if (!node)
    return mdb_corrupted(txn);
  MDB_page *mp;
  if ((rc = mdb_page_get(txn, mc->mc_flags, NODEPGNO(node), 1, &mp))) {
    mc->mc_flags &= ~(C_INITIALIZED | C_EOF);
    return rc;
  }
  mdb_cursor_push(mc, mp); /* cannot fail: a level was popped */
  if (!mdb_page_sane(mp, env_psize(mc), mc->mc_db) || IS_LEAF(mp) != leaf_level ||
      NUMKEYS(mp) == 0) {
    mc->mc_flags &= ~(C_INITIALIZED | C_EOF);
    return mdb_corrupted(txn);
  }
  if (!move_right)
    top_index(mc) = indx_t(NUMKEYS(mp) - 1);
  return MDB_SUCCESS;
}

int mdb_cursor_first(MDB_cursor *mc, MDB_val *key, MDB_val *data) {
  sub_invalidate(mc);
  int rc;
  if (!stands_on_root_leaf(mc) && (rc = mdb_page_search_first(mc)))
    return rc;
  if ((rc = landed_on_leaf(mc)))
    return rc;
  mc->mc_flags |= C_INITIALIZED;
  mc->mc_flags &= ~C_EOF;
  top_index(mc) = 0;
  if (!NUMKEYS(top_page(mc)))
    return MDB_NOTFOUND;
  return cursor_entry(mc, key, data, false);
}

int mdb_cursor_last(MDB_cursor *mc, MDB_val *key, MDB_val *data) {
  sub_invalidate(mc);
  int rc;
  if (!stands_on_root_leaf(mc) && (rc = mdb_page_search(mc, nullptr, MDB_PS_LAST)))
    return rc;
  if ((rc = landed_on_leaf(mc)))
    return rc;
  mc->mc_flags |= C_INITIALIZED | C_EOF;
  const unsigned nkeys = NUMKEYS(top_page(mc));
  top_index(mc) = indx_t(nkeys ? nkeys - 1 : 0);
  if (!nkeys)
    return MDB_NOTFOUND;
  return cursor_entry(mc, key, data, true);
}

int mdb_cursor_next(MDB_cursor *mc, MDB_val *key, MDB_val *data, MDB_cursor_op op) {
  if (op == MDB_NEXT_DUP && (mc->mc_flags & C_DEL))
    return MDB_NOTFOUND;
  if (!(mc->mc_flags & C_INITIALIZED))
    return mdb_cursor_first(mc, key, data);
  MDB_page *mp = top_page(mc);
  if (mc->mc_flags & C_EOF) {
    if (top_index(mc) + 1u >= NUMKEYS(mp))
      return MDB_NOTFOUND;
    mc->mc_flags ^= C_EOF;
  }
  int rc = step_in_key(mc, key, data, op, true, true);
  if (rc != MOVE_ON)
    return rc;

  // The entry that replaced a deleted one is the next, unless the deletion
  // left the cursor past the page's last entry.
  const bool stay = (mc->mc_flags & C_DEL) && top_index(mc) < NUMKEYS(mp);
  mc->mc_flags &= ~C_DEL;
  if (!stay) {
    if (top_index(mc) + 1u < NUMKEYS(mp)) {
      top_index(mc)++;
      if (!IS_LEAF2(mp) && !IS_SUBP(mp))
        prefetch_leaf_node(mp, top_index(mc) + SCAN_AHEAD);
    } else {
      if ((rc = mdb_cursor_sibling(mc, true))) {
        mc->mc_flags |= C_EOF;
        return rc;
      }
      prefetch_leaf_entry(mc);
    }
  }
  if ((rc = landed_on_leaf(mc)))
    return rc;
  return cursor_entry(mc, key, data, false);
}

int mdb_cursor_prev(MDB_cursor *mc, MDB_val *key, MDB_val *data, MDB_cursor_op op) {
  const bool positioned = mc->mc_flags & C_INITIALIZED;
  int rc;
  if (!positioned) {
    if ((rc = mdb_cursor_last(mc, key, data)))
      return rc;
    top_index(mc)++; /* the step below lands on the last entry */
  }
  MDB_page *mp = top_page(mc);
  if (top_index(mc) > NUMKEYS(mp))
    top_index(mc) = indx_t(NUMKEYS(mp));
  if ((rc = step_in_key(mc, key, data, op, false, positioned)) != MOVE_ON)
    return rc;

  mc->mc_flags &= ~(C_EOF | C_DEL);
  if (top_index(mc) == 0) {
    if ((rc = mdb_cursor_sibling(mc, false)))
      return rc;
  } else {
    top_index(mc)--;
  }
  if ((rc = landed_on_leaf(mc)))
    return rc;
  return cursor_entry(mc, key, data, true);
}

int mdb_cursor_set(MDB_cursor *mc, MDB_val *key, MDB_val *data, MDB_cursor_op op, int *exactp) {
  if (key->mv_size == 0)
    return MDB_BAD_VALSIZE;
  sub_invalidate(mc);
  MDB_txn *txn = mc->mc_txn;
  const unsigned psize = env_psize(mc);
  MDB_page *mp;
  MDB_node *leaf = nullptr;
  int rc;

  // A positioned cursor first tries its own leaf: the key may fall on it.
  if ((mc->mc_flags & C_INITIALIZED) && mc->mc_snum > 0 && NUMKEYS(top_page(mc)) > 0) {
    mp = top_page(mc);
    const unsigned nkeys = NUMKEYS(mp);
    MDB_cmp_func *cmp = mc->mc_dbx->md_cmp;
    MDB_val nodekey;
    auto key_at = [&](unsigned i) -> bool {
      if (IS_LEAF2(mp)) {
        nodekey.mv_size = mc->mc_db->md_pad;
        nodekey.mv_data = LEAF2KEY(mp, i, nodekey.mv_size);
        return true;
      }
      MDB_node *node = mdb_node_get(mp, i, psize);
      if (!node)
        return false;
      nodekey.mv_size = NODEKSZ(node);
      nodekey.mv_data = NODEKEY(node);
      return true;
    };
    if (!key_at(0))
      return mdb_corrupted(txn);
    rc = cmp(key, &nodekey);
    if (rc == 0) {
      top_index(mc) = 0;
      if (exactp)
        *exactp = 1;
      goto found;
    }
    if (rc < 0) {
      if (mc->mc_top == 0) {
        // Before the first key of the whole tree.
        top_index(mc) = 0;
        if (!exactp)
          goto found;
        return MDB_NOTFOUND;
      }
    } else {
      if (nkeys > 1) {
        if (!key_at(nkeys - 1))
          return mdb_corrupted(txn);
        rc = cmp(key, &nodekey);
        if (rc == 0) {
          top_index(mc) = indx_t(nkeys - 1);
          if (exactp)
            *exactp = 1;
          goto found;
        }
        if (rc < 0) {
          // Inside this page.
          if (top_index(mc) < nkeys) {
            if (!key_at(top_index(mc)))
              return mdb_corrupted(txn);
            if (cmp(key, &nodekey) == 0) {
              if (exactp)
                *exactp = 1;
              goto found;
            }
          }
          mc->mc_flags &= ~C_EOF;
          goto search_page;
        }
      }
      // Past this page: on the tree's last leaf nothing follows.
      unsigned level = 0;
      while (level < mc->mc_top && mc->mc_ki[level] + 1u >= NUMKEYS(mc->mc_pg[level]))
        level++;
      if (level == mc->mc_top) {
        top_index(mc) = indx_t(nkeys);
        return MDB_NOTFOUND;
      }
    }
  } else if (!(mc->mc_flags & C_INITIALIZED)) {
    if (txn->mt_rpages) /* a stack left by a failed move still holds its pages */
      mdb_cursor_unref(mc);
    mc->mc_pg[0] = nullptr;
  }

  if ((rc = mdb_page_search(mc, key, 0)))
    return rc;
  if (!IS_LEAF(top_page(mc)))
    return mdb_corrupted(txn);

search_page:
  mp = top_page(mc);
  leaf = mdb_node_search(mc, key, exactp);
  if (!leaf && (txn->mt_flags & MDB_TXN_ERROR))
    return MDB_CORRUPTED; /* found and recorded by mdb_node_search */
  if (exactp && !*exactp)
    return MDB_NOTFOUND;
  if (!leaf) {
    // Past the last entry of this leaf: the first of the next one.
    if ((rc = mdb_cursor_sibling(mc, true))) {
      mc->mc_flags |= C_EOF;
      return rc;
    }
  }

found:
  mp = top_page(mc);
  mc->mc_flags |= C_INITIALIZED;
  mc->mc_flags &= ~C_EOF;
  if (IS_LEAF2(mp)) {
    if (op == MDB_SET_RANGE || op == MDB_SET_KEY)
      leaf2_key(mc, key);
    return MDB_SUCCESS;
  }
  if (!(leaf = current_node(mc)))
    return mdb_corrupted(txn);
  if (NODEFLAGS(leaf) & F_DUPDATA) {
    if ((rc = enter_dups(mc, leaf)))
      return rc;
    MDB_cursor *sub = &mc->mc_xcursor->mx_cursor;
    if (op == MDB_SET || op == MDB_SET_KEY || op == MDB_SET_RANGE) {
      rc = mdb_cursor_first(sub, data, nullptr);
    } else if (data->mv_size == 0) {
      // No value sorts equal to an empty one; every value is not less.
      rc = op == MDB_GET_BOTH ? MDB_NOTFOUND : mdb_cursor_first(sub, data, nullptr);
    } else {
      int ex2;
      rc = mdb_cursor_set(sub, data, nullptr, MDB_SET_RANGE, op == MDB_GET_BOTH ? &ex2 : nullptr);
    }
    if (rc)
      return rc;
  } else if (data) {
    if (op == MDB_GET_BOTH || op == MDB_GET_BOTH_RANGE) {
      MDB_val olddata;
      if ((rc = mdb_node_read(mc, leaf, &olddata)))
        return rc;
      rc = mc->mc_dbx->md_dcmp(data, &olddata);
      if (rc && (op == MDB_GET_BOTH || rc > 0))
        return MDB_NOTFOUND;
      *data = olddata;
    } else {
      sub_invalidate(mc);
      if ((rc = mdb_node_read(mc, leaf, data)))
        return rc;
    }
  }
  if (op == MDB_SET_KEY || op == MDB_SET_RANGE)
    node_key(leaf, key);
  return MDB_SUCCESS;
}

int mdb_cursor_get(MDB_cursor *mc, MDB_val *key, MDB_val *data, MDB_cursor_op op) {
  if (!mc)
    return EINVAL;
  if (mc->mc_txn->mt_flags & MDB_TXN_BLOCKED)
    return MDB_BAD_TXN;
  if (op == MDB_NEXT && next_on_leaf(mc, key, data))
    return MDB_SUCCESS; /* no deletion mark to clear, no sub-cursor */
  int rc, exact = 0;
  switch (op) {
  case MDB_GET_CURRENT:
    rc = cursor_current(mc, key, data);
    break;
  case MDB_GET_BOTH:
  case MDB_GET_BOTH_RANGE:
    if (!key || !data)
      rc = EINVAL;
    else if (!mc->mc_xcursor)
      rc = MDB_INCOMPATIBLE;
    else
      rc = mdb_cursor_set(mc, key, data, op, op == MDB_GET_BOTH ? &exact : nullptr);
    break;
  case MDB_SET:
  case MDB_SET_KEY:
  case MDB_SET_RANGE:
    if (!key)
      rc = EINVAL;
    else
      rc = mdb_cursor_set(mc, key, data, op, op == MDB_SET_RANGE ? nullptr : &exact);
    break;
  case MDB_GET_MULTIPLE:
  case MDB_NEXT_MULTIPLE:
  case MDB_PREV_MULTIPLE:
    rc = cursor_multiple(mc, key, data, op);
    break;
  case MDB_NEXT:
  case MDB_NEXT_DUP:
  case MDB_NEXT_NODUP:
    rc = mdb_cursor_next(mc, key, data, op);
    break;
  case MDB_PREV:
  case MDB_PREV_DUP:
  case MDB_PREV_NODUP:
    rc = mdb_cursor_prev(mc, key, data, op);
    break;
  case MDB_FIRST:
    rc = mdb_cursor_first(mc, key, data);
    break;
  case MDB_FIRST_DUP:
  case MDB_LAST_DUP:
    rc = cursor_edge_dup(mc, key, data, op == MDB_LAST_DUP);
    break;
  case MDB_LAST:
    rc = mdb_cursor_last(mc, key, data);
    break;
  default:
    rc = EINVAL;
    break;
  }
  // A deletion mark holds for the one operation after the deletion, on the
  // sub-cursor as on the cursor.
  mc->mc_flags &= ~C_DEL;
  if (mc->mc_xcursor)
    mc->mc_xcursor->mx_cursor.mc_flags &= ~C_DEL;
  return rc;
}

int mdb_get(MDB_txn *txn, MDB_dbi dbi, MDB_val *key, MDB_val *data) {
  if (!key || !data || !mdb_val_readable(key) || !TXN_DBI_EXIST(txn, dbi, DB_USRVALID))
    return EINVAL;
  if (txn->mt_flags & MDB_TXN_BLOCKED)
    return MDB_BAD_TXN;
  MDB_cursor_couple cx;
  mdb_cursor_init(&cx.outer, txn, dbi, &cx.inner);
  MDB_cursor_refs refs(&cx.outer);
  int exact = 0;
  return mdb_cursor_set(&cx.outer, key, data, MDB_SET, &exact);
}

void mdb_cursor_copy(const MDB_cursor *src, MDB_cursor *dst) {
  dst->mc_txn = src->mc_txn;
  dst->mc_dbi = src->mc_dbi;
  dst->mc_db = src->mc_db;
  dst->mc_dbx = src->mc_dbx;
  dst->mc_dbflag = src->mc_dbflag;
  dst->mc_snum = src->mc_snum;
  dst->mc_top = src->mc_top;
  dst->mc_flags = src->mc_flags;
  for (unsigned i = 0; i < src->mc_snum; i++) {
    dst->mc_pg[i] = src->mc_pg[i];
    dst->mc_ki[i] = src->mc_ki[i];
  }
}

void mdb_xcursor_refresh(MDB_cursor *m, unsigned level, MDB_page *mp) {
  MDB_xcursor *mx = m->mc_xcursor;
  if (!mx || !(mx->mx_cursor.mc_flags & C_INITIALIZED) || !IS_LEAF(mp) || IS_LEAF2(mp) ||
      m->mc_ki[level] >= NUMKEYS(mp))
    return;
  MDB_node *node = NODEPTR(mp, m->mc_ki[level]);
  if ((NODEFLAGS(node) & (F_DUPDATA | F_SUBDATA)) == F_DUPDATA)
    mx->mx_cursor.mc_pg[0] = static_cast<MDB_page *>(NODEDATA(node));
}

void mdb_cursors_refresh(MDB_cursor *mc, bool insert_key) {
  const unsigned i = mc->mc_top;
  MDB_page *mp = mc->mc_pg[i];
  for (MDB_cursor *m2 = mc->mc_txn->mt_cursors[mc->mc_dbi]; m2; m2 = m2->mc_next) {
    MDB_cursor *m3 = mdb_cursor_peer(m2, mc);
    if (!m3 || m3 == mc || !(m3->mc_flags & C_INITIALIZED) || m3->mc_snum < mc->mc_snum ||
        m3->mc_pg[i] != mp)
      continue;
    if (insert_key && m3->mc_ki[i] >= mc->mc_ki[i])
      m3->mc_ki[i]++;
    mdb_xcursor_refresh(m3, i, mp);
  }
}

void mdb_xcursors_share(MDB_cursor *mc) {
  const unsigned top = mc->mc_top;
  MDB_page *mp = mc->mc_pg[top];
  for (MDB_cursor *m2 = mc->mc_txn->mt_cursors[mc->mc_dbi]; m2; m2 = m2->mc_next)
    if (m2 != mc && m2->mc_xcursor && (m2->mc_flags & C_INITIALIZED) &&
        m2->mc_snum >= mc->mc_snum && m2->mc_pg[top] == mp && m2->mc_ki[top] == mc->mc_ki[top])
      mdb_xcursor_follow(m2, mc->mc_xcursor, false);
}
