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

/* The data file is an array of psize-byte pages (psize a power of two from
 * 256 to 65536); page n starts at byte n * psize. Every page begins with a
 * 16-byte header. A branch or leaf page keeps an array of 16-bit node offsets
 * right after the header, growing up to mp_lower, and packs its nodes at the
 * end of the page down to mp_upper. Both count from the end of the header:
 * NUMKEYS is mp_lower / 2 and the free room is mp_upper - mp_lower, which a
 * consistent page never lets go negative. A node at offset o starts at byte
 * 16 + o.
 *
 * Alignment: whole pages (the map, dirty page buffers) are 8-byte aligned and
 * their nodes start at even offsets. Node data follows the key directly, so
 * it may lie at any byte address; a sub-page (the data of an F_DUPDATA node)
 * and every node and pointer inside it may be misaligned. The accessors below
 * therefore read and write through memcpy, which is one load or store on the
 * targets and defined at any address. Code that may hold a sub-page or node
 * data uses them rather than the struct fields; the fields of a whole page
 * may be used directly.
 *
 * Sizes that add a key and a data length are computed in 64 bits, so no
 * caller-supplied length can wrap them. */
#include <type_traits>

inline constexpr unsigned PAGEHDRSZ = 16; /* page header */
inline constexpr unsigned NODESIZE = 8;   /* node header */
inline constexpr unsigned MDB_MIN_PAGESIZE = 256;
inline constexpr unsigned MDB_MAX_PAGESIZE = 65536;
inline constexpr unsigned MDB_MAXKEYSIZE = 511; /* key limit for psize >= 2048 */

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
static_assert(offsetof(MDB_page, mp_pad) == 8 && offsetof(MDB_page, mp_flags) == 10 &&
                  offsetof(MDB_page, mp_pb) == 12,
              "page header layout");

/* Page flags. P_LOOSE and P_KEEP live only in memory. No flag marks a dirty
 * page: a page is writable for a write transaction when its mp_txnid is at
 * least the transaction's work stamp. 0x0010 is unused. */
inline constexpr uint16_t P_BRANCH = 0x0001;   /* nodes: separator key, child pgno */
inline constexpr uint16_t P_LEAF = 0x0002;     /* nodes: key and data */
inline constexpr uint16_t P_OVERFLOW = 0x0004; /* first page of a run holding one value */
inline constexpr uint16_t P_META = 0x0008;
inline constexpr uint16_t P_LEAF2 = 0x0020; /* fixed-size keys, no nodes; always with P_LEAF */
inline constexpr uint16_t P_SUBP = 0x0040;  /* sub-page: the data of an F_DUPDATA node */
inline constexpr uint16_t P_LOOSE = 0x4000; /* freed and reused by the same transaction */
inline constexpr uint16_t P_KEEP = 0x8000;  /* held by a cursor: spill and flush skip it */

/* Node header, followed by mn_ksize key bytes and, in a leaf, the data.
 * mn_lo | mn_hi << 16 is a leaf's data size or a branch node's child page
 * number. The key of node 0 of a branch page is never compared. */
struct MDB_node {
  uint16_t mn_lo;
  uint16_t mn_hi;
  uint16_t mn_flags; /* F_* below; 0 in branch nodes */
  uint16_t mn_ksize;
};
static_assert(sizeof(MDB_node) == NODESIZE, "node header is 8 bytes");
static_assert(offsetof(MDB_node, mn_flags) == 4 && offsetof(MDB_node, mn_ksize) == 6,
              "node header layout");

inline constexpr uint16_t F_BIGDATA = 0x01; /* data in overflow pages; node holds an MDB_bigref */
inline constexpr uint16_t F_SUBDATA = 0x02; /* data is an MDB_db: named DB, or sub-DB with F_DUPDATA */
inline constexpr uint16_t F_DUPDATA = 0x04; /* data is a sub-page (alone) or a sub-DB (with F_SUBDATA) */

/* Big-data reference: the data of an F_BIGDATA node. The node's data size
 * stays the full value size. Read and write it with mdb_load/mdb_store. */
struct MDB_bigref {
  pgno_t op_pgno;   /* first page of the overflow run */
  txnid_t op_txnid; /* transaction that stored the value */
  pgno_t op_pages;  /* pages in the run */
};
static_assert(sizeof(MDB_bigref) == 12, "big-data reference is 12 bytes");

/* Tree record: describes one B+tree (28 bytes in the file). As node data it
 * may be misaligned: read and write it with mdb_load/mdb_store. */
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
static_assert(offsetof(MDB_db, md_depth) == 6 && offsetof(MDB_db, md_entries) == 20 &&
                  offsetof(MDB_db, md_root) == 24,
              "database record layout");

#define P_INVALID (~(pgno_t)0)

/* Reads or writes a T at any byte address (T is always given explicitly, so
 * an int argument cannot silently widen a 16-bit field). */
template <class T>
inline T mdb_load(const void *at) {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
template <class T>
inline void mdb_store(void *at, std::type_identity_t<T> v) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(at, &v, sizeof v);
}

inline unsigned char *mdb_bytes(void *p) { return static_cast<unsigned char *>(p); }
inline const unsigned char *mdb_bytes(const void *p) {
  return static_cast<const unsigned char *>(p);
}

/* ---- Page header fields ---- */

inline uint16_t MP_PAD(const MDB_page *p) { return mdb_load<uint16_t>(mdb_bytes(p) + 8); }
inline void SET_MP_PAD(MDB_page *p, uint16_t v) { mdb_store<uint16_t>(mdb_bytes(p) + 8, v); }
inline uint16_t MP_FLAGS(const MDB_page *p) { return mdb_load<uint16_t>(mdb_bytes(p) + 10); }
inline void SET_MP_FLAGS(MDB_page *p, uint16_t v) { mdb_store<uint16_t>(mdb_bytes(p) + 10, v); }
inline indx_t MP_LOWER(const MDB_page *p) { return mdb_load<indx_t>(mdb_bytes(p) + 12); }
inline void SET_MP_LOWER(MDB_page *p, indx_t v) { mdb_store<indx_t>(mdb_bytes(p) + 12, v); }
inline indx_t MP_UPPER(const MDB_page *p) { return mdb_load<indx_t>(mdb_bytes(p) + 14); }
inline void SET_MP_UPPER(MDB_page *p, indx_t v) { mdb_store<indx_t>(mdb_bytes(p) + 14, v); }
/* Overflow pages: the run length, in the bytes of mp_lower and mp_upper. */
inline pgno_t MP_PAGES(const MDB_page *p) { return mdb_load<pgno_t>(mdb_bytes(p) + 12); }
inline void SET_MP_PAGES(MDB_page *p, pgno_t n) { mdb_store<pgno_t>(mdb_bytes(p) + 12, n); }

inline bool IS_BRANCH(const MDB_page *p) { return (MP_FLAGS(p) & P_BRANCH) != 0; }
inline bool IS_LEAF(const MDB_page *p) { return (MP_FLAGS(p) & P_LEAF) != 0; }
inline bool IS_LEAF2(const MDB_page *p) { return (MP_FLAGS(p) & P_LEAF2) != 0; }
inline bool IS_SUBP(const MDB_page *p) { return (MP_FLAGS(p) & P_SUBP) != 0; }
inline bool IS_OVERFLOW(const MDB_page *p) { return (MP_FLAGS(p) & P_OVERFLOW) != 0; }

inline unsigned NUMKEYS(const MDB_page *p) { return MP_LOWER(p) >> 1; }
/* Free room; negative only in a damaged page. */
inline int SIZELEFT(const MDB_page *p) { return int(MP_UPPER(p)) - int(MP_LOWER(p)); }

/* Makes p an empty branch or leaf page (or sub-page, with psize its size):
 * lower 0, upper psize - 16 - trailer, where trailer is the room that the
 * page checksum and encryption hooks keep at the end of every page. The page
 * number and stamp are the caller's. */
inline void mdb_page_init(MDB_page *p, uint16_t flags, unsigned psize, unsigned trailer) {
  SET_MP_FLAGS(p, flags);
  SET_MP_LOWER(p, 0);
  SET_MP_UPPER(p, indx_t(psize - PAGEHDRSZ - trailer));
}

/* Data after the header: the meta record of a meta page, or the value held
 * by the first page of an overflow run. */
inline void *METADATA(MDB_page *p) { return mdb_bytes(p) + PAGEHDRSZ; }

/* ---- Node pointers and nodes ---- */

/* The node pointer array (NUMKEYS entries of indx_t), for moving entries. */
inline void *MP_PTRS(MDB_page *p) { return mdb_bytes(p) + PAGEHDRSZ; }
inline indx_t MP_PTR(const MDB_page *p, unsigned i) {
  return mdb_load<indx_t>(mdb_bytes(p) + PAGEHDRSZ + 2 * i);
}
inline void SET_MP_PTR(MDB_page *p, unsigned i, indx_t off) {
  mdb_store<indx_t>(mdb_bytes(p) + PAGEHDRSZ + 2 * i, off);
}
inline MDB_node *NODEPTR(MDB_page *p, unsigned i) {
  return reinterpret_cast<MDB_node *>(mdb_bytes(p) + PAGEHDRSZ + MP_PTR(p, i));
}

inline uint16_t NODEFLAGS(const MDB_node *n) { return mdb_load<uint16_t>(mdb_bytes(n) + 4); }
inline void SET_NODEFLAGS(MDB_node *n, uint16_t f) { mdb_store<uint16_t>(mdb_bytes(n) + 4, f); }
inline uint16_t NODEKSZ(const MDB_node *n) { return mdb_load<uint16_t>(mdb_bytes(n) + 6); }
inline void SET_NODEKSZ(MDB_node *n, uint16_t k) { mdb_store<uint16_t>(mdb_bytes(n) + 6, k); }

