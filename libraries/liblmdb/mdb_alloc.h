/* Page allocation (mdb_alloc.cpp), a tree file above the cursor moves (it
 * walks the free-page tree with a cursor): pages for a write transaction,
 * the dirty list, loose pages and the kind of an allocation that the
 * writing layers pass down. Page buffers are mdb_pagebuf.h's. */
#ifndef W8_MDB_ALLOC_H
#define W8_MDB_ALLOC_H

#include "mdb_records.h"

/* Allocation kind, passed down to mdb_page_alloc: only MDB_ALLOC_DELETE
 * changes an outcome (the room a deletion may take beyond the maximum file
 * size). */
enum MDB_alloc_kind {
  MDB_ALLOC_INSERT = 0,
  MDB_ALLOC_DELETE = 2,
  MDB_ALLOC_DESCENT = 3,
  MDB_ALLOC_ROOT = 4
};

/* Allocates num contiguous pages for txn, a write transaction: a loose
 * page (num 1), a run of the reclaimable free pages (merged into me_pghead
 * on the way) or pages from the end of the file, growing the map when they
 * lie past it. Only pages below the cap of kind are handed out.
 * REQUIRES: the caller holds the writer lock (mdb_writer_lock).
 * Returns 0 with *mp a dirty page listed in the dirty list (mp_pgno set,
 * flags 0, mp_txnid the work stamp; the body is the caller's to fill), or
 * *mp null and: MDB_MAP_FULL (nothing taken; the transaction stays usable),
 * or MDB_TXN_FULL, ENOMEM, MDB_CORRUPTED or an error of the free-page walk,
 * each with MDB_TXN_ERROR set. Moves no cursor of txn. */
int mdb_page_alloc(MDB_txn *txn, int num, MDB_page **mp, MDB_alloc_kind kind);
/* Whether allocations of kind can take singles single pages and one run of
 * run pages now without MDB_MAP_FULL from the maximum file size: 0, or
 * MDB_MAP_FULL (the count may fall short, never over), or an error of the
 * free-page walk. Changes no page and no list, so that an operation needing
 * several pages can fail before it changes anything. */
int mdb_page_room(MDB_txn *txn, uint64_t singles, uint64_t run, MDB_alloc_kind kind);
/* Lists mp in the dirty list; false (nothing listed) when its number is
 * listed already. */
bool mdb_page_dirty(MDB_txn *txn, MDB_page *mp);
/* Frees mp, a page leaving mc's tree: a page dirty in this transaction
 * (not of the free-page tree, which is being written) goes on the loose
 * list for reuse, any other to mt_free_pgs. Moves no cursor.
 * REQUIRES: the caller holds the writer lock (mdb_writer_lock).
 * Returns 0 or ENOMEM (the free list could not grow; nothing changed). */
int mdb_page_loose(MDB_cursor *mc, MDB_page *mp);
#endif /* W8_MDB_ALLOC_H */
