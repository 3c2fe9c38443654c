// The page flush: ascending page order, neighbouring pages gathered into
// one write of at most 64 buffers, lone pages written alone, the first keep
// entries and P_KEEP/P_LOOSE pages left dirty, pages stamped with the
// transaction id, short writes continued, failing writes reported with the
// previous commit intact.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "test_env.h"

namespace {

struct Write {
  bool gathered;
  off_t off;
  int buffers;
  size_t bytes;
  bool operator==(const Write &o) const {
    return gathered == o.gathered && off == o.off && buffers == o.buffers && bytes == o.bytes;
  }
};
std::ostream &operator<<(std::ostream &os, const Write &w) {
  return os << (w.gathered ? "writev(" : "pwrite(") << w.buffers << " @" << w.off << ", " << w.bytes << ")";
}

/* Records the flush's writes while installed, and performs them through
 * the fault chosen: none, at most half of each request, or an error. */
struct WriteShim {
  enum Fault { NONE, HALF, ZERO, ERRNO };
  static inline std::vector<Write> log;
  static inline Fault fault = NONE;
  static inline int err = 0;

  WriteShim(Fault f = NONE, int e = 0) {
    log.clear();
    fault = f;
    err = e;
    mdb_test_flush_pwrite = shim_pwrite;
    mdb_test_flush_writev = shim_writev;
  }
  ~WriteShim() {
    mdb_test_flush_pwrite = ::pwrite;
    mdb_test_flush_writev = ::writev;
  }

  static ssize_t failed() {
    if (fault == ZERO)
      return 0;
    errno = err;
    return -1;
  }
  static ssize_t shim_pwrite(int fd, const void *buf, size_t len, off_t off) {
    log.push_back({false, off, 1, len});
    if (fault == ZERO || fault == ERRNO)
      return failed();
    return ::pwrite(fd, buf, fault == HALF && len > 1 ? len / 2 : len, off);
  }
  static ssize_t shim_writev(int fd, const struct iovec *iov, int n) {
    size_t bytes = 0;
    for (int i = 0; i < n; i++)
      bytes += iov[i].iov_len;
    log.push_back({true, lseek(fd, 0, SEEK_CUR), n, bytes});
    if (fault == ZERO || fault == ERRNO)
      return failed();
    if (fault == HALF && bytes > 1) {
      /* Half of the first buffer: the rest must follow from the flush. */
      return ::write(fd, iov[0].iov_base, iov[0].iov_len / 2 ? iov[0].iov_len / 2 : 1);
    }
    return ::writev(fd, iov, n);
  }
};

class Flush : public EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    ASSERT_EQ(open(), 0);
    psize_ = env_->me_psize;
    txn_ = begin();
    ASSERT_TRUE(txn_);
    txn_->mt_next_pgno = 400;
  }
  void TearDown() override {
    if (txn_)
      mdb_txn_abort(txn_);
    EngineEnv::TearDown();
  }
  /* Makes a dirty page (or run of count pages) numbered pgno whose bytes
   * after the header are fill. */
  MDB_page *dirty(pgno_t pgno, unsigned count = 1, unsigned char fill = 0x5A) {
    MDB_page *p = mdb_page_malloc(txn_, count);
    std::memset(mdb_bytes(p) + PAGEHDRSZ, fill, size_t(count) * psize_ - PAGEHDRSZ);
    p->mp_pgno = pgno;
    p->mp_txnid = txn_->mt_workid;
    if (count > 1) {
      SET_MP_FLAGS(p, P_OVERFLOW);
      SET_MP_PAGES(p, count);
    } else {
      mdb_page_init(p, P_LEAF, psize_, 0);
    }
    mdb_page_dirty(txn_, p);
    return p;
  }
 public:
  Write pw(pgno_t pgno, unsigned pages = 1) const { return {false, off_t(pgno) * psize_, 1, size_t(pages) * psize_}; }
  Write wv(pgno_t pgno, int buffers, unsigned pages) const {
    return {true, off_t(pgno) * psize_, buffers, size_t(pages) * psize_};
  }
 protected:
  /* The header of page pgno as the data file holds it. */
  MDB_page on_disk(pgno_t pgno) const {
    MDB_page h{};
    int fd = ::open(data_path().c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, &h, sizeof h, off_t(pgno) * psize_), ssize_t(sizeof h));
    ::close(fd);
    return h;
  }

  unsigned psize_ = 0;
  MDB_txn *txn_ = nullptr;
};

