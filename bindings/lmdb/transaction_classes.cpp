// NapiRoTransaction and NapiRwTransaction: one engine transaction bound to
// one database. Both classes share their reading and ending methods, which
// differ only in the class their records are unwrapped as; the write class
// adds put, delete and clear.
//
// Every method reads: fetch, unwrap (shared for get and tryGet, exclusive
// for the rest), convert the arguments, and only then refuse a closed
// transaction, so a bad argument is reported first.
#include <cstring>
#include <optional>

#include "lmdb/engine_values.h"
#include "lmdb/enumerations.h"
#include "lmdb/methods.h"
#include "lmdb/throw_lmdb_error.h"
#include "module/call_frame.h"
#include "module/convert.h"
#include "module/result_buffers.h"

namespace w8 {
namespace {

napi_value beginTransaction(napi_env env, napi_callback_info info, const NativeType& type,
                            unsigned int flags) {
  DatabaseState* database = nullptr;
  MDB_txn* txn = nullptr;
  EnvironmentHandle* reference = nullptr;
  if (!beginForDatabase(env, info, flags, &database, &txn, &reference)) return nullptr;
  napi_value instance = nullptr;
  StatusError error;
  // A record that cannot be wrapped is deleted: abort, then release.
  if (!constructInstance(env, type, new TransactionState(database->dbi, txn, reference), &instance,
                         &error)) {
    return throwStatusError(env, error);
  }
  return instance;
}

// get and tryGet: a copy of the value, or (tryGet) null when the key is
// missing.
napi_value readValue(napi_env env, napi_callback_info info, const NativeType& type,
                     bool nullWhenMissing) {
  CallFrame<1> call;
  StatusError error;
  TransactionState* self = nullptr;
  ByteView key;
  if (!call.fetch(env, info, &error) ||
      !unwrap(env, call.self, type, UnwrapRole::Shared, &self, &error) ||
      !toBytes(env, call.args[0], &key, &error)) {
    return throwStatusError(env, error);
  }
  if (!requireOpen(env, self->handle, OwnCheck::TransactionClosed)) return nullptr;
  MDB_val engineKey;
  MDB_val value = {0, nullptr};
  int rc = toEngineValue(key, &engineKey);
  if (rc == MDB_SUCCESS) rc = mdb_get(self->txn, self->dbi, &engineKey, &value);
  napi_value result = nullptr;
  if (rc == MDB_NOTFOUND && nullWhenMissing) {
    if (!getNull(env, &result, &error)) return throwStatusError(env, error);
    return result;
  }
  if (rc != MDB_SUCCESS) return throwEngineError(env, rc);
  // The value points into the map, valid only inside the transaction.
  ByteView bytes = engineBytes(value);
  ResultSlot slot;
  if (!reserveResult(env, bytes.size, &slot, &error)) return throwStatusError(env, error);
  if (bytes.size != 0) std::memcpy(slot.data, bytes.data, bytes.size);
  if (!finishBuffer(env, slot, &result, &error)) return throwStatusError(env, error);
  return result;
}

// The transaction record behind `this` for a closing or writing method with
// N arguments.
template <std::size_t N>
bool unwrapExclusive(napi_env env, napi_callback_info info, const NativeType& type,
                     CallFrame<N>* call, TransactionState** self, StatusError* error) {
  return call->fetch(env, info, error) &&
         unwrap(env, call->self, type, UnwrapRole::Exclusive, self, error);
}

napi_value switchDatabase(napi_env env, napi_callback_info info, const NativeType& type) {
  CallFrame<1> call;
  StatusError error;
  TransactionState* self = nullptr;
  DatabaseState* database = nullptr;
  if (!unwrapExclusive(env, info, type, &call, &self, &error) ||
      !unwrap(env, call.args[0], kDatabaseType, UnwrapRole::Recover, &database, &error)) {
    return throwStatusError(env, error);
  }
  if (!requireOpen(env, self->handle, OwnCheck::TransactionClosed)) return nullptr;
  if (!requireOpen(env, database->handle, OwnCheck::DatabaseClosed)) return nullptr;
  // A handle number means something only in its own environment: in another
  // one it may name a different database, so it is refused as the engine
  // refuses a handle it does not know. Both references are present here, so
  // neither handle can have been freed.
  if (database->handle != self->handle) return throwEngineError(env, MDB_BAD_DBI);
  self->dbi = database->dbi;
  return returnUndefined(env);
}

// commit and abort: the object is closed from the moment its reference is
// taken out, whatever the outcome.
napi_value endObject(napi_env env, napi_callback_info info, const NativeType& type, bool commit) {
  CallFrame<0> call;
  StatusError error;
  TransactionState* self = nullptr;
  if (!unwrapExclusive(env, info, type, &call, &self, &error)) return throwStatusError(env, error);
  EnvironmentHandle* reference = takeReference(self->handle);
  if (!requireOpen(env, reference, OwnCheck::TransactionClosed)) return nullptr;
  if (commit) return commitAndRelease(env, self->txn, reference);
  abortTransaction(self->txn, reference);
  return returnUndefined(env);
}

template <const NativeType& Type>
constexpr TransactionMethods methodsFor() {
  return {forClass<endObject, Type, false>, forClass<endObject, Type, true>,
          forClass<readValue, Type, false>, forClass<switchDatabase, Type>,
          forClass<readValue, Type, true>};
}

}  // namespace

napi_value commitAndRelease(napi_env env, MDB_txn* txn, EnvironmentHandle* reference) {
  int rc = mdb_txn_commit(txn);
  std::optional<LmdbBindingError> failure;
  if (rc != MDB_SUCCESS) failure = engineError(rc);
  releaseEnvironmentHandle(reference);
  if (failure) return throwLmdbError(env, *failure);
  return returnUndefined(env);
}

constinit const TransactionMethods kRoTransactionMethods = methodsFor<kRoTransactionType>();
constinit const TransactionMethods kRwTransactionMethods = methodsFor<kRwTransactionType>();

napi_value databaseBeginRoTransaction(napi_env env, napi_callback_info info) {
  return beginTransaction(env, info, kRoTransactionType, MDB_RDONLY);
}

napi_value databaseBeginRwTransaction(napi_env env, napi_callback_info info) {
  return beginTransaction(env, info, kRwTransactionType, 0);
}

bool toPutArguments(napi_env env, const napi_value (&args)[3], PutArguments* out,
                    StatusError* error) {
  return toBytes(env, args[0], &out->key, error) && toBytes(env, args[1], &out->value, error) &&
         toUint32(env, args[2], &out->flags, error);
}

bool toEnginePut(napi_env env, const PutArguments& put, MDB_val* key, MDB_val* value) {
  if ((put.flags & ~kAcceptedWriteFlags) != 0) {
    throwOwnCheck(env, OwnCheck::InvalidWriteFlags);
    return false;
  }
  int rc = toEngineValue(put.key, key);
  if (rc == MDB_SUCCESS) rc = toEngineValue(put.value, value);
  if (rc == MDB_SUCCESS) return true;
  throwEngineError(env, rc);
  return false;
}

napi_value rwTransactionPut(napi_env env, napi_callback_info info) {
  CallFrame<3> call;
  StatusError error;
  TransactionState* self = nullptr;
  PutArguments put;
  if (!unwrapExclusive(env, info, kRwTransactionType, &call, &self, &error) ||
      !toPutArguments(env, call.args, &put, &error)) {
    return throwStatusError(env, error);
  }
  if (!requireOpen(env, self->handle, OwnCheck::TransactionClosed)) return nullptr;
  MDB_val key;
  MDB_val value;
  if (!toEnginePut(env, put, &key, &value)) return nullptr;
  return returnEngineResult(env, mdb_put(self->txn, self->dbi, &key, &value, put.flags));
}

napi_value rwTransactionDelete(napi_env env, napi_callback_info info) {
  CallFrame<2> call;
  StatusError error;
  TransactionState* self = nullptr;
  ByteView key;
  ByteView value;
  bool valueGiven = false;
  if (!unwrapExclusive(env, info, kRwTransactionType, &call, &self, &error) ||
      !toBytes(env, call.args[0], &key, &error) ||
      !isPresent(env, call.args[1], &valueGiven, &error) ||
      (valueGiven && !toBytes(env, call.args[1], &value, &error))) {
    return throwStatusError(env, error);
  }
  if (!requireOpen(env, self->handle, OwnCheck::TransactionClosed)) return nullptr;
  MDB_val engineKey;
  MDB_val engineValue;
  int rc = toEngineValue(key, &engineKey);
  if (rc == MDB_SUCCESS && valueGiven) rc = toEngineValue(value, &engineValue);
  // Without a value the key goes with all its values.
  if (rc == MDB_SUCCESS) {
    rc = mdb_del(self->txn, self->dbi, &engineKey, valueGiven ? &engineValue : nullptr);
  }
  return returnEngineResult(env, rc);
}

napi_value rwTransactionClear(napi_env env, napi_callback_info info) {
  CallFrame<0> call;
  StatusError error;
  TransactionState* self = nullptr;
  if (!unwrapExclusive(env, info, kRwTransactionType, &call, &self, &error)) {
    return throwStatusError(env, error);
  }
  if (!requireOpen(env, self->handle, OwnCheck::TransactionClosed)) return nullptr;
  // Empties the database and keeps its handle open.
  return returnEngineResult(env, mdb_drop(self->txn, self->dbi, 0));
}

}  // namespace w8
