// The shared owner of one open engine environment, and the native records
// behind the database classes.
//
// Every Environment, Database, transaction and cursor object owns one record,
// and every record holds at most one reference to the EnvironmentHandle of
// its environment: present while the object is open, empty once it is
// closed. The strong count is the number of present references (plus, during
// a factory call, the clone meant for the record being made); the last
// release closes the engine environment. Objects and handles never leave the
// JavaScript thread that made them, so the counts are plain integers.
//
// The one order of ending. Whatever ends an object -- a method, a failing
// factory or the finalizer -- ends what its record holds in this order:
//   1. close the engine cursor (cursors),
//   2. commit (commit methods) or abort (everywhere else) the transaction,
//   3. release the reference.
// So the environment is never closed under a live transaction or cursor, and
// no cursor outlives the transaction it reads. A method that ends an object
// first takes the reference out of the record (the object is closed from
// then on, whatever follows); the record's destructor, run by the finalizer,
// ends only what is still open, and aborts -- never commits -- a transaction
// left open.
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <mutex>
#include <utility>

#include "module/native_class.h"

namespace w8 {

struct EnvironmentHandle {
  uint32_t strong = 1;
  uint32_t weak = 1;  // stands for all strong references together
  // Held by openDb and createNamedDb around the transaction that opens a
  // database handle: the engine opens handles one thread at a time.
  std::mutex openDatabase;
  MDB_env* env;  // always an opened environment

  explicit EnvironmentHandle(MDB_env* opened) : env(opened) {}
};

// Adds a reference for a new record; an increment past 2^32 - 1 stops the
// process.
EnvironmentHandle* cloneEnvironmentHandle(EnvironmentHandle* handle);
// Drops a reference; the last one closes the environment and frees the
// handle. The caller must not use the pointer afterwards.
void releaseEnvironmentHandle(EnvironmentHandle* handle);

// Empties a record's reference field and returns what it held.
inline EnvironmentHandle* takeReference(EnvironmentHandle*& field) {
  return std::exchange(field, nullptr);
}

// The class of each record (for unwrapping and the messages). A transaction
// and a cursor record each stand behind two classes, told apart by their tags.
extern const NativeType kEnvironmentType;
extern const NativeType kDatabaseType;
extern const NativeType kRoTransactionType;
extern const NativeType kRwTransactionType;
extern const NativeType kRoCursorType;
extern const NativeType kRwCursorType;

struct EnvironmentState {
  EnvironmentHandle* handle;

  explicit EnvironmentState(EnvironmentHandle* h) : handle(h) {}
  ~EnvironmentState();
  EnvironmentState(const EnvironmentState&) = delete;
  EnvironmentState& operator=(const EnvironmentState&) = delete;
};

struct DatabaseState {
  MDB_dbi dbi;  // never closed by the bindings, so copies of it stay valid
  EnvironmentHandle* handle;

  DatabaseState(MDB_dbi d, EnvironmentHandle* h) : dbi(d), handle(h) {}
  ~DatabaseState();
  DatabaseState(const DatabaseState&) = delete;
  DatabaseState& operator=(const DatabaseState&) = delete;
};

struct TransactionState {
  MDB_dbi dbi;   // switchDatabase overwrites it
  MDB_txn* txn;  // live exactly while handle is present; owned by this record alone
  EnvironmentHandle* handle;

  TransactionState(MDB_dbi d, MDB_txn* t, EnvironmentHandle* h) : dbi(d), txn(t), handle(h) {}
  ~TransactionState();
  TransactionState(const TransactionState&) = delete;
  TransactionState& operator=(const TransactionState&) = delete;
};

struct CursorState {
  MDB_cursor* cursor;
  MDB_txn* txn;  // the cursor's own transaction, which only the cursor ends
  EnvironmentHandle* handle;

  CursorState(MDB_cursor* c, MDB_txn* t, EnvironmentHandle* h) : cursor(c), txn(t), handle(h) {}
  ~CursorState();
  CursorState(const CursorState&) = delete;
  CursorState& operator=(const CursorState&) = delete;
};

// Ending what a record holds, in the order above, with the reference already
// taken out of the record.
void abortTransaction(MDB_txn* txn, EnvironmentHandle* reference);
void disposeCursor(MDB_cursor* cursor, MDB_txn* txn, EnvironmentHandle* reference);

}  // namespace w8
