// Page flush: writes a write transaction's dirty pages to the data file.
//
// The dirty list is sorted by page number, so the pages go out in ascending
// order and neighbouring pages and runs join one gathered write of at most
// 64 buffers and 512 MiB; a lone buffer goes out by one positioned write.
// Every page written carries the transaction's id in its header from then
// on, which is how a later touch recognises a spilled page. Pages marked
// P_LOOSE or P_KEEP are not written and stay in the dirty list, in order.
// With page hooks each page is sealed (checksum, cipher text) just before it
// is written. While the flush runs (MDB_TXN_FLUSHING) the page count of
// every entry is kept in me_flush_counts, because an encrypted header no
// longer tells it; a failed flush leaves the flag set so that ending the
// transaction reads the counts from there.
#include "mdb_flush.h"
#include "mdb_pagebuf.h"
#include "mdb_hooks.h"
#include "mdb_map.h"
#include "mdb_alloc.h"

#include <cerrno>
#include <sys/uio.h>
#include <unistd.h>

#ifdef MDB_TEST_SEAMS
ssize_t (*mdb_test_flush_pwrite)(int fd, const void *buf, size_t len, off_t off) = ::pwrite;
ssize_t (*mdb_test_flush_writev)(int fd, const struct iovec *iov, int iovcnt) = ::writev;
#endif

namespace {

constexpr int MDB_COMMIT_PAGES = 64;             /* buffers per gathered write */
constexpr uint64_t MAX_WRITE = 0x20000000u;      /* bytes per gathered write */
constexpr size_t MAX_PWRITE_CHUNK = 0x40000000u; /* bytes per call for one huge run */

ssize_t flush_pwrite(int fd, const void *buf, size_t len, off_t off) {
#ifdef MDB_TEST_SEAMS
  return mdb_test_flush_pwrite(fd, buf, len, off);
#else
  return ::pwrite(fd, buf, len, off);
#endif
}

ssize_t flush_writev(int fd, const struct iovec *iov, int iovcnt) {
#ifdef MDB_TEST_SEAMS
  return mdb_test_flush_writev(fd, iov, iovcnt);
#else
  return ::writev(fd, iov, iovcnt);
#endif
}

/* Repeats a write call while it fails with EINTR: the bytes written, or
 * -errno, with EIO for a write that makes no progress. */
template <class Call>
ssize_t write_retrying(Call call) {
  for (;;) {
    const ssize_t r = call();
    if (r > 0)
      return r;
    if (r == 0)
      return -EIO;
    if (errno != EINTR)
      return -errno;
  }
}

/* Writes one buffer at off, continuing after short writes. */
int write_one(int fd, const unsigned char *buf, size_t len, off_t off) {
  while (len) {
    const size_t chunk = len < MAX_PWRITE_CHUNK ? len : MAX_PWRITE_CHUNK;
    const ssize_t r = write_retrying([&] { return flush_pwrite(fd, buf, chunk, off); });
    if (r < 0)
      return int(-r);
    buf += r;
    len -= size_t(r);
    off += r;
  }
  return MDB_SUCCESS;
}

/* Writes n > 1 buffers at off with one seek and gathered writes; a short
 * write continues with the rest of the batch. iov is consumed. */
int write_gathered(int fd, struct iovec *iov, int n, off_t off) {
  while (lseek(fd, off, SEEK_SET) == -1) {
    if (errno != EINTR)
      return errno;
  }
  while (n > 0) {
    ssize_t r = write_retrying([&] { return flush_writev(fd, iov, n); });
    if (r < 0)
      return int(-r);
    for (; n > 0 && size_t(r) >= iov->iov_len; iov++, n--)
      r -= ssize_t(iov->iov_len);
    if (n > 0) {
      iov->iov_base = static_cast<char *>(iov->iov_base) + r;
      iov->iov_len -= size_t(r);
    }
  }
  return MDB_SUCCESS;
}

/* A run of contiguous pages gathered for one write. */
struct Batch {
  struct iovec iov[MDB_COMMIT_PAGES];
  int n = 0;
  off_t start = 0;   /* file offset of the first buffer */
  uint64_t size = 0; /* bytes gathered */

