/*
 * Wraps malloc and realloc so that a null result goes to allocationFailed, which throws or aborts
 * depending on this thread's count of open scopes.
 */
#include "module/memory.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace w8 {
namespace {
// A count rather than a flag, so closing an inner scope leaves the outer one in force.
thread_local int t_fallibleDepth = 0;

// write may take only part of the text, hence the loop.
void writeAll(const char* text, std::size_t length) {
  while (length > 0) {
    ssize_t written = ::write(STDERR_FILENO, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}
}  // namespace

[[noreturn]] void allocationFailed(std::size_t size) {
  if (t_fallibleDepth > 0) throw std::bad_alloc();
  // No allocation here: the heap has just failed us.
  char line[64];
  int length = std::snprintf(line, sizeof line, "memory allocation of %zu bytes failed\n", size);
  if (length > 0) writeAll(line, static_cast<std::size_t>(length));
  std::abort();
}

void* allocate(std::size_t size) {
  // malloc(0) may return null, which would look like a failure.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) allocationFailed(size);
  return block;
}

void* reallocate(void* block, std::size_t size) {
  // A failed realloc leaves the old block valid, still owned by the caller.
  void* grown = std::realloc(block, size == 0 ? 1 : size);
  if (grown == nullptr) allocationFailed(size);
  return grown;
}

FallibleAllocationScope::FallibleAllocationScope() { ++t_fallibleDepth; }
FallibleAllocationScope::~FallibleAllocationScope() { --t_fallibleDepth; }

}  // namespace w8
