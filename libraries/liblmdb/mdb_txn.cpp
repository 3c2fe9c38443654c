// Transactions: begin, end and abort.
//
// Placeholder bodies: every entry point answers MDB_PROBLEM until it is
// built, so that the engine links while its parts are written.
#include "mdb_internal.h"

int mdb_txn_begin(MDB_env *env, MDB_txn *parent, unsigned int flags, MDB_txn **txn) {
  (void)env;
  (void)parent;
  (void)flags;
  (void)txn;
  return MDB_PROBLEM;
}

int mdb_txn_renew0(MDB_txn *txn) {
  (void)txn;
  return MDB_PROBLEM;
}

void mdb_txn_end(MDB_txn *txn, unsigned mode) {
  (void)txn;
  (void)mode;
}

void mdb_txn_abort(MDB_txn *txn) {
  (void)txn;
}

void mdb_cursors_close(MDB_txn *txn, unsigned merge) {
  (void)txn;
  (void)merge;
}

int mdb_stat(MDB_txn *txn, MDB_dbi dbi, MDB_stat *stat) {
  (void)txn;
  (void)dbi;
  (void)stat;
  return MDB_PROBLEM;
}