/* mn_lo | mn_hi << 16: a leaf's data size or a branch node's child. */
inline uint32_t mdb_node_lohi(const MDB_node *n) {
  const unsigned char *b = mdb_bytes(n);
  return uint32_t(mdb_load<uint16_t>(b)) | uint32_t(mdb_load<uint16_t>(b + 2)) << 16;
}
inline void mdb_node_set_lohi(MDB_node *n, uint32_t v) {
  mdb_store<uint16_t>(mdb_bytes(n), uint16_t(v));
  mdb_store<uint16_t>(mdb_bytes(n) + 2, uint16_t(v >> 16));
}
inline uint32_t NODEDSZ(const MDB_node *n) { return mdb_node_lohi(n); }
inline void SET_NODEDSZ(MDB_node *n, uint32_t size) { mdb_node_set_lohi(n, size); }
inline pgno_t NODEPGNO(const MDB_node *n) { return mdb_node_lohi(n); }
inline void SET_NODEPGNO(MDB_node *n, pgno_t pgno) { mdb_node_set_lohi(n, pgno); }

inline void *NODEKEY(MDB_node *n) { return mdb_bytes(n) + NODESIZE; }
/* Leaf data: the value, an MDB_bigref (F_BIGDATA), a sub-page (F_DUPDATA)
 * or an MDB_db (F_SUBDATA). At any byte address. */
inline void *NODEDATA(MDB_node *n) { return mdb_bytes(n) + NODESIZE + NODEKSZ(n); }

/* Key i of a P_LEAF2 page or sub-page whose keys are ksize bytes. */
inline void *LEAF2KEY(MDB_page *p, unsigned i, unsigned ksize) {
  return mdb_bytes(p) + PAGEHDRSZ + size_t(i) * ksize;
}

/* ---- Node and run sizes (pointer entry not included) ---- */

constexpr uint64_t mdb_even(uint64_t n) { return (n + 1) & ~uint64_t(1); }
constexpr uint64_t mdb_branch_node_size(uint64_t ksize) { return mdb_even(NODESIZE + ksize); }
/* A leaf whose data lies in the page. */
constexpr uint64_t mdb_leaf_node_size(uint64_t ksize, uint64_t dsize) {
  return mdb_even(NODESIZE + ksize + dsize);
}
/* A leaf whose data lies in an overflow run. */
constexpr uint64_t mdb_bigdata_node_size(uint64_t ksize) {
  return mdb_leaf_node_size(ksize, sizeof(MDB_bigref));
}
/* True when a leaf's value must go to overflow pages. */
constexpr bool mdb_leaf_needs_overflow(uint64_t ksize, uint64_t dsize, unsigned nodemax) {
  return NODESIZE + ksize + dsize > nodemax;
}
/* Pages of the overflow run for a value of dsize bytes. The caller checks
 * the result against the map before narrowing it to pgno_t. */
constexpr uint64_t OVPAGES(uint64_t dsize, unsigned psize) {
  return (dsize + PAGEHDRSZ - 1) / psize + 1;
}

/* ---- Limits that follow from the page size ---- */

constexpr bool mdb_psize_valid(uint64_t psize) {
  return psize >= MDB_MIN_PAGESIZE && psize <= MDB_MAX_PAGESIZE && (psize & (psize - 1)) == 0;
}
/* Largest node a page keeps: two of them with their pointers fill a page
 * exactly, so a branch page can always take two separators. psize must be
 * valid. */
constexpr unsigned mdb_nodemax(unsigned psize) {
  return (((psize - PAGEHDRSZ) / 2) & ~1u) - 2;
}
/* Most page numbers one free-page record may hold within one page. */
constexpr unsigned mdb_maxfree_1pg(unsigned psize) { return (psize - PAGEHDRSZ) / 4 - 1; }
/* Longest key (and sorted-duplicate value). The largest node a key heads is
 * a leaf holding an MDB_db (named DB or sub-DB), even(8 + k + 28); it and
 * the smaller branch and big-data forms must stay within mdb_nodemax, or a
 * page could not take two of them and a split would never end. nodemax is
 * even, so even(x) <= nodemax exactly when x <= nodemax. This only bites
 * below 2048-byte pages. */
constexpr unsigned mdb_maxkey(unsigned psize) {
  unsigned fitting = mdb_nodemax(psize) - NODESIZE - unsigned(sizeof(MDB_db));
  return fitting < MDB_MAXKEYSIZE ? fitting : MDB_MAXKEYSIZE;
}

/* True when a P_LEAF2 page can take one more key of ksize bytes. Each key
 * adds 2 to mp_lower and takes ksize - 2 from mp_upper, so with keys shorter
 * than 2 bytes mp_upper rises; on 64 KiB pages it would pass 0xFFFF long
 * before the room runs out, so the page counts as full first. */
inline bool mdb_leaf2_has_room(const MDB_page *p, unsigned ksize) {
  long lower = long(MP_LOWER(p)) + 2;
  long upper = long(MP_UPPER(p)) + 2 - long(ksize);
  return SIZELEFT(p) >= long(ksize) && lower <= 0xFFFF && upper <= 0xFFFF;
}

/* ---- Values ---- */

/* mv_size is 32-bit on every build: a longer native length is refused with
 * MDB_BAD_VALSIZE, never cut. (Two shifts: one by 32 would be undefined
 * where size_t is 32 bits, and there every length fits.) */
inline bool mdb_val_size_fits(size_t len) { return (len >> 16 >> 16) == 0; }
/* Whether a caller's key or value can be read: its bytes, or none. */
inline bool mdb_val_readable(const MDB_val *v) { return v->mv_data || !v->mv_size; }
/* Points v at len bytes: MDB_SUCCESS, or MDB_BAD_VALSIZE leaving v alone. */
inline int mdb_val_set(MDB_val *v, const void *data, size_t len) {
  if (!mdb_val_size_fits(len))
    return MDB_BAD_VALSIZE;
  v->mv_size = uint32_t(len);
  v->mv_data = const_cast<void *>(data);
  return MDB_SUCCESS;
}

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
/* Adds n elements of size bytes each to the block size *total: false when
 * the sum does not fit size_t (a 32-bit size with a huge count). */
inline bool mdb_add_array(size_t *total, uint64_t n, size_t size) {
  size_t bytes;
  return !__builtin_mul_overflow(n, size, &bytes) && !__builtin_add_overflow(*total, bytes, total);
}

/* ========================================================================
 * Meta pages
 * ====================================================================== */

/* Pages 0 and 1 of the data file each hold a page header (mp_pgno 0 or 1,
 * P_META) and then a meta record naming the roots of the free-page and main
 * trees, the last page in use and the transaction that committed it; the rest
 * of the page is zero. A commit with id t rewrites only the 76 bytes from
 * mm_mapsize on of page t mod 2, so the other page always keeps the previous
 * commit; open chooses the newer record. Magic, version and address are
 * written once, when the file is created. */

#include <atomic>
#include <mutex>
#include <thread>
#include <pthread.h>
#include <sys/types.h>

#define MDB_MAGIC 0xBEEFC0DEu
#define MDB_DATA_VERSION 2u

/* The two core trees, whose records live in the meta. */
#define FREE_DBI 0
#define MAIN_DBI 1
#define CORE_DBS 2

struct MDB_meta {
  uint32_t mm_magic;   /* MDB_MAGIC */
  uint32_t mm_version; /* MDB_DATA_VERSION; only the low 16 bits are compared */
  uint32_t mm_address; /* map address of an MDB_FIXEDMAP file, else 0 */
  uint32_t mm_mapsize; /* map size of the committing environment; never lowered */
  MDB_db mm_dbs[CORE_DBS];
  pgno_t mm_last_pg; /* last page in use */
  txnid_t mm_txnid;  /* transaction that committed this meta */
  uint64_t mm_bootid; /* boot id of the writing system, 0 when unknown */
};
static_assert(sizeof(MDB_meta) == 88, "meta record is 88 bytes");
static_assert(offsetof(MDB_meta, mm_mapsize) == 12 && offsetof(MDB_meta, mm_dbs) == 16 &&
                  offsetof(MDB_meta, mm_last_pg) == 72 && offsetof(MDB_meta, mm_txnid) == 76 &&
                  offsetof(MDB_meta, mm_bootid) == 80,
              "meta record layout");

/* Readers of another thread may be reading the id that a write-map commit
 * stores; the barrier before the store orders the record before it. */
inline txnid_t meta_txnid(const MDB_meta *m) { return __atomic_load_n(&m->mm_txnid, __ATOMIC_ACQUIRE); }

/* The free-page tree's record doubles as the file's page size and flags. */
#define mm_psize mm_dbs[FREE_DBI].md_pad
#define mm_flags mm_dbs[FREE_DBI].md_flags

/* Bits of mm_flags: the file is encrypted; the meta is weak (written by a
 * commit that did not flush the data file; steady-meta mode only). The rest
 * are the low 16 environment flags at creation, plus MDB_INTEGERKEY (0x08). */
#define MDB_META_ENCRYPT 0x2000u
#define MDB_META_WEAK 0x1000u
#define MDB_META_INTEGERKEY 0x08u

/* A reader reads the page header and the record; a commit writes from
 * mm_mapsize to the end. */
inline constexpr unsigned MDB_META_READ = PAGEHDRSZ + sizeof(MDB_meta);   /* 104 */
inline constexpr unsigned MDB_META_WRITE_AT = offsetof(MDB_meta, mm_mapsize); /* 12 */
inline constexpr unsigned MDB_META_WRITE = sizeof(MDB_meta) - MDB_META_WRITE_AT; /* 76 */

/* Where mdb_env_write_meta puts a record: the page of the transaction's id,
 * or the half-page slot in page 0 that holds the steady copy. */
enum MDB_meta_slot { MDB_META_TXN_PAGE = 0, MDB_META_HALF_PAGE = 1 };

/* Parses a boot id text (NUL-terminated) as a signed 64-bit base-16 number
 * up to its first non-hex character. */
uint64_t mdb_bootid_parse(const char *text);
/* The running system's boot id, or 0 when it cannot be read from proc. */
uint64_t mdb_env_read_bootid(void);

/* The record of a new file with env's page size, map size and flags. */
void mdb_env_init_meta0(MDB_env *env, MDB_meta *meta);
/* Writes pages 0 and 1 of a new file, both holding *meta: 0, ENOMEM, ENOSPC
 * (short write) or the write's error. */
