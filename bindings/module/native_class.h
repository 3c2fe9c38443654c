// Native records behind JavaScript objects, and type-checked unwrapping.
//
// Every class has its own NativeType: its JavaScript name (for messages) and
// a 128-bit type tag. Wrapping attaches the record, tags the object with the
// class's tag and lists the record under its class for this thread until its
// finalizer runs; unwrapping reads a record only when the pointer the object
// carries is listed under the expected class (the same answer as the tag,
// for one private-property lookup instead of two), so an object of another
// class (or another addon's object, or a plain object) is refused with
// status InvalidArg and its record is never read as the expected one. The
// environment remembers the last few objects unwrapped (weakly); a call on
// one of them again reads its record without asking the host. Records declare their type as `static const NativeType
// kType;` so that the tag and the record's C++ type cannot disagree.
//
// The construction flag belongs to the thread: while a factory of this
// thread is inside napi_new_instance, every constructor of this thread
// returns at once and the factory attaches the record itself.
#pragma once

#include <node_api.h>

#include <string>

#include "module/status_error.h"

namespace w8 {

struct NativeType {
  const char* jsName;
  napi_type_tag tag;
};

// How a method uses the record it unwraps; only the message differs:
//   Shared     "Failed to unwrap shared reference of `C` type from napi value"
//   Exclusive  "Failed to unwrap exclusive reference of `C` type from napi value"
//   Recover    "Failed to recover `C` type from napi value" (object arguments)
enum class UnwrapRole { Shared, Exclusive, Recover };

bool unwrapRecord(napi_env env, napi_value object, const NativeType& type, UnwrapRole role,
                  void** record, StatusError* error);

template <class Record>
bool unwrap(napi_env env, napi_value object, UnwrapRole role, Record** record, StatusError* error) {
  void* raw = nullptr;
  if (!unwrapRecord(env, object, Record::kType, role, &raw, error)) return false;
  *record = static_cast<Record*>(raw);
  return true;
}

// For a record type that stands behind more than one class (a read-only and
// a read-write variant, each with its own tag), the class is named explicitly.
template <class Record>
bool unwrap(napi_env env, napi_value object, const NativeType& type, UnwrapRole role,
            Record** record, StatusError* error) {
  void* raw = nullptr;
  if (!unwrapRecord(env, object, type, role, &raw, error)) return false;
  *record = static_cast<Record*>(raw);
  return true;
}

// Tags `object` with the type's tag, then attaches the record with its
// finalizer (no hint, no reference out). Returns the failing call's status;
// on failure the record is not attached and still belongs to the caller.
napi_status wrapRecord(napi_env env, napi_value object, const NativeType& type, void* record,
                       napi_finalize finalize);

// The finalizer of a record type: deletes the record (its destructor wipes
// key material first).
template <class Record>
void finalizeRecord(napi_env, void* record, void*) {
  delete static_cast<Record*>(record);
}

// Attaches a record made by a constructor to `this`. On failure the record
// is deleted and "Failed to initialize class `constructor`" is reported.
template <class Record>
bool attachToThis(napi_env env, napi_value self, const NativeType& type, Record* record,
                  StatusError* error) {
  napi_status status = wrapRecord(env, self, type, record, finalizeRecord<Record>);
  if (status != napi_ok) {
    delete record;
    return fail(error, status, "Failed to initialize class `constructor`");
  }
  return true;
}

template <class Record>
bool attachToThis(napi_env env, napi_value self, Record* record, StatusError* error) {
  return attachToThis(env, self, Record::kType, record, error);
}

// True while a factory of this thread constructs an instance.
bool constructionFlagSet();

// Factory construction: builds an instance of the class registered under
// type.jsName in this environment's ClassConstructorTable, with the
// construction flag set, and wraps the record into it. Takes ownership of
// the record: on any failure it is finalized (so a record that holds other
// objects ends them in its finalizer's order) and the error is one of
//   "Failed to get constructor of class `C`" (InvalidArg if not registered)
//   "Failed to construct class `C`"
//   "Failed to wrap native object of class `C`"
bool constructInstance(napi_env env, const NativeType& type, void* record, napi_finalize finalize,
                       napi_value* instance, StatusError* error);

template <class Record>
bool constructInstance(napi_env env, Record* record, napi_value* instance, StatusError* error) {
  return constructInstance(env, Record::kType, record, finalizeRecord<Record>, instance, error);
}

template <class Record>
bool constructInstance(napi_env env, const NativeType& type, Record* record, napi_value* instance,
                       StatusError* error) {
  return constructInstance(env, type, record, finalizeRecord<Record>, instance, error);
}

// A constructor of its own called without `new` would see the global object
// (or undefined) as `this` and attach its record there. Fails with
// InvalidArg and "Class constructor C cannot be invoked without 'new'" when
// the call has no new.target.
bool requireNewTarget(napi_env env, napi_callback_info info, const char* jsName,
                      StatusError* error);

// The constructor of classes made only by factories: returns at once while
// the flag is set; otherwise attaches nothing and returns undefined.
napi_value factoryOnlyConstructor(napi_env env, napi_callback_info info);

}  // namespace w8
