/* Copy-on-write, spill and unspill (mdb_cow.cpp), a tree file above page
 * allocation and the flush: makes a page writable for a transaction, spills
 * dirty pages when the dirty list fills and frees overflow runs. */
#ifndef W8_MDB_COW_H
#define W8_MDB_COW_H

#include "mdb_alloc.h"

/* Whether every node of a page (or sub-page) of limit bytes whose header is
 * sane is placed where an edit may move it (mdb_node_placed) and overlaps
 * no other, so that editing its nodes stays within those bytes (defined in
 * mdb_cow.cpp). */
bool mdb_page_nodes_in(const MDB_page *mp, unsigned limit);

/* Position of pgno in the spill list sl (null: none), or 0. */
inline unsigned mdb_spill_find(MDB_IDL sl, pgno_t pgno) {
  if (!sl)
    return 0;
  const MDB_ID pn = MDB_ID(pgno) << 1;
  const unsigned x = mdb_midl_search(sl, pn);
  return x <= sl[0] && sl[x] == pn ? x : 0;
}
int mdb_page_touch(MDB_cursor *mc, MDB_alloc_kind kind);
int mdb_cursor_touch(MDB_cursor *mc, MDB_alloc_kind kind);
/* Makes room in the dirty list before an operation through m0 that may
 * dirty its path in both trees and a node of key and data (either may be
 * null), twice over for splits: when the room left is short, writes a
 * share of the dirty pages to the file and lists them in mt_spill_pgs, so
 * that mdb_page_touch reads them back (mdb_page_unspill) when it needs
 * them again. The pages on the stacks of m0 and of every listed cursor,
 * and the dirty roots, stay dirty (P_KEEP during the flush), so no cursor
 * moves and no page under one goes away. Nothing is done for a sub-cursor
 * or under the write map.
 * REQUIRES: the caller holds the writer lock (mdb_writer_lock).
 * Returns 0 (MDB_TXN_SPILLS set when it spilled), ENOMEM for the first
 * spill list (nothing changed, the transaction usable), or the error of
 * the list or the flush with MDB_TXN_ERROR set: pages may then be written
 * and listed in part. */
int mdb_page_spill(MDB_cursor *m0, MDB_val *key, MDB_val *data);
int mdb_pages_xkeep(MDB_cursor *mc, unsigned pflags, bool all);
int mdb_page_unspill(MDB_txn *txn, MDB_page *mp, MDB_page **ret);
int mdb_ovpage_free(MDB_cursor *mc, MDB_page *mp);
void mdb_page_copy(MDB_page *dst, MDB_page *src, unsigned psize);

#endif /* W8_MDB_COW_H */
