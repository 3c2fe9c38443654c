// Environment copy: plain and compacting copies to files and descriptors,
// made beside a committing writer, and read back as environments of their
// own.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "test_env.h"

namespace {

const MDB_page *page_at(const std::string &file, unsigned psize, pgno_t pgno) {
  return reinterpret_cast<const MDB_page *>(file.data() + size_t(pgno) * psize);
}
MDB_meta meta_at(const std::string &file, unsigned psize, pgno_t pgno) {
  MDB_meta m;
  std::memcpy(&m, file.data() + size_t(pgno) * psize + PAGEHDRSZ, sizeof m);
  return m;
}

std::string str(const MDB_val &v) { return std::string(static_cast<const char *>(v.mv_data), v.mv_size); }

/* Every pair of one database, in order; duplicates one by one. */
using Pairs = std::vector<std::pair<std::string, std::string>>;
Pairs all_pairs(MDB_txn *txn, MDB_dbi dbi) {
  Pairs out;
  MDB_cursor *mc;
  EXPECT_EQ(mdb_cursor_open(txn, dbi, &mc), 0);
  MDB_val k, v;
  int rc;
  while ((rc = mdb_cursor_get(mc, &k, &v, MDB_NEXT)) == 0)
    out.emplace_back(str(k), str(v));
  EXPECT_EQ(rc, MDB_NOTFOUND);
  mdb_cursor_close(mc);
  return out;
}

const char *const NAMED[] = {"plain", "dups"};

/* Everything a copy must reproduce: the main database's pairs and, for
 * each named database, its pairs and statistics. */
struct Contents {
  std::map<std::string, Pairs> pairs;
  std::map<std::string, MDB_stat> stats;
};
Contents contents(MDB_env *env) {
  Contents c;
  MDB_txn *txn;
  EXPECT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
  for (const char *name : NAMED) {
    MDB_dbi dbi;
    if (mdb_dbi_open(txn, name, 0, &dbi))
      continue;
    c.pairs[name] = all_pairs(txn, dbi);
    EXPECT_EQ(mdb_stat(txn, dbi, &c.stats[name]), 0);
  }
  /* The named databases' records in the main database (keyed by the name
   * and its NUL) name their roots, which compaction renumbers. */
  for (auto &kv : all_pairs(txn, MAIN_DBI))
    if (!c.pairs.count(kv.first.c_str()))
      c.pairs[""].push_back(kv);
  mdb_txn_abort(txn);
  return c;
}
bool same_stats(const MDB_stat &a, const MDB_stat &b) {
  return a.ms_depth == b.ms_depth && a.ms_branch_pages == b.ms_branch_pages &&
         a.ms_leaf_pages == b.ms_leaf_pages && a.ms_overflow_pages == b.ms_overflow_pages &&
         a.ms_entries == b.ms_entries;
}

/* A second environment on a copy's directory. */
struct CopyEnv {
  MDB_env *env = nullptr;
  explicit CopyEnv(const std::string &dir, uint32_t mapsize = 0) {
    EXPECT_EQ(mdb_env_create(&env), 0);
    EXPECT_EQ(mdb_env_set_maxdbs(env, 4), 0);
    if (mapsize) {
      EXPECT_EQ(mdb_env_set_mapsize(env, mapsize), 0);
    }
    const int rc = mdb_env_open(env, dir.c_str(), 0, 0644);
    EXPECT_EQ(rc, 0) << mdb_strerror(rc);
  }
  ~CopyEnv() { mdb_env_close(env); }
};

class Copy : public EngineEnv {
 protected:
  /* A fresh directory beside the environment's. */
  std::string target(const std::string &name) {
    const std::string dir = dir_ + "/" + name;
    EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
    return dir;
  }
  void commit(MDB_txn *txn) { ASSERT_EQ(mdb_txn_commit(txn), 0); }
};

constexpr unsigned MODES[] = {0, MDB_CP_COMPACT};

// A copy is one snapshot: while another thread commits, each transaction
// raising a counter and adding the key of its number, the copy holds exactly
// the keys up to its counter, and no fewer than were committed before it
// began.
TEST_F(Copy, CopiesMadeWhileAnotherThreadCommitsAreOneSnapshot) {
  EnvOptions o;
  o.mapsize = 64 << 20;
  ASSERT_EQ(open(o), 0);
  constexpr int COMMITS = 1000;
  std::atomic<int> committed{0};
  std::thread writer([&] {
    for (int i = 1; i <= COMMITS; i++) {
      MDB_txn *txn;
      ASSERT_EQ(mdb_txn_begin(env_, nullptr, 0, &txn), 0);
      char key[16];
      std::snprintf(key, sizeof key, "k%06d", i);
      ASSERT_EQ(put(txn, MAIN_DBI, key, std::string(100, char('a' + i % 26))), 0);
      ASSERT_EQ(put(txn, MAIN_DBI, "counter", std::to_string(i)), 0);
      ASSERT_EQ(mdb_txn_commit(txn), 0);
      committed = i;
    }
  });
  while (committed < COMMITS / 10)
    std::this_thread::yield();
  std::vector<std::pair<unsigned, int>> made; /* mode, commits before the copy began */
  for (unsigned mode : MODES)
    for (int round = 0; round < 2; round++) {
      const int before = committed;
      const std::string dir = target("snap" + std::to_string(made.size()));
      ASSERT_EQ(mdb_env_copy2(env_, dir.c_str(), mode), 0);
      made.emplace_back(mode, before);
    }
  writer.join();
  for (size_t n = 0; n < made.size(); n++) {
    SCOPED_TRACE("copy " + std::to_string(n) + " mode " + std::to_string(made[n].first));
    CopyEnv copy(dir_ + "/snap" + std::to_string(n));
    MDB_txn *txn;
    ASSERT_EQ(mdb_txn_begin(copy.env, nullptr, MDB_RDONLY, &txn), 0);
    const int c = std::stoi(get(txn, MAIN_DBI, "counter"));
    EXPECT_GE(c, made[n].second);
    const Pairs pairs = all_pairs(txn, MAIN_DBI);
    ASSERT_EQ(pairs.size(), size_t(c) + 1);
    for (int i = 1; i <= c; i++) {
      char key[16];
      std::snprintf(key, sizeof key, "k%06d", i);
      ASSERT_EQ(pairs[size_t(i)].first, key); /* after "counter" */
    }
    mdb_txn_abort(txn);
  }
}

// The compacted file is the tree in post-order from page 2: three leaves
// under one branch become pages 2, 3 and 4 and the branch page 5, which page
// 1 names as root and last page.
TEST_F(Copy, CompactedLayoutIsPostOrderFromPageTwo) {
  ASSERT_EQ(open(), 0);
  const unsigned psize = 4096;
  MDB_stat st{};
  for (int i = 0; st.ms_leaf_pages < 3; i++) {
    MDB_txn *txn = begin();
    char key[16];
    std::snprintf(key, sizeof key, "k%04d", i);
    ASSERT_EQ(put(txn, MAIN_DBI, key, std::string(600, 'v')), 0);
    ASSERT_EQ(mdb_stat(txn, MAIN_DBI, &st), 0);
    commit(txn);
  }
  ASSERT_EQ(st.ms_depth, 2u);
  ASSERT_EQ(st.ms_branch_pages, 1u);
  const std::string dir = target("compact");
  ASSERT_EQ(mdb_env_copy2(env_, dir.c_str(), MDB_CP_COMPACT), 0);

  const std::string file = read_file(dir + "/data.mdb");
  ASSERT_EQ(file.size(), 6u * psize);
  for (pgno_t pg = 2; pg <= 5; pg++) {
    const MDB_page *mp = page_at(file, psize, pg);
    EXPECT_EQ(mp->mp_pgno, pg);
    EXPECT_EQ(mp->mp_txnid, 1u);
    EXPECT_EQ(MP_FLAGS(mp), pg < 5 ? P_LEAF : P_BRANCH);
  }
  MDB_page *branch = const_cast<MDB_page *>(page_at(file, psize, 5));
  ASSERT_EQ(NUMKEYS(branch), 3u);
  for (unsigned i = 0; i < 3; i++)
    EXPECT_EQ(NODEPGNO(NODEPTR(branch, i)), pgno_t(2 + i));
  const MDB_meta m0 = meta_at(file, psize, 0), m1 = meta_at(file, psize, 1);
  EXPECT_EQ(m0.mm_txnid, 0u);
  EXPECT_EQ(m0.mm_dbs[MAIN_DBI].md_root, P_INVALID);
  EXPECT_EQ(m1.mm_txnid, 1u);
  EXPECT_EQ(m1.mm_last_pg, 5u);
  EXPECT_EQ(m1.mm_dbs[MAIN_DBI].md_root, 5u);
  EXPECT_EQ(m1.mm_dbs[MAIN_DBI].md_entries, st.ms_entries);
  EXPECT_EQ(m1.mm_dbs[FREE_DBI].md_root, P_INVALID);
}

// An empty main database compacts to the two meta pages; page 1 becomes the
// newer meta only when the main database carries flags.
TEST_F(Copy, EmptyEnvironmentCompactsToTwoMetas) {
  ASSERT_EQ(open(), 0);
  for (bool flagged : {false, true}) {
    SCOPED_TRACE(flagged ? "main flags set" : "no flags");
    if (flagged) {
      MDB_txn *txn = begin();
      MDB_dbi dbi;
      ASSERT_EQ(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi), 0);
      commit(txn);
    }
    const std::string dir = target(flagged ? "flagged" : "empty");
    ASSERT_EQ(mdb_env_copy2(env_, dir.c_str(), MDB_CP_COMPACT), 0);
    const std::string file = read_file(dir + "/data.mdb");
    ASSERT_EQ(file.size(), 2u * 4096);
    const MDB_meta m1 = meta_at(file, 4096, 1);
    EXPECT_EQ(m1.mm_txnid, flagged ? 1u : 0u);
    EXPECT_EQ(m1.mm_dbs[MAIN_DBI].md_flags, flagged ? MDB_INTEGERKEY : 0);
    CopyEnv copy(dir);
  }
}

