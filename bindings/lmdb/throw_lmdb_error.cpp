#include "lmdb/throw_lmdb_error.h"

#include "module/convert.h"
#include "module/status_error.h"

namespace w8 {
namespace {
// The statuses are not examined: a property that cannot be set leaves the
// error incomplete, and no other error replaces it.
void setInt32(napi_env env, napi_value object, const char* key, int32_t number) {
  napi_value value = nullptr;
  if (napi_create_int32(env, number, &value) == napi_ok) {
    napi_set_named_property(env, object, key, value);
  }
}
}  // namespace

napi_value createLmdbJsError(napi_env env, const LmdbBindingError& error) {
  napi_value object = createJsError(env, error.name, error.message);
  if (object == nullptr) return nullptr;
  setInt32(env, object, "lmdbErrorCode", error.lmdbErrorCode);
  if (error.bindingsErrorCode) setInt32(env, object, "bindingsErrorCode", *error.bindingsErrorCode);
  return object;
}

napi_value throwLmdbError(napi_env env, const LmdbBindingError& error) {
  if (exceptionPending(env)) return nullptr;
  napi_value object = createLmdbJsError(env, error);
  if (object == nullptr || napi_throw(env, object) != napi_ok) {
    return throwJsError(env, error.name, error.message);
  }
  return nullptr;
}

napi_value returnEngineResult(napi_env env, int code) {
  if (code != 0) return throwEngineError(env, code);
  return returnUndefined(env);
}

}  // namespace w8
