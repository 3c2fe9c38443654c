// The per-call frame: `this` and a fixed number of declared arguments.
// Missing arguments read as undefined; extra ones are ignored.
#pragma once

#include <node_api.h>

#include <cstddef>

#include "module/status_error.h"

namespace w8 {

template <std::size_t N>
struct CallFrame {
  napi_value self = nullptr;
  napi_value args[N > 0 ? N : 1] = {};

  // On failure: "Failed to initialize napi function call." with the status.
  bool fetch(napi_env env, napi_callback_info info, StatusError* error) {
    std::size_t count = N;
    napi_status status =
        napi_get_cb_info(env, info, &count, N > 0 ? args : nullptr, &self, nullptr);
    if (status != napi_ok) return fail(error, status, "Failed to initialize napi function call.");
    return true;
  }
};

}  // namespace w8
