/*
 * Sorts LMDB results into numbered kinds and builds the error records that are thrown as
 * JavaScript errors. Engine codes pass through lmdbErrorFromCode to makeLmdbBindingError, which
 * picks the name and the field that carries the raw code. The bindings' own failures skip that
 * path and use fixed codes.
 */
#include "lmdb/lmdb_error.h"

#include <lmdb.h>

namespace w8 {
namespace {
constexpr int16_t kOtherCode = -1;
constexpr const char* kOwnName = "w8_lib";

// Message and ErrorKind code of each own check, in OwnCheck order.
struct OwnCheckText {
  const char* message;
  int16_t code;
};
constexpr OwnCheckText kOwnChecks[] = {
    {"Invalid environment flags", -30779}, {"Invalid database flags", -30779},
    {"Invalid write flags", -30779},       {"Environment is closed", -30778},
    {"Transaction is closed", -30778},     {"Database is closed", -30777},
    {"Cursor is closed", -30776},
};
}  // namespace

LmdbError lmdbErrorFromCode(int32_t code) {
  // Unsigned, so that codes below -30799 wrap to large numbers and fall out.
  uint32_t offset = static_cast<uint32_t>(code) - static_cast<uint32_t>(MDB_KEYEXIST);
  // The limit is 19. MDB_NOTFOUND, -30798, gives offset 1 and keeps its kind; a system error such
  // as 2 gives 30801 and becomes kOther.
  if (offset <= static_cast<uint32_t>(MDB_BAD_DBI - MDB_KEYEXIST)) {
    return {static_cast<uint8_t>(offset), code};
  }
  return {LmdbError::kOther, code};
}

std::optional<LmdbError> checkLmdbResult(int32_t code) {
  if (code == MDB_SUCCESS) return std::nullopt;
  return lmdbErrorFromCode(code);
}

std::string formatLmdbError(const LmdbError& error) { return mdb_strerror(error.code); }

LmdbBindingError makeLmdbBindingError(const LmdbError& error) {
  if (error.kind == LmdbError::kOther) {
    return {"LMDB (Bindings)", error.code, formatLmdbError(error), kOtherCode};
  }
  // The cast loses nothing, as codes that get here lie in -30799..-30780, within int16_t.
  return {"LMDB", std::nullopt, formatLmdbError(error), static_cast<int16_t>(error.code)};
}

LmdbBindingError ownCheckError(OwnCheck check) {
  // No bounds check: a new OwnCheck value needs its table row at the same position.
  const OwnCheckText& text = kOwnChecks[static_cast<int>(check)];
  return {kOwnName, std::nullopt, text.message, text.code};
}

LmdbBindingError referencesError(uint32_t count) {
  return {kOwnName, std::nullopt,
          "Environment can't be closed, " + std::to_string(count) +
              " references to environment are still active",
          -30775};
}

}  // namespace w8
