// Copy-on-write touch, spill and unspill.
//
// Placeholder bodies: every entry point answers MDB_PROBLEM until it is
// built, so that the engine links while its parts are written.
#include "mdb_internal.h"

int mdb_page_touch(MDB_cursor *mc, MDB_alloc_kind kind) {
  (void)mc;
  (void)kind;
  return MDB_PROBLEM;
}

int mdb_cursor_touch(MDB_cursor *mc, MDB_alloc_kind kind) {
  (void)mc;
  (void)kind;
  return MDB_PROBLEM;
}

int mdb_page_spill(MDB_cursor *m0, MDB_val *key, MDB_val *data) {
  (void)m0;
  (void)key;
  (void)data;
  return MDB_PROBLEM;
}

int mdb_pages_xkeep(MDB_cursor *mc, unsigned pflags, int all) {
  (void)mc;
  (void)pflags;
  (void)all;
  return MDB_PROBLEM;
}

int mdb_page_unspill(MDB_txn *txn, MDB_page *mp, MDB_page **ret) {
  (void)txn;
  (void)mp;
  (void)ret;
  return MDB_PROBLEM;
}

int mdb_ovpage_free(MDB_cursor *mc, MDB_page *mp) {
  (void)mc;
  (void)mp;
  return MDB_PROBLEM;
}

void mdb_page_copy(MDB_page *dst, MDB_page *src, unsigned psize) {
  (void)dst;
  (void)src;
  (void)psize;
}