// Named and sorted-duplicate databases, overflow values (one larger than a
// copy buffer) and the holes left by many deletes: both copies hold every
// pair with the same statistics; the compacted one is smaller, has no free
// pages, and takes new writes.
TEST_F(Copy, CopiesKeepNamedDuplicateAndOverflowData) {
  EnvOptions o;
  o.mapsize = 128 << 20;
  ASSERT_EQ(open(o), 0);
  MDB_txn *txn = begin();
  MDB_dbi plain = dbi(txn, "plain"), dups = dbi(txn, "dups", MDB_DUPSORT);
  for (int i = 0; i < 2000; i++) {
    const std::string k = "key" + std::to_string(i);
    ASSERT_EQ(put(txn, plain, k, std::string(size_t(50 + i % 300), char('a' + i % 26))), 0);
    ASSERT_EQ(put(txn, MAIN_DBI, "m" + k, k), 0);
  }
  for (int i = 0; i < 600; i++) /* one key's duplicates in a sub-database */
    ASSERT_EQ(put(txn, dups, "many", "dup" + std::to_string(1000 + i)), 0);
  for (int i = 0; i < 50; i++) /* duplicates in sub-pages */
    ASSERT_EQ(put(txn, dups, "few" + std::to_string(i % 10), "d" + std::to_string(i)), 0);
  std::string huge(3 << 20, '\0');
  for (size_t i = 0; i < huge.size(); i++)
    huge[i] = char(i * 131 % 251);
  ASSERT_EQ(put(txn, plain, "huge", huge), 0);
  ASSERT_EQ(put(txn, MAIN_DBI, "big", std::string(20000, 'B')), 0);
  commit(txn);
  txn = begin();
  for (int i = 0; i < 2000; i += 3)
    ASSERT_EQ(del(txn, plain, "key" + std::to_string(i)), 0);
  commit(txn);

  const Contents want = contents(env_);
  const uint64_t source_size = read_file(data_path()).size();
  for (unsigned mode : MODES) {
    SCOPED_TRACE(mode ? "compacting" : "plain");
    const std::string dir = target(mode ? "compact" : "plain");
    ASSERT_EQ(mdb_env_copy2(env_, dir.c_str(), mode), 0);
    const uint64_t size = read_file(dir + "/data.mdb").size();
    CopyEnv copy(dir, 128 << 20);
    const Contents got = contents(copy.env);
    EXPECT_TRUE(got.pairs == want.pairs);
    for (const char *name : NAMED)
      EXPECT_TRUE(same_stats(got.stats.at(name), want.stats.at(name))) << name;
    if (!mode)
      continue;
    EXPECT_LT(size, source_size);
    MDB_txn *ctxn;
    ASSERT_EQ(mdb_txn_begin(copy.env, nullptr, 0, &ctxn), 0);
    MDB_stat fst;
    ASSERT_EQ(mdb_stat(ctxn, FREE_DBI, &fst), 0);
    EXPECT_EQ(fst.ms_entries, 0u);
    EXPECT_EQ(fst.ms_leaf_pages, 0u);
    MDB_dbi cplain;
    ASSERT_EQ(mdb_dbi_open(ctxn, "plain", 0, &cplain), 0);
    ASSERT_EQ(put(ctxn, cplain, "after", "copy"), 0);
    ASSERT_EQ(mdb_txn_commit(ctxn), 0);
    ASSERT_EQ(mdb_txn_begin(copy.env, nullptr, MDB_RDONLY, &ctxn), 0);
    ASSERT_EQ(mdb_dbi_open(ctxn, "plain", 0, &cplain), 0);
    EXPECT_EQ(get(ctxn, cplain, "after"), "copy");
    EXPECT_EQ(get(ctxn, cplain, "huge"), huge);
    mdb_txn_abort(ctxn);
  }
}

