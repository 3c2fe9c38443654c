// The enumeration objects of `lmdb` (EnvironmentFlags, CursorOperation,
// WriteFlags, ErrorKind, DatabaseFlags), the flag sets the methods accept,
// and the conversion of a JavaScript value to a cursor operation. The values
// are the engine's own numbers, so flags pass to the engine unchanged.
#pragma once

#include <lmdb.h>
#include <node_api.h>

#include <cstdint>

#include "module/status_error.h"

namespace w8 {

// Bits each method accepts; any other bit is refused by an own check.
inline constexpr uint32_t kAcceptedEnvironmentFlags = 0x01ff4001;  // every EnvironmentFlags member
inline constexpr uint32_t kAcceptedDatabaseFlags = 0x7e;           // DatabaseFlags without Create
// WriteFlags without Reserve and Multiple.
inline constexpr uint32_t kAcceptedWriteFlags =
    MDB_NOOVERWRITE | MDB_NODUPDATA | MDB_CURRENT | MDB_APPEND | MDB_APPENDDUP;

// The creators of the five export records.
bool createEnvironmentFlagsObject(napi_env env, napi_value* result, StatusError* error);
bool createCursorOperationObject(napi_env env, napi_value* result, StatusError* error);
bool createWriteFlagsObject(napi_env env, napi_value* result, StatusError* error);
bool createErrorKindObject(napi_env env, napi_value* result, StatusError* error);
bool createDatabaseFlagsObject(napi_env env, napi_value* result, StatusError* error);

// An int32 (fractions truncate toward zero) from First (0) to SetRange (17).
// A non-number fails with the host's status and "Failed to convert napi value
// into enum `CursorOperation`. <status>, <int32 message>"; any other number,
// 18 included, with InvalidArg and "value `N` does not match any variant of
// enum `CursorOperation`".
bool cursorOperationFromJs(napi_env env, napi_value value, MDB_cursor_op* op, StatusError* error);

}  // namespace w8
