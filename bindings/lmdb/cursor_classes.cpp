// NapiRoCursor and NapiRwCursor: an engine cursor over one database, inside
// a transaction that belongs to the cursor alone. Both classes share the
// reading and stepping methods and dispose; the write class adds put,
// delete and commit.
//
// Entries reach JavaScript packed into one Buffer: the key length as an
// unsigned 32-bit big-endian number, the key, then the value to the end.
// What the engine hands out points into the map and is valid only inside
// the transaction, so every result is copied before the call returns.
//
// Every method reads: fetch, unwrap, convert the arguments, and only then
// refuse a closed cursor ("Cursor is closed"; put, delete and commit say
// "Transaction is closed").
#include <cstring>

#include "lmdb/engine_values.h"
#include "lmdb/enumerations.h"
#include "lmdb/methods.h"
#include "lmdb/throw_lmdb_error.h"
#include "module/call_frame.h"
#include "module/convert.h"
#include "module/result_buffers.h"

namespace w8 {
namespace {

// How a reading method turns the engine's answer into its result.
enum class Result {
  Entry,     // the packed entry; MDB_NOTFOUND is thrown
  Position,  // undefined; MDB_NOTFOUND is thrown
  Step,      // {done: false, value: entry}, or {done: true} for MDB_NOTFOUND
};

napi_value openCursor(napi_env env, napi_callback_info info, const NativeType& type,
                      unsigned int flags) {
  DatabaseState* database = nullptr;
  MDB_txn* txn = nullptr;
  EnvironmentHandle* reference = nullptr;
  if (!beginForDatabase(env, info, flags, &database, &txn, &reference)) return nullptr;
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(txn, database->dbi, &cursor);
  if (rc != MDB_SUCCESS) {
    LmdbBindingError failure = engineError(rc);
    abortTransaction(txn, reference);
    return throwLmdbError(env, failure);
  }
  napi_value instance = nullptr;
  StatusError error;
  // A record that cannot be wrapped is deleted: cursor, transaction, reference.
  if (!constructInstance(env, type, new CursorState(cursor, txn, reference), &instance, &error)) {
    return throwStatusError(env, error);
  }
  return instance;
}

// Reserves the entry's Buffer and packs the entry into it.
bool packEntry(napi_env env, ByteView key, ByteView value, ResultSlot* slot, StatusError* error) {
  // Both sizes come from the engine, so each fits 32 bits.
  if (!reserveResult(env, 4 + key.size + value.size, slot, error)) return false;
  uint8_t* data = slot->data;
  auto length = static_cast<uint32_t>(key.size);
  data[0] = static_cast<uint8_t>(length >> 24);
  data[1] = static_cast<uint8_t>(length >> 16);
  data[2] = static_cast<uint8_t>(length >> 8);
  data[3] = static_cast<uint8_t>(length);
  if (key.size != 0) std::memcpy(data + 4, key.data, key.size);
  if (value.size != 0) std::memcpy(data + 4 + key.size, value.data, value.size);
  return true;
}

// The cursor record behind `this`, with the role's unwrap.
template <std::size_t N>
bool unwrapCursor(napi_env env, napi_callback_info info, const NativeType& type, UnwrapRole role,
                  CallFrame<N>* call, CursorState** self, StatusError* error) {
  return call->fetch(env, info, error) && unwrap(env, call->self, type, role, self, error);
}

// One engine step with the pairs as given, turned into the method's result.
// The entry's key is the engine's only when it moved the key pointer: an
// operation that does not write the key (Set) returns none, rather than the
// caller's own bytes.
napi_value moveCursor(napi_env env, CursorState* self, MDB_val key, MDB_val value, MDB_cursor_op op,
                      Result kind) {
  const void* keyPassed = key.mv_data;
  int rc = mdb_cursor_get(self->cursor, &key, &value, op);
  napi_value result = nullptr;
  StatusError error;
  if (rc == MDB_NOTFOUND && kind == Result::Step) {
    if (!createIteratorResult(env, nullptr, &result, &error)) return throwStatusError(env, error);
    return result;
  }
  if (rc != MDB_SUCCESS) return throwEngineError(env, rc);
  if (kind == Result::Position) return returnUndefined(env);
  ByteView keyBytes = key.mv_data != keyPassed ? engineBytes(key) : ByteView();
  ResultSlot slot;
  if (!packEntry(env, keyBytes, engineBytes(value), &slot, &error) ||
      !(kind == Result::Entry ? finishBuffer(env, slot, &result, &error)
                              : finishStep(env, slot, &result, &error))) {
    return throwStatusError(env, error);
  }
  return result;
}

// get(key?, value?, op): the pairs from optional Buffers, any operation.
napi_value getEntry(napi_env env, napi_callback_info info, const NativeType& type) {
  CallFrame<3> call;
  StatusError error;
  CursorState* self = nullptr;
  ByteView given[2];
  bool present[2] = {false, false};
  MDB_cursor_op op = MDB_FIRST;
  if (!unwrapCursor(env, info, type, UnwrapRole::Shared, &call, &self, &error)) {
    return throwStatusError(env, error);
  }
  for (int i = 0; i < 2; ++i) {
    if (!isPresent(env, call.args[i], &present[i], &error) ||
        (present[i] && !toBytes(env, call.args[i], &given[i], &error))) {
      return throwStatusError(env, error);
    }
  }
  if (!cursorOperationFromJs(env, call.args[2], &op, &error)) return throwStatusError(env, error);
  if (!requireOpen(env, self->handle, OwnCheck::CursorClosed)) return nullptr;
  MDB_val key = {0, nullptr};
  MDB_val value = {0, nullptr};
  int rc = toEngineValue(given[0], &key);
  if (rc == MDB_SUCCESS) rc = toEngineValue(given[1], &value);
  if (rc != MDB_SUCCESS) return throwEngineError(env, rc);
  return moveCursor(env, self, key, value, op, Result::Entry);
}

// The methods with a fixed operation: no argument, or a required key.
napi_value fixedMove(napi_env env, napi_callback_info info, const NativeType& type,
                     MDB_cursor_op op, Result kind, bool takesKey) {
  CallFrame<1> call;
  StatusError error;
  CursorState* self = nullptr;
  ByteView given;
  if (!unwrapCursor(env, info, type, UnwrapRole::Shared, &call, &self, &error) ||
      (takesKey && !toBytes(env, call.args[0], &given, &error))) {
    return throwStatusError(env, error);
  }
  if (!requireOpen(env, self->handle, OwnCheck::CursorClosed)) return nullptr;
  MDB_val key = {0, nullptr};
  int rc = toEngineValue(given, &key);
  if (rc != MDB_SUCCESS) return throwEngineError(env, rc);
  return moveCursor(env, self, key, MDB_val{0, nullptr}, op, kind);
}

napi_value dispose(napi_env env, napi_callback_info info, const NativeType& type) {
  CallFrame<0> call;
  StatusError error;
  CursorState* self = nullptr;
  if (!unwrapCursor(env, info, type, UnwrapRole::Exclusive, &call, &self, &error)) {
    return throwStatusError(env, error);
  }
  EnvironmentHandle* reference = takeReference(self->handle);
  if (!requireOpen(env, reference, OwnCheck::CursorClosed)) return nullptr;
  disposeCursor(self->cursor, self->txn, reference);
  return returnUndefined(env);
}

template <const NativeType& Type>
constexpr CursorMethods methodsFor() {
  return {
      forClass<fixedMove, Type, MDB_GET_CURRENT, Result::Entry, false>,  // current
      forClass<dispose, Type>,                                           // dispose
      forClass<getEntry, Type>,                                          // get
      forClass<fixedMove, Type, MDB_NEXT, Result::Step, false>,          // next
      forClass<fixedMove, Type, MDB_NEXT_DUP, Result::Step, false>,      // nextDup
      forClass<fixedMove, Type, MDB_NEXT_NODUP, Result::Step, false>,    // nextNoDup
      forClass<fixedMove, Type, MDB_PREV, Result::Step, false>,          // previous
      forClass<fixedMove, Type, MDB_PREV_DUP, Result::Step, false>,      // previousDup
      forClass<fixedMove, Type, MDB_PREV_NODUP, Result::Step, false>,    // previousNoDup
      forClass<fixedMove, Type, MDB_SET, Result::Position, true>,        // seek
      forClass<fixedMove, Type, MDB_FIRST, Result::Position, false>,     // seekFirst
      forClass<fixedMove, Type, MDB_LAST, Result::Position, false>,      // seekLast
      forClass<fixedMove, Type, MDB_SET_RANGE, Result::Position, true>,  // seekRange
  };
}

// The write methods' record: refused as "Transaction is closed" once closed.
template <std::size_t N>
bool unwrapWriter(napi_env env, napi_callback_info info, CallFrame<N>* call, CursorState** self,
                  StatusError* error) {
  return unwrapCursor(env, info, kRwCursorType, UnwrapRole::Exclusive, call, self, error);
}

}  // namespace

constinit const CursorMethods kRoCursorMethods = methodsFor<kRoCursorType>();
constinit const CursorMethods kRwCursorMethods = methodsFor<kRwCursorType>();

napi_value databaseOpenRoCursor(napi_env env, napi_callback_info info) {
  return openCursor(env, info, kRoCursorType, MDB_RDONLY);
}

napi_value databaseOpenRwCursor(napi_env env, napi_callback_info info) {
  return openCursor(env, info, kRwCursorType, 0);
}

napi_value rwCursorPut(napi_env env, napi_callback_info info) {
  CallFrame<3> call;
  StatusError error;
  CursorState* self = nullptr;
  PutArguments put;
  if (!unwrapWriter(env, info, &call, &self, &error) ||
      !toPutArguments(env, call.args, &put, &error)) {
    return throwStatusError(env, error);
  }
  if (!requireOpen(env, self->handle, OwnCheck::TransactionClosed)) return nullptr;
  MDB_val key;
  MDB_val value;
  if (!toEnginePut(env, put, &key, &value)) return nullptr;
  return returnEngineResult(env, mdb_cursor_put(self->cursor, &key, &value, put.flags));
}

napi_value rwCursorDelete(napi_env env, napi_callback_info info) {
  CallFrame<1> call;
  StatusError error;
  CursorState* self = nullptr;
  uint32_t flags = 0;
  if (!unwrapWriter(env, info, &call, &self, &error) ||
      !toUint32(env, call.args[0], &flags, &error)) {
    return throwStatusError(env, error);
  }
  if (!requireOpen(env, self->handle, OwnCheck::TransactionClosed)) return nullptr;
  if ((flags & ~kAcceptedWriteFlags) != 0) return throwOwnCheck(env, OwnCheck::InvalidWriteFlags);
  return returnEngineResult(env, mdb_cursor_del(self->cursor, flags));
}

napi_value rwCursorCommit(napi_env env, napi_callback_info info) {
  CallFrame<0> call;
  StatusError error;
  CursorState* self = nullptr;
  if (!unwrapWriter(env, info, &call, &self, &error)) return throwStatusError(env, error);
  EnvironmentHandle* reference = takeReference(self->handle);
  if (!requireOpen(env, reference, OwnCheck::TransactionClosed)) return nullptr;
  // Ending a write transaction frees its cursors, and closing a cursor reads
  // its transaction: the cursor goes first.
  mdb_cursor_close(self->cursor);
  return commitAndRelease(env, self->txn, reference);
}

}  // namespace w8
