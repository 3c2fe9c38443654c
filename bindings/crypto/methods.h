// The Node-API callbacks of the crypto classes and utility functions, as
// registration.cpp lists them.
#pragma once

#include <node_api.h>

#include "module/status_error.h"

namespace w8 {

napi_value cryptoConstructor(napi_env env, napi_callback_info info);
napi_value cryptoCreateBufferEncryptor(napi_env env, napi_callback_info info);
napi_value cryptoCreateX25519(napi_env env, napi_callback_info info);
napi_value cryptoLoadBinary(napi_env env, napi_callback_info info);

napi_value bufferEncryptorConstructor(napi_env env, napi_callback_info info);
napi_value bufferEncryptorEncryptBuffer(napi_env env, napi_callback_info info);
napi_value bufferEncryptorDecryptBuffer(napi_env env, napi_callback_info info);

napi_value x25519Decrypt(napi_env env, napi_callback_info info);

// Creators of the function exports util.getHash and fs.getDiskUsage.
bool createGetHashFunction(napi_env env, napi_value* result, StatusError* error);
bool createGetDiskUsageFunction(napi_env env, napi_value* result, StatusError* error);

}  // namespace w8
