/* Result codes, assertions and the heap (mdb_errors.cpp), at the bottom of the
 * engine's layers next to the page format and the ID lists: the per-thread
 * problem detail, the assertion that stops the process on a broken internal
 * invariant, the allocation wrappers every heap allocation goes through and
 * the fault-injection seams of the test build. It needs nothing of the
 * engine's records. */
#ifndef W8_MDB_ERRORS_H
#define W8_MDB_ERRORS_H

#include "lmdb.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

/* ========================================================================
 * Result codes and assertions
 * ====================================================================== */

/* The problem detail: a text that explains the next MDB_PROBLEM. It is kept
 * per thread and is appended (after ": ") to the text of the next engine
 * code that mdb_strerror looks up on this thread, which consumes it. A newer
 * detail replaces an older one. */

/* fixed_text must be a string of static storage duration. */
void mdb_problem_set(const char *fixed_text);
/* "The loose count <loose> is less than the size of the dirty list <dirty>" */
void mdb_problem_set_loose_count(unsigned loose, unsigned long dirty);
/* "damage found at FILE:LINE": where an MDB_CORRUPTED was answered. Cold and
 * out of line, so the paths that find no damage pay nothing. */
[[gnu::cold, gnu::noinline]] void mdb_damage_at(const char *file, int line);
/* MDB_CORRUPTED with the place recorded, leaving any transaction as it is:
 * for checks whose callers decide whether the transaction fails. */
#define MDB_CORRUPT_HERE (mdb_damage_at(__FILE_NAME__, __LINE__), MDB_CORRUPTED)

/* Stops the process on a broken internal invariant: formats
 * "<file>:<line>: Assertion '<expr>' failed in <func>()", hands it to the
 * environment's assertion hook when env has one, writes it to stderr and
 * aborts. Never for conditions that a damaged data file can produce. */
[[noreturn]] void mdb_assert_fail(MDB_env *env, const char *expr, const char *file,
                                  const char *func, int line);

/* Checks an invariant of the engine itself. env may be null (no hook). */
#define mdb_eassert(env, expr) \
  ((expr) ? (void)0 : mdb_assert_fail((env), #expr, __FILE__, __func__, __LINE__))

/* ========================================================================
 * Allocation and test seams
 * ====================================================================== */

/* Every heap allocation of the engine goes through these wrappers so that
 * the test build can make any one of them fail. */

#ifdef MDB_TEST_SEAMS
/* Test builds only. After n more allocations succeed the next one fails
 * (once, with errno ENOMEM); a negative n switches the injection off. */
void mdb_test_fail_alloc_after(long n);
/* Fails an engine assertion on env (the assertion-line test). */
[[noreturn]] void mdb_test_assert(MDB_env *env);
/* Counts one allocation against the injection: true when it is to fail. */
bool mdb_test_alloc_fails(void);
#else
inline bool mdb_test_alloc_fails(void) { return false; }
#endif

inline void *mdb_malloc(size_t size) {
  return mdb_test_alloc_fails() ? nullptr : std::malloc(size);
}
inline void *mdb_calloc(size_t count, size_t size) {
  return mdb_test_alloc_fails() ? nullptr : std::calloc(count, size);
}
/* As realloc: on failure ptr stays valid and unchanged. */
inline void *mdb_realloc(void *ptr, size_t size) {
  return mdb_test_alloc_fails() ? nullptr : std::realloc(ptr, size);
}
inline void mdb_free(void *ptr) { std::free(ptr); }
/* Adds n elements of size bytes each to the block size *total: false when
 * the sum does not fit size_t (a 32-bit size with a huge count). */
inline bool mdb_add_array(size_t *total, uint64_t n, size_t size) {
  size_t bytes;
  return !__builtin_mul_overflow(n, size, &bytes) && !__builtin_add_overflow(*total, bytes, total);
}

#endif /* W8_MDB_ERRORS_H */
