/* Commit (mdb_commit.cpp), the top of the lifecycle files: the free-list
 * save of a commit. */
#ifndef W8_MDB_COMMIT_H
#define W8_MDB_COMMIT_H

#include "mdb_records.h"

/* The commit's save of the free lists into the free-page tree: the pages
 * txn freed in a record under its id, the reclaimed pages it did not use
 * (with the loose ones) back in the records they came from. Its page
 * allocations may take the room made for it past the maximum file size.
 * REQUIRES: the caller holds the writer lock (mdb_writer_lock); txn is a
 * top-level write transaction whose named databases' records are stored.
 * Returns 0, or an error with the free-page tree half written: the commit
 * then aborts the transaction. */
int mdb_freelist_save(MDB_txn *txn);

#endif /* W8_MDB_COMMIT_H */