  /* Whether a buffer of len bytes at off can join the batch. */
  bool takes(off_t off, uint64_t len) const {
    return n > 0 && off == start + off_t(size) && n < MDB_COMMIT_PAGES && size + len <= MAX_WRITE;
  }
  int write(int fd) {
    int rc = MDB_SUCCESS;
    if (n == 1)
      rc =
          write_one(fd, static_cast<const unsigned char *>(iov[0].iov_base), iov[0].iov_len, start);
    else if (n > 1)
      rc = write_gathered(fd, iov, n, start);
    n = 0;
    size = 0;
    return rc;
  }
  void add(void *buf, size_t len, off_t off) {
    if (!n)
      start = off;
    iov[n].iov_base = buf;
    iov[n].iov_len = len;
    n++;
    size += len;
  }
};

}  // namespace

int mdb_page_flush(MDB_txn *txn, int keep) {
  MDB_env *env = txn->mt_env;
  MDB_ID2L dl = txn->mt_dirty_list;
  const unsigned count = dl[0].mid;
  const unsigned first = unsigned(keep) + 1;

  if (txn->mt_flags & MDB_WRITEMAP) {
    /* The map is the file: nothing to write, and no list is kept. */
    dl[0].mid = unsigned(keep);
    return MDB_SUCCESS;
  }

  uint32_t *counts = env->me_flush_counts;
  for (unsigned i = 1; i <= count; i++) {
    const MDB_page *dp = static_cast<const MDB_page *>(dl[i].mptr);
    counts[i] = IS_OVERFLOW(dp) ? MP_PAGES(dp) : 1;
  }
  txn->mt_flags |= MDB_TXN_FLUSHING;

  const uint64_t psize = env->me_psize;
  const bool sealed = env->me_sumfunc || env->me_encfunc;
  const bool remap = (env->me_flags & MDB_REMAP_CHUNKS) != 0;
  Batch batch;
  pgno_t last = 0; /* last page of the highest run written */
  int rc;
  for (unsigned i = first; i <= count; i++) {
    MDB_page *dp = static_cast<MDB_page *>(dl[i].mptr);
    const uint16_t flags = MP_FLAGS(dp);
    if (flags & (P_LOOSE | P_KEEP)) {
      SET_MP_FLAGS(dp, flags & ~P_KEEP);
      dl[i].mid = 0; /* skipped: restored from the header below */
      continue;
    }
    const pgno_t pgno = dl[i].mid;
    dp->mp_txnid = txn->mt_txnid;
    last = pgno + counts[i] - 1;
    const off_t off = off_t(pgno) * off_t(psize);
    const uint64_t len = psize * counts[i];
    if (sealed) {
      /* The checksum and the cipher text cover the final header; an
       * encrypted copy takes the plain page's place in the list. */
      MDB_page *out;
      if ((rc = mdb_page_seal(txn, dp, counts[i], &out)))
        return rc;
      if (out != dp) {
        mdb_dpage_free(env, dp, counts[i]);
        dl[i].mptr = dp = out;
      }
    }
    if (!batch.takes(off, len) && (rc = batch.write(env->me_fd)))
      return rc;
    batch.add(dp, size_t(len), off);
  }
  if ((rc = batch.write(env->me_fd)))
    return rc;
  /* The later transactions of this environment read these pages without
   * looking the file's length up again. */
  if (last)
    mdb_env_file_holds(env, uint64_t(last) + 1);

  if (remap && last > txn->mt_last_pgno)
    txn->mt_last_pgno = last;

  /* Keep the skipped entries, in order, after the first keep; give the
   * written pages' buffers back, and with the remap cache let it know that
   * its copies of them are stale. */
  unsigned j = unsigned(keep);
  for (unsigned i = first; i <= count; i++) {
    MDB_page *dp = static_cast<MDB_page *>(dl[i].mptr);
    if (!dl[i].mid) {
      ++j;
      dl[j].mid = dp->mp_pgno;
      dl[j].mptr = dp;
    } else {
      if (remap)
        mdb_rpage_written(txn, dl[i].mid, counts[i]);
      mdb_dpage_free(env, dp, counts[i]);
    }
  }
  txn->mt_flags &= ~MDB_TXN_FLUSHING;
  txn->mt_dirty_room += (count - unsigned(keep)) - (j - unsigned(keep));
  dl[0].mid = j;
  return MDB_SUCCESS;
}
