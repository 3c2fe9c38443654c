/* Delete, rebalance, merge and drop (mdb_delete.cpp), a tree file above node
 * insertion: what a deletion does to a tree. The cursor put (mdb_put.cpp),
 * beside it, offers the other files only the public mdb_cursor_put and has
 * no header of its own. */
#ifndef W8_MDB_DELETE_H
#define W8_MDB_DELETE_H

#include "mdb_records.h"

/* After mc's top page lost a node: when it fell below its fill or key
 * minimum, takes one node from a neighbour under the same parent that can
 * spare it (mdb_node_move), else merges with it (mdb_page_merge), which
 * may rebalance the parent in turn; a root that emptied leaves an empty
 * tree, a root branch with one child gives way to it.
 * REQUIRES: the caller holds the writer lock (mdb_writer_lock); mc's path
 * is dirty down to its top page.
 * Returns 0 with mc on the entry it stood on, on the page that now holds
 * it, its stack shorter when the tree lost a level (mc_snum 0 and
 * C_INITIALIZED clear when the tree emptied), and every other cursor of
 * the tree on its entry. On failure the tree is left half rebalanced and
 * the caller fails the transaction (the callees set MDB_TXN_ERROR for most
 * errors, not for all). */
int mdb_rebalance(MDB_cursor *mc);
/* Appends every node of csrc's top page to cdst's (its left neighbour
 * under the same parent), removes csrc's page from the parent and makes
 * it loose, then rebalances the parent through cdst.
 * REQUIRES: the caller holds the writer lock (mdb_writer_lock); both
 * cursors stand at the same level below the root (mc_snum > 1), each with
 * its page's index in the parent, and the pages above them are dirty
 * (cdst's own page is made so here).
 * Returns 0 with the cursors on csrc's page moved onto cdst's (their
 * indexes shifted past its old nodes) and cdst back at its level, its
 * stack shorter by the levels the tree lost. On failure the merge may be
 * half done (the caller fails the transaction; mdb_rebalance). */
int mdb_page_merge(MDB_cursor *csrc, MDB_cursor *cdst);
/* Moves the node at csrc's index to cdst's index in its neighbour (fromleft:
 * csrc's page is the left one, its last node goes to the front of cdst's),
 * making both pages dirty and fixing up the separators in the parents.
 * REQUIRES: the caller holds the writer lock (mdb_writer_lock); both
 * cursors stand at the same level, on neighbours under one parent, and
 * the pages above them are dirty.
 * Returns 0 with the other cursors following their entries. On failure
 * the node may be moved with a stale separator (the caller fails the
 * transaction; mdb_rebalance). */
int mdb_node_move(MDB_cursor *csrc, MDB_cursor *cdst, bool fromleft);
/* Frees every page of mc's tree: appends them to mt_free_pgs, with the
 * overflow runs its leaves name and, with subs, the trees of the
 * sub-databases they hold (leaves that can name neither, as those of a
 * value tree, are not visited). The tree's record is the caller's to
 * reset.
 * REQUIRES: the caller holds the writer lock (mdb_writer_lock).
 * Returns 0 (also for an empty tree) or an error, with MDB_TXN_ERROR set
 * past the first descent: some pages may be listed by then. mc is left
 * unpositioned (C_INITIALIZED clear) in every case. */
int mdb_tree_free_pages(MDB_cursor *mc, bool subs);

#endif /* W8_MDB_DELETE_H */
