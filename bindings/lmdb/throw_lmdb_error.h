// Throwing LmdbBindingErrors at the callback boundary.
#pragma once

#include <node_api.h>

#include "lmdb/lmdb_error.h"

namespace w8 {

struct EnvironmentHandle;

// Error(message) with `code` = name, then `lmdbErrorCode`, then
// `bindingsErrorCode` only when the record has one; nullptr if the host
// cannot build the error.
napi_value createLmdbJsError(napi_env env, const LmdbBindingError& error);

// Throws the error (nothing if an exception is already pending) and returns
// nullptr for the callback.
napi_value throwLmdbError(napi_env env, const LmdbBindingError& error);

inline napi_value throwEngineError(napi_env env, int code) {
  return throwLmdbError(env, engineError(code));
}
inline napi_value throwOwnCheck(napi_env env, OwnCheck check) {
  return throwLmdbError(env, ownCheckError(check));
}

// The precondition of every method of an open object: its reference (the
// record's, or the one just taken out of it) is present. Otherwise throws
// `closed`, the "is closed" check of that object (nothing if an exception is
// already pending), and returns false.
inline bool requireOpen(napi_env env, const EnvironmentHandle* reference, OwnCheck closed) {
  if (reference != nullptr) return true;
  throwOwnCheck(env, closed);
  return false;
}

// The last step of a method whose engine call is its result: undefined for
// 0, otherwise the thrown engine error.
napi_value returnEngineResult(napi_env env, int code);

}  // namespace w8
