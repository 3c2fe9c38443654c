// Buffers for results copied out of memory that stays valid only during the
// call (the engine's map): the caller reserves the result's bytes, writes
// them, and turns the reservation into a Buffer or an iterator step.
//
// A Buffer backed by an ArrayBuffer of its own costs the host an allocation
// and a backing-store record that its collector later sweeps, several times
// what the copy of a small value costs. So a small result is written into
// the environment's slab, one ArrayBuffer shared by consecutive small
// results, and handed out as a Buffer view of exactly its own bytes, the way
// Node's own pooled Buffers are (`buffer.buffer` is then the larger slab and
// `byteOffset` may be non-zero). A result of half a slab or more gets an
// ArrayBuffer of its own. Views are made by the `Buffer.from` of the
// environment's realm, taken when the module loads; where that cannot be set
// up the results fall back to one Node-allocated Buffer each.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>

#include "module/status_error.h"

namespace w8 {

// Called once per environment as the module loads. Failures only leave the
// fallback in force.
void setUpResultBuffers(napi_env env);

struct ResultSlot {
  uint8_t* data = nullptr;  // `size` writable bytes, until the next Node-API call
  std::size_t size = 0;
  napi_value arrayBuffer = nullptr;  // the slab or an ArrayBuffer of its own
  std::size_t offset = 0;
  napi_value fallbackBuffer = nullptr;  // the whole result, without the helpers
};

// Reserves `size` bytes. On failure "Failed to create napi buffer".
bool reserveResult(napi_env env, std::size_t size, ResultSlot* slot, StatusError* error);

// The Buffer over the written bytes. On failure "Failed to create napi
// buffer"; an exception thrown meanwhile stays pending.
bool finishBuffer(napi_env env, const ResultSlot& slot, napi_value* out, StatusError* error);

// The iterator protocol's result: {done: true} for a null entry (no "value"
// property at all), else {done: false, value: entry}. On failure an empty
// message for the object, "Failed to set property with field `done`" (or
// `value`).
bool createIteratorResult(napi_env env, napi_value entry, napi_value* out, StatusError* error);

// {done: false, value: the Buffer}, as createIteratorResult makes it, "done" set first and
// "value" second, each by an ordinary assignment; the failures are
// those of the Buffer and of createIteratorResult, and an exception thrown
// by a setter stays pending.
bool finishStep(napi_env env, const ResultSlot& slot, napi_value* out, StatusError* error);

}  // namespace w8