// The plain copy ends at the snapshot's last page, also when the file is a
// whole preallocated map: its bytes are the source file's first pages. Under
// the remap cache, whose map holds only the metas, it reads the file.
TEST_F(Copy, PlainCopyStopsAtTheLastPageInUse) {
  EnvOptions o;
  o.flags = MDB_WRITEMAP;
  o.mapsize = 4 << 20;
  ASSERT_EQ(open(o), 0);
  MDB_txn *txn = begin();
  for (int i = 0; i < 300; i++)
    ASSERT_EQ(put(txn, MAIN_DBI, "k" + std::to_string(i), std::string(200, 'x')), 0);
  commit(txn);
  for (unsigned flags : {unsigned(MDB_WRITEMAP), unsigned(MDB_REMAP_CHUNKS)}) {
    SCOPED_TRACE(flags == MDB_WRITEMAP ? "write map" : "remap cache");
    o.flags = flags;
    ASSERT_EQ(open(o), 0);
    const std::string dir = target("plain" + std::to_string(flags));
    ASSERT_EQ(mdb_env_copy(env_, dir.c_str()), 0);
    const std::string source = read_file(data_path()), copy = read_file(dir + "/data.mdb");
    const size_t used = size_t(info().mi_last_pgno + 1) * 4096;
    ASSERT_EQ(copy.size(), used);
    ASSERT_LT(used, source.size());
    EXPECT_TRUE(copy == source.substr(0, used));
  }
}

