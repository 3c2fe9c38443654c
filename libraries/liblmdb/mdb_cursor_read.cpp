// Cursor navigation and reads.
//
// Placeholder bodies: every entry point answers MDB_PROBLEM until it is
// built, so that the engine links while its parts are written.
#include "mdb_internal.h"

void mdb_cursor_init(MDB_cursor *mc, MDB_txn *txn, MDB_dbi dbi, MDB_xcursor *mx) {
  (void)mc;
  (void)txn;
  (void)dbi;
  (void)mx;
}

void mdb_xcursor_init1(MDB_cursor *mc, MDB_node *node) {
  (void)mc;
  (void)node;
}

void mdb_xcursor_init2(MDB_cursor *mc, MDB_xcursor *src_mx, int force) {
  (void)mc;
  (void)src_mx;
  (void)force;
}

int mdb_cursor_first(MDB_cursor *mc, MDB_val *key, MDB_val *data) {
  (void)mc;
  (void)key;
  (void)data;
  return MDB_PROBLEM;
}

int mdb_cursor_last(MDB_cursor *mc, MDB_val *key, MDB_val *data) {
  (void)mc;
  (void)key;
  (void)data;
  return MDB_PROBLEM;
}

int mdb_cursor_next(MDB_cursor *mc, MDB_val *key, MDB_val *data, MDB_cursor_op op) {
  (void)mc;
  (void)key;
  (void)data;
  (void)op;
  return MDB_PROBLEM;
}

int mdb_cursor_prev(MDB_cursor *mc, MDB_val *key, MDB_val *data, MDB_cursor_op op) {
  (void)mc;
  (void)key;
  (void)data;
  (void)op;
  return MDB_PROBLEM;
}

int mdb_cursor_set(MDB_cursor *mc, MDB_val *key, MDB_val *data, MDB_cursor_op op, int *exactp) {
  (void)mc;
  (void)key;
  (void)data;
  (void)op;
  (void)exactp;
  return MDB_PROBLEM;
}

int mdb_cursor_sibling(MDB_cursor *mc, int move_right) {
  (void)mc;
  (void)move_right;
  return MDB_PROBLEM;
}

int mdb_cursor_push(MDB_cursor *mc, MDB_page *mp) {
  (void)mc;
  (void)mp;
  return MDB_PROBLEM;
}

void mdb_cursor_pop(MDB_cursor *mc) {
  (void)mc;
}

int mdb_cursor_get(MDB_cursor *cursor, MDB_val *key, MDB_val *data, MDB_cursor_op op) {
  (void)cursor;
  (void)key;
  (void)data;
  (void)op;
  return MDB_PROBLEM;
}

int mdb_get(MDB_txn *txn, MDB_dbi dbi, MDB_val *key, MDB_val *data) {
  (void)txn;
  (void)dbi;
  (void)key;
  (void)data;
  return MDB_PROBLEM;
}
