// Argument and result conversion at the callback boundary. Each failing
// argument conversion is a status error with the host's status and one
// message per expected type.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "module/byte_vector.h"
#include "module/status_error.h"

namespace w8 {

// Arguments.
// A string as UTF-8, with its real length (an embedded NUL stays visible).
bool toUtf8String(napi_env env, napi_value value, std::string* out, StatusError* error);
bool toUint32(napi_env env, napi_value value, uint32_t* out, StatusError* error);
bool toInt32(napi_env env, napi_value value, int32_t* out, StatusError* error);
bool toInt64(napi_env env, napi_value value, int64_t* out, StatusError* error);
bool toDouble(napi_env env, napi_value value, double* out, StatusError* error);
bool toBool(napi_env env, napi_value value, bool* out, StatusError* error);
// A view of the bytes of a Buffer (or any typed-array view), valid only
// during the call; the caller copies what it keeps.
bool toBytes(napi_env env, napi_value value, ByteView* out, StatusError* error);
// An optional argument: *present is false for undefined and null.
bool isPresent(napi_env env, napi_value value, bool* present, StatusError* error);

// Results.
bool getUndefined(napi_env env, napi_value* out, StatusError* error);
bool getNull(napi_env env, napi_value* out, StatusError* error);
bool createUint32(napi_env env, uint32_t value, napi_value* out, StatusError* error);
bool createInt32(napi_env env, int32_t value, napi_value* out, StatusError* error);
bool createInt64(napi_env env, int64_t value, napi_value* out, StatusError* error);
bool createString(napi_env env, std::string_view text, napi_value* out, StatusError* error);
bool createBoolean(napi_env env, bool value, napi_value* out, StatusError* error);
// On failure: the status with an empty message.
bool createObject(napi_env env, napi_value* out, StatusError* error);
// napi_set_named_property; on failure "Failed to set property with field `key`".
bool setNamedProperty(napi_env env, napi_value object, const std::string& key, napi_value value,
                      StatusError* error);
// Hands the bytes to JavaScript as a Buffer without copying; the Buffer's
// finalizer frees them. The vector is empty afterwards, whatever the outcome:
// if the Buffer cannot be made the memory is freed at once and the error is
// "Failed to create napi buffer".
bool createExternalBuffer(napi_env env, ByteVector&& bytes, napi_value* out, StatusError* error);

// A Buffer that Node allocates, holding a copy of the bytes: for small
// results it is faster than the hand-over. On failure "Failed to create napi
// buffer".
bool createBufferCopy(napi_env env, ByteView bytes, napi_value* out, StatusError* error);

// A Buffer of `size` bytes that Node allocates, for the caller to fill
// through *data before returning to JavaScript: one allocation, and the bytes
// are copied once, straight into it. On failure "Failed to create napi
// buffer".
bool createBuffer(napi_env env, std::size_t size, uint8_t** data, napi_value* out,
                  StatusError* error);

// The last step of a method that returns nothing: undefined, or nullptr
// after throwing "Failed to create napi null value".
napi_value returnUndefined(napi_env env);

// The last step of a method that returns bytes: the Buffer, or nullptr after
// throwing the hand-over's status error.
napi_value returnBuffer(napi_env env, ByteVector&& bytes);

}  // namespace w8
