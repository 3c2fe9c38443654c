/* Node insertion and the page split (mdb_node.cpp), a tree file above
 * copy-on-write: adds, removes and resizes nodes and splits a full page. */
#ifndef W8_MDB_NODE_H
#define W8_MDB_NODE_H

#include "mdb_alloc.h"

/* Split flag: the new node replaces one just removed at the same index, so
 * other cursors at that index keep it. */
#define MDB_SPLIT_REPLACE MDB_APPENDDUP

/* Inserts a node at indx of mc's top page: on a leaf key and data (a value
 * too large for a node goes to a new overflow run of kind; with MDB_RESERVE
 * data->mv_data becomes the room to fill), on a branch key (null or empty
 * for node 0) and child pgno. On a P_LEAF2 page the caller has made sure
 * of the room.
 * REQUIRES: the caller holds the writer lock (mdb_writer_lock); mc's top
 * page is dirty.
 * Returns 0, MDB_PAGE_FULL when the node does not fit (MDB_TXN_ERROR set:
 * callers split before a node can overflow its page), MDB_MAP_FULL for a
 * run longer than any map (transaction usable), or an error of
 * mdb_page_alloc; on failure the page is unchanged. Moves no cursor, not
 * even mc: the callers fix up the others. */
int mdb_node_add(MDB_cursor *mc, indx_t indx, MDB_val *key, MDB_val *data, pgno_t pgno,
                 unsigned flags, MDB_alloc_kind kind);
void mdb_node_del(MDB_cursor *mc, int ksize);
void mdb_node_shrink(MDB_page *mp, indx_t indx);
/* Replaces the key of the branch node at mc's index. A longer key that
 * does not fit is put back through a split (MDB_SPLIT_REPLACE), so other
 * cursors at that index keep it.
 * REQUIRES: the caller holds the writer lock (mdb_writer_lock); mc's path
 * is dirty.
 * Returns 0, or a failure of mdb_page_split (MDB_TXN_ERROR set but for
 * MDB_MAP_FULL), the old node then removed. */
int mdb_update_key(MDB_cursor *mc, MDB_val *key, MDB_alloc_kind kind);
/* Splits mc's top page, which has no room for the new node, into it and a
 * new right sibling, and inserts the node (newkey with newdata on a leaf,
 * newpgno on a branch, node flags nflags) at mc's index there. The
 * separator goes into the parent, which splits in turn when full; a split
 * root adds a level. With MDB_APPEND the new node alone starts the right
 * page; with MDB_SPLIT_REPLACE it replaces a node just removed.
 * REQUIRES: the caller holds the writer lock (mdb_writer_lock); mc's whole
 * path is dirty (mdb_cursor_touch).
 * Returns 0 with mc on the new node (its path to the page now holding it),
 * newdata->mv_data on the reserved room with MDB_RESERVE, and every other
 * cursor of the tree still on its entry. MDB_MAP_FULL (room counted
 * first) and MDB_CURSOR_FULL (a deeper tree than a cursor can hold)
 * come before anything changes; only MDB_MAP_FULL leaves the transaction
 * usable. Any other failure sets MDB_TXN_ERROR with the split half done. */
int mdb_page_split(MDB_cursor *mc, MDB_val *newkey, MDB_val *newdata, pgno_t newpgno,
                   unsigned nflags, MDB_alloc_kind kind);

#endif /* W8_MDB_NODE_H */
