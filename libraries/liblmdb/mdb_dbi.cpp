// Database handles, the put, get and delete entry points, cursor open and close.
//
// Placeholder bodies: every entry point answers MDB_PROBLEM until it is
// built, so that the engine links while its parts are written.
#include "mdb_internal.h"

int mdb_dbi_open(MDB_txn *txn, const char *name, unsigned int flags, MDB_dbi *dbi) {
  (void)txn;
  (void)name;
  (void)flags;
  (void)dbi;
  return MDB_PROBLEM;
}

void mdb_dbi_close(MDB_env *env, MDB_dbi dbi) {
  (void)env;
  (void)dbi;
}

int mdb_drop(MDB_txn *txn, MDB_dbi dbi, int del) {
  (void)txn;
  (void)dbi;
  (void)del;
  return MDB_PROBLEM;
}

int mdb_put(MDB_txn *txn, MDB_dbi dbi, MDB_val *key, MDB_val *data, unsigned int flags) {
  (void)txn;
  (void)dbi;
  (void)key;
  (void)data;
  (void)flags;
  return MDB_PROBLEM;
}

int mdb_del(MDB_txn *txn, MDB_dbi dbi, MDB_val *key, MDB_val *data) {
  (void)txn;
  (void)dbi;
  (void)key;
  (void)data;
  return MDB_PROBLEM;
}

int mdb_del0(MDB_txn *txn, MDB_dbi dbi, MDB_val *key, MDB_val *data, unsigned flags) {
  (void)txn;
  (void)dbi;
  (void)key;
  (void)data;
  (void)flags;
  return MDB_PROBLEM;
}

int mdb_cursor_open(MDB_txn *txn, MDB_dbi dbi, MDB_cursor **cursor) {
  (void)txn;
  (void)dbi;
  (void)cursor;
  return MDB_PROBLEM;
}

void mdb_cursor_close(MDB_cursor *cursor) {
  (void)cursor;
}
