/* Copy-on-write, spill and unspill (mdb_cow.cpp), a tree file above page
 * allocation and the flush: makes a page writable for a transaction, spills
 * dirty pages when the dirty list fills and frees overflow runs. */
#ifndef W8_MDB_COW_H
#define W8_MDB_COW_H

#include "mdb_alloc.h"

/* Position of pgno in the spill list sl (null: none), or 0. */
inline unsigned mdb_spill_find(MDB_IDL sl, pgno_t pgno) {
  if (!sl)
    return 0;
  const MDB_ID pn = MDB_ID(pgno) << 1;
  const unsigned x = mdb_midl_search(sl, pn);
  return x <= sl[0] && sl[x] == pn ? x : 0;
}
/* Makes mc's top page writable in this transaction: a committed page is
 * copied to a new page (kind) and freed, its parent's node or the tree's
 * root renamed; a spilled page is read back (mdb_page_unspill); an
 * ancestor's dirty page gets a copy under its number. Dirty pages and
 * sub-pages are left as they are.
 * REQUIRES: the caller holds the writer lock (mdb_writer_lock); the page
 * above mc's top is dirty.
 * Returns 0 with mc, and every cursor that stood on the old page, on the
 * copy. MDB_MAP_FULL changes nothing and leaves the transaction usable;
 * every other failure (MDB_CORRUPTED, ENOMEM, MDB_TXN_FULL, ...) sets
 * MDB_TXN_ERROR. */
int mdb_page_touch(MDB_cursor *mc, MDB_alloc_kind kind);
/* mdb_page_touch for every page on mc's stack, root first, after making the
 * record of a named database writable in the main tree.
 * REQUIRES: the caller holds the writer lock (mdb_writer_lock).
 * Returns 0, MDB_BAD_DBI when the handle changed, or the first failure of
 * the touches (as mdb_page_touch): the levels above it are dirty then.
 * Once the touches ran, mc_top is at the top of the stack again. */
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
/* Copies mp, a page (or run) spilled by txn or an ancestor, into a new
 * dirty buffer listed under its number and drops it from txn's own spill
 * list. Does not change any cursor: the caller moves them (mdb_page_touch).
 * REQUIRES: the caller holds the writer lock (mdb_writer_lock).
 * Returns 0 with *ret the copy; MDB_TXN_FULL with nothing changed and the
 * transaction usable; MDB_CORRUPTED, ENOMEM or MDB_PROBLEM with
 * MDB_TXN_ERROR set. */
int mdb_page_unspill(MDB_txn *txn, MDB_page *mp, MDB_page **ret);
/* Frees the overflow run mp of mc's tree: a run this top-level
 * transaction wrote goes back to me_pghead at once (its buffer freed),
 * any other to mt_free_pgs; md_overflow_pages drops by its length and the
 * cursors of the tree that held it let go (mc_ovpg).
 * REQUIRES: the caller holds the writer lock (mdb_writer_lock).
 * Returns 0, or with nothing changed ENOMEM, MDB_PROBLEM, or MDB_CORRUPTED
 * for a run stamped dirty but not listed; it sets no MDB_TXN_ERROR: the
 * callers decide whether the transaction fails. */
int mdb_ovpage_free(MDB_cursor *mc, MDB_page *mp);
void mdb_page_copy(MDB_page *dst, MDB_page *src, unsigned psize);

#endif /* W8_MDB_COW_H */
