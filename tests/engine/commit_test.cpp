// Commit and the free-list save: empty commits write nothing, freed pages
// are listed under the freeing transaction and reused only once no reader
// can see them, reclaimed pages not used go back, failures at every step
// leave the previous state in the file, nested transactions hand everything
// to their parent, and write-map environments commit delete-heavy work.
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <vector>

#include "write_env.h"

namespace {

struct FreeRecord {
  txnid_t id;
  uint32_t size; /* data bytes */
  std::vector<pgno_t> pages;
};

class CommitTest : public WriteEnv {
 protected:
  std::string file_bytes() { return read_file(data_path()); }
  std::vector<FreeRecord> free_records() {
    std::vector<FreeRecord> out;
    MDB_txn *txn = begin(MDB_RDONLY);
    MDB_cursor *mc;
    EXPECT_EQ(mdb_cursor_open(txn, FREE_DBI, &mc), 0);
    MDB_val k, v;
    for (int rc = mdb_cursor_get(mc, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(mc, &k, &v, MDB_NEXT)) {
      FreeRecord r{mdb_load<txnid_t>(k.mv_data), v.mv_size, {}};
      const MDB_ID n = mdb_load<MDB_ID>(v.mv_data);
      for (MDB_ID i = 1; i <= n; i++)
        r.pages.push_back(mdb_load<MDB_ID>(static_cast<char *>(v.mv_data) + 4 * i));
      out.push_back(r);
    }
    mdb_cursor_close(mc);
    mdb_txn_abort(txn);
    return out;
  }
  /* Puts key i -> value for i in [from, to) in one transaction. */
  int fill(int from, int to, const std::string &value, unsigned txnflags = 0) {
    MDB_txn *txn = begin(txnflags);
    MDB_dbi d = dbi(txn);
    for (int i = from; i < to; i++)
      if (int rc = put(txn, d, key(i), value)) {
        mdb_txn_abort(txn);
        return rc;
      }
    return mdb_txn_commit(txn);
  }
  /* Every key in [from, to) holds value, and nothing else is there. */
  void expect_only(int from, int to, const std::string &value) {
    EXPECT_EQ(committed_entries(), uint32_t(to - from));
    MDB_txn *txn = begin(MDB_RDONLY);
    MDB_dbi d = dbi(txn);
    for (int i = from; i < to; i += 7)
      EXPECT_EQ(get(txn, d, key(i)), value) << i;
    mdb_txn_abort(txn);
  }
};

TEST_F(CommitTest, ACommitThatChangedNothingWritesNothing) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(fill(0, 100, "v"), 0);
  const std::string before = file_bytes();
  const uint32_t last = info().mi_last_txnid;
  MDB_txn *txn = begin();
  MDB_dbi d = dbi(txn);
  EXPECT_EQ(get(txn, d, key(5)), "v");
  EXPECT_EQ(mdb_txn_commit(txn), 0);
  EXPECT_EQ(info().mi_last_txnid, last);
  EXPECT_EQ(file_bytes(), before);
}

TEST_F(CommitTest, FreedPagesAreListedUnderTheFreeingTransaction) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(fill(0, 2000, std::string(100, 'v')), 0);
  MDB_txn *txn = begin();
  MDB_dbi d = dbi(txn);
  const txnid_t id = txn->mt_txnid;
  for (int i = 0; i < 2000; i += 3)
    ASSERT_EQ(del(txn, d, key(i)), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  bool found = false;
  for (const FreeRecord &r : free_records()) {
    if (r.id != id)
      continue;
    found = true;
    EXPECT_EQ(r.size, 4 * (r.pages.size() + 1));
    EXPECT_FALSE(r.pages.empty());
    for (size_t i = 1; i < r.pages.size(); i++)
      EXPECT_GT(r.pages[i - 1], r.pages[i]);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(env_fault(), "");
}

/* A reader's snapshot keeps its pages: rewrites grow the file meanwhile,
 * and once the reader is gone they reuse pages and the file stays put. */
TEST_F(CommitTest, PagesAreReusedOnlyWhenNoReaderSeesThem) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(fill(0, 300, "original"), 0);
  MDB_txn *reader = begin(MDB_RDONLY);
  MDB_dbi rd = dbi(reader);
  for (int round = 0; round < 50; round++)
    ASSERT_EQ(fill(0, 300, "round" + std::to_string(round)), 0);
  for (int i = 0; i < 300; i += 13)
    EXPECT_EQ(get(reader, rd, key(i)), "original");
  mdb_txn_abort(reader);
  for (int round = 0; round < 10; round++)
    ASSERT_EQ(fill(0, 300, "again" + std::to_string(round)), 0);
  const uint32_t steady = info().mi_last_pgno;
  for (int round = 0; round < 50; round++)
    ASSERT_EQ(fill(0, 300, "later" + std::to_string(round)), 0);
  EXPECT_EQ(info().mi_last_pgno, steady);
  EXPECT_EQ(env_fault(), "");
}

/* Pages reclaimed from old records but not used go back, under keys at or
 * below the records they came from; records hold more than one page of
 * ids. */
TEST_F(CommitTest, ReclaimedPagesNotUsedGoBack) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(fill(0, 30000, std::string(300, 'v')), 0);
  MDB_txn *txn = begin();
  MDB_dbi d = dbi(txn);
  for (int i = 0; i < 25000; i++)
    ASSERT_EQ(del(txn, d, key(i)), 0);
  const txnid_t a = txn->mt_txnid;
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  ASSERT_EQ(fill(30000, 30001, "x"), 0); /* a's record becomes reusable */
  const size_t freed = free_pages();
  ASSERT_GT(freed, 1019u);

