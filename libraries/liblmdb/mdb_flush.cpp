// Page flush.
//
// Placeholder bodies: every entry point answers MDB_PROBLEM until it is
// built, so that the engine links while its parts are written.
#include "mdb_internal.h"

int mdb_page_flush(MDB_txn *txn, int keep) {
  (void)txn;
  (void)keep;
  return MDB_PROBLEM;
}