TEST_F(Flush, GathersNeighboursIntoFewWrites) {
  struct Case {
    const char *what;
    std::vector<std::pair<pgno_t, unsigned>> pages; /* first page, run length */
    std::vector<Write> (*expect)(const Flush &);
  } cases[] = {
      {"three neighbours and a lone page", {{20, 1}, {10, 1}, {12, 1}, {11, 1}},
       [](const Flush &f) { return std::vector<Write>{f.wv(10, 3, 3), f.pw(20)}; }},
      {"65 neighbours: 64 buffers, then one", {},
       [](const Flush &f) { return std::vector<Write>{f.wv(100, 64, 64), f.pw(164)}; }},
      {"an overflow run joins its neighbours", {{30, 3}, {33, 1}, {29, 1}},
       [](const Flush &f) { return std::vector<Write>{f.wv(29, 3, 5)}; }},
      {"a run alone goes out by one positioned write", {{50, 4}},
       [](const Flush &f) { return std::vector<Write>{f.pw(50, 4)}; }},
  };
  for (pgno_t p = 100; p < 165; p++)
    cases[1].pages.push_back({p, 1});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (auto [pgno, count] : c.pages)
      dirty(pgno, count);
    const uint32_t room = txn_->mt_dirty_room;
    WriteShim shim;
    ASSERT_EQ(mdb_page_flush(txn_, 0), 0);
    EXPECT_EQ(WriteShim::log, c.expect(*this));
    EXPECT_EQ(txn_->mt_dirty_list[0].mid, 0u);
    EXPECT_EQ(txn_->mt_dirty_room, room + c.pages.size());
    EXPECT_FALSE(txn_->mt_flags & MDB_TXN_FLUSHING);
    for (auto [pgno, count] : c.pages) {
      MDB_page h = on_disk(pgno);
      EXPECT_EQ(h.mp_pgno, pgno);
      EXPECT_EQ(h.mp_txnid, txn_->mt_txnid);
    }
  }
}

// The first keep entries, and pages marked P_KEEP or P_LOOSE, are not
// written and stay in the dirty list in order; the P_KEEP mark is cleared.
TEST_F(Flush, LeavesKeptPagesDirty) {
  dirty(5);
  dirty(6);
  MDB_page *kept = dirty(7);
  SET_MP_FLAGS(kept, MP_FLAGS(kept) | P_KEEP);
  dirty(8);
  MDB_page *loose = dirty(9);
  SET_MP_FLAGS(loose, MP_FLAGS(loose) | P_LOOSE);
  dirty(10);
  WriteShim shim;
  ASSERT_EQ(mdb_page_flush(txn_, 2), 0);
  EXPECT_EQ(WriteShim::log, (std::vector<Write>{pw(8), pw(10)}));
  MDB_ID2L dl = txn_->mt_dirty_list;
  ASSERT_EQ(dl[0].mid, 4u);
  EXPECT_EQ(dl[1].mid, 5u);
  EXPECT_EQ(dl[2].mid, 6u);
  EXPECT_EQ(dl[3].mid, 7u);
  EXPECT_EQ(dl[3].mptr, kept);
  EXPECT_EQ(dl[4].mid, 9u);
  EXPECT_EQ(MP_FLAGS(kept), P_LEAF);
  EXPECT_EQ(MP_FLAGS(loose), P_LEAF | P_LOOSE);
}

// Short writes are continued until the batch is in the file; a write that
// makes no progress is EIO, a failing one its errno, and then the counts
// stay with the flush flag for the transaction's end.
TEST_F(Flush, ShortAndFailingWrites) {
  for (pgno_t p = 10; p < 14; p++)
    dirty(p, 1, static_cast<unsigned char>(p));
  dirty(20, 2, 0x20);
  {
    WriteShim shim(WriteShim::HALF);
    ASSERT_EQ(mdb_page_flush(txn_, 0), 0);
    EXPECT_GT(WriteShim::log.size(), 2u);
  }
  std::vector<unsigned char> page(psize_);
  int fd = ::open(data_path().c_str(), O_RDONLY);
  for (pgno_t p = 10; p < 14; p++) {
    ASSERT_EQ(pread(fd, page.data(), psize_, off_t(p) * psize_), ssize_t(psize_));
    EXPECT_EQ(page[psize_ - 1], p);
  }
  ASSERT_EQ(pread(fd, page.data(), psize_, off_t(21) * psize_), ssize_t(psize_));
  EXPECT_EQ(page[psize_ - 1], 0x20);
  ::close(fd);

  struct Case {
    WriteShim::Fault fault;
    int err, rc;
  } cases[] = {{WriteShim::ZERO, 0, EIO}, {WriteShim::ERRNO, ENOSPC, ENOSPC}, {WriteShim::ERRNO, EIO, EIO}};
  for (const Case &c : cases) {
    dirty(30);
    dirty(31);
    WriteShim shim(c.fault, c.err);
    EXPECT_EQ(mdb_page_flush(txn_, 0), c.rc);
    EXPECT_TRUE(txn_->mt_flags & MDB_TXN_FLUSHING);
    EXPECT_EQ(txn_->mt_dirty_list[0].mid, 2u);
    /* What ending the transaction will read: */
    EXPECT_EQ(env_->me_flush_counts[1], 1u);
    mdb_txn_abort(txn_);
    txn_ = begin();
    txn_->mt_next_pgno = 400;
  }
}