  txn = begin();
  d = dbi(txn);
  const pgno_t end = txn->mt_next_pgno;
  for (int i = 30001; i < 30050; i++)
    ASSERT_EQ(put(txn, d, key(i), "y"), 0);
  const txnid_t b = txn->mt_txnid;
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  EXPECT_EQ(info().mi_last_pgno + 1, end); /* no page from the file end */
  bool own = false;
  for (const FreeRecord &r : free_records()) {
    EXPECT_TRUE(r.id <= a + 1 || r.id == b) << r.id; /* a + 1's is too recent */
    own |= r.id == b && !r.pages.empty();
  }
  EXPECT_TRUE(own);
  EXPECT_EQ(env_fault(), ""); /* nothing lost, nothing listed twice */
  EXPECT_EQ(committed_entries(), 5050u);
}

/* Every allocation of a transaction and its commit fails in turn: each
 * failure leaves the file at the previous commit, and the environment takes
 * the next write. */
TEST_F(CommitTest, FailedAllocationsLeaveThePreviousState) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(fill(0, 500, "old"), 0);
  int failures = 0;
  for (long n = 0;; n++) {
    MDB_txn *txn = begin();
    MDB_dbi d = dbi(txn);
    mdb_test_fail_alloc_after(n);
    int rc = 0;
    for (int i = 0; i < 600 && !rc; i++) /* runs of two pages are new buffers */
      rc = put(txn, d, key(i), i % 2 ? std::string(6000, 'n') : "new");
    if (rc)
      mdb_txn_abort(txn);
    else
      rc = mdb_txn_commit(txn);
    mdb_test_fail_alloc_after(-1);
    if (rc == 0)
      break;
    /* Out of memory; or a remap that could not be made: map full. */
    EXPECT_TRUE(rc == ENOMEM || rc == MDB_MAP_FULL) << n << ": " << rc;
    failures++;
    ASSERT_EQ(reopen(), 0);
    expect_only(0, 500, "old");
    ASSERT_EQ(env_fault(), "") << n;
    ASSERT_LT(n, 2000);
  }
  EXPECT_GT(failures, 100);
  ASSERT_EQ(reopen(), 0);
  EXPECT_EQ(env_fault(), "");
  MDB_txn *txn = begin(MDB_RDONLY);
  MDB_dbi d = dbi(txn);
  EXPECT_EQ(get(txn, d, key(599)), std::string(6000, 'n'));
  EXPECT_EQ(get(txn, d, key(2)), "new");
  mdb_txn_abort(txn);
}

/* Data writes that fail, or stop short, fail the commit before its meta. */
int g_write_calls, g_fail_at, g_fail_errno;
ssize_t failing_pwrite(int fd, const void *buf, size_t len, off_t off) {
  if (++g_write_calls == g_fail_at) {
    if (!g_fail_errno) /* half of it, then nothing more */
      return ::pwrite(fd, buf, len / 2, off) > 0 ? 0 : -1;
    errno = g_fail_errno;
    return -1;
  }
  return ::pwrite(fd, buf, len, off);
}
ssize_t failing_writev(int fd, const struct iovec *iov, int iovcnt) {
  if (++g_write_calls == g_fail_at) {
    if (!g_fail_errno)
      return 0;
    errno = g_fail_errno;
    return -1;
  }
  return ::writev(fd, iov, iovcnt);
}

