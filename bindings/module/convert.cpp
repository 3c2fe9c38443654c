#include "module/convert.h"

#include <cstdlib>

namespace w8 {
namespace {
bool check(napi_status status, StatusError* error, const char* message) {
  if (status != napi_ok) return fail(error, status, message);
  return true;
}

// The memory of the external Buffer being made on this thread. The host may
// run the finalizer from inside a failing napi_create_external_buffer (it
// then owns and frees the memory itself); the mark tells us whether it did,
// so the memory is freed exactly once either way.
thread_local void* t_bufferBeingCreated = nullptr;
// Meaningful only from the reset just before the create call to the test just after it.
thread_local bool t_bufferFreedByHost = false;

// Usually runs long after the call that made the Buffer, when the mark is null and only the free
// matters. The null test on data keeps a null pointer from matching the cleared mark.
void freeBufferMemory(napi_env, void* data, void*) {
  if (data != nullptr && data == t_bufferBeingCreated) t_bufferFreedByHost = true;
  std::free(data);
}
}  // namespace

// Asks the host twice: a null buffer yields the length in UTF-8 bytes without the NUL, then the
// second call copies. For "é" the length is 2, the string is resized to 2 and the host is offered
// 3 bytes.
bool toUtf8String(napi_env env, napi_value value, std::string* out, StatusError* error) {
  constexpr const char* kMessage = "Failed to convert napi value to a UTF-8 string";
  std::size_t length = 0;
  if (!check(napi_get_value_string_utf8(env, value, nullptr, 0, &length), error, kMessage)) {
    return false;
  }
  // The host writes a terminating NUL; the string holds room for it.
  out->resize(length);
  std::size_t copied = 0;
  // The size passed here counts the NUL, so passing length alone would cut off the end of the
  // text.
  if (!check(napi_get_value_string_utf8(env, value, out->data(), length + 1, &copied), error,
             kMessage)) {
    return false;
  }
  out->resize(copied);
  return true;
}

// Only a value that is not a number fails. Numbers out of range wrap modulo 2^32, so -1 arrives as
// 4294967295; a caller that needs a range must check it.
bool toUint32(napi_env env, napi_value value, uint32_t* out, StatusError* error) {
  return check(napi_get_value_uint32(env, value, out), error,
               "Failed to convert napi value to an unsigned 32-bit integer");
}

// Wraps like toUint32: 2147483648 arrives as -2147483648, without an error.
bool toInt32(napi_env env, napi_value value, int32_t* out, StatusError* error) {
  return check(napi_get_value_int32(env, value, out), error,
               "Failed to convert napi value to a signed 32-bit integer");
}

// A BigInt is refused, since the host expects a number here. NaN and the infinities become 0, and
// integers beyond 2^53 may already have been rounded in JavaScript.
bool toInt64(napi_env env, napi_value value, int64_t* out, StatusError* error) {
  return check(napi_get_value_int64(env, value, out), error,
               "Failed to convert napi value to a signed 64-bit integer");
}

bool toDouble(napi_env env, napi_value value, double* out, StatusError* error) {
  return check(napi_get_value_double(env, value, out), error,
               "Failed to convert napi value to a 64-bit float");
}

// No truthiness is applied: 0 or an empty string is an error, not false.
bool toBool(napi_env env, napi_value value, bool* out, StatusError* error) {
  return check(napi_get_value_bool(env, value, out), error,
               "Failed to convert napi value to a boolean");
}

// An empty Buffer gives a null pointer whatever address the host reports, so users of the view
// must test size before touching data, as ByteVector::append does.
bool toBytes(napi_env env, napi_value value, ByteView* out, StatusError* error) {
  void* data = nullptr;
  std::size_t length = 0;
  if (!check(napi_get_buffer_info(env, value, &data, &length), error,
             "Failed to convert napi value to a byte vector")) {
    return false;
  }
  *out = ByteView(length == 0 ? nullptr : static_cast<const uint8_t*>(data), length);
  return true;
}

// Tests the type, not truthiness, so 0, false and an empty Buffer all count as present.
bool isPresent(napi_env env, napi_value value, bool* present, StatusError* error) {
  napi_valuetype kind = napi_undefined;
  if (!check(napi_typeof(env, value, &kind), error,
             "Failed to read the type of an optional napi value")) {
    return false;
  }
  *present = kind != napi_undefined && kind != napi_null;
  return true;
}

bool getUndefined(napi_env env, napi_value* out, StatusError* error) {
  return check(napi_get_undefined(env, out), error, "Failed to create napi null value");
}

bool getNull(napi_env env, napi_value* out, StatusError* error) {
  return check(napi_get_null(env, out), error, "Failed to create napi null value");
}

bool createUint32(napi_env env, uint32_t value, napi_value* out, StatusError* error) {
  return check(napi_create_uint32(env, value, out), error,
               "Failed to convert an unsigned 32-bit integer to napi value");
}

bool createInt32(napi_env env, int32_t value, napi_value* out, StatusError* error) {
  return check(napi_create_int32(env, value, out), error,
               "Failed to convert a signed 32-bit integer to napi value");
}

bool createInt64(napi_env env, int64_t value, napi_value* out, StatusError* error) {
  return check(napi_create_int64(env, value, out), error,
               "Failed to convert a signed 64-bit integer to napi value");
}

// The length is passed along, so the text needs no terminating NUL.
bool createString(napi_env env, std::string_view text, napi_value* out, StatusError* error) {
  return check(napi_create_string_utf8(env, text.data(), text.size(), out), error,
               "Failed to convert a string to napi value");
}

bool createBoolean(napi_env env, bool value, napi_value* out, StatusError* error) {
  return check(napi_get_boolean(env, value, out), error,
               "Failed to convert a boolean to napi value");
}

bool createObject(napi_env env, napi_value* out, StatusError* error) {
  return check(napi_create_object(env, out), error, "");
}

bool setNamedProperty(napi_env env, napi_value object, const std::string& key, napi_value value,
                      StatusError* error) {
  napi_status status = napi_set_named_property(env, object, key.c_str(), value);
  if (status != napi_ok)
    return fail(error, status, "Failed to set property with field `" + key + "`");
  return true;
}

bool createExternalBuffer(napi_env env, ByteVector&& bytes, napi_value* out, StatusError* error) {
  ByteVector owned(std::move(bytes));
  napi_status status;
  // An empty vector may still have capacity; it stays in owned, whose destructor frees it.
  if (owned.empty()) {
    // An external Buffer needs memory behind it; an empty one needs none.
    void* ignored = nullptr;
    status = napi_create_buffer(env, 0, &ignored, out);
  } else {
    // Must be read before release(), which resets the size to 0.
    std::size_t size = owned.size();
    uint8_t* data = owned.release();
    t_bufferBeingCreated = data;
    t_bufferFreedByHost = false;
    status = napi_create_external_buffer(env, size, data, freeBufferMemory, nullptr, out);
    // Cleared so that a finalizer running later cannot match this address.
    t_bufferBeingCreated = nullptr;
    // On success the Buffer owns the memory. On failure, freeing after the finalizer has run would
    // be a double free, and not freeing when it has not run would be a leak.
    if (status != napi_ok && !t_bufferFreedByHost) std::free(data);
  }
  return check(status, error, "Failed to create napi buffer");
}

// An empty view may hold a null pointer, so the address of a static byte stands in for it and
// nothing is read from it.
bool createBufferCopy(napi_env env, ByteView bytes, napi_value* out, StatusError* error) {
  static const uint8_t kNothing = 0;
  return check(napi_create_buffer_copy(env, bytes.size, bytes.size ? bytes.data : &kNothing,
                                       nullptr, out),
               error, "Failed to create napi buffer");
}

// The memory belongs to the Buffer and must not be freed by the caller. It is not cleared here, so
// every byte has to be written.
bool createBuffer(napi_env env, std::size_t size, uint8_t** data, napi_value* out,
                  StatusError* error) {
  void* memory = nullptr;
  if (!check(napi_create_buffer(env, size, &memory, out), error, "Failed to create napi buffer")) {
    return false;
  }
  *data = static_cast<uint8_t*>(memory);
  return true;
}

napi_value returnUndefined(napi_env env) {
  napi_value result = nullptr;
  StatusError error;
  if (!getUndefined(env, &result, &error)) return throwStatusError(env, error);
  return result;
}

napi_value returnBuffer(napi_env env, ByteVector&& bytes) {
  napi_value result = nullptr;
  StatusError error;
  if (!createExternalBuffer(env, std::move(bytes), &result, &error))
    return throwStatusError(env, error);
  return result;
}

}  // namespace w8
