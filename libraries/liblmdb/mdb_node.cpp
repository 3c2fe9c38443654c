// Node insertion, removal and page split.
//
// Placeholder bodies: every entry point answers MDB_PROBLEM until it is
// built, so that the engine links while its parts are written.
#include "mdb_internal.h"

int mdb_node_add(MDB_cursor *mc, indx_t indx, MDB_val *key, MDB_val *data, pgno_t pgno, unsigned flags, MDB_alloc_kind kind) {
  (void)mc;
  (void)indx;
  (void)key;
  (void)data;
  (void)pgno;
  (void)flags;
  (void)kind;
  return MDB_PROBLEM;
}

void mdb_node_del(MDB_cursor *mc, int ksize) {
  (void)mc;
  (void)ksize;
}

void mdb_node_shrink(MDB_page *mp, indx_t indx) {
  (void)mp;
  (void)indx;
}

int mdb_update_key(MDB_cursor *mc, MDB_val *key, MDB_alloc_kind kind) {
  (void)mc;
  (void)key;
  (void)kind;
  return MDB_PROBLEM;
}

int mdb_page_split(MDB_cursor *mc, MDB_val *newkey, MDB_val *newdata, pgno_t newpgno, unsigned nflags, MDB_alloc_kind kind) {
  (void)mc;
  (void)newkey;
  (void)newdata;
  (void)newpgno;
  (void)nflags;
  (void)kind;
  return MDB_PROBLEM;
}
