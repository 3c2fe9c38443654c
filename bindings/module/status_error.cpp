#include "module/status_error.h"

#include <array>

namespace w8 {
namespace {
// Node-API statuses 1..21, named by their enumerator without the "napi_"
// prefix, in UpperCamelCase.
// Kept in rows: the format would give each name a line of its own.
// clang-format off
constexpr std::array<std::string_view, 22> kStatusNames = {
    "Unknown",         "InvalidArg",           "ObjectExpected",        "StringExpected",
    "NameExpected",    "FunctionExpected",     "NumberExpected",        "BooleanExpected",
    "ArrayExpected",   "GenericFailure",       "PendingException",      "Cancelled",
    "EscapeCalledTwice", "HandleScopeMismatch", "CallbackScopeMismatch", "QueueFull",
    "Closing",         "BigintExpected",       "DateExpected",          "ArraybufferExpected",
    "DetachableArraybufferExpected", "WouldDeadlock"};
// clang-format on
}  // namespace

bool exceptionPending(napi_env env) {
  bool pending = false;
  // If even this query fails, assume the worst and add nothing.
  if (napi_is_exception_pending(env, &pending) != napi_ok) return true;
  return pending;
}

bool fail(StatusError* error, napi_status status, std::string message) {
  error->status = status;
  error->message = std::move(message);
  return false;
}

std::string_view statusName(napi_status status) {
  auto index = static_cast<unsigned>(status);
  // The unsigned cast turns a negative status into a huge index, so one upper bound covers both
  // ends: 1 gives "InvalidArg", while 0, 22 and -1 give "Unknown".
  return index >= 1 && index < kStatusNames.size() ? kStatusNames[index] : kStatusNames[0];
}

napi_value createJsError(napi_env env, std::string_view code, std::string_view message) {
  napi_value codeValue = nullptr;
  napi_value messageValue = nullptr;
  napi_value error = nullptr;
  // Lengths are passed explicitly, so the views need no terminating NUL; the first failing call
  // skips the rest.
  if (napi_create_string_utf8(env, code.data(), code.size(), &codeValue) != napi_ok ||
      napi_create_string_utf8(env, message.data(), message.size(), &messageValue) != napi_ok ||
      napi_create_error(env, codeValue, messageValue, &error) != napi_ok) {
    return nullptr;
  }
  return error;
}

napi_value createStatusJsError(napi_env env, const StatusError& error) {
  return createJsError(env, statusName(error.status), error.message);
}

napi_value throwJsError(napi_env env, std::string_view code, std::string_view message) {
  if (exceptionPending(env)) return nullptr;
  napi_value error = createJsError(env, code, message);
  if (error == nullptr || napi_throw(env, error) != napi_ok) {
    // napi_throw_error wants NUL-terminated texts.
    std::string codeText(code);
    // Read through c_str(), a message with an embedded NUL is cut there, unlike in createJsError.
    std::string messageText(message);
    if (napi_throw_error(env, codeText.c_str(), messageText.c_str()) != napi_ok &&
        !exceptionPending(env)) {
      // The message itself could not be made (longer than the engine's
      // string limit): a failure must never read as success.
      napi_throw_error(env, codeText.c_str(), "Error message too long to report");
    }
  }
  return nullptr;
}

napi_value throwStatusError(napi_env env, const StatusError& error) {
  // Decided by the recorded status alone, without asking the host; error.message is dropped.
  if (error.status == napi_pending_exception) return nullptr;
  return throwJsError(env, statusName(error.status), error.message);
}

}  // namespace w8