TEST_F(CommitTest, FailedDataWritesLeaveThePreviousState) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(fill(0, 3000, "old"), 0);
  for (int err : {ENOSPC, EIO, 0}) {
    for (int at : {1, 2, 5}) {
      SCOPED_TRACE(testing::Message() << "errno " << err << " at write " << at);
      g_write_calls = 0;
      g_fail_at = at;
      g_fail_errno = err;
      mdb_test_flush_pwrite = failing_pwrite;
      mdb_test_flush_writev = failing_writev;
      const int rc = fill(0, 3000, std::string(200, 'n'));
      mdb_test_flush_pwrite = ::pwrite;
      mdb_test_flush_writev = ::writev;
      if (g_write_calls < at)
        continue; /* fewer writes than that */
      EXPECT_EQ(rc, err ? err : EIO);
      ASSERT_EQ(reopen(), 0);
      expect_only(0, 3000, "old");
      EXPECT_EQ(env_fault(), "");
    }
  }
  ASSERT_EQ(fill(0, 3000, "next"), 0);
  expect_only(0, 3000, "next");
}

/* A failing meta write leaves the environment refusing transactions; the
 * file still opens on the previous commit. */
TEST_F(CommitTest, AFailedMetaWriteStopsTheEnvironment) {
  for (unsigned written : {0u, 20u}) {
    SCOPED_TRACE(written);
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(fill(0, 100, "old"), 0);
    mdb_test_fail_meta_write(EIO, written);
    EXPECT_EQ(fill(0, 100, "new"), EIO);
    MDB_txn *txn = nullptr;
    EXPECT_EQ(mdb_txn_begin(env_, nullptr, 0, &txn), MDB_PANIC);
    EXPECT_EQ(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), MDB_PANIC);
    ASSERT_EQ(reopen(), 0);
    expect_only(0, 100, "old");
    EXPECT_EQ(env_fault(), "");
    ASSERT_EQ(fill(0, 100, "new"), 0);
    close();
    empty_dir(dir_);
  }
}

/* Beyond the file size limit the commit fails (EFBIG, SIGXFSZ ignored) and
 * the file keeps the previous commit. Runs in a child: the limit is the
 * process's. */
TEST_F(CommitTest, AFileSizeLimitFailsTheCommitCleanly) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(fill(0, 100, "old"), 0);
  close();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct stat st;
    ::stat(data_path().c_str(), &st);
    struct rlimit lim = {rlim_t(st.st_size + 8192), rlim_t(st.st_size + 8192)};
    setrlimit(RLIMIT_FSIZE, &lim);
    if (reopen())
      _exit(100);
    const int rc = fill(100, 3000, std::string(500, 'n'));
    close();
    _exit(rc == EFBIG ? 0 : 101);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(reopen(), 0);
  expect_only(0, 100, "old");
  EXPECT_EQ(env_fault(), "");
  ASSERT_EQ(fill(100, 3000, "fits"), 0);
}

TEST_F(CommitTest, NoSyncCommitsAreNotMarkedSynced) {
  EnvOptions o;
  o.flags = MDB_STEADYMETA | MDB_NOSYNC;
  ASSERT_EQ(open(o), 0);
  ASSERT_EQ(fill(0, 10, "v"), 0);
  EXPECT_TRUE(mdb_meta_flags(mdb_env_pick_meta(env_)) & MDB_META_WEAK);
  ASSERT_EQ(mdb_env_set_flags(env_, MDB_NOSYNC, 0), 0);
  const txnid_t before = env_->me_synced_txnid;
  ASSERT_EQ(fill(0, 10, "w", MDB_NOSYNC), 0);
  EXPECT_TRUE(mdb_meta_flags(mdb_env_pick_meta(env_)) & MDB_META_WEAK);
  EXPECT_EQ(env_->me_synced_txnid, before);
  ASSERT_EQ(fill(0, 10, "x"), 0);
  EXPECT_FALSE(mdb_meta_flags(mdb_env_pick_meta(env_)) & MDB_META_WEAK);
  EXPECT_EQ(env_->me_synced_txnid, info().mi_last_txnid);
}

TEST_F(CommitTest, AChangedHandleFailsTheCommitAndChangesNothing) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  MDB_dbi d = dbi(txn, "named");
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  const std::string before = file_bytes();
  txn = begin();
  ASSERT_EQ(put(txn, d, "k", "v"), 0);
  mdb_dbi_close(env_, d);
  MDB_txn *rd = begin(MDB_RDONLY);
  MDB_dbi again;
  ASSERT_EQ(mdb_dbi_open(rd, "named", 0, &again), 0);
  EXPECT_EQ(again, d);
  mdb_txn_abort(rd);
  EXPECT_EQ(mdb_txn_commit(txn), MDB_BAD_DBI);
  EXPECT_EQ(env_->me_txn, nullptr);
  EXPECT_EQ(file_bytes(), before);
  ASSERT_EQ(fill(0, 10, "next"), 0);
}