int mdb_env_init_meta(MDB_env *env, MDB_meta *meta);
/* Reads, checks and chooses the meta records of the open data file into
 * *meta: 0, ENOENT for an empty file, MDB_INVALID, MDB_VERSION_MISMATCH or
 * the read's error. */
int mdb_env_read_header(MDB_env *env, MDB_meta *meta);
/* Open step: reads the metas or creates a new file, maps the file and checks
 * the encryption and checksum settings against page 0. */
int mdb_env_load_meta(MDB_env *env);
/* a or b by the environment's snapshot mode (pure). */
MDB_meta *mdb_meta_choose(const MDB_env *env, MDB_meta *a, MDB_meta *b);
/* The meta the environment currently stands on (reads the map). */
MDB_meta *mdb_env_pick_meta(const MDB_env *env);
/* Writes the meta of txn (its id, next page number, core records) into slot:
 * 0, EIO for a short write, or the error of the write or msync. On failure
 * the slot gets its old bytes back and the environment MDB_FATAL_ERROR. */
int mdb_env_write_meta(MDB_txn *txn, MDB_meta_slot slot);
/* mdb_env_sync in steady-meta mode: flushes and writes the steady copy. */
int mdb_env_sync_steady(MDB_env *env, int force);
/* Open step of MDB_PREVSNAPSHOT under the exclusive lock: makes both pages
 * hold the previous snapshot, the newest id ending in the newer page. */
int mdb_env_rollback_snapshot(MDB_env *env);

#ifdef MDB_TEST_SEAMS
/* Test builds only: the next meta write puts `written` of its bytes into the
 * file and then fails with err (0: a short write). */
void mdb_test_fail_meta_write(int err, unsigned written);
/* Test builds only: told of each step of a new file's creation once it has
 * succeeded (a write of len bytes at off into the data file, the data
 * file's flush, the directory's flush), so that a test can rebuild what a
 * power loss between any two of them leaves. Null: nobody listens. */
enum MDB_test_create_event { MDB_TEST_CREATE_WRITE, MDB_TEST_DATA_SYNC, MDB_TEST_DIR_SYNC };
extern void (*mdb_test_create_step)(MDB_test_create_event step, off_t off, size_t len);
/* Test builds only: the flushes asked of the system so far. Data: an
 * fdatasync, fsync or msync of the data file's pages. Meta: an msync of the
 * meta page, or a meta write through the synchronous descriptor. */
extern std::atomic<unsigned> mdb_test_data_syncs, mdb_test_meta_syncs;
#endif

/* ========================================================================
 * Lock file and reader table
 * ====================================================================== */

/* The lock file beside the data file: a 176-byte header (MDB_txninfo) with
 * the id of the last commit and three process-shared robust mutexes, then a
 * table of 64-byte reader slots at 176 + 64*i. Every process maps it shared.
 * A reader publishes in its slot the snapshot it reads, so that no writer
 * reuses a page that snapshot can still reach; an fcntl lock on byte 0 tells
 * the first opener, and a write lock on the byte at offset pid tells that the
 * owner of a slot is alive.
 *
 * The words that other threads and processes read without a mutex
 * (mti_txnid, mti_numreaders, mr_txnid, mr_pid) are only accessed through
 * mdb_lload and mdb_lstore.
 *
 * glibc's robust mutex is 24 bytes on 32-bit builds: there the mutexes sit
 * at 16, 64 and 88 under MDB_LOCK_FORMAT_24. Where it is larger (40 bytes on
 * x86-64) they sit at 16, 64 and 112 under MDB_LOCK_FORMAT_WIDE, so that a
 * process of the other layout refuses the file (MDB_VERSION_MISMATCH)
 * instead of corrupting it. Either way the header stays 176 bytes. */

#define MDB_LOCK_FORMAT_24 0x22C64002u
#define MDB_LOCK_FORMAT_WIDE 0x22C68002u
static_assert(sizeof(pthread_mutex_t) <= 40, "a lock-file mutex fits its 40-byte place");
inline constexpr bool MDB_WIDE_MUTEX = sizeof(pthread_mutex_t) > 24;
inline constexpr uint32_t MDB_LOCK_FORMAT = MDB_WIDE_MUTEX ? MDB_LOCK_FORMAT_WIDE : MDB_LOCK_FORMAT_24;

struct MDB_txninfo {
  uint32_t mti_magic;      /* MDB_MAGIC */
  uint32_t mti_format;     /* MDB_LOCK_FORMAT */
  uint32_t mti_txnid;      /* id of the last committed transaction */
  uint32_t mti_numreaders; /* slots ever used: a high-water mark, never lowered */
  union {                  /* guards slot allocation */
    pthread_mutex_t mti_rmutex;
    unsigned char mti_rpad[48];
  };
  union { /* held by the one write transaction of all processes */
    pthread_mutex_t mti_wmutex;
    unsigned char mti_wpad[MDB_WIDE_MUTEX ? 48 : 24];
  };
  union { /* taken by the steady-meta sync only */
    pthread_mutex_t mti_smutex;
    unsigned char mti_spad[MDB_WIDE_MUTEX ? 64 : 88];
  };
};
static_assert(sizeof(MDB_txninfo) == 176, "lock-file header is 176 bytes");
static_assert(offsetof(MDB_txninfo, mti_rmutex) == 16 && offsetof(MDB_txninfo, mti_wmutex) == 64 &&
                  offsetof(MDB_txninfo, mti_smutex) == (MDB_WIDE_MUTEX ? 112 : 88),
              "lock-file mutex places");

/* Reader slot. A slot is claimed under mti_rmutex and then written only by
 * its owner; writers and the stale-slot check read it without a mutex. */
struct MDB_reader {
  txnid_t mr_txnid; /* snapshot in use; MDB_RTXN_IDLE while no transaction runs */
  uint32_t mr_pid;  /* owner process; 0 = free */
  uint32_t mr_tid;  /* owner thread cut to 32 bits: for the reader report only */
  unsigned char mr_pad[52];
};
static_assert(sizeof(MDB_reader) == 64, "reader slot is 64 bytes");

#define MDB_RTXN_IDLE ((txnid_t)-1)
/* Smallest lock file that holds a reader table: the header and one slot. */
inline constexpr uint64_t MDB_LOCK_MINSIZE = sizeof(MDB_txninfo) + sizeof(MDB_reader);

inline MDB_reader *mdb_txns_readers(MDB_txninfo *ti) { return reinterpret_cast<MDB_reader *>(ti + 1); }
inline uint32_t mdb_lload(const uint32_t *word) {
  return std::atomic_ref<uint32_t>(*const_cast<uint32_t *>(word)).load();
}
inline void mdb_lstore(uint32_t *word, uint32_t value) { std::atomic_ref<uint32_t>(*word).store(value); }

/* One open lock file of this process. fcntl locks belong to a process and a
 * close of any descriptor of the file drops them all, so every environment
 * of the process on the same file (same device and inode) shares this one
 * descriptor, mapping and lock state; only the last of them closes it. The
 * registry list and the state fields are guarded by the registry mutex of
 * mdb_lock.cpp. */
enum MDB_lockfile_state {
  MDB_LF_OPENING, /* its first environment is locking and mapping it */
  MDB_LF_EXCL,    /* initialised; this process holds the exclusive lock until share */
  MDB_LF_SHARED,  /* open with the shared lock: other environments may join */
  MDB_LF_CLOSING  /* its last environment is tearing it down */
};
struct MDB_lockfile {
  MDB_lockfile *mlf_next;
  dev_t mlf_dev;
  ino_t mlf_ino;
  pid_t mlf_pid; /* the process that opened it: a forked child never joins a copy */
  MDB_lockfile_state mlf_state;
  int mlf_users; /* environments joined */
  int mlf_fd;
  int *mlf_spare_fds; /* descriptors of the same file that must stay open till the end */
  unsigned mlf_nspare;
  MDB_txninfo *mlf_txns;
  size_t mlf_maplen;
  uint32_t mlf_maxreaders;
  uint32_t mlf_live;    /* the liveness byte at offset mlf_pid is held (mdb_lload) */
  MDB_env **mlf_owner;  /* per slot, the environment that claimed it (under mti_rmutex) */
  uint32_t mlf_wthread; /* token of this process's thread that holds mti_wmutex, 0 = none */
  MDB_env *mlf_wenv;    /* the environment it holds it for */
};

/* Opens, locks, sizes and maps the lock file named lpath (the environment
 * path + "/lock.mdb", or + "-lock" with MDB_NOSUBDIR, built by the caller),
 * or joins the one this process already has open. *excl is 1 when this
 * environment initialised the file and holds the exclusive lock (it must
 * call mdb_env_share_locks once the metas are read), else 0. Creates the
 * per-thread slot key unless MDB_NOTLS. A read-only environment on a
 * read-only file system runs without a lock file (0, me_txns null). Returns
 * 0, a system error, MDB_INVALID (bad magic, a file too short for one slot)
 * or MDB_VERSION_MISMATCH (another lock format). After a failure the caller
 * still calls mdb_env_close_locks. */
int mdb_env_setup_locks(MDB_env *env, const char *lpath, int mode, int *excl);
/* Stores the newest meta's id as mti_txnid and downgrades to the shared
 * lock; other environments of the process wait for this. *excl becomes 0, or
 * -1 on failure. A no-op unless this environment holds the exclusive lock. */
int mdb_env_share_locks(MDB_env *env, int *excl);
/* The lock-file part of closing: deletes the slot key, releases the
 * writer mutex if the calling thread still holds it for env, frees this
 * environment's reader slots (only those), and leaves the registry; the last
 * user in the process destroys the mutexes when no other process has the
 * file open, unmaps and closes it. Safe on any state setup left, and twice.
 * excl is accepted for the caller's convenience: the registry knows how the
 * process holds the file. */
void mdb_env_close_locks(MDB_env *env, int excl);

/* Locks a lock-file mutex of env, recovering it (mdb_mutex_failed) when its
 * owner died. Returns 0 with the mutex held, or an error with it released. */
