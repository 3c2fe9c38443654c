/* Delete, rebalance, merge and drop (mdb_delete.cpp), a tree file above node
 * insertion: what a deletion does to a tree. The cursor put (mdb_put.cpp),
 * beside it, offers the other files only the public mdb_cursor_put and has
 * no header of its own. */
#ifndef W8_MDB_DELETE_H
#define W8_MDB_DELETE_H

#include "mdb_records.h"

int mdb_rebalance(MDB_cursor *mc);
int mdb_page_merge(MDB_cursor *csrc, MDB_cursor *cdst);
int mdb_node_move(MDB_cursor *csrc, MDB_cursor *cdst, bool fromleft);
int mdb_tree_free_pages(MDB_cursor *mc, bool subs);

#endif /* W8_MDB_DELETE_H */
