// MD5 (RFC 1321), absorbing input in pieces of any size. Used only for the
// salted digest of util.getHash, which existing callers compare against;
// MD5 is not fit for passwords or for deriving secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "module/byte_vector.h"

namespace w8 {

class Md5 {
 public:
  Md5();
  void update(ByteView bytes);
  // The digest; the object must not be updated afterwards.
  void finish(uint8_t (&digest)[16]);

 private:
  void transform(const uint8_t* block);

  uint32_t state_[4];
  uint64_t length_ = 0;  // bytes absorbed
  uint8_t buffer_[64];
};

// 32 lower-case hexadecimal digits, high nibble first.
std::string toHex(const uint8_t (&digest)[16]);

}  // namespace w8