int mdb_mutex_lock(MDB_env *env, pthread_mutex_t *mutex);
/* After a lock call on a lock-file mutex returned rc: rc itself unless it is
 * EOWNERDEAD. Then the caller owns the mutex and this recovers it: the writer
 * mutex resets mti_txnid to the newest meta; dead readers' slots are
 * cleared; 0 with the mutex held and consistent. When the dead owner was
 * a thread of this process holding the writer mutex for env, env gets
 * MDB_FATAL_ERROR and this returns MDB_PANIC with the mutex released (for
 * another environment of the process, that one gets the flag and env goes
 * on). Any other failure returns its error with the mutex released; the
 * mutex is consistent again in every case. */
int mdb_mutex_failed(MDB_env *env, pthread_mutex_t *mutex, int rc);

/* Locks the writer mutex for a write transaction of env: 0, EBUSY at once
 * when the calling thread already holds it (through any environment of this
 * process on the same files), MDB_PANIC, or a mutex error. Under MDB_NOLOCK
 * it is the process's own lock of the data file (same device and inode),
 * which serialises only this process's environments. No-op without a lock
 * file otherwise. */
int mdb_writer_lock(MDB_env *env);
/* Releases the writer mutex; the thread that locked it must call this. */
void mdb_writer_unlock(MDB_env *env);

/* The reader slot for a read transaction of env (which has a lock file).
 * Without MDB_NOTLS it is the calling thread's slot: the one its earlier
 * transactions used, else a newly claimed one, which stays with the thread
 * until it exits. With MDB_NOTLS *slot is the transaction's own (null for a
 * new transaction: a slot is claimed). Returns 0 with *slot set, MDB_BAD_RSLOT
 * when that slot is in use by a live transaction (or no longer this
 * process's), MDB_READERS_FULL, or a system error. */
int mdb_reader_slot(MDB_env *env, MDB_reader **slot);
/* Publishes the newest commit in r and returns its id: mti_txnid stored into
 * mr_txnid until a read after the store agrees, so that a writer that
 * advanced mti_txnid meanwhile sees either this reader or the newer id. */
inline txnid_t mdb_reader_snapshot(MDB_txninfo *ti, MDB_reader *r) {
  txnid_t id;
  do {
    id = mdb_lload(&ti->mti_txnid);
    mdb_lstore(&r->mr_txnid, id);
  } while (id != mdb_lload(&ti->mti_txnid));
  return id;
}
/* Ends the read transaction in r (mr_txnid idle). With release and
 * MDB_NOTLS the slot is freed too; a thread's slot stays with the thread. */
void mdb_reader_end(MDB_env *env, MDB_reader *r, int release);
/* Slots in use or ever used: mti_numreaders, never beyond the table. */
inline uint32_t mdb_txns_numreaders(MDB_txninfo *ti, uint32_t maxreaders) {
  uint32_t n = mdb_lload(&ti->mti_numreaders);
  return n < maxreaders ? n : maxreaders;
}
/* The destructor of the per-thread key: frees the exiting thread's slot. */
void mdb_env_reader_dest(void *slot);
/* Clears the slots of dead processes; rlocked says the caller holds
 * mti_rmutex. *dead (when not null) gets the count. 0 or ENOMEM or a mutex
 * error. */
int mdb_reader_check0(MDB_env *env, int rlocked, int *dead);

#ifdef MDB_TEST_SEAMS
/* Test builds only: called by the last user of a lock file in the process
 * once it holds the exclusive lock and before it destroys the mutexes. */
extern void (*mdb_test_lock_closing)(void);
/* Test builds only: called by read begin once the snapshot's id is
 * published and before its meta is copied. */
extern void (*mdb_test_reader_snapshot)(MDB_txn *txn);
#endif

/* ========================================================================
 * Environment
 * ====================================================================== */

/* An environment owns every descriptor, mapping, list and table below and
 * releases them in mdb_env_close0. me_map, me_mapsize, me_maxpg and me_metas
 * change only in a remap, serialised by me_remap_lock, while other threads
 * read them: each is an atomic word, and every mapping ever published stays
 * mapped until close, so a thread that loaded an older me_map (or meta
 * pointer) keeps valid memory. Load me_metas[i] once into a local. */

/* Internal environment flags (the public ones are in lmdb.h). */
#define MDB_FSYNCONLY 0x8000000u    /* flush with fsync: fdatasync is unsafe on this kernel */
#define MDB_ENV_TXKEY 0x10000000u   /* the per-thread reader key exists */
#define MDB_ENV_ACTIVE 0x20000000u  /* open has allocated the resources */
#define MDB_RAWDEV 0x40000000u      /* the path is a block or character device */
#define MDB_FATAL_ERROR 0x80000000u /* a meta write failed: transactions answer MDB_PANIC */

/* Flags mdb_env_set_flags may change at any time, and the rest open takes. */
#define CHANGEABLE (MDB_NOSYNC | MDB_NOMETASYNC | MDB_MAPASYNC | MDB_NOMEMINIT)
#define CHANGELESS                                                                        \
  (MDB_FIXEDMAP | MDB_STEADYMETA | MDB_NOSUBDIR | MDB_RDONLY | MDB_WRITEMAP | MDB_NOTLS | \
   MDB_NOLOCK | MDB_NORDAHEAD | MDB_PREVSNAPSHOT | MDB_REMAP_CHUNKS)
/* What mdb_env_get_flags reports. */
#define MDB_ENV_PUBLIC_FLAGS (CHANGEABLE | CHANGELESS | MDB_ENCRYPT)

inline constexpr uint32_t MDB_DEFAULT_MAPSIZE = 1048576;
inline constexpr uint32_t MDB_DEFAULT_READERS = 126;
inline constexpr uint64_t MDB_MAX_MAPSIZE = 0xFFFFFFFFu; /* mm_mapsize is 32-bit */
/* Remap cache list sizes: the environment's, a transaction's, and their
 * initial purge thresholds. */
inline constexpr uint32_t MDB_ERPAGE_SIZE = 16384;
inline constexpr uint32_t MDB_TRPAGE_SIZE = 4096;
inline constexpr uint32_t MDB_ERPAGE_CHECK = 8192;
inline constexpr uint32_t MDB_TRPAGE_CHECK = 2048;

/* Per handle: the name and the comparators. */
struct MDB_dbx {
  MDB_val md_name;       /* owned copy with its NUL; size 0: the slot is free */
  MDB_cmp_func *md_cmp;  /* key comparator */
  MDB_cmp_func *md_dcmp; /* duplicate comparator; null without MDB_DUPSORT */
};

/* Handle flag in me_dbflags: the handle is in use. */
#define MDB_VALID 0x8000u

/* A mapping replaced by a remap, kept until close because running
 * transactions may still point into it. */
struct MDB_retired_map {
  MDB_retired_map *rm_next;
  void *rm_addr;
  size_t rm_len;
};

struct MDB_env {
  int me_fd;  /* data file; -1 until opened */
  int me_mfd; /* data file opened O_DSYNC for meta writes; -1 when none */
  /* lock file: kept by mdb_lock.cpp */
  int me_lfd;                /* lock-file descriptor (the registry entry's); -1 when none */
  MDB_txninfo *me_txns;      /* lock-file mapping; null without a lock file */
  MDB_lockfile *me_lockfile; /* registry entry; null without a lock file */
  int me_close_readers;      /* slots to scan at close: mti_numreaders at this env's last claim */
  pthread_key_t me_txkey;    /* each thread's reader slot, while MDB_ENV_TXKEY is set */
  /* end of lock file block */
  std::atomic<uint32_t> me_flags;
  uint32_t me_psize;      /* page size of the data file */
  uint32_t me_os_psize;   /* page size of a file this environment creates */
  uint32_t me_maxreaders; /* reader-table size */
  /* Handles in use, from 2. Read by readers beginning on other threads: it
   * grows only, stored with release order after the me_dbflags entries it
   * covers, and a reader takes it with acquire order. */
  std::atomic<uint32_t> me_numdbs;
  uint32_t me_maxdbs;     /* size of the handle tables: 2 + named databases */
  char *me_path;          /* copy of the path given to open */
  std::atomic<char *> me_map; /* current mapping; null until mapped */
  MDB_retired_map *me_retired;
  std::atomic<MDB_meta *> me_metas[2]; /* the records of pages 0 and 1 in the map */
  void *me_pbuf;    /* scratch page */
  MDB_txn *me_txn;  /* the write transaction in progress */
  MDB_txn *me_txn0; /* the preallocated top-level write transaction */
  std::atomic<uint32_t> me_mapsize;
  uint32_t me_maxfilesize; /* map growth stops here; 0: no limit */
  double me_growratio;
  std::atomic<pgno_t> me_maxpg; /* pages covered by the map */
  std::atomic<uint32_t> me_mapgen; /* odd while a remap publishes (see mdb_env_mapping) */
  MDB_dbx *me_dbxs;             /* me_maxdbs entries */
  uint16_t *me_dbflags;         /* persistent flags per handle, MDB_VALID when in use (mdb_dbflags_*) */
  uint32_t *me_dbiseqs;         /* bumped when a handle is closed */
  txnid_t me_pgoldest;          /* oldest snapshot seen by page allocation */
  MDB_IDL me_pghead;            /* reclaimed free pages */
  txnid_t me_pglast;            /* last free-page record reclaimed */
  MDB_page *me_dpages;          /* spare page buffers, linked by mdb_dpage_next */
  MDB_IDL me_free_pgs;          /* pages freed by the write transaction */
  MDB_ID2L me_dirty_list;       /* dirty list of the write transaction */
  uint32_t *me_flush_counts;    /* page flush scratch, one per dirty-list entry */
  int me_maxfree_1pg;
  uint32_t me_nodemax;
  txnid_t me_synced_txnid; /* last meta written after a flush (steady mode) */
  MDB_ID3L me_rpages;      /* remap cache chunks */
  pthread_mutex_t me_rpmutex; /* guards me_rpages */
  MDB_sum_func *me_sumfunc;
  uint16_t me_sumsize;  /* checksum bytes at the end of a page */
  uint16_t me_esumsize; /* authentication bytes of the encryption hook */
  uint32_t me_rpcheck;  /* remap cache purge threshold */
  MDB_enc_func *me_encfunc;
  MDB_val me_enckey; /* owned copy, zeroed before it is freed */
  void *me_userctx;
  MDB_assert_func *me_assert_func; /* called before an assertion aborts */
  uint64_t me_bootid;              /* boot id read at open */
  std::mutex me_remap_lock;        /* serialises remaps */
  /* MDB_NOLOCK: the process's writer entry of the data file (mdb_lock.cpp),
   * joined at the first write; null before. */
  MDB_lockfile *me_wfile;
  /* Pages the data file is known to hold: looked up (fstat) when a reader's
   * snapshot or a writer's page reaches past the figure, raised by each
   * flush. A read of a map page beyond the file would fault. */
  std::atomic<uint64_t> me_file_pages;
  bool me_open_tried;              /* open got past its checks: only close is left */
};

