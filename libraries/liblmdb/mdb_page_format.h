/* The page and node format, at the bottom of the engine's layers: the page
 * header, nodes, big-data references and tree records as they lie in the data
 * file, with their accessors, size arithmetic and the checks of a page that
 * need only the page. Every field that reaches the data file or the lock
 * file has a fixed width on every build (page numbers, transaction ids and
 * sizes are uint32_t); the static_asserts pin the record sizes so that a
 * 32-bit and a 64-bit build read and write byte-identical files. Pointers
 * and in-memory lengths are native. */
#ifndef W8_MDB_PAGE_FORMAT_H
#define W8_MDB_PAGE_FORMAT_H

#include "lmdb.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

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
inline constexpr uint16_t F_SUBDATA =
    0x02; /* data is an MDB_db: named DB, or sub-DB with F_DUPDATA */
inline constexpr uint16_t F_DUPDATA =
    0x04; /* data is a sub-page (alone) or a sub-DB (with F_SUBDATA) */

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
constexpr unsigned mdb_nodemax(unsigned psize) { return (((psize - PAGEHDRSZ) / 2) & ~1u) - 2; }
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

/* Node i of a page on a cursor's stack, or null when the page is damaged
 * there. Sub-pages were checked whole, within their own size, when a
 * sub-cursor was set on them (mdb_xcursor_enter). */
inline MDB_node *mdb_node_get(MDB_page *mp, unsigned i, unsigned psize) {
  return IS_SUBP(mp) || mdb_node_in(mp, i, psize) ? NODEPTR(mp, i) : nullptr;
}

/* Whether every node of a page (or sub-page) of limit bytes whose header is
 * sane is placed where an edit may move it (mdb_node_placed) and overlaps
 * no other, so that editing its nodes stays within those bytes (defined in
 * mdb_page_format.cpp: copy-on-write checks a page read from the file with
 * it, the cursor moves a sub-page). */
bool mdb_page_nodes_in(const MDB_page *mp, unsigned limit);

#endif /* W8_MDB_PAGE_FORMAT_H */
