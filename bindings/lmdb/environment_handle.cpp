/*
 * Counts references to an open LMDB environment and ends whatever a destroyed record still holds.
 * The destructors act only while handle is non-null, and each calls down the same chain:
 * disposeCursor, abortTransaction, releaseEnvironmentHandle. The last release closes the
 * environment.
 */
#include "lmdb/environment_handle.h"

#include <cstdlib>

namespace w8 {

const NativeType kEnvironmentType = {"Environment", {0x6c1f4a0e9d2b7c35, 0x83e5d1a6f0b94c27}};
const NativeType kDatabaseType = {"Database", {0x2e94b7c0a15d63f8, 0xd70c3e81b9a2f456}};
const NativeType kRoTransactionType = {"NapiRoTransaction",
                                       {0x9b3d5f1e7a0c2486, 0x41f8a6c3e5d70b92}};
const NativeType kRwTransactionType = {"NapiRwTransaction",
                                       {0x57a1c9e3b0d4f268, 0xe2b6048d1c9a7f35}};
const NativeType kRoCursorType = {"NapiRoCursor", {0xc48e2a6f1b3d9507, 0x6a0d9f2c4e81b73e}};
const NativeType kRwCursorType = {"NapiRwCursor", {0x0f6b8d4a2c9e1357, 0xb5e3a1970d2c6f48}};

EnvironmentHandle* cloneEnvironmentHandle(EnvironmentHandle* handle) {
  // Tested before the increment: a wrap to 0 would lose the count, and the environment could then
  // close under live records.
  if (handle->strong == UINT32_MAX) std::abort();
  ++handle->strong;
  return handle;
}

void releaseEnvironmentHandle(EnvironmentHandle* handle) {
  // With two references, the first release leaves 1 and returns here; the second reaches 0 and
  // closes.
  if (--handle->strong != 0) return;
  mdb_env_close(handle->env);
  handle->env = nullptr;
  if (--handle->weak == 0) delete handle;
}

void abortTransaction(MDB_txn* txn, EnvironmentHandle* reference) {
  mdb_txn_abort(txn);
  releaseEnvironmentHandle(reference);
}

void disposeCursor(MDB_cursor* cursor, MDB_txn* txn, EnvironmentHandle* reference) {
  // LMDB frees a write transaction's cursors when it ends, so closing the cursor after the abort
  // would free it twice.
  mdb_cursor_close(cursor);
  abortTransaction(txn, reference);
}

EnvironmentState::~EnvironmentState() {
  if (handle != nullptr) releaseEnvironmentHandle(handle);
}

DatabaseState::~DatabaseState() {
  if (handle != nullptr) releaseEnvironmentHandle(handle);
}

TransactionState::~TransactionState() {
  // A null handle means txn has already been ended, so the stale pointer is not touched.
  if (handle != nullptr) abortTransaction(txn, takeReference(handle));
}

CursorState::~CursorState() {
  if (handle != nullptr) disposeCursor(cursor, txn, takeReference(handle));
}

}  // namespace w8
