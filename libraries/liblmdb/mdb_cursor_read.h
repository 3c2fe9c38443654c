/* Cursor navigation and the cursor lists (mdb_cursor_read.cpp), a tree file
 * above search: cursor moves (on the stack that search sets up, pushes and
 * pops), and the fix-ups that keep other cursors on their entries after a
 * write changed a leaf under them, with the stack objects that link a
 * cursor copy into its transaction's list. */
#ifndef W8_MDB_CURSOR_READ_H
#define W8_MDB_CURSOR_READ_H

#include "mdb_records.h"

/* Sets mc's sub-cursor on the duplicates held by node, a leaf node with
 * F_DUPDATA: 0, or MDB_CORRUPTED (the transaction failed, the sub-cursor
 * unpositioned) when node holds no sound sub-database record or sub-page.
 * Every path that edits a sub-page reaches it through this check. */
int mdb_xcursor_enter(MDB_cursor *mc, MDB_node *node);
/* The check of mdb_xcursor_enter: whether node's duplicates can be entered
 * and edited. */
bool mdb_dups_sound(const MDB_cursor *mc, MDB_node *node);
void mdb_xcursor_follow(MDB_cursor *mc, MDB_xcursor *src_mx, bool force);
int mdb_cursor_first(MDB_cursor *mc, MDB_val *key, MDB_val *data);
int mdb_cursor_last(MDB_cursor *mc, MDB_val *key, MDB_val *data);
int mdb_cursor_next(MDB_cursor *mc, MDB_val *key, MDB_val *data, MDB_cursor_op op);
int mdb_cursor_prev(MDB_cursor *mc, MDB_val *key, MDB_val *data, MDB_cursor_op op);
/* Positions mc by key for op (MDB_SET, MDB_SET_KEY, MDB_SET_RANGE,
 * MDB_GET_BOTH, MDB_GET_BOTH_RANGE; the last two also seek data among the
 * key's values). With exactp (set to 1 on a match) only key itself is
 * found; without it the first key not below it. A positioned cursor tries
 * its own leaf before it descends from the root.
 * REQUIRES: mc is set up for a live transaction (mdb_cursor_init).
 * Returns 0 with mc on the entry (C_INITIALIZED set, C_EOF clear), its
 * sub-cursor on the first or the matching value, *data (when data is not
 * null) that value, and *key the stored key for MDB_SET_KEY and
 * MDB_SET_RANGE. MDB_NOTFOUND leaves the stack on the slot where key would
 * go (the one an insertion uses; past the end of the last leaf when key
 * follows every key), on key when only data was missed, or empty for an
 * empty tree. MDB_BAD_VALSIZE for an empty key; MDB_CORRUPTED and the
 * errors of the page lookup set MDB_TXN_ERROR. The sub-cursor is
 * unpositioned on every outcome but a landing on a key with duplicates. */
int mdb_cursor_set(MDB_cursor *mc, MDB_val *key, MDB_val *data, MDB_cursor_op op, int *exactp);
/* Moves mc's top level to the next (move_right) or previous page at that
 * level, climbing as far as needed: on success mc stands on the first (or
 * last) entry of that page. MDB_NOTFOUND at the edge of the tree leaves mc
 * where it was. Any other failure (a failed lookup, a damaged neighbour)
 * sets MDB_TXN_ERROR and leaves mc's stack not to be trusted. */
int mdb_cursor_sibling(MDB_cursor *mc, bool move_right);
/* After m's leaf mp at level changed: a positioned sub-cursor on a sub-page
 * takes the sub-page's new place in its node. */
void mdb_xcursor_refresh(MDB_cursor *m, unsigned level, MDB_page *mp);
/* After mc's leaf changed in place (a node added at mc's index when
 * insert_key): the other cursors on it (the sub-cursors when mc is one) move
 * past the added node, and their sub-cursors take their sub-pages' new
 * places. */
void mdb_cursors_refresh(MDB_cursor *mc, bool insert_key);
/* After mc changed the sub-database of the key it stands on: the positioned
 * sub-cursors of the other cursors on that key take its new record (their
 * stacks already follow the pages), so that none of them searches from an
 * old root or writes an old record back. */
void mdb_xcursors_share(MDB_cursor *mc);
/* Copies src's position and context (transaction, handle, records, flags,
 * stacks) into dst, without its sub-cursor or list links. */
void mdb_cursor_copy(const MDB_cursor *src, MDB_cursor *dst);

/* Links a cursor that lives on the stack into its transaction's list for
 * its handle while this object lives, so that page changes made meanwhile
 * fix it up like any listed cursor. Nothing is linked in a read-only
 * transaction, nor when the cursor is reachable from the list already.
 * List walkers reach sub-cursors through their parents' mc_xcursor and may
 * read the whole sub-cursor record there, so a sub-cursor is linked through
 * a placeholder parent with an empty stack and must be the mx_cursor of an
 * MDB_xcursor (a stack copy: MDB_cursor_scratch). Objects may end in any
 * order. */
class MDB_tracking {
 public:
  explicit MDB_tracking(MDB_cursor *mc) : txn_(mc->mc_txn), dbi_(mc->mc_dbi), linked_(nullptr) {
    if (!txn_->mt_cursors)
      return;
    const bool sub = (mc->mc_flags & C_SUB) != 0;
    for (MDB_cursor *m = txn_->mt_cursors[dbi_]; m; m = m->mc_next)
      if (sub ? m->mc_xcursor && &m->mc_xcursor->mx_cursor == mc : m == mc)
        return;
    linked_ = mc;
    if (sub) { /* the placeholder is zeroed only when it is used */
      placeholder_ = MDB_cursor{};
      placeholder_.mc_txn = txn_;
      placeholder_.mc_dbi = dbi_;
      placeholder_.mc_flags = C_INITIALIZED;
      placeholder_.mc_xcursor = reinterpret_cast<MDB_xcursor *>(mc); /* mx_cursor comes first */
      linked_ = &placeholder_;
    }
    linked_->mc_next = txn_->mt_cursors[dbi_];
    txn_->mt_cursors[dbi_] = linked_;
  }
  ~MDB_tracking() {
    if (!linked_)
      return;
    for (MDB_cursor **p = &txn_->mt_cursors[dbi_]; *p; p = &(*p)->mc_next)
      if (*p == linked_) {
        *p = linked_->mc_next;
        break;
      }
  }
  MDB_tracking(const MDB_tracking &) = delete;
  MDB_tracking &operator=(const MDB_tracking &) = delete;

 private:
  MDB_txn *txn_;
  MDB_dbi dbi_;
  MDB_cursor *linked_;
  MDB_cursor placeholder_;
};
/* A copy of a cursor on the stack (mdb_cursor_copy) that MDB_tracking can
 * link: a sub-cursor's copy sits in a sub-cursor record holding copies of
 * its record, name and flags. */
struct MDB_cursor_scratch {
  MDB_xcursor mx{};
  explicit MDB_cursor_scratch(const MDB_cursor *src) {
    mdb_cursor_copy(src, &mx.mx_cursor);
    if (src->mc_flags & C_SUB) {
      mx.mx_db = *src->mc_db;
      mx.mx_dbx = *src->mc_dbx;
      mx.mx_dbflag = *src->mc_dbflag;
    }
  }
  MDB_cursor &cursor() { return mx.mx_cursor; }
};

#endif /* W8_MDB_CURSOR_READ_H */