/* A reader beginning on another thread reads me_dbflags entries while a
 * commit or a handle's close writes them, so each is a relaxed atomic: a
 * reader that takes me_numdbs with acquire order sees every entry stored
 * before the commit raised the count to cover it. */
inline uint16_t mdb_dbflags_load(const MDB_env *env, MDB_dbi dbi) {
  return std::atomic_ref<uint16_t>(env->me_dbflags[dbi]).load(std::memory_order_relaxed);
}
inline void mdb_dbflags_store(MDB_env *env, MDB_dbi dbi, uint16_t flags) {
  std::atomic_ref<uint16_t>(env->me_dbflags[dbi]).store(flags, std::memory_order_relaxed);
}

/* The meta of the last commit, whatever the snapshot mode prefers: the one
 * of the greater id. mti_txnid must name it, or the next writer would reuse
 * a committed id and overwrite that commit's meta. */
inline MDB_meta *mdb_env_newest_meta(const MDB_env *env) {
  MDB_meta *a = env->me_metas[0], *b = env->me_metas[1];
  return meta_txnid(b) > meta_txnid(a) ? b : a;
}

/* Whether open got as far as mapping the data file. */
inline bool env_is_open(const MDB_env *env) { return env->me_map != nullptr; }

/* The bytes mapped at me_map: two pages under MDB_REMAP_CHUNKS, whose
 * remap cache maps the rest on demand. */
inline size_t mapped_length(const MDB_env *env) {
  return (env->me_flags & MDB_REMAP_CHUNKS) ? size_t(env->me_psize) * 2 : size_t(env->me_mapsize);
}

/* The current map with its size and page count, all of one remap. Loading
 * me_maxpg and then me_map directly is safe while the map grows (me_maxpg is
 * published last), but not across a remap to a smaller size. */
struct MDB_mapping {
  char *map;
  uint32_t mapsize;
  pgno_t maxpg;
};
inline MDB_mapping mdb_env_mapping(const MDB_env *env) {
  for (;;) {
    uint32_t gen = env->me_mapgen;
    if (gen & 1)
      continue;
    MDB_mapping m = {env->me_map, env->me_mapsize, env->me_maxpg};
    if (env->me_mapgen == gen)
      return m;
  }
}

/* The link of a spare page buffer in me_dpages, kept after its header. */
inline MDB_page *&mdb_dpage_next(MDB_page *p) {
  return *reinterpret_cast<MDB_page **>(mdb_bytes(p) + PAGEHDRSZ);
}

/* ---- the data file: mapping, growth, length, flushes (mdb_map.cpp) ------ */
/* Maps the data file at addr (null: anywhere) and publishes the mapping:
 * 0, EBUSY when it landed elsewhere, or the mapping's error. */
int mdb_env_map(MDB_env *env, void *addr);
/* As mdb_env_set_mapsize, but when need_pgno is not 0 and the map already
 * covers that many pages once the remap lock is held, nothing is done (two
 * threads that both find the file grown remap once). */
int mdb_map_resize(MDB_env *env, uint32_t size, pgno_t need_pgno);
/* Makes the file at least size bytes long and never shorter, also while
 * another process appends to it: 0 or the error. */
int mdb_env_extend_file(int fd, uint64_t size);
/* Records that the data file holds at least pages pages. me_file_pages
 * only grows (the engine never cuts the file), so that a length looked up
 * earlier and stored later never hides pages from a snapshot. */
inline void mdb_env_file_holds(MDB_env *env, uint64_t pages) {
  uint64_t known = env->me_file_pages.load(std::memory_order_relaxed);
  while (known < pages && !env->me_file_pages.compare_exchange_weak(known, pages, std::memory_order_relaxed)) {
  }
}
/* Looks again at how many pages the data file holds (mdb_env_file_holds):
 * 0 or the error of fstat. A device, whose size fstat does not tell, is
 * taken to hold them all. */
int mdb_map_file_pages(MDB_env *env);
/* Flushes the first numpgs pages (write map) or the data file. */
int mdb_env_sync0(MDB_env *env, int force, pgno_t numpgs);
/* Flushes the data file's descriptor (fsync under MDB_FSYNCONLY, else
 * fdatasync): 0 or the error. */
int mdb_env_fsync(MDB_env *env);
/* Flushes the directory that holds the data file, so that the names of the
 * files created in it survive a power loss (nothing for a device): 0,
 * ENOMEM, or the error of opening or flushing it. */
int mdb_env_sync_dir(MDB_env *env);
/* True when the kernel release flushes an ext2/3/4 file with fdatasync. */
bool mdb_kernel_fdatasync_ok(const char *release);

#ifdef MDB_TEST_SEAMS
/* Test builds only: the next mapping of the data file fails with err. */
void mdb_test_fail_map(int err);
#endif

/* ========================================================================
 * Transactions
 * ====================================================================== */

/* A transaction is one zeroed block: the record, then per handle an MDB_db,
 * then (write transactions) a cursor-list pointer, then (top-level write
 * only) a sequence number, then a flag byte. me_txn0 is the environment's
 * preallocated top-level write transaction and is freed only at close.
 * A page is dirty for a write transaction when its mp_txnid is at least
 * mt_workid; a child's stamp is above every stamp of its parent chain. */

struct MDB_reader;
struct MDB_cursor;
struct MDB_xcursor;

/* Transaction flags (mt_flags); MDB_NOSYNC, MDB_RDONLY, MDB_NOMETASYNC and
 * MDB_WRITEMAP share the environment flags' values. */
#define MDB_TXN_FINISHED 0x01u  /* ended, or me_txn0 between write transactions */
#define MDB_TXN_ERROR 0x02u     /* an operation failed; only abort is allowed */
#define MDB_TXN_DIRTY 0x04u     /* a write-map transaction changed pages */
#define MDB_TXN_SPILLS 0x08u    /* pages were spilled */
#define MDB_TXN_HAS_CHILD 0x10u /* a nested child is active */
#define MDB_TXN_FLUSHING 0x20u  /* page flush running: counts are in me_flush_counts */
#define MDB_TXN_SAVING 0x40u    /* free-list save running: it may use the room made for it */
#define MDB_TXN_BLOCKED (MDB_TXN_FINISHED | MDB_TXN_ERROR | MDB_TXN_HAS_CHILD)
/* The begin flags a transaction accepts (0x1000 is kept and never read). */
#define MDB_TXN_BEGIN_FLAGS (MDB_RDONLY | MDB_NOSYNC | MDB_NOMETASYNC | 0x1000u)

/* Per-handle flags of a transaction (mt_dbflags). */
#define DB_DIRTY 0x01u    /* the record changed in this transaction */
#define DB_STALE 0x02u    /* a named database's record must be reloaded */
#define DB_NEW 0x04u      /* the handle was opened in this transaction */
#define DB_VALID 0x08u    /* the handle is valid in this transaction */
#define DB_USRVALID 0x10u /* the handle may be used by the caller */
#define DB_DUPDATA 0x20u  /* a sub-cursor's tree of sorted duplicates */

/* End modes of mdb_txn_end: an operation in the low 4 bits plus options. */
enum {
  MDB_END_COMMITTED,
  MDB_END_EMPTY_COMMIT,
  MDB_END_ABORT,
  MDB_END_RESET,
  MDB_END_RESET_TMP,
  MDB_END_FAIL_BEGIN,
  MDB_END_FAIL_BEGINCHILD
};
#define MDB_END_OPMASK 0x0Fu
#define MDB_END_UPDATE 0x10u   /* keep the handles opened in the transaction */
#define MDB_END_FREE 0x20u     /* free the record (never me_txn0) */
#define MDB_END_SLOT MDB_NOTLS /* also release a MDB_NOTLS transaction's slot */

struct MDB_txn {
  MDB_txn *mt_parent;
  MDB_txn *mt_child;
  pgno_t mt_next_pgno; /* first page never used: the file end */
  pgno_t mt_last_pgno; /* highest page in use, kept only with MDB_REMAP_CHUNKS */
  /* Pages below this one are committed pages that the data file is known to
   * hold: mdb_page_get reads them from the map after one compare. Others are
   * a writer's own (dirty or spilled), or past the end of the file, where a
   * read of the map faults. */
  pgno_t mt_held_pgno;
  txnid_t mt_txnid;    /* snapshot id (read); last committed id + 1 (write) */
  txnid_t mt_workid;   /* stamp written into the pages this transaction dirties */
  txnid_t mt_last_workid; /* highest stamp used here and in committed children */
  MDB_env *mt_env;
  MDB_IDL mt_free_pgs;     /* pages freed by this transaction */
  MDB_page *mt_loose_pgs;  /* freed and reusable within the transaction */
  int mt_loose_count;
  MDB_IDL mt_spill_pgs;    /* spilled pages (ids shifted left by one), or null */
  union {
    MDB_ID2L dirty_list; /* write transaction: its dirty pages */
    MDB_reader *reader;  /* read transaction: its slot, or null */
  } mt_u;
  MDB_dbx *mt_dbxs;        /* the environment's me_dbxs */
  /* The main database's comparators, this transaction's own: they follow
   * the flags it sees, which another snapshot may see otherwise. */
  MDB_dbx mt_maindbx;
  MDB_db *mt_dbs;          /* this transaction's records, by handle */
  uint32_t *mt_dbiseqs;    /* handle sequence numbers as this transaction sees them */
  MDB_cursor **mt_cursors; /* per handle, the cursors of a write transaction */
  /* Under the remap cache, the open cursors of a read-only transaction
   * (linked by mc_next); its end lets go of their positions. */
  MDB_cursor *mt_rocursors;
  unsigned char *mt_dbflags;
  MDB_ID3L mt_rpages; /* remap cache references */
  uint32_t mt_rpcheck;
  uint32_t mt_numdbs; /* handles valid here; 0 once ended */
  uint32_t mt_flags;
  uint32_t mt_dirty_room; /* how many more pages may become dirty */
};
#define mt_dirty_list mt_u.dirty_list
#define mt_reader mt_u.reader

