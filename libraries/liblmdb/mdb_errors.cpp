// Result codes, error texts and the assertion routine.
//
// The code table and the version text are constant. Everything that changes
// is per thread: the pending problem detail belongs to the thread whose
// operation failed, and the text mdb_strerror hands out lives in that
// thread's buffer until the thread's next call, so any thread may look up
// texts at any time without seeing another thread's detail.
//
// The test seams (injected allocation failure, a forced assertion) live here
// too; they exist only in builds with MDB_TEST_SEAMS.
#include "mdb_errors.h"
#include "mdb_records.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

// Indexed by code - MDB_KEYEXIST.
const char *const mdb_errstr[] = {
    "MDB_KEYEXIST: Key/data pair already exists",
    "MDB_NOTFOUND: No matching key/data pair found",
    "MDB_PAGE_NOTFOUND: Requested page not found",
    "MDB_CORRUPTED: Located page was wrong type",
    "MDB_PANIC: Update of meta page failed or environment had fatal error",
    "MDB_VERSION_MISMATCH: Database environment version mismatch",
    "MDB_INVALID: File is not an LMDB file",
    "MDB_MAP_FULL: Environment mapsize limit reached",
    "MDB_DBS_FULL: Environment maxdbs limit reached",
    "MDB_READERS_FULL: Environment maxreaders limit reached",
    "MDB_TLS_FULL: Thread-local storage keys full - too many environments open",
    "MDB_TXN_FULL: Transaction has too many dirty pages - transaction too big",
    "MDB_CURSOR_FULL: Internal error - cursor stack limit reached",
    "MDB_PAGE_FULL: Internal error - page has no more space",
    "MDB_MAP_RESIZED: Database contents grew beyond environment mapsize",
    "MDB_INCOMPATIBLE: Operation and DB incompatible, or DB flags changed",
    "MDB_BAD_RSLOT: Invalid reuse of reader locktable slot",
    "MDB_BAD_TXN: Transaction must abort, has a child, or is invalid",
    "MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, or wrong DUPFIXED size",
    "MDB_BAD_DBI: The specified DBI handle was closed/changed unexpectedly",
    "MDB_PROBLEM: Unexpected problem - txn should abort",
    "MDB_BAD_CHECKSUM: Page checksum mismatch",
    "MDB_CRYPTO_FAIL: Page encryption or decryption failed",
    "MDB_ENV_ENCRYPTION: Environment encryption mismatch",
};
static_assert(sizeof(mdb_errstr) / sizeof(mdb_errstr[0]) == MDB_LAST_ERRCODE - MDB_KEYEXIST + 1,
              "one text per engine code");

// The pending detail: null, a fixed text, or built_detail.
thread_local const char *problem_detail;
// Storage of a detail built for one failure. Reusing a per-thread buffer
// releases the older built text by overwriting it and cannot fail or leak
// when a thread ends with a detail pending.
thread_local char built_detail[100];
// What mdb_strerror returned last on this thread.
thread_local char strerror_text[300];

// strerror_r comes in two shapes: XSI returns an int and always fills buf,
// GNU returns a pointer that may be a static text instead.
[[maybe_unused]] const char *strerror_result(int rc, char *buf, size_t size, int err) {
  if (rc != 0)
    std::snprintf(buf, size, "Unknown error %d", err);
  return buf;
}
[[maybe_unused]] const char *strerror_result(const char *text, char *, size_t, int) { return text; }

}  // namespace

const char *mdb_version(int *major, int *minor, int *patch) {
  if (major)
    *major = MDB_VERSION_MAJOR;
  if (minor)
    *minor = MDB_VERSION_MINOR;
  if (patch)
    *patch = MDB_VERSION_PATCH;
  return "LMDB 0.9.90: (May 1, 2017)";
}

const char *mdb_strerror(int err) {
  if (err == MDB_SUCCESS)
    return "Successful return: 0";
  if (err >= MDB_KEYEXIST && err <= MDB_LAST_ERRCODE) {
    const char *text = mdb_errstr[err - MDB_KEYEXIST];
    const char *detail = problem_detail;
    if (!detail)
      return text;
    problem_detail = nullptr;
    std::snprintf(strerror_text, sizeof strerror_text, "%s: %s", text, detail);
    return strerror_text;
  }
  return strerror_result(strerror_r(err, strerror_text, sizeof strerror_text), strerror_text,
                         sizeof strerror_text, err);
}

void mdb_problem_set(const char *fixed_text) { problem_detail = fixed_text; }

void mdb_problem_set_loose_count(unsigned loose, unsigned long dirty) {
  std::snprintf(built_detail, sizeof built_detail,
                "The loose count %u is less than the size of the dirty list %lu", loose, dirty);
  problem_detail = built_detail;
}

void mdb_damage_at(const char *file, int line) {
  std::snprintf(built_detail, sizeof built_detail, "damage found at %s:%d", file, line);
  problem_detail = built_detail;
}

void mdb_assert_fail(MDB_env *env, const char *expr, const char *file, const char *func, int line) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.100s:%d: Assertion '%.200s' failed in %.40s()", file, line,
                expr, func);
  if (env && env->me_assert_func)
    env->me_assert_func(env, buf);
  std::fprintf(stderr, "%s\n", buf);
  std::abort();
}

#ifdef MDB_TEST_SEAMS
namespace {
// Allocations still to succeed before the injected failure; negative = off.
std::atomic<long> allocs_before_failure{-1};
}  // namespace

void mdb_test_fail_alloc_after(long n) { allocs_before_failure.store(n < 0 ? -1 : n); }

bool mdb_test_alloc_fails(void) {
  long left = allocs_before_failure.load(std::memory_order_relaxed);
  while (left >= 0) {
    // Zero means this allocation fails; the injection is then off again.
    if (allocs_before_failure.compare_exchange_weak(left, left - 1)) {
      if (left > 0)
        return false;
      errno = ENOMEM;
      return true;
    }
  }
  return false;
}

void mdb_test_assert(MDB_env *env) {
  mdb_eassert(env, !"forced by a test");
  std::abort();  // mdb_eassert above never passes
}
#endif
