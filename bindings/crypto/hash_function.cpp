// util.getHash(value, salt?): MD5 over prefix || salt || value || salt (UTF-8,
// no separators) as 32 lower-case hexadecimal digits. The prefix and the
// default salt are build settings.
#include "crypto/build_settings.h"
#include "crypto/md5.h"
#include "crypto/methods.h"
#include "module/call_frame.h"
#include "module/convert.h"
#include "module/instance.h"

namespace w8 {
namespace {
// Computes a salted MD5 digest and returns it to JavaScript as hexadecimal text. getHash settles
// the value and the salt, then saltedMd5Hex feeds the pieces to one Md5 object in a fixed order;
// changing that order changes every digest.
std::string saltedMd5Hex(ByteView value, ByteView salt) {
  Md5 md5;
  // sizeof covers the whole array, zero bytes included, so the setting must remain an array and
  // not become a pointer.
  md5.update(ByteView(reinterpret_cast<const uint8_t*>(settings::kDigestPrefix),
                      sizeof settings::kDigestPrefix));
  md5.update(salt);
  md5.update(value);
  md5.update(salt);
  uint8_t digest[16];
  md5.finish(digest);
  return toHex(digest);
}

napi_value getHash(napi_env env, napi_callback_info info) {
  CallFrame<2> call;
  StatusError error;
  std::string value;
  // The default is in place first and is overwritten only when a salt was given. The explicit
  // length keeps zero bytes in it.
  std::string salt(settings::kDigestDefaultSalt, sizeof settings::kDigestDefaultSalt);
  bool saltGiven = false;
  if (!call.fetch(env, info, &error) || !toUtf8String(env, call.args[0], &value, &error) ||
      !isPresent(env, call.args[1], &saltGiven, &error) ||
      (saltGiven && !toUtf8String(env, call.args[1], &salt, &error))) {
    return throwStatusError(env, error);
  }
  napi_value result = nullptr;
  if (!createString(env, saltedMd5Hex(ByteView(value), ByteView(salt)), &result, &error)) {
    return throwStatusError(env, error);
  }
  return result;
}
}  // namespace

bool createGetHashFunction(napi_env env, napi_value* result, StatusError* error) {
  return createFunction(env, "getHash", "get_hash", getHash, createGetHashFunction, result, error);
}

}  // namespace w8
