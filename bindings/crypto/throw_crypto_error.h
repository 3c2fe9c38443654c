// Throwing the crypto component's errors at the callback boundary.
#pragma once

#include <node_api.h>

#include "crypto/crypto_error.h"

namespace w8 {

// Error(message) with `code` = the error's code; nothing else is set on it.
napi_value createCodedJsError(napi_env env, const CodedError& error);

// Throws the coded error (nothing if an exception is already pending) and
// returns nullptr for the callback.
napi_value throwCodedError(napi_env env, const CodedError& error);

// The coded form of a CryptoError.
inline napi_value throwCryptoError(napi_env env, const CryptoError& error) {
  return throwCodedError(env, toCodedError(error));
}

}  // namespace w8
