/*
 * Hands a coded error's code and message to the general helpers that create or throw JavaScript
 * errors.
 */
#include "crypto/throw_crypto_error.h"

#include "module/status_error.h"

namespace w8 {

napi_value createCodedJsError(napi_env env, const CodedError& error) {
  return createJsError(env, error.code, error.message);
}

napi_value throwCodedError(napi_env env, const CodedError& error) {
  return throwJsError(env, error.code, error.message);
}

}  // namespace w8
