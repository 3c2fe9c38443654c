/* ID lists (mdb_idl.cpp), at the bottom of the engine's layers: the sorted
 * page-number lists of free and dirty pages, and the page-number keyed lists
 * of dirty pages and remap-cache chunks. They know nothing of pages or of
 * the engine's records. */
#ifndef W8_MDB_IDL_H
#define W8_MDB_IDL_H

#include <cstddef>
#include <cstdint>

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
  MDB_ID mid; /* page number */
  void *mptr; /* the page (dirty copy) */
};
typedef MDB_ID2 *MDB_ID2L;

/* ID3 list (remap cache): entry 0's mid is the count, entries ascend by mid.
 * In memory only, so the two addresses are native pointers. */
struct MDB_ID3 {
  MDB_ID mid;    /* first page number of the mapping */
  void *mptr;    /* read-only mapping */
  void *menc;    /* decrypted private copy, or null */
  uint32_t mcnt; /* pages mapped */
  uint16_t mref; /* references held */
  uint16_t muse; /* one bit per page already decrypted and checked */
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

#endif /* W8_MDB_IDL_H */