/* The parent's reclaimed-page state, saved while a child works on a copy. */
struct MDB_pgstate {
  MDB_IDL mf_pghead;
  txnid_t mf_pglast;
};

/* A nested transaction: the record plus the saved parent state. */
struct MDB_ntxn {
  MDB_txn mnt_txn;
  MDB_pgstate mnt_pgstate;
};

/* Begins txn's snapshot or writer role (begin and renew share it). */
int mdb_txn_renew0(MDB_txn *txn);
/* Ends txn in mode (MDB_END_* operation | options); no result. */
void mdb_txn_end(MDB_txn *txn, unsigned mode);
/* Closes txn's cursors; with merge the shadowed ones go back to the parent
 * carrying this transaction's positions. */
void mdb_cursors_close(MDB_txn *txn, unsigned merge);
/* Fills *st from the tree record db (what mdb_env_stat and mdb_stat report). */
void mdb_stat0(const MDB_env *env, const MDB_db *db, MDB_stat *st);

/* ========================================================================
 * Cursors
 * ====================================================================== */

#define CURSOR_STACK 32

/* Cursor flags (mc_flags). */
#define C_INITIALIZED 0x01u /* the stack describes a valid position */
#define C_EOF 0x02u         /* on the last entry after a move found nothing further */
#define C_SUB 0x04u         /* a sub-cursor */
#define C_DEL 0x08u         /* the entry under the cursor was just deleted */
/* A sub-cursor set on a sub-page, which holds no page of the remap cache.
 * The sub-page moves with its node whenever the leaf changes, so what the
 * sub-cursor holds is told by this mark, never by reading its old page. */
#define C_SUBPAGE 0x10u
#define C_UNTRACK 0x40u     /* linked in a cursor list of its transaction, which is live */
/* Transaction bits copied into mc_flags: skip dirty and spilled lookups. */
#define C_ORIG_RDONLY MDB_RDONLY
#define C_WRITEMAP MDB_WRITEMAP

struct MDB_cursor {
  MDB_cursor *mc_next;      /* next cursor on the same handle in the transaction */
  MDB_cursor *mc_backup;    /* saved copy while a nested transaction works on it */
  MDB_xcursor *mc_xcursor;  /* sorted duplicates: the sub-cursor context */
  MDB_txn *mc_txn;
  MDB_dbi mc_dbi;
  MDB_db *mc_db;            /* the transaction's copy of the record */
  MDB_dbx *mc_dbx;
  unsigned char *mc_dbflag; /* the transaction's flag byte for the handle */
  uint16_t mc_snum;         /* pages on the stack */
  uint16_t mc_top;          /* index of the top page: mc_snum - 1 */
  uint32_t mc_flags;
  MDB_page *mc_pg[CURSOR_STACK]; /* page stack from the root */
  indx_t mc_ki[CURSOR_STACK];    /* node index taken on each page */
  MDB_page *mc_ovpg;             /* overflow page held in the remap cache */
};

/* The sub-cursor of a sorted-duplicate database: walks the values of the
 * current key as the keys of a sub-page or a sub-database. */
struct MDB_xcursor {
  MDB_cursor mx_cursor;
  MDB_db mx_db;
  MDB_dbx mx_dbx;
  unsigned char mx_dbflag;
};

/* A cursor and its sub-cursor in one allocation. */
struct MDB_cursor_couple {
  MDB_cursor outer;
  MDB_xcursor inner;
};

/* Search flags of mdb_page_search. */
#define MDB_PS_MODIFY 0x1u
#define MDB_PS_ROOTONLY 0x2u
#define MDB_PS_FIRST 0x4u
#define MDB_PS_LAST 0x8u

/* Internal put flag: puts into a sub-cursor skip the spill check. */
#define MDB_NOSPILL 0x8000u

/* Allocation kind, passed down to mdb_page_alloc: only MDB_ALLOC_DELETE
 * changes an outcome (the room a deletion may take beyond the maximum file
 * size). */
enum MDB_alloc_kind {
  MDB_ALLOC_INSERT = 0,
  MDB_ALLOC_DELETE = 2,
  MDB_ALLOC_DESCENT = 3,
  MDB_ALLOC_ROOT = 4
};

/* ---- comparators and search (mdb_search.cpp) ---------------------------- */
int mdb_cmp_memn(const MDB_val *a, const MDB_val *b);
int mdb_cmp_memnr(const MDB_val *a, const MDB_val *b);
int mdb_cmp_int(const MDB_val *a, const MDB_val *b);
int mdb_cmp_long(const MDB_val *a, const MDB_val *b);
int mdb_cmp_cint(const MDB_val *a, const MDB_val *b);
/* Installs the default comparators of the handle's flags. */
void mdb_default_cmp(MDB_txn *txn, MDB_dbi dbi);
/* The comparators txn uses for dbi: its own for the main database (read
 * paths of concurrent snapshots never write shared state), the
 * environment's, set at open, for the others. */
inline MDB_dbx *mdb_txn_dbx(MDB_txn *txn, MDB_dbi dbi) {
  return dbi == MAIN_DBI ? &txn->mt_maindbx : &txn->mt_dbxs[dbi];
}
int mdb_page_get(MDB_txn *txn, uint32_t cflags, pgno_t pgno, int numpgs, MDB_page **ret);
MDB_node *mdb_node_search(MDB_cursor *mc, MDB_val *key, int *exactp);
int mdb_page_search_root(MDB_cursor *mc, MDB_val *key, unsigned flags);
int mdb_page_search(MDB_cursor *mc, MDB_val *key, unsigned flags);
int mdb_page_search_first(MDB_cursor *mc);
int mdb_node_read(MDB_cursor *mc, MDB_node *leaf, MDB_val *data);

/* Marks txn failed and answers MDB_CORRUPTED: for what a damaged file can
 * produce. */
inline int mdb_corrupted(MDB_txn *txn) {
  txn->mt_flags |= MDB_TXN_ERROR;
  return MDB_CORRUPTED;
}
/* Whether a page looked up by number may stand on a cursor's stack in the
 * tree of record db: a branch or leaf page (not a sub-page, overflow or meta
 * page, nor a page this transaction freed already, which a damaged tree can
 * still name) whose pointer array and free room, or whose md_pad-byte keys
 * (P_LEAF2) and free room, lie within its psize bytes. Then every node
 * pointer of the page can be read, and a copy or an insert that trusts the
 * free room stays in the page. P_LEAF2 leaves, which hold keys without
 * data, belong only to the value trees of fixed-size duplicates (records
 * with MDB_DUPFIXED and without MDB_DUPSORT): the reads of any other tree
 * would hand out a key and no value. */
inline bool mdb_page_sane(const MDB_page *mp, unsigned psize, const MDB_db *db) {
  const unsigned kind = MP_FLAGS(mp) & (P_BRANCH | P_LEAF | P_OVERFLOW | P_META | P_SUBP | P_LOOSE);
  if (kind != P_BRANCH && kind != P_LEAF)
    return false;
  if (MP_LOWER(mp) > MP_UPPER(mp))
    return false;
  if (IS_LEAF2(mp))
    return kind == P_LEAF && (db->md_flags & (MDB_DUPSORT | MDB_DUPFIXED)) == MDB_DUPFIXED &&
           PAGEHDRSZ + uint64_t(NUMKEYS(mp)) * db->md_pad + (MP_UPPER(mp) - MP_LOWER(mp)) <= psize;
  return PAGEHDRSZ + MP_UPPER(mp) <= psize;
}
/* The bytes of node after its header: its key and, on a leaf page, its
 * data (the big-data reference for F_BIGDATA). */
inline uint64_t mdb_node_payload(const MDB_page *mp, const MDB_node *node) {
  uint64_t size = NODEKSZ(node);
  if (IS_LEAF(mp))
    size += (NODEFLAGS(node) & F_BIGDATA) ? sizeof(MDB_bigref) : NODEDSZ(node);
  return size;
}
/* Whether node i of mp (whose pointer array is known to be readable) lies
 * within the first limit bytes of the page with its payload. */
inline bool mdb_node_in(const MDB_page *mp, unsigned i, uint64_t limit) {
  const uint64_t at = PAGEHDRSZ + uint64_t(MP_PTR(mp, i)) + NODESIZE;
  if (at > limit)
    return false;
  const MDB_node *node = reinterpret_cast<const MDB_node *>(mdb_bytes(mp) + at - NODESIZE);
  return at + mdb_node_payload(mp, node) <= limit;
}
/* Whether node i of mp lies where an edit may move it: in the page, in its
 * node area (at or above mp_upper, where the nodes are packed; one in the
 * free room would give a deletion a negative length to move) and at an
 * even offset, as nodes are placed. */
inline bool mdb_node_placed(const MDB_page *mp, unsigned i, unsigned psize) {
  const unsigned ofs = MP_PTR(mp, i);
  return ofs >= MP_UPPER(mp) && !(ofs & 1) && mdb_node_in(mp, i, psize);
}
/* Whether every node of a page (or sub-page) of limit bytes whose header is
 * sane is placed where an edit may move it (mdb_node_placed) and overlaps
 * no other, so that editing its nodes stays within those bytes (defined in
 * mdb_cow.cpp). */
