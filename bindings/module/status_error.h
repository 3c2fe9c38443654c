// Status errors: a failure of argument conversion, unwrapping or a Node-API
// call, thrown to JavaScript as Error(message) with `code` set to the name of
// the Node-API status. Every error object the module throws is built here.
#pragma once

#include <node_api.h>

#include <string>
#include <string_view>

namespace w8 {

struct StatusError {
  napi_status status = napi_ok;
  std::string message;
};

// Fills *error and returns false, so that failing steps read
// `return fail(error, status, "...")`.
bool fail(StatusError* error, napi_status status, std::string message);

// The status's name ("InvalidArg", "StringExpected", ...) for 1..21,
// otherwise "Unknown".
std::string_view statusName(napi_status status);

// True when a JavaScript exception is pending (or the host cannot say): the
// caller then throws nothing more, so the pending exception is what
// JavaScript sees.
bool exceptionPending(napi_env env);

// Error(message) with `code` = code; nullptr if the host cannot build it.
// Callers that add properties (such as engine error codes) build it here,
// set them, and throw it unless exceptionPending().
napi_value createJsError(napi_env env, std::string_view code, std::string_view message);

// Error(message) with `code` = the status's name.
napi_value createStatusJsError(napi_env env, const StatusError& error);

// Throws Error(message) with `code` = code, unless an exception is already
// pending (that one is what the caller sees). If the error object cannot be
// built, falls back to napi_throw_error. Returns nullptr for the callback.
napi_value throwJsError(napi_env env, std::string_view code, std::string_view message);

// Throws the status error; a PendingException status throws nothing more.
napi_value throwStatusError(napi_env env, const StatusError& error);

}  // namespace w8
