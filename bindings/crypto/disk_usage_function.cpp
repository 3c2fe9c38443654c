// fs.getDiskUsage(path): total, free and available bytes of the file system
// that holds the path. Built with 64-bit file offsets, so statvfs reports
// large file systems instead of failing with EOVERFLOW on 32-bit builds.
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "crypto/errno_names.h"
#include "crypto/methods.h"
#include "module/call_frame.h"
#include "module/convert.h"
#include "module/instance.h"

namespace w8 {
namespace {
// Reports the size and free space of a file system to JavaScript as byte counts. getDiskUsage
// converts the path, asks statvfs and fills a fresh object through setUsage, stopping at the first
// step that fails and throwing its error. The constant bounds the path including its terminating
// zero.
constexpr std::size_t kPathBufferSize = 4096;

bool setUsage(napi_env env, napi_value object, const char* key, uint64_t bytes,
              StatusError* error) {
  napi_value value = nullptr;
  return createInt64(env, static_cast<int64_t>(bytes), &value, error) &&
         setNamedProperty(env, object, key, value, error);
}

napi_value getDiskUsage(napi_env env, napi_callback_info info) {
  CallFrame<1> call;
  StatusError error;
  std::string path;
  if (!call.fetch(env, info, &error) || !toUtf8String(env, call.args[0], &path, &error)) {
    return throwStatusError(env, error);
  }
  // At most 4095 bytes of UTF-8 fit, leaving one for the terminator. An embedded NUL would make
  // statvfs look at a shorter path.
  if (path.size() >= kPathBufferSize || path.find('\0') != std::string::npos) {
    fail(&error, napi_generic_failure, "Invalid path");
    return throwStatusError(env, error);
  }
  // Zero-filled, so the copied path is terminated without a further step.
  char terminated[kPathBufferSize] = {};
  std::memcpy(terminated, path.data(), path.size());
  struct statvfs stats;
  if (::statvfs(terminated, &stats) != 0) {
    fail(&error, napi_generic_failure, errnoText(errno));
    return throwStatusError(env, error);
  }
  // statvfs counts blocks in units of f_frsize, not f_bsize. The 64-bit type keeps the products
  // from overflowing: 4096 * 2000000 is 8192000000, too large for 32 bits.
  uint64_t fragment = stats.f_frsize;
  napi_value result = nullptr;
  // f_bfree includes blocks reserved for privileged users, while f_bavail counts what others may
  // use, so "available" can be lower than "free".
  if (!createObject(env, &result, &error) ||
      !setUsage(env, result, "total", fragment * stats.f_blocks, &error) ||
      !setUsage(env, result, "free", fragment * stats.f_bfree, &error) ||
      !setUsage(env, result, "available", fragment * stats.f_bavail, &error)) {
    return throwStatusError(env, error);
  }
  return result;
}
}  // namespace

bool createGetDiskUsageFunction(napi_env env, napi_value* result, StatusError* error) {
  return createFunction(env, "getDiskUsage", "get_disk_usage", getDiskUsage,
                        createGetDiskUsageFunction, result, error);
}

}  // namespace w8