bool mdb_page_nodes_in(const MDB_page *mp, unsigned limit);
/* Node i of a page on a cursor's stack, or null when the page is damaged
 * there. Sub-pages were checked whole, within their own size, when a
 * sub-cursor was set on them (mdb_xcursor_init1). */
inline MDB_node *mdb_node_get(MDB_page *mp, unsigned i, unsigned psize) {
  return IS_SUBP(mp) || mdb_node_in(mp, i, psize) ? NODEPTR(mp, i) : nullptr;
}
/* Marks a function whose only effect is to prefetch: it is always inlined.
 * The compiler counts a prefetch as no effect at all, so a call of such a
 * function that it does not inline is dropped as dead code. */
#define MDB_PREFETCH_FN inline __attribute__((always_inline))
/* Starts loading the psize bytes of a page at p: its header first, which the
 * reader needs first, then from the end down, where the nodes lie. Any
 * address may be given; a prefetch never faults. */
MDB_PREFETCH_FN void mdb_prefetch_page(const void *p, unsigned psize) {
  const char *page = static_cast<const char *>(p);
  __builtin_prefetch(page);
  for (unsigned off = psize; off > 64;) {
    off -= 64;
    __builtin_prefetch(page + off);
  }
}

/* ---- cursor navigation (mdb_cursor_read.cpp) ----------------------------- */
void mdb_cursor_init(MDB_cursor *mc, MDB_txn *txn, MDB_dbi dbi, MDB_xcursor *mx);
/* Sets mc's sub-cursor on the duplicates held by node, a leaf node with
 * F_DUPDATA: 0, or MDB_CORRUPTED (the transaction failed, the sub-cursor
 * unpositioned) when node holds no sound sub-database record or sub-page.
 * Every path that edits a sub-page reaches it through this check. */
int mdb_xcursor_init1(MDB_cursor *mc, MDB_node *node);
/* The check of mdb_xcursor_init1: whether node's duplicates can be entered
 * and edited. */
bool mdb_dups_sound(const MDB_cursor *mc, MDB_node *node);
void mdb_xcursor_init2(MDB_cursor *mc, MDB_xcursor *src_mx, int force);
int mdb_cursor_first(MDB_cursor *mc, MDB_val *key, MDB_val *data);
int mdb_cursor_last(MDB_cursor *mc, MDB_val *key, MDB_val *data);
int mdb_cursor_next(MDB_cursor *mc, MDB_val *key, MDB_val *data, MDB_cursor_op op);
int mdb_cursor_prev(MDB_cursor *mc, MDB_val *key, MDB_val *data, MDB_cursor_op op);
int mdb_cursor_set(MDB_cursor *mc, MDB_val *key, MDB_val *data, MDB_cursor_op op, int *exactp);
int mdb_cursor_sibling(MDB_cursor *mc, int move_right);
/* Pushes a page on the cursor's stack: 0 or MDB_CURSOR_FULL. */
int mdb_cursor_push(MDB_cursor *mc, MDB_page *mp);
void mdb_cursor_pop(MDB_cursor *mc);
/* After m's leaf mp at level changed: a positioned sub-cursor on a sub-page
 * takes the sub-page's new place in its node. */
void mdb_xcursor_refresh(MDB_cursor *m, unsigned level, MDB_page *mp);
/* After mc's leaf changed in place (a node added at mc's index when
 * insert_key): the other cursors on it (the sub-cursors when mc is one) move
 * past the added node, and their sub-cursors take their sub-pages' new
 * places. */
void mdb_cursors_refresh(MDB_cursor *mc, bool insert_key);
/* After mc changed the sub-database of the key it stands on: the positioned
 * sub-cursors of the other cursors on that key take its new record (their
 * stacks already follow the pages), so that none of them searches from an
 * old root or writes an old record back. */
void mdb_xcursors_share(MDB_cursor *mc);
/* Copies src's position and context (transaction, handle, records, flags,
 * stacks) into dst, without its sub-cursor or list links. */
void mdb_cursor_copy(const MDB_cursor *src, MDB_cursor *dst);

/* ---- page allocation and map growth (mdb_alloc.cpp) ---------------------- */
int mdb_page_alloc(MDB_txn *txn, int num, MDB_page **mp, MDB_alloc_kind kind);
/* Whether allocations of kind can take singles single pages and one run of
 * run pages now without MDB_MAP_FULL from the maximum file size: 0, or
 * MDB_MAP_FULL (the count may fall short, never over), or an error of the
 * free-page walk. Changes no page and no list, so that an operation needing
 * several pages can fail before it changes anything. */
int mdb_page_room(MDB_txn *txn, uint64_t singles, uint64_t run, MDB_alloc_kind kind);
/* Lists mp in the dirty list; false (nothing listed) when its number is
 * listed already. */
bool mdb_page_dirty(MDB_txn *txn, MDB_page *mp);
MDB_page *mdb_page_malloc(MDB_txn *txn, unsigned num);
/* Gives a page buffer of num pages back: one page to the spare list, a run
 * to the allocator. */
void mdb_dpage_free(MDB_env *env, MDB_page *dp, unsigned num);
int mdb_page_loose(MDB_cursor *mc, MDB_page *mp);
/* The link of a loose page (mt_loose_pgs), kept at byte 40 of the page. */
inline constexpr unsigned MDB_LOOSE_LINK = 40;
inline MDB_page *mdb_loose_next(const MDB_page *p) {
  return mdb_load<MDB_page *>(mdb_bytes(p) + MDB_LOOSE_LINK);
}
inline void mdb_set_loose_next(MDB_page *p, MDB_page *next) {
  mdb_store<MDB_page *>(mdb_bytes(p) + MDB_LOOSE_LINK, next);
}
/* The link is a process address: it is cleared before the page can reach
 * the file, over the width it has on 64-bit builds, so that every build
 * leaves the same bytes. */
inline constexpr unsigned MDB_LOOSE_LINK_SIZE = 8;
static_assert(sizeof(MDB_page *) <= MDB_LOOSE_LINK_SIZE, "the loose link fits its room");
inline void mdb_clear_loose_link(MDB_page *p) {
  std::memset(mdb_bytes(p) + MDB_LOOSE_LINK, 0, MDB_LOOSE_LINK_SIZE);
}

/* ---- copy-on-write, spill and unspill (mdb_cow.cpp) ---------------------- */
/* Position of pgno in the spill list sl (null: none), or 0. */
inline unsigned mdb_spill_find(MDB_IDL sl, pgno_t pgno) {
  if (!sl)
    return 0;
  const MDB_ID pn = MDB_ID(pgno) << 1;
  const unsigned x = mdb_midl_search(sl, pn);
  return x <= sl[0] && sl[x] == pn ? x : 0;
}
int mdb_page_touch(MDB_cursor *mc, MDB_alloc_kind kind);
int mdb_cursor_touch(MDB_cursor *mc, MDB_alloc_kind kind);
int mdb_page_spill(MDB_cursor *m0, MDB_val *key, MDB_val *data);
int mdb_pages_xkeep(MDB_cursor *mc, unsigned pflags, int all);
int mdb_page_unspill(MDB_txn *txn, MDB_page *mp, MDB_page **ret);
int mdb_ovpage_free(MDB_cursor *mc, MDB_page *mp);
void mdb_page_copy(MDB_page *dst, MDB_page *src, unsigned psize);

/* ---- node insertion and page split (mdb_node.cpp) ------------------------ */
/* Split flag: the new node replaces one just removed at the same index, so
 * other cursors at that index keep it. */
#define MDB_SPLIT_REPLACE MDB_APPENDDUP
/* Bytes the checksum and encryption hooks keep at the end of every page:
 * the node area of a branch or leaf page ends at psize - 16 - trailer. */
inline unsigned mdb_page_trailer(const MDB_env *env) { return env->me_sumsize + env->me_esumsize; }
int mdb_node_add(MDB_cursor *mc, indx_t indx, MDB_val *key, MDB_val *data, pgno_t pgno,
                 unsigned flags, MDB_alloc_kind kind);
void mdb_node_del(MDB_cursor *mc, int ksize);
void mdb_node_shrink(MDB_page *mp, indx_t indx);
int mdb_update_key(MDB_cursor *mc, MDB_val *key, MDB_alloc_kind kind);
int mdb_page_split(MDB_cursor *mc, MDB_val *newkey, MDB_val *newdata, pgno_t newpgno,
                   unsigned nflags, MDB_alloc_kind kind);

/* ---- page flush (mdb_flush.cpp) ------------------------------------------ */
/* Writes the dirty pages after the first keep entries, leaving P_LOOSE and
 * P_KEEP pages (and the first keep) in the list: 0, a write's errno, EIO
 * when a write makes no progress. */
int mdb_page_flush(MDB_txn *txn, int keep);
#ifdef MDB_TEST_SEAMS
struct iovec;
/* Test builds only: the page flush writes through these (pwrite and writev
 * by default), so that a test can watch and fail its writes. */
extern ssize_t (*mdb_test_flush_pwrite)(int fd, const void *buf, size_t len, off_t off);
extern ssize_t (*mdb_test_flush_writev)(int fd, const struct iovec *iov, int iovcnt);
#endif

/* ---- delete, rebalance and merge (mdb_delete.cpp) ------------------------ */
/* The cursor of list entry m2 whose position mirrors mc's: m2 itself, or
 * its sub-cursor when mc is a sub-cursor (null when m2 has none). */
inline MDB_cursor *mdb_cursor_peer(MDB_cursor *m2, const MDB_cursor *mc) {
  if (!(mc->mc_flags & C_SUB))
    return m2;
  return m2->mc_xcursor ? &m2->mc_xcursor->mx_cursor : nullptr;
}
/* Links a cursor that lives on the stack into its transaction's list for
 * its handle while this object lives, so that page changes made meanwhile
 * fix it up like any listed cursor. Nothing is linked in a read-only
 * transaction, nor when the cursor is reachable from the list already.
 * List walkers reach sub-cursors through their parents' mc_xcursor and may
 * read the whole sub-cursor record there, so a sub-cursor is linked through
 * a placeholder parent with an empty stack and must be the mx_cursor of an
 * MDB_xcursor (a stack copy: MDB_cursor_scratch). Objects may end in any
 * order. */
