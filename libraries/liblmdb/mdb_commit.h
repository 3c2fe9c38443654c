/* Commit (mdb_commit.cpp), the top of the lifecycle files: the free-list
 * save of a commit. */
#ifndef W8_MDB_COMMIT_H
#define W8_MDB_COMMIT_H

#include "mdb_records.h"

int mdb_freelist_save(MDB_txn *txn);

#endif /* W8_MDB_COMMIT_H */
