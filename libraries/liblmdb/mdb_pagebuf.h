/* Page buffers (mdb_pagebuf.cpp), a base of the tree files just above the
 * records: the heap buffers that dirty pages, copies and sealed pages live
 * in, the spare single pages kept in me_dpages, and the loose-list link a
 * buffer may still hold from an earlier use. It calls nothing but the heap,
 * so the page hooks can seal a page into such a buffer without reaching up
 * into page allocation. */
#ifndef W8_MDB_PAGEBUF_H
#define W8_MDB_PAGEBUF_H

#include "mdb_records.h"

/* The link of a spare page buffer in me_dpages, kept after its header. */
inline MDB_page *&mdb_dpage_next(MDB_page *p) {
  return *reinterpret_cast<MDB_page **>(mdb_bytes(p) + PAGEHDRSZ);
}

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

/* A buffer for num pages of txn's environment: a spare single page from
 * me_dpages when there is one, else the heap. Unless MDB_NOMEMINIT, a
 * single page is zeroed past its header and a run's last page whole (the
 * rest is the caller's to write); a single page never holds a loose-list
 * link.
 * Returns null when the heap has no room (nothing changed). */
MDB_page *mdb_page_malloc(MDB_txn *txn, unsigned num);
/* Gives a page buffer of num pages back: one page to the spare list, a run
 * to the allocator. */
void mdb_dpage_free(MDB_env *env, MDB_page *dp, unsigned num);

#endif /* W8_MDB_PAGEBUF_H */
