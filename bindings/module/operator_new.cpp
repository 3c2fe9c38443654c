// The module's own replacement of the global allocation functions, so that
// standard containers fail the same way as the rest of the module (see
// memory.h). The export list (exports.map) keeps it private to the module:
// the host and other addons keep their own.
#include <cstdlib>
#include <new>

#include "module/memory.h"

void* operator new(std::size_t size) { return w8::allocate(size); }
void* operator new[](std::size_t size) { return w8::allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
