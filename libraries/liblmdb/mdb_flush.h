/* The page flush (mdb_flush.cpp), a tree file above page allocation: writes
 * a write transaction's dirty pages to the data file. */
#ifndef W8_MDB_FLUSH_H
#define W8_MDB_FLUSH_H

#include "mdb_records.h"

#include <sys/types.h>

/* Writes the dirty pages after the first keep entries, leaving P_LOOSE and
 * P_KEEP pages (and the first keep) in the list: 0, a write's errno, EIO
 * when a write makes no progress, or an error of the page seal. On success
 * the written pages leave the dirty list (their buffers given back, their
 * room counted again) and the P_KEEP marks are cleared, so a page a cursor
 * still needs must have been kept. A failure leaves the list half
 * rewritten (MDB_TXN_FLUSHING set): the caller fails the transaction.
 * REQUIRES: the caller holds the writer lock (mdb_writer_lock). */
int mdb_page_flush(MDB_txn *txn, int keep);
#ifdef MDB_TEST_SEAMS
struct iovec;
/* Test builds only: the page flush writes through these (pwrite and writev
 * by default), so that a test can watch and fail its writes. */
extern ssize_t (*mdb_test_flush_pwrite)(int fd, const void *buf, size_t len, off_t off);
extern ssize_t (*mdb_test_flush_writev)(int fd, const struct iovec *iov, int iovcnt);
#endif

#endif /* W8_MDB_FLUSH_H */