class MDB_tracking {
 public:
  explicit MDB_tracking(MDB_cursor *mc) : txn_(mc->mc_txn), dbi_(mc->mc_dbi), linked_(nullptr) {
    if (!txn_->mt_cursors)
      return;
    const bool sub = (mc->mc_flags & C_SUB) != 0;
    for (MDB_cursor *m = txn_->mt_cursors[dbi_]; m; m = m->mc_next)
      if (sub ? m->mc_xcursor && &m->mc_xcursor->mx_cursor == mc : m == mc)
        return;
    linked_ = mc;
    if (sub) { /* the placeholder is zeroed only when it is used */
      placeholder_ = MDB_cursor{};
      placeholder_.mc_txn = txn_;
      placeholder_.mc_dbi = dbi_;
      placeholder_.mc_flags = C_INITIALIZED;
      placeholder_.mc_xcursor = reinterpret_cast<MDB_xcursor *>(mc); /* mx_cursor comes first */
      linked_ = &placeholder_;
    }
    linked_->mc_next = txn_->mt_cursors[dbi_];
    txn_->mt_cursors[dbi_] = linked_;
  }
  ~MDB_tracking() {
    if (!linked_)
      return;
    for (MDB_cursor **p = &txn_->mt_cursors[dbi_]; *p; p = &(*p)->mc_next)
      if (*p == linked_) {
        *p = linked_->mc_next;
        break;
      }
  }
  MDB_tracking(const MDB_tracking &) = delete;
  MDB_tracking &operator=(const MDB_tracking &) = delete;

 private:
  MDB_txn *txn_;
  MDB_dbi dbi_;
  MDB_cursor *linked_;
  MDB_cursor placeholder_;
};
/* A copy of a cursor on the stack (mdb_cursor_copy) that MDB_tracking can
 * link: a sub-cursor's copy sits in a sub-cursor record holding copies of
 * its record, name and flags. */
struct MDB_cursor_scratch {
  MDB_xcursor mx{};
  explicit MDB_cursor_scratch(const MDB_cursor *src) {
    mdb_cursor_copy(src, &mx.mx_cursor);
    if (src->mc_flags & C_SUB) {
      mx.mx_db = *src->mc_db;
      mx.mx_dbx = *src->mc_dbx;
      mx.mx_dbflag = *src->mc_dbflag;
    }
  }
  MDB_cursor &cursor() { return mx.mx_cursor; }
};
int mdb_rebalance(MDB_cursor *mc);
int mdb_page_merge(MDB_cursor *csrc, MDB_cursor *cdst);
int mdb_node_move(MDB_cursor *csrc, MDB_cursor *cdst, int fromleft);
int mdb_drop0(MDB_cursor *mc, int subs);

/* ---- database handles and entry points (mdb_dbi.cpp) --------------------- */
int mdb_del0(MDB_txn *txn, MDB_dbi dbi, MDB_val *key, MDB_val *data, unsigned flags);
/* After the main database's flags in txn changed (or came back from a
 * committed child): its comparators follow, and txn's cursors of it use
 * them. */
void mdb_main_flags_changed(MDB_txn *txn);
/* Whether dbi is open in txn with any of the validity flags (DB_VALID,
 * DB_USRVALID). */
inline bool TXN_DBI_EXIST(const MDB_txn *txn, MDB_dbi dbi, unsigned validity) {
  return txn && dbi < txn->mt_numdbs && (txn->mt_dbflags[dbi] & validity);
}
/* Whether dbi was closed or reopened since txn saw it. */
inline bool TXN_DBI_CHANGED(const MDB_txn *txn, MDB_dbi dbi) {
  return txn->mt_dbiseqs[dbi] != txn->mt_env->me_dbiseqs[dbi];
}

/* ---- commit (mdb_commit.cpp) --------------------------------------------- */
int mdb_freelist_save(MDB_txn *txn);

/* ========================================================================
 * Page hooks and the remap cache (mdb_hooks.cpp)
 * ====================================================================== */

/* With page hooks, every page or overflow run of size bytes (not the meta
 * pages) is laid out as [8 clear bytes: mp_pgno, mp_txnid | data | checksum
 * (me_sumsize) | tag (me_esumsize)]: the checksum covers every byte before
 * it, the cipher covers bytes 8 up to the tag and the tag is its
 * authentication data. mdb_page_trailer is checksum + tag.
 *
 * The remap cache (MDB_REMAP_CHUNKS) maps the data file on demand: pages in
 * chunks of 16 aligned pages, shared by the process's transactions through
 * the environment's list (under me_rpmutex), and an overflow run that does
 * not fit its chunk in a mapping of its own, private to the transaction.
 * A transaction's entry for a chunk counts the page references it holds;
 * the environment's entry counts the transaction lists holding it, and only
 * an entry nobody holds is unmapped. The list keys are page numbers shifted
 * left by one: a chunk's base (even) or a run's first page plus one (odd),
 * so a run that starts at a chunk's base never meets the chunk's key.
 * Decrypted copies and their use bits (one per page of the chunk: decrypted
 * and checked) belong to the environment's entry and change only under
 * me_rpmutex; a set bit is trusted only while the page's 8 clear bytes in
 * the mapping still equal those of the copy. */

/* Sizes that leave room for the trailer: the pages of an overflow run
 * holding dsize bytes, and the largest node and longest key of a page whose
 * node area ends before the trailer. The trailer is checked at open. */
inline uint64_t mdb_run_pages(const MDB_env *env, uint64_t dsize) {
  return OVPAGES(dsize + mdb_page_trailer(env), env->me_psize);
}
inline unsigned mdb_env_nodemax(const MDB_env *env) {
  return mdb_nodemax(env->me_psize - mdb_page_trailer(env));
}
inline unsigned mdb_env_maxkey(const MDB_env *env) {
  return mdb_maxkey(env->me_psize - mdb_page_trailer(env));
}
/* 0, or MDB_BAD_CHECKSUM when the checksum stored in the len bytes at p does
 * not match them. */
int mdb_page_checksum_verify(MDB_env *env, const void *p, size_t len);
/* Decrypts (with an encryption hook) and verifies (with a checksum hook)
 * the run of numpgs pages at page index rem of entry e, unless its use bit
 * says that was done for the bytes now mapped: 0, MDB_CRYPTO_FAIL or
 * MDB_BAD_CHECKSUM (the bit then stays clear). The caller holds me_rpmutex
 * for an entry of the environment's list. */
int mdb_rpage_decrypt(MDB_env *env, MDB_ID3 *e, unsigned rem, unsigned numpgs);
/* The remap-cache branch of mdb_page_get: page pg0 (the first of an
 * overflow run of numpgs pages), mapped, decrypted and verified, holding
 * one reference of txn. 0, MDB_PAGE_NOTFOUND (beyond the snapshot),
 * MDB_TXN_FULL, MDB_MAP_FULL, ENOMEM, the mapping's errno, MDB_CRYPTO_FAIL
 * or MDB_BAD_CHECKSUM; every failure also sets MDB_TXN_ERROR. */
int mdb_rpage_get(MDB_txn *txn, pgno_t pg0, unsigned numpgs, MDB_page **ret);
/* Lets go of one reference to mp taken by mdb_rpage_get. Sub-pages, dirty
 * pages and pages of no mapping of txn hold none; a no-op without the remap
 * cache. */
void mdb_page_unref(MDB_txn *txn, MDB_page *mp);
/* One more reference of txn to mp, a page it holds already (for a second
 * record of it on a cursor's stack); pages that mdb_page_unref passes over
 * take none. A count at its limit stays there and holds the page until the
 * transaction ends. */
void mdb_page_ref(MDB_txn *txn, MDB_page *mp);
/* Lets go of the pages on mc's stack, its held overflow page and its
 * sub-cursor's pages, and empties its stack (C_INITIALIZED cleared); a
 * sub-cursor on a sub-page holds nothing and keeps its place. */
void mdb_cursor_unref(MDB_cursor *mc);
/* For a second record of a cursor's position (a nested transaction's
 * backup): adds (held > 0) or lets go of (held < 0) one reference for each
 * page on mc's own stack and its overflow page, leaving its stack and its
 * sub-cursor alone. */
void mdb_cursor_hold(MDB_cursor *mc, int held);
/* For a cursor on the stack whose pages are not handed out: lets go of its
 * remap-cache references when it goes out of scope. */
class MDB_cursor_refs {
 public:
  explicit MDB_cursor_refs(MDB_cursor *mc) : mc_(mc) {}
  ~MDB_cursor_refs() {
    if (mc_->mc_txn->mt_rpages)
      mdb_cursor_unref(mc_);
  }
  MDB_cursor_refs(const MDB_cursor_refs &) = delete;
  MDB_cursor_refs &operator=(const MDB_cursor_refs &) = delete;

 private:
  MDB_cursor *mc_;
};
/* At the end of a top-level transaction: drops every reference of its list
 * and unmaps its own run mappings; its read-only cursors lose their
 * positions, and their list too when the record is freed. */
void mdb_rpage_txn_release(MDB_txn *txn, bool freed);
/* At environment close: unmaps every chunk and frees the decrypted copies,
 * zeroed first. */
void mdb_rpage_env_release(MDB_env *env);
/* Before the flush writes the dirty run dp of numpgs pages (header final):
 * stores its checksum and, with encryption, puts the encrypted copy to
 * write in *out (from mdb_page_malloc; the caller gives dp back and
 * replaces it), else *out = dp. 0, ENOMEM (txn failed) or MDB_CRYPTO_FAIL. */
int mdb_page_seal(MDB_txn *txn, MDB_page *dp, unsigned numpgs, MDB_page **out);
/* After the flush wrote pages pgno .. pgno + numpgs - 1: this process's
 * decrypted or verified copies of them count as stale. */
void mdb_rpage_written(MDB_txn *txn, pgno_t pgno, unsigned numpgs);
/* Open check once the page size is known: EINVAL when the trailer takes
 * more than a quarter of a page's room after the header. */
int mdb_env_hooks_check(const MDB_env *env);

#endif /* W8_MDB_INTERNAL_H */
