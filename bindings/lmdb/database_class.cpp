// The Database class: one database (the main one or a named one) of an open
// environment. It holds the engine's database handle and a reference of its
// own; the transactions and cursors it makes copy the handle and take their
// own references, so closing or collecting a Database leaves them working.
// The bindings never close an engine database handle.
#include "lmdb/methods.h"
#include "lmdb/statistics.h"
#include "lmdb/throw_lmdb_error.h"
#include "module/call_frame.h"
#include "module/convert.h"

namespace w8 {

napi_value createDatabaseInstance(napi_env env, MDB_dbi dbi, EnvironmentHandle* reference) {
  napi_value instance = nullptr;
  StatusError error;
  // A record that cannot be wrapped is deleted, which releases the reference.
  if (!constructInstance(env, kDatabaseType, new DatabaseState(dbi, reference), &instance,
                         &error)) {
    return throwStatusError(env, error);
  }
  return instance;
}

bool beginForDatabase(napi_env env, napi_callback_info info, unsigned int flags,
                      DatabaseState** database, MDB_txn** txn, EnvironmentHandle** reference) {
  CallFrame<0> call;
  StatusError error;
  if (!call.fetch(env, info, &error) ||
      !unwrap(env, call.self, kDatabaseType, UnwrapRole::Shared, database, &error)) {
    throwStatusError(env, error);
    return false;
  }
  if (!requireOpen(env, (*database)->handle, OwnCheck::DatabaseClosed)) return false;
  *reference = cloneEnvironmentHandle((*database)->handle);
  int rc = mdb_txn_begin((*reference)->env, nullptr, flags, txn);
  if (rc != MDB_SUCCESS) {
    LmdbBindingError failure = engineError(rc);
    releaseEnvironmentHandle(*reference);
    throwLmdbError(env, failure);
    return false;
  }
  return true;
}

napi_value databaseStat(napi_env env, napi_callback_info info) {
  CallFrame<0> call;
  StatusError error;
  DatabaseState* self = nullptr;
  if (!call.fetch(env, info, &error) ||
      !unwrap(env, call.self, kDatabaseType, UnwrapRole::Shared, &self, &error)) {
    return throwStatusError(env, error);
  }
  if (!requireOpen(env, self->handle, OwnCheck::DatabaseClosed)) return nullptr;
  // The Database's own reference keeps the environment open during the call.
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(self->handle->env, nullptr, MDB_RDONLY, &txn);
  if (rc != MDB_SUCCESS) return throwEngineError(env, rc);
  MDB_stat stat = {};
  rc = mdb_stat(txn, self->dbi, &stat);
  if (rc != MDB_SUCCESS) {
    LmdbBindingError failure = engineError(rc);
    mdb_txn_abort(txn);
    return throwLmdbError(env, failure);
  }
  mdb_txn_abort(txn);
  napi_value result = nullptr;
  if (!createStatObject(env, stat, &result, &error)) return throwStatusError(env, error);
  return result;
}

napi_value databaseClose(napi_env env, napi_callback_info info) {
  CallFrame<0> call;
  StatusError error;
  DatabaseState* self = nullptr;
  if (!call.fetch(env, info, &error) ||
      !unwrap(env, call.self, kDatabaseType, UnwrapRole::Exclusive, &self, &error)) {
    return throwStatusError(env, error);
  }
  EnvironmentHandle* reference = takeReference(self->handle);
  if (!requireOpen(env, reference, OwnCheck::DatabaseClosed)) return nullptr;
  releaseEnvironmentHandle(reference);
  return returnUndefined(env);
}

}  // namespace w8
