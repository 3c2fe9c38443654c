// Page lookup, tree search and key comparators.
//
// Placeholder bodies: every entry point answers MDB_PROBLEM until it is
// built, so that the engine links while its parts are written.
#include "mdb_internal.h"

int mdb_cmp_memn(const MDB_val *a, const MDB_val *b) {
  (void)a;
  (void)b;
  return MDB_PROBLEM;
}

int mdb_cmp_memnr(const MDB_val *a, const MDB_val *b) {
  (void)a;
  (void)b;
  return MDB_PROBLEM;
}

int mdb_cmp_int(const MDB_val *a, const MDB_val *b) {
  (void)a;
  (void)b;
  return MDB_PROBLEM;
}

int mdb_cmp_long(const MDB_val *a, const MDB_val *b) {
  (void)a;
  (void)b;
  return MDB_PROBLEM;
}

int mdb_cmp_cint(const MDB_val *a, const MDB_val *b) {
  (void)a;
  (void)b;
  return MDB_PROBLEM;
}

void mdb_default_cmp(MDB_txn *txn, MDB_dbi dbi) {
  (void)txn;
  (void)dbi;
}

int mdb_page_get(MDB_txn *txn, uint32_t cflags, pgno_t pgno, int numpgs, MDB_page **ret) {
  (void)txn;
  (void)cflags;
  (void)pgno;
  (void)numpgs;
  (void)ret;
  return MDB_PROBLEM;
}

MDB_node* mdb_node_search(MDB_cursor *mc, MDB_val *key, int *exactp) {
  (void)mc;
  (void)key;
  (void)exactp;
  return nullptr;
}

int mdb_page_search_root(MDB_cursor *mc, MDB_val *key, unsigned flags) {
  (void)mc;
  (void)key;
  (void)flags;
  return MDB_PROBLEM;
}

int mdb_page_search(MDB_cursor *mc, MDB_val *key, unsigned flags) {
  (void)mc;
  (void)key;
  (void)flags;
  return MDB_PROBLEM;
}

int mdb_page_search_first(MDB_cursor *mc) {
  (void)mc;
  return MDB_PROBLEM;
}

int mdb_node_read(MDB_cursor *mc, MDB_node *leaf, MDB_val *data) {
  (void)mc;
  (void)leaf;
  (void)data;
  return MDB_PROBLEM;
}
