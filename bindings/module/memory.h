// Allocation for the module's own code. The module never unwinds through a
// Node-API callback, so an allocation that fails ends the process with one
// line on standard error ("memory allocation of N bytes failed") -- except
// inside a FallibleAllocationScope, where the failure is thrown as
// std::bad_alloc to the code that opened the scope, which must catch it
// before returning to JavaScript.
#pragma once

#include <cstddef>

namespace w8 {

// Reports a failed allocation of `size` bytes: throws std::bad_alloc inside a
// FallibleAllocationScope on this thread, otherwise writes the line and aborts.
[[noreturn]] void allocationFailed(std::size_t size);

// malloc/realloc that never return null (see allocationFailed). The memory is
// released with free(), so it can be handed to a Buffer finalizer.
void* allocate(std::size_t size);
void* reallocate(void* block, std::size_t size);

// While one is alive on a thread, allocation failures on that thread throw
// std::bad_alloc instead of aborting. Scopes nest.
class FallibleAllocationScope {
 public:
  FallibleAllocationScope();
  ~FallibleAllocationScope();
  FallibleAllocationScope(const FallibleAllocationScope&) = delete;
  FallibleAllocationScope& operator=(const FallibleAllocationScope&) = delete;
};

}  // namespace w8