// An existing target is refused and left as it was; with MDB_NOSUBDIR the
// path names the file itself.
TEST_F(Copy, ExistingTargetIsRefused) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  ASSERT_EQ(put(txn, MAIN_DBI, "k", "v"), 0);
  commit(txn);
  const std::string dir = target("taken");
  {
    std::ofstream(dir + "/data.mdb") << "keep me";
  }
  for (unsigned mode : MODES) {
    EXPECT_EQ(mdb_env_copy2(env_, dir.c_str(), mode), EEXIST);
    EXPECT_EQ(read_file(dir + "/data.mdb"), "keep me");
  }
  // A file path is only a file name with MDB_NOSUBDIR.
  EXPECT_EQ(mdb_env_copy2(env_, (dir + "/data.mdb").c_str(), 0), ENOTDIR);
  EXPECT_EQ(mdb_env_copy2(nullptr, dir.c_str(), 0), EINVAL);
}

// A pipe whose reader has gone: the copy fails with EPIPE, and the SIGPIPE
// it raised neither ends the process nor stays pending.
TEST_F(Copy, ClosedPipeGivesEpipe) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  for (int i = 0; i < 200; i++)
    ASSERT_EQ(put(txn, MAIN_DBI, "k" + std::to_string(i), std::string(100, 'p')), 0);
  commit(txn);
  struct sigaction dfl{}, old{};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
  for (unsigned mode : MODES) {
    SCOPED_TRACE(mode ? "compacting" : "plain");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ::close(fds[0]);
    EXPECT_EQ(mdb_env_copyfd2(env_, fds[1], mode), EPIPE);
    ::close(fds[1]);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  }
  sigaction(SIGPIPE, &old, nullptr);
}

// After the main database is emptied, its named databases' trees are in no
// tree and not free: the compacting copy refuses the file.
TEST_F(Copy, LeakedPagesMakeTheCompactingCopyIncompatible) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  MDB_dbi named = dbi(txn, "plain");
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(put(txn, named, "k" + std::to_string(i), std::string(100, 'n')), 0);
  commit(txn);
  txn = begin();
  ASSERT_EQ(mdb_drop(txn, MAIN_DBI, 1), 0);
  commit(txn);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread drain([&] {
    char buf[4096];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
  });
  EXPECT_EQ(mdb_env_copyfd2(env_, fds[1], MDB_CP_COMPACT), MDB_INCOMPATIBLE);
  ::close(fds[1]);
  drain.join();
  ::close(fds[0]);
}

}  // namespace
