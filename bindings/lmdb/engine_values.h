// Caller's bytes as engine values. Buffers are read in place for the length
// of the call. The engine's sizes are 32-bit: a longer Buffer is refused with
// MDB_BAD_VALSIZE before anything is narrowed.
#pragma once

#include <lmdb.h>

#include <cstdint>

#include "module/byte_vector.h"

namespace w8 {

inline int toEngineValue(ByteView bytes, MDB_val* out) {
  if (bytes.size > UINT32_MAX) return MDB_BAD_VALSIZE;
  out->mv_size = static_cast<uint32_t>(bytes.size);
  out->mv_data = const_cast<uint8_t*>(bytes.data);
  return MDB_SUCCESS;
}

// The bytes an engine value points at; an empty view for a value without
// memory behind it, whatever its size claims.
inline ByteView engineBytes(const MDB_val& value) {
  if (value.mv_data == nullptr) return {};
  return {static_cast<const uint8_t*>(value.mv_data), value.mv_size};
}

}  // namespace w8
