#include "module/result_buffers.h"

#include <string_view>

#include "module/convert.h"
#include "module/instance.h"

namespace w8 {
namespace {

// Node's own pool has the same size and the same limit for what goes into it.
constexpr std::size_t kSlabSize = 8192;
constexpr std::size_t kSlabLimit = kSlabSize / 2;
// Results start on 8-byte boundaries, so that a wider typed-array view of one
// is possible.
constexpr std::size_t kSlabAlignment = 8;

constexpr const char* kBufferMessage = "Failed to create napi buffer";

// Sloppy mode on purpose: an assignment that the prototype chain refuses
// fails silently, and a setter that throws leaves its exception pending,
// exactly as napi_set_named_property behaves in createIteratorResult.
constexpr std::string_view kStepSource =
    "(function (from) {\n"
    "  return function (arrayBuffer, offset, length) {\n"
    "    var result = {};\n"
    "    result.done = false;\n"
    "    result.value = from(arrayBuffer, offset, length);\n"
    "    return result;\n"
    "  };\n"
    "})";

bool check(napi_status status, StatusError* error, const char* message) {
  if (status != napi_ok) return fail(error, status, message);
  return true;
}

bool isFunction(napi_env env, napi_value value) {
  napi_valuetype kind = napi_undefined;
  return napi_typeof(env, value, &kind) == napi_ok && kind == napi_function;
}

// Buffer.from of this realm, reached through a Buffer that the host makes,
// so that a replaced global `Buffer` is not what is used.
bool findBufferFrom(napi_env env, napi_value* from) {
  void* ignored = nullptr;
  napi_value sample = nullptr;
  napi_value prototype = nullptr;
  napi_value constructor = nullptr;
  return napi_create_buffer(env, 0, &ignored, &sample) == napi_ok &&
         napi_get_prototype(env, sample, &prototype) == napi_ok &&
         napi_get_named_property(env, prototype, "constructor", &constructor) == napi_ok &&
         napi_get_named_property(env, constructor, "from", from) == napi_ok &&
         isFunction(env, *from);
}

bool makeStepHelper(napi_env env, napi_value from, napi_value* step) {
  napi_value source = nullptr;
  napi_value factory = nullptr;
  napi_value global = nullptr;
  return napi_create_string_utf8(env, kStepSource.data(), kStepSource.size(), &source) == napi_ok &&
         napi_run_script(env, source, &factory) == napi_ok && isFunction(env, factory) &&
         napi_get_global(env, &global) == napi_ok &&
         napi_call_function(env, global, factory, 1, &from, step) == napi_ok &&
         isFunction(env, *step);
}

// A fresh slab, now the environment's current one.
bool replaceSlab(napi_env env, ModuleInstance* instance, napi_value* slab, void** data,
                 StatusError* error) {
  if (!check(napi_create_arraybuffer(env, kSlabSize, data, slab), error, kBufferMessage)) {
    return false;
  }
  napi_ref ref = nullptr;
  if (!check(napi_create_reference(env, *slab, 1, &ref), error, kBufferMessage)) return false;
  if (instance->slab != nullptr) napi_delete_reference(env, instance->slab);
  instance->slab = ref;
  instance->slabUsed = 0;
  return true;
}

// The current slab if `size` more bytes fit into it. JavaScript can detach
// the slab (by transferring a result's `buffer`), so its memory is looked up
// afresh for every result: a detached slab reads as 0 bytes long.
bool currentSlab(napi_env env, ModuleInstance* instance, std::size_t size, napi_value* slab,
                 void** data) {
  if (instance->slab == nullptr || kSlabSize - instance->slabUsed < size) return false;
  std::size_t length = 0;
  return napi_get_reference_value(env, instance->slab, slab) == napi_ok && *slab != nullptr &&
         napi_get_arraybuffer_info(env, *slab, data, &length) == napi_ok && *data != nullptr &&
         length == kSlabSize;
}

bool reserveInSlab(napi_env env, ModuleInstance* instance, std::size_t size, ResultSlot* slot,
                   StatusError* error) {
  void* data = nullptr;
  if (!currentSlab(env, instance, size, &slot->arrayBuffer, &data) &&
      !replaceSlab(env, instance, &slot->arrayBuffer, &data, error)) {
    return false;
  }
  slot->offset = instance->slabUsed;
  slot->data = static_cast<uint8_t*>(data) + slot->offset;
  std::size_t end = slot->offset + size;
  instance->slabUsed = (end + kSlabAlignment - 1) / kSlabAlignment * kSlabAlignment;
  return true;
}

// Calls helper(arrayBuffer, offset, size) for the slot.
bool callHelper(napi_env env, napi_ref helper, const ResultSlot& slot, napi_value* out,
                StatusError* error) {
  napi_value function = nullptr;
  napi_value receiver = nullptr;
  napi_value args[3] = {slot.arrayBuffer, nullptr, nullptr};
  // Both fit a double exactly: the slab's offsets, or 0 for a result's own
  // ArrayBuffer, whose size the host accepted.
  return check(napi_get_reference_value(env, helper, &function), error, kBufferMessage) &&
         check(napi_get_undefined(env, &receiver), error, kBufferMessage) &&
         check(napi_create_double(env, static_cast<double>(slot.offset), &args[1]), error,
               kBufferMessage) &&
         check(napi_create_double(env, static_cast<double>(slot.size), &args[2]), error,
               kBufferMessage) &&
         check(napi_call_function(env, receiver, function, 3, args, out), error, kBufferMessage);
}

}  // namespace

void setUpResultBuffers(napi_env env) {
  ModuleInstance* instance = moduleInstance(env);
  if (instance == nullptr || instance->bufferFrom != nullptr) return;
  napi_value from = nullptr;
  napi_value step = nullptr;
  napi_ref fromRef = nullptr;
  napi_ref stepRef = nullptr;
  if (!findBufferFrom(env, &from) || !makeStepHelper(env, from, &step) ||
      napi_create_reference(env, from, 1, &fromRef) != napi_ok) {
    return;
  }
  if (napi_create_reference(env, step, 1, &stepRef) != napi_ok) {
    napi_delete_reference(env, fromRef);
    return;
  }
  instance->bufferFrom = fromRef;
  instance->stepResult = stepRef;
}

bool reserveResult(napi_env env, std::size_t size, ResultSlot* slot, StatusError* error) {
  *slot = ResultSlot();
  slot->size = size;
  ModuleInstance* instance = moduleInstance(env);
  if (instance == nullptr || instance->bufferFrom == nullptr) {
    return createBuffer(env, size, &slot->data, &slot->fallbackBuffer, error);
  }
  if (size < kSlabLimit) return reserveInSlab(env, instance, size, slot, error);
  void* data = nullptr;
  if (!check(napi_create_arraybuffer(env, size, &data, &slot->arrayBuffer), error,
             kBufferMessage)) {
    return false;
  }
  slot->data = static_cast<uint8_t*>(data);
  return true;
}

bool finishBuffer(napi_env env, const ResultSlot& slot, napi_value* out, StatusError* error) {
  if (slot.fallbackBuffer != nullptr) {
    *out = slot.fallbackBuffer;
    return true;
  }
  return callHelper(env, moduleInstance(env)->bufferFrom, slot, out, error);
}

bool finishStep(napi_env env, const ResultSlot& slot, napi_value* out, StatusError* error) {
  if (slot.fallbackBuffer != nullptr) {
    return createIteratorResult(env, slot.fallbackBuffer, out, error);
  }
  return callHelper(env, moduleInstance(env)->stepResult, slot, out, error);
}

bool createIteratorResult(napi_env env, napi_value entry, napi_value* out, StatusError* error) {
  napi_value done = nullptr;
  if (!createObject(env, out, error) || !createBoolean(env, entry == nullptr, &done, error) ||
      !setNamedProperty(env, *out, "done", done, error)) {
    return false;
  }
  return entry == nullptr || setNamedProperty(env, *out, "value", entry, error);
}

}  // namespace w8
