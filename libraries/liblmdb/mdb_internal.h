/* The engine's internal records and inline page and node accessors.
 *
 * Every field that reaches the data file or the lock file has a fixed width
 * on every build (page numbers, transaction ids and sizes are uint32_t); the
 * static_asserts below pin the record sizes so that a 32-bit and a 64-bit
 * build read and write byte-identical files. Pointers and in-memory lengths
 * are native.
 *
 * Sections: page and node format; ID lists; result codes and assertions.
 * Later sections hold the environment, transaction and cursor records.
 */
#ifndef W8_MDB_INTERNAL_H
#define W8_MDB_INTERNAL_H

#include "lmdb.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

typedef uint32_t pgno_t;  /* page number */
typedef uint32_t txnid_t; /* transaction id, and a write transaction's work stamp */
typedef uint16_t indx_t;  /* offset of a node within a page, and node counts */

/* ========================================================================
 * Page and node format
 * ====================================================================== */

/* Page header: the first 16 bytes of every page. mp_lower and mp_upper count
 * from the end of the header; an overflow page keeps its run length in the
 * same four bytes (mp_pages). */
struct MDB_page {
  pgno_t mp_pgno;
  txnid_t mp_txnid; /* file: writer's txn id; memory while dirty: work stamp */
  uint16_t mp_pad;  /* key size of a P_LEAF2 page */
  uint16_t mp_flags;
  union {
    struct {
      indx_t pb_lower; /* end of the node pointer array */
      indx_t pb_upper; /* start of the node area */
    } pb;
    uint32_t pb_pages; /* overflow page: pages in the run */
  } mp_pb;
};
static_assert(sizeof(MDB_page) == 16, "page header is 16 bytes");

/* Tree record: describes one B+tree (28 bytes in the file). */
struct MDB_db {
  uint32_t md_pad; /* fixed value size of DUPFIXED; page size in the free DB */
  uint16_t md_flags;
  uint16_t md_depth; /* 0 when empty */
  pgno_t md_branch_pages;
  pgno_t md_leaf_pages;
  pgno_t md_overflow_pages;
  uint32_t md_entries;
  pgno_t md_root; /* P_INVALID when empty */
};
static_assert(sizeof(MDB_db) == 28, "database record is 28 bytes");

#define P_INVALID (~(pgno_t)0)

/* ========================================================================
 * ID lists
 * ====================================================================== */

/* An ID list (MDB_IDL) is a sorted array of page numbers handled through a
 * pointer to its count word: ids[0] is the count n, ids[1..n] the page
 * numbers in descending order, and ids[-1] the capacity (the allocation is
 * capacity + 2 words). The ids are 32-bit on every build because a free-page
 * record is the list written as it lies in memory from the count word on.
 * A list read from the file has no capacity word; only the growing
 * operations need it. Growing operations take the handle's address, update
 * it when the array moves, and on failure return ENOMEM with the list
 * byte-for-byte unchanged. */
typedef uint32_t MDB_ID;
typedef MDB_ID *MDB_IDL;

/* Most entries of a dirty list, which is allocated once with room for
 * MDB_IDL_UM_SIZE entries (entry 0 included) and never grows; also the
 * growth step of mdb_midl_append and the capacity mdb_midl_shrink keeps. */
#define MDB_IDL_UM_MAX 131071u
#define MDB_IDL_UM_SIZE (MDB_IDL_UM_MAX + 1)

#define MDB_IDL_ALLOCLEN(ids) ((ids)[-1])
#define MDB_IDL_IS_ZERO(ids) ((ids)[0] == 0)
/* Bytes of the list from the count word on: what a free-page record holds. */
#define MDB_IDL_SIZEOF(ids) (((size_t)(ids)[0] + 1) * sizeof(MDB_ID))
/* Appends without a capacity check; the caller made room (mdb_midl_need). */
#define mdb_midl_xappend(ids, id) ((ids)[++(ids)[0]] = (id))

/* ID2 list: entry 0's mid is the count, entries 1..count ascend by mid. */
struct MDB_ID2 {
  MDB_ID mid;  /* page number */
  void *mptr;  /* the page (dirty copy) */
};
typedef MDB_ID2 *MDB_ID2L;

/* ID3 list (remap cache): entry 0's mid is the count, entries ascend by mid.
 * In memory only, so the two addresses are native pointers. */
struct MDB_ID3 {
  MDB_ID mid;     /* first page number of the mapping */
  void *mptr;     /* read-only mapping */
  void *menc;     /* decrypted private copy, or null */
  uint32_t mcnt;  /* pages mapped */
  uint16_t mref;  /* references held */
  uint16_t muse;  /* one bit per page already decrypted and checked */
};
typedef MDB_ID3 *MDB_ID3L;

/* Position of id in the list, or where it would be inserted: 1..count+1
 * (1 for an empty list). */
unsigned mdb_midl_search(MDB_IDL ids, MDB_ID id);
/* A list with capacity num and count 0, or null when out of memory. */
MDB_IDL mdb_midl_alloc(MDB_ID num);
/* Releases a list made by mdb_midl_alloc; null is ignored. */
void mdb_midl_free(MDB_IDL ids);
/* Cuts a capacity above MDB_IDL_UM_MAX back to MDB_IDL_UM_MAX. Keeps the
 * list as it is when the reallocation fails or when it holds more ids than
 * the smaller capacity. */
void mdb_midl_shrink(MDB_IDL *idp);
/* Makes room for num more ids: 0 or ENOMEM. */
int mdb_midl_need(MDB_IDL *idp, MDB_ID num);
/* Appends id (order is not kept), growing by MDB_IDL_UM_MAX when full. */
int mdb_midl_append(MDB_IDL *idp, MDB_ID id);
/* Appends all ids of app after the last id (order is not kept). */
int mdb_midl_append_list(MDB_IDL *idp, MDB_IDL app);
/* Appends id+n-1, ..., id+1, id: a descending run of n ids. */
int mdb_midl_append_range(MDB_IDL *idp, MDB_ID id, MDB_ID n);
/* Merges the descending list merge into the descending list idl, which
 * must have room for both (mdb_midl_need first). Equal ids both stay. */
void mdb_midl_xmerge(MDB_IDL idl, MDB_IDL merge);
/* Sorts ids[1..count] in descending order in place; allocates nothing. */
void mdb_midl_sort(MDB_IDL ids);

/* Position of id by mid, or its insertion position: 1..count+1. */
unsigned mdb_mid2l_search(MDB_ID2L ids, MDB_ID id);
/* Inserts *id in order: 0, -1 when its mid is present, -2 when the list
 * already holds MDB_IDL_UM_MAX entries. The list must have room for
 * MDB_IDL_UM_SIZE entries (a full dirty list). */
int mdb_mid2l_insert(MDB_ID2L ids, MDB_ID2 *id);
unsigned mdb_mid3l_search(MDB_ID3L ids, MDB_ID id);
/* As mdb_mid2l_insert, without a size limit: 0, or -1 when present. */
int mdb_mid3l_insert(MDB_ID3L ids, MDB_ID3 *id);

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
#include <cstdlib>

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

/* ========================================================================
 * Environment
 * ====================================================================== */

struct MDB_env {
  MDB_assert_func *me_assert_func; /* called before an assertion aborts */
};

#endif /* W8_MDB_INTERNAL_H */
