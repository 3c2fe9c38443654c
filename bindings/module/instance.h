// Per-environment state of the module, kept as the environment's instance
// data: the ClassConstructorTable (JavaScript class name -> persistent
// reference to the class) and the function registry. Node runs each
// JavaScript environment on its own thread, so this is also per thread; the
// host releases it, and deletes its references, when the environment ends.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "module/registry.h"

namespace w8 {

// Lets the table be searched by a name that is not a std::string, so that a
// factory call allocates nothing to find its class.
struct ClassNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

struct ModuleInstance {
  std::unordered_map<std::string, napi_ref, ClassNameHash, std::equal_to<>> classConstructors;
  // Bookkeeping only: weak references to the functions the creators made.
  std::vector<std::pair<ExportCreator, napi_ref>> functions;
  // The result buffers' state (result_buffers.h): the realm's Buffer.from and
  // the step helper (both absent when they could not be set up), and the
  // current slab with the bytes of it handed out so far.
  napi_ref bufferFrom = nullptr;
  napi_ref stepResult = nullptr;
  napi_ref slab = nullptr;
  std::size_t slabUsed = 0;
  // The last objects unwrapped, most recent first (native_class.cpp): a weak
  // reference to the object, its record and its class. A call on one of
  // them again reads the record without the host's private-property lookup.
  struct UnwrapMemo {
    const void* type = nullptr;
    napi_ref object = nullptr;
    void* record = nullptr;
  };
  UnwrapMemo unwrapMemos[4];
};

// The environment's instance, created on first use; nullptr if the host
// refuses to store it.
ModuleInstance* moduleInstance(napi_env env);

// Stores a reference (count 1) to a class under its name, replacing an entry
// of that name. A reference that cannot be made leaves the table unchanged.
void rememberClassConstructor(napi_env env, std::string_view jsName, napi_value constructor);

// Makes a JavaScript function named jsName (exact bytes, no NUL). On failure:
// "Failed to register function `nativeName`" with the call's status. On
// success the function is noted in the function registry under `creator`.
bool createFunction(napi_env env, std::string_view jsName, std::string_view nativeName,
                    napi_callback body, ExportCreator creator, napi_value* result,
                    StatusError* error);

}  // namespace w8
