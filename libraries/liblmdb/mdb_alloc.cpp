// Page allocation and map growth.
//
// Placeholder bodies: every entry point answers MDB_PROBLEM until it is
// built, so that the engine links while its parts are written.
#include "mdb_internal.h"

int mdb_page_alloc(MDB_txn *txn, int num, MDB_page **mp, MDB_alloc_kind kind) {
  (void)txn;
  (void)num;
  (void)mp;
  (void)kind;
  return MDB_PROBLEM;
}

void mdb_page_dirty(MDB_txn *txn, MDB_page *mp) {
  (void)txn;
  (void)mp;
}

MDB_page* mdb_page_malloc(MDB_txn *txn, unsigned num) {
  (void)txn;
  (void)num;
  return nullptr;
}

void mdb_dpage_free(MDB_env *env, MDB_page *dp, unsigned num) {
  (void)env;
  (void)dp;
  (void)num;
}

int mdb_page_loose(MDB_cursor *mc, MDB_page *mp) {
  (void)mc;
  (void)mp;
  return MDB_PROBLEM;
}