TEST_F(CommitTest, NestedTransactionsHandTheirWorkToTheParent) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(fill(0, 2000, std::string(50, 'v')), 0);
  MDB_txn *parent = begin();
  MDB_dbi d = dbi(parent);
  ASSERT_EQ(put(parent, d, "a", "1"), 0);
  MDB_cursor *pc;
  ASSERT_EQ(mdb_cursor_open(parent, d, &pc), 0);
  const std::string start = key(1001);
  MDB_val k = val(start), v;
  ASSERT_EQ(mdb_cursor_get(pc, &k, &v, MDB_SET), 0);

  MDB_txn *child = begin(0, parent);
  ASSERT_EQ(put(child, d, "b", "2"), 0);
  ASSERT_EQ(del(child, d, "a"), 0);
  for (int i = 0; i < 2000; i += 2)
    ASSERT_EQ(del(child, d, key(i)), 0); /* frees pages */
  MDB_txn *grandchild = begin(0, child);
  ASSERT_EQ(put(grandchild, d, "c", "3"), 0);
  mdb_txn_abort(grandchild);
  ASSERT_EQ(mdb_txn_commit(child), 0);
  EXPECT_EQ(get(parent, d, "a"), kNotFound);
  EXPECT_EQ(get(parent, d, "b"), "2");
  EXPECT_EQ(get(parent, d, "c"), kNotFound);
  ASSERT_EQ(mdb_cursor_get(pc, &k, &v, MDB_GET_CURRENT), 0);
  EXPECT_EQ(str(k), key(1001)); /* kept its pair through the child's deletes */
  ASSERT_EQ(mdb_cursor_get(pc, &k, &v, MDB_NEXT), 0);
  EXPECT_EQ(str(k), key(1003));

  child = begin(0, parent);
  ASSERT_EQ(put(child, d, "d", "4"), 0);
  ASSERT_EQ(del(child, d, "b"), 0);
  mdb_txn_abort(child);
  EXPECT_EQ(get(parent, d, "b"), "2");
  EXPECT_EQ(get(parent, d, "d"), kNotFound);
  ASSERT_EQ(mdb_cursor_get(pc, &k, &v, MDB_GET_CURRENT), 0);
  EXPECT_EQ(str(k), key(1003));
  const txnid_t id = parent->mt_txnid;
  ASSERT_EQ(mdb_txn_commit(parent), 0);

  bool listed = false;
  for (const FreeRecord &r : free_records())
    listed |= r.id == id && !r.pages.empty();
  EXPECT_TRUE(listed);
  EXPECT_EQ(env_fault(), "");
  EXPECT_EQ(committed_entries(), 1001u);
}

/* A child far larger than the dirty list spills, and its commit leaves the
 * parent with exactly its pages. */
TEST_F(CommitTest, ASpillingChildCommitsIntoItsParent) {
  EnvOptions o;
  o.psize = 512; /* 250-byte values take an overflow page each */
  o.mapsize = 96 << 20;
  ASSERT_EQ(open(o), 0);
  MDB_txn *parent = begin();
  MDB_dbi d = dbi(parent);
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(put(parent, d, key(i), "parent"), 0);
  MDB_txn *child = begin(0, parent);
  for (int i = 0; i < 140000; i++)
    ASSERT_EQ(put(child, d, key(i), std::string(250, 'c')), 0) << i;
  EXPECT_TRUE(child->mt_flags & MDB_TXN_SPILLS);
  ASSERT_EQ(mdb_txn_commit(child), 0);
  ASSERT_EQ(put(parent, d, key(0), "last"), 0);
  ASSERT_EQ(mdb_txn_commit(parent), 0);
  EXPECT_EQ(env_fault(), "");
  MDB_txn *txn = begin(MDB_RDONLY);
  d = dbi(txn);
  EXPECT_EQ(get(txn, d, key(0)), "last");
  EXPECT_EQ(get(txn, d, key(139999)), std::string(250, 'c'));
  mdb_txn_abort(txn);
}

/* Write-map transactions make loose pages too; their commit must not look
 * for them in a dirty list it does not keep. */
TEST_F(CommitTest, WriteMapCommitsDeleteHeavyTransactions) {
  EnvOptions o;
  o.flags = MDB_WRITEMAP;
  ASSERT_EQ(open(o), 0);
  ASSERT_EQ(fill(0, 2000, std::string(100, 'w')), 0);
  MDB_txn *txn = begin();
  MDB_dbi d = dbi(txn);
  for (int i = 0; i < 2000; i++)
    ASSERT_EQ(put(txn, d, key(i), std::string(120, 'x')), 0);
  for (int i = 0; i < 1900; i++)
    ASSERT_EQ(del(txn, d, key(i)), 0);
  ASSERT_GT(txn->mt_loose_count, 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  expect_only(1900, 2000, std::string(120, 'x'));
  EXPECT_EQ(env_fault(), "");
}

}  // namespace
