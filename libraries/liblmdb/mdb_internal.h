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

/* ========================================================================
 * Result codes and assertions
 * ====================================================================== */

/* ========================================================================
 * Environment
 * ====================================================================== */

struct MDB_env {
  MDB_assert_func *me_assert_func; /* called before an assertion aborts */
};

#endif /* W8_MDB_INTERNAL_H */
