// Cursor delete, rebalance and merge.
//
// Placeholder bodies: every entry point answers MDB_PROBLEM until it is
// built, so that the engine links while its parts are written.
#include "mdb_internal.h"

int mdb_cursor_del(MDB_cursor *cursor, unsigned int flags) {
  (void)cursor;
  (void)flags;
  return MDB_PROBLEM;
}

int mdb_rebalance(MDB_cursor *mc) {
  (void)mc;
  return MDB_PROBLEM;
}

int mdb_page_merge(MDB_cursor *csrc, MDB_cursor *cdst) {
  (void)csrc;
  (void)cdst;
  return MDB_PROBLEM;
}

int mdb_node_move(MDB_cursor *csrc, MDB_cursor *cdst, int fromleft) {
  (void)csrc;
  (void)cdst;
  (void)fromleft;
  return MDB_PROBLEM;
}

int mdb_drop0(MDB_cursor *mc, int subs) {
  (void)mc;
  (void)subs;
  return MDB_PROBLEM;
}
