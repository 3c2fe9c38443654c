// Crypto.loadBinary(path): the sealed archive file as an object mapping each
// regular member's path to a Buffer of its bytes (binary_archive.h).
//
// Members become own data properties (napi_define_properties), so a member
// named "__proto__" is a property like any other and never replaces the
// result's prototype.
#include <cstring>

#include "crypto/binary_archive.h"
#include "crypto/methods.h"
#include "crypto/records.h"
#include "module/call_frame.h"
#include "module/convert.h"

namespace w8 {
namespace {
bool defineEntry(napi_env env, napi_value object, const std::string& key, ByteVector&& bytes,
                 StatusError* error) {
  const void* nul = std::memchr(key.data(), 0, key.size());
  if (nul != nullptr) {
    auto position = static_cast<const char*>(nul) - key.data();
    return fail(error, napi_generic_failure,
                "nul byte found in provided data at position: " + std::to_string(position));
  }
  napi_value buffer = nullptr;
  if (!createExternalBuffer(env, std::move(bytes), &buffer, error)) return false;
  napi_property_descriptor property = {key.c_str(),
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       buffer,
                                       static_cast<napi_property_attributes>(
                                           napi_writable | napi_enumerable | napi_configurable),
                                       nullptr};
  napi_status status = napi_define_properties(env, object, 1, &property);
  if (status != napi_ok)
    return fail(error, status, "Failed to set property with field `" + key + "`");
  return true;
}
}  // namespace

napi_value cryptoLoadBinary(napi_env env, napi_callback_info info) {
  CallFrame<1> call;
  StatusError error;
  CryptoState* self = nullptr;
  std::string path;
  if (!call.fetch(env, info, &error) ||
      !unwrap(env, call.self, UnwrapRole::Shared, &self, &error) ||
      !toUtf8String(env, call.args[0], &path, &error)) {
    return throwStatusError(env, error);
  }
  EntryMap entries;
  std::string reason;
  if (!readBinaryArchive(self->key, path, &entries, &reason)) {
    fail(&error, napi_generic_failure, std::move(reason));
    return throwStatusError(env, error);
  }
  napi_value result = nullptr;
  if (!createObject(env, &result, &error)) return throwStatusError(env, error);
  // Entries not yet handed over are freed with the map, whatever happens.
  for (auto& [key, bytes] : entries) {
    if (!defineEntry(env, result, key, std::move(bytes), &error))
      return throwStatusError(env, error);
  }
  return result;
}

}  // namespace w8
