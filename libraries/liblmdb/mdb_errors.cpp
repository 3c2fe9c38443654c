// Result codes, error texts and the assertion routine.
#include "mdb_internal.h"

const char *mdb_version(int *major, int *minor, int *patch) {
  if (major) *major = MDB_VERSION_MAJOR;
  if (minor) *minor = MDB_VERSION_MINOR;
  if (patch) *patch = MDB_VERSION_PATCH;
  return "LMDB 0.9.90: (May 1, 2017)";
}

const char *mdb_strerror(int err) {
  (void)err;
  return "";
}