// Through commits: the pages a commit writes carry its id in the file, the
// others keep their bytes; a commit whose writes fail reports the error and
// leaves the previous commit, which the next transaction builds on.
TEST_F(Flush, CommitsStampAndFailCleanly) {
  mdb_txn_abort(txn_);
  txn_ = nullptr;
  MDB_txn *txn = begin();
  MDB_dbi d = dbi(txn);
  for (int i = 0; i < 500; i++)
    ASSERT_EQ(put(txn, d, "key" + std::to_string(i), std::string(100, 'a')), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);

  auto file = [&] {
    std::vector<char> bytes(size_t(info().mi_last_pgno + 1) * psize_);
    int fd = ::open(data_path().c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    ::close(fd);
    return bytes;
  };
  const std::vector<char> before = file();
  txn = begin();
  const txnid_t id = txn->mt_txnid;
  ASSERT_EQ(put(txn, d, "key250", "changed"), 0);
  std::vector<Write> writes;
  {
    WriteShim shim;
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    writes = WriteShim::log;
  }
  ASSERT_FALSE(writes.empty());
  const std::vector<char> after = file();
  std::vector<bool> written(after.size() / psize_);
  for (const Write &w : writes)
    for (size_t p = size_t(w.off) / psize_; p < (size_t(w.off) + w.bytes) / psize_; p++)
      written[p] = true;
  for (size_t p = CORE_DBS; p < written.size(); p++) {
    const MDB_page *h = reinterpret_cast<const MDB_page *>(after.data() + p * psize_);
    if (written[p]) {
      EXPECT_EQ(h->mp_txnid, id) << "page " << p;
    } else if (p * psize_ < before.size()) {
      EXPECT_EQ(0, std::memcmp(after.data() + p * psize_, before.data() + p * psize_, psize_)) << "page " << p;
    }
  }

  for (int err : {ENOSPC, EIO}) {
    txn = begin();
    ASSERT_EQ(put(txn, d, "key250", "lost"), 0);
    {
      WriteShim shim(WriteShim::ERRNO, err);
      EXPECT_EQ(mdb_txn_commit(txn), err);
    }
    ASSERT_EQ(reopen(), 0);
    txn = begin(MDB_RDONLY);
    EXPECT_EQ(get(txn, MAIN_DBI, "key250"), "changed");
    mdb_txn_abort(txn);
  }
  txn = begin();
  ASSERT_EQ(put(txn, MAIN_DBI, "key250", "next"), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  txn = begin(MDB_RDONLY);
  EXPECT_EQ(get(txn, MAIN_DBI, "key250"), "next");
  mdb_txn_abort(txn);
}

// With an encryption hook the flush writes what the hook made; a hook that
// fails fails the commit with MDB_CRYPTO_FAIL and the last commit stands.
std::atomic<bool> g_encrypt_fails{false};
int xor_hook(const MDB_val *src, MDB_val *dst, const MDB_val *, int encrypt) {
  if (encrypt && g_encrypt_fails)
    return 1;
  const unsigned char *in = static_cast<const unsigned char *>(src->mv_data);
  unsigned char *out = static_cast<unsigned char *>(dst->mv_data);
  for (uint32_t i = 0; i < src->mv_size; i++)
    out[i] = in[i] ^ 0x5A;
  return 0;
}

class SealedFlush : public EngineEnv {
 protected:
  int open_sealed() {
    close();
    static const char k[] = "test key";
    const MDB_val key{sizeof k, const_cast<char *>(k)};
    int rc = mdb_env_create(&env_);
    if (!rc)
      rc = mdb_env_set_encrypt(env_, xor_hook, &key, 0);
    return rc ? rc : mdb_env_open(env_, dir_.c_str(), 0, 0644);
  }
};

TEST_F(SealedFlush, WritesTheHooksOutputOrFailsTheCommit) {
  g_encrypt_fails = true;
  ASSERT_EQ(open_sealed(), 0);
  const std::string secret = "plain text that must not reach the file";
  MDB_txn *txn = begin();
  ASSERT_EQ(put(txn, MAIN_DBI, "sealed", secret), 0);
  EXPECT_EQ(mdb_txn_commit(txn), MDB_CRYPTO_FAIL);
  EXPECT_EQ(info().mi_last_txnid, 0u);

  g_encrypt_fails = false;
  txn = begin();
  ASSERT_EQ(put(txn, MAIN_DBI, "sealed", secret), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  EXPECT_EQ(info().mi_last_txnid, 1u);
  close();
  std::ifstream in(data_path(), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GT(file.size(), 2u * 4096);
  EXPECT_EQ(file.find(secret), std::string::npos);
}

}  // namespace
