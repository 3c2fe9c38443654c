/* Node insertion and the page split (mdb_node.cpp), a tree file above
 * copy-on-write: adds, removes and resizes nodes and splits a full page. */
#ifndef W8_MDB_NODE_H
#define W8_MDB_NODE_H

#include "mdb_alloc.h"

/* Split flag: the new node replaces one just removed at the same index, so
 * other cursors at that index keep it. */
#define MDB_SPLIT_REPLACE MDB_APPENDDUP

int mdb_node_add(MDB_cursor *mc, indx_t indx, MDB_val *key, MDB_val *data, pgno_t pgno,
                 unsigned flags, MDB_alloc_kind kind);
void mdb_node_del(MDB_cursor *mc, int ksize);
void mdb_node_shrink(MDB_page *mp, indx_t indx);
int mdb_update_key(MDB_cursor *mc, MDB_val *key, MDB_alloc_kind kind);
int mdb_page_split(MDB_cursor *mc, MDB_val *newkey, MDB_val *newdata, pgno_t newpgno,
                   unsigned nflags, MDB_alloc_kind kind);

#endif /* W8_MDB_NODE_H */
