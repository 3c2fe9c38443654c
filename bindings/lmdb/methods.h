// The Node-API callbacks of the database classes, as registration.cpp lists
// them, and the pieces the class groups share.
#pragma once

#include <lmdb.h>
#include <node_api.h>

#include "lmdb/environment_handle.h"
#include "module/byte_vector.h"
#include "module/status_error.h"

namespace w8 {

// Environment (environment_class.cpp).
napi_value environmentConstructor(napi_env env, napi_callback_info info);
napi_value environmentCreateNamedDb(napi_env env, napi_callback_info info);
napi_value environmentFreelist(napi_env env, napi_callback_info info);
napi_value environmentInfo(napi_env env, napi_callback_info info);
napi_value environmentOpenDb(napi_env env, napi_callback_info info);
napi_value environmentSetMapSize(napi_env env, napi_callback_info info);
napi_value environmentStat(napi_env env, napi_callback_info info);
napi_value environmentSync(napi_env env, napi_callback_info info);
napi_value environmentTryClose(napi_env env, napi_callback_info info);

// Database (database_class.cpp; its factories are with the classes they make).
napi_value databaseClose(napi_env env, napi_callback_info info);
napi_value databaseStat(napi_env env, napi_callback_info info);
napi_value databaseBeginRoTransaction(napi_env env, napi_callback_info info);
napi_value databaseBeginRwTransaction(napi_env env, napi_callback_info info);
napi_value databaseOpenRoCursor(napi_env env, napi_callback_info info);
napi_value databaseOpenRwCursor(napi_env env, napi_callback_info info);

// The factory of Database objects: the reference passes to the new object,
// and is released if it cannot be made. Returns the object, or nullptr after
// throwing.
napi_value createDatabaseInstance(napi_env env, MDB_dbi dbi, EnvironmentHandle* reference);

// The start of every transaction and cursor factory: unwraps `this` as a
// Database, refuses a closed one, and begins a transaction (flags 0 or
// MDB_RDONLY) under a reference of its own. On failure it has thrown and
// holds nothing.
bool beginForDatabase(napi_env env, napi_callback_info info, unsigned int flags,
                      DatabaseState** database, MDB_txn** txn, EnvironmentHandle** reference);

// The end of every commit method, with the reference already taken out of
// the record (and a cursor already closed): commits, which ends the
// transaction whatever the outcome, takes the failure's message while the
// environment is still referenced, releases, then throws the failure or
// returns undefined.
napi_value commitAndRelease(napi_env env, MDB_txn* txn, EnvironmentHandle* reference);

// The arguments of both put methods, converted in order: key and value
// Buffers (read in place), then the write flags.
struct PutArguments {
  ByteView key;
  ByteView value;
  uint32_t flags = 0;
};
bool toPutArguments(napi_env env, const napi_value (&args)[3], PutArguments* out,
                    StatusError* error);
// The checks of a put after the closed test: refused flag bits, then
// lengths the engine cannot take. Fills the engine pairs, or throws and
// returns false.
bool toEnginePut(napi_env env, const PutArguments& put, MDB_val* key, MDB_val* value);

// The callback of a method that two classes share: runs
// body(env, info, Type, extra...), Type being the class it unwraps `this` as.
template <auto Body, const NativeType& Type, auto... Extra>
napi_value forClass(napi_env env, napi_callback_info info) {
  return Body(env, info, Type, Extra...);
}

// Transactions (transaction_classes.cpp): the methods both classes have, for
// each class, and the three of NapiRwTransaction alone.
struct TransactionMethods {
  napi_callback abort, commit, get, switchDatabase, tryGet;
};
extern const TransactionMethods kRoTransactionMethods;
extern const TransactionMethods kRwTransactionMethods;
napi_value rwTransactionClear(napi_env env, napi_callback_info info);
napi_value rwTransactionDelete(napi_env env, napi_callback_info info);
napi_value rwTransactionPut(napi_env env, napi_callback_info info);

// Cursors (cursor_classes.cpp): likewise.
struct CursorMethods {
  napi_callback current, dispose, get, next, nextDup, nextNoDup, previous, previousDup,
      previousNoDup, seek, seekFirst, seekLast, seekRange;
};
extern const CursorMethods kRoCursorMethods;
extern const CursorMethods kRwCursorMethods;
napi_value rwCursorCommit(napi_env env, napi_callback_info info);
napi_value rwCursorDelete(napi_env env, napi_callback_info info);
napi_value rwCursorPut(napi_env env, napi_callback_info info);

}  // namespace w8
