/* Comparators, page lookup, tree descent and the cursor stack
 * (mdb_search.cpp), the lowest of the tree files: what every read and write
 * path uses to find a page by number and a key in a tree, and the set-up and
 * the push and pop of the cursor stack that a descent builds. */
#ifndef W8_MDB_SEARCH_H
#define W8_MDB_SEARCH_H

#include "mdb_records.h"

/* Search flags of mdb_page_search. */
#define MDB_PS_MODIFY 0x1u
#define MDB_PS_ROOTONLY 0x2u
#define MDB_PS_FIRST 0x4u
#define MDB_PS_LAST 0x8u

int mdb_cmp_memn(const MDB_val *a, const MDB_val *b);
int mdb_cmp_memnr(const MDB_val *a, const MDB_val *b);
int mdb_cmp_int(const MDB_val *a, const MDB_val *b);
int mdb_cmp_long(const MDB_val *a, const MDB_val *b);
int mdb_cmp_cint(const MDB_val *a, const MDB_val *b);
/* Installs the default comparators of the handle's flags. */
void mdb_default_cmp(MDB_txn *txn, MDB_dbi dbi);

/* Finds page pgno for txn: a write transaction's own dirty copy, or one of
 * its ancestors' (unless cflags, a cursor's flags, hold C_ORIG_RDONLY or
 * C_WRITEMAP), else the committed page in the map or the remap cache.
 * numpgs (0 or 1 for a single page) is the run the page heads: all of it
 * must lie within the snapshot and the file. A committed page may be
 * returned to a writer: it is mdb_page_touch that makes it writable.
 * Returns 0 with *ret set; MDB_PAGE_NOTFOUND (at or past mt_next_pgno),
 * MDB_CORRUPTED (past the file, or the page carries another number or a
 * writer's stamp) or an error of the remap cache (mdb_rpage_get). Every
 * failure sets MDB_TXN_ERROR. Under the remap cache a committed page comes
 * with one reference of txn (mdb_page_unref). Moves no cursor. */
int mdb_page_get(MDB_txn *txn, uint32_t cflags, pgno_t pgno, int numpgs, MDB_page **ret);
/* Binary search of key in mc's top page: sets mc's index there to the
 * first entry not below key (NUMKEYS when none) and *exactp (when not
 * null) to whether it equals key. Returns that entry's node (any non-null
 * pointer on a P_LEAF2 page), or null past the last entry. A damaged node
 * also answers null, with MDB_TXN_ERROR set: callers tell the two apart by
 * that flag. */
MDB_node *mdb_node_search(MDB_cursor *mc, MDB_val *key, int *exactp);
int mdb_page_search_root(MDB_cursor *mc, MDB_val *key, unsigned flags);
/* Descends mc's tree from its root to the leaf whose range holds key (the
 * first or last leaf with MDB_PS_FIRST / MDB_PS_LAST or a null key),
 * reloading a stale record first; MDB_PS_ROOTONLY stops at the root, and
 * MDB_PS_MODIFY makes every page on the way dirty (mdb_page_touch).
 * REQUIRES: mc is set up (mdb_cursor_init); with MDB_PS_MODIFY the caller
 * holds the writer lock (mdb_writer_lock).
 * Returns 0 with mc's stack on the path (C_INITIALIZED set, C_EOF clear;
 * the leaf's index is the caller's to place, mdb_node_search),
 * MDB_NOTFOUND for an empty tree, MDB_BAD_TXN for a failed transaction,
 * or an error of the lookups and touches, which set MDB_TXN_ERROR
 * (MDB_MAP_FULL of a touch leaves it usable). A failed descent leaves mc's
 * stack part built. */
int mdb_page_search(MDB_cursor *mc, MDB_val *key, unsigned flags);
int mdb_page_search_first(MDB_cursor *mc);
/* Points *data at the value of leaf, a node of mc's leaf: in the node, or
 * in its overflow run, which mc holds (mc_ovpg) under the remap cache in
 * place of the run of its previous value. Returns 0, or the lookup's error
 * or MDB_CORRUPTED (a run outside the file) with MDB_TXN_ERROR set. */
int mdb_node_read(MDB_cursor *mc, MDB_node *leaf, MDB_val *data);

/* Sets mc up on database dbi of txn with an empty stack (and mx, when the
 * database keeps sorted duplicates, as its sub-cursor), installing the
 * default comparators where none is set and reloading a stale record
 * (DB_STALE) by a root-only descent, whose result it does not return.
 * Links mc into no cursor list. */
void mdb_cursor_init(MDB_cursor *mc, MDB_txn *txn, MDB_dbi dbi, MDB_xcursor *mx);
/* Pushes a page on the cursor's stack: 0 or MDB_CURSOR_FULL. */
int mdb_cursor_push(MDB_cursor *mc, MDB_page *mp);
/* Pops the top page off mc's stack, letting its remap-cache reference go;
 * an emptied stack leaves mc unpositioned. */
void mdb_cursor_pop(MDB_cursor *mc);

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

#endif /* W8_MDB_SEARCH_H */
