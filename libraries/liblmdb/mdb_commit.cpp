// Commit and free-list save.
//
// Placeholder bodies: every entry point answers MDB_PROBLEM until it is
// built, so that the engine links while its parts are written.
#include "mdb_internal.h"

int mdb_txn_commit(MDB_txn *txn) {
  (void)txn;
  return MDB_PROBLEM;
}

int mdb_freelist_save(MDB_txn *txn) {
  (void)txn;
  return MDB_PROBLEM;
}
