// Failures of the database classes that are not status errors: engine
// results and the bindings' own checks. Both become an LmdbBindingError,
// thrown as Error(message) with `code` = name, `lmdbErrorCode`, and, only for
// "LMDB (Bindings)", `bindingsErrorCode`.
//
// Engine results -30799..-30780 are the engine's kinds ("LMDB", the code as
// lmdbErrorCode); every other non-zero result, system error numbers and the
// engine's -30779..-30776 included, is Other ("LMDB (Bindings)",
// lmdbErrorCode -1, the raw result as bindingsErrorCode). The own checks'
// codes -30779..-30775 deliberately reuse numbers the engine also uses; they
// are told apart by the name "w8_lib".
//
// Nothing here touches Node-API (throw_lmdb_error.h does), so the rules can
// be checked natively.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace w8 {

// A non-zero engine result: kinds 0..19 stand for the codes -30799 + kind.
struct LmdbError {
  static constexpr uint8_t kOther = 20;
  uint8_t kind;
  int32_t code;  // the raw result
};

// The classification of a result already known to be non-zero.
LmdbError lmdbErrorFromCode(int32_t code);
// std::nullopt for 0 (success), otherwise lmdbErrorFromCode.
std::optional<LmdbError> checkLmdbResult(int32_t code);

// The whole message of an engine failure: the engine's text for the code,
// which carries (and consumes) this thread's pending problem detail. Take it
// right after the failing call, before the cleanup calls of the engine.
std::string formatLmdbError(const LmdbError& error);

struct LmdbBindingError {
  const char* name;                          // "LMDB", "LMDB (Bindings)" or "w8_lib"
  std::optional<int32_t> bindingsErrorCode;  // present only for "LMDB (Bindings)"
  std::string message;
  int16_t lmdbErrorCode;
};

LmdbBindingError makeLmdbBindingError(const LmdbError& error);
inline LmdbBindingError engineError(int32_t code) {
  return makeLmdbBindingError(lmdbErrorFromCode(code));
}

// The bindings' own checks, with their ErrorKind codes.
enum class OwnCheck {
  InvalidEnvironmentFlags,  // -30779
  InvalidDatabaseFlags,     // -30779
  InvalidWriteFlags,        // -30779
  EnvironmentClosed,        // -30778, the code of TransactionClosed
  TransactionClosed,        // -30778
  DatabaseClosed,           // -30777
  CursorClosed,             // -30776
};
LmdbBindingError ownCheckError(OwnCheck check);
// "Environment can't be closed, N references to environment are still active" (-30775).
LmdbBindingError referencesError(uint32_t count);

}  // namespace w8
