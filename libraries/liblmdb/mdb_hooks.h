/* Page hooks and the remap cache (mdb_hooks.cpp), a base of the tree files
 * just above the records: checksums, encryption and the on-demand mapping of
 * pages that every page lookup goes through. */
#ifndef W8_MDB_HOOKS_H
#define W8_MDB_HOOKS_H

#include "mdb_records.h"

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

/* 0, or MDB_BAD_CHECKSUM when the checksum stored in the len bytes at p does
 * not match them. */
int mdb_page_checksum_verify(MDB_env *env, const void *p, size_t len);
/* Decrypts (with an encryption hook) and verifies (with a checksum hook)
 * the run of numpgs pages at page index rem of entry e, unless its use bit
 * says that was done for the bytes now mapped: 0, MDB_CRYPTO_FAIL or
 * MDB_BAD_CHECKSUM (the bit then stays clear).
 * REQUIRES: under me_rpmutex when e is an entry of the environment's list. */
int mdb_rpage_decrypt(MDB_env *env, MDB_ID3 *e, unsigned rem, unsigned numpgs);
/* The remap-cache branch of mdb_page_get: page pg0 (the first of an
 * overflow run of numpgs pages), mapped, decrypted and verified, holding
 * one reference of txn. 0, MDB_PAGE_NOTFOUND (beyond the snapshot),
 * MDB_TXN_FULL, MDB_MAP_FULL, ENOMEM, the mapping's errno, MDB_CRYPTO_FAIL
 * or MDB_BAD_CHECKSUM; every failure also sets MDB_TXN_ERROR.
 * REQUIRES: me_rpmutex not held (it is taken here). */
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

#endif /* W8_MDB_HOOKS_H */
