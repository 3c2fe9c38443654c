// Cursor put.
//
// Placeholder bodies: every entry point answers MDB_PROBLEM until it is
// built, so that the engine links while its parts are written.
#include "mdb_internal.h"

int mdb_cursor_put(MDB_cursor *cursor, MDB_val *key, MDB_val *data, unsigned int flags) {
  (void)cursor;
  (void)key;
  (void)data;
  (void)flags;
  return MDB_PROBLEM;
}
