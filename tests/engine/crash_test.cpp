// Durability against the failures users meet: a writer process killed with
// SIGKILL at random moments while it commits, many times over (also with a
// write map, and without syncing, where only the process dies); after each
// kill the environment opens on exactly the last committed state, passes the
// page-accounting check and takes new writes. And readers in other threads
// and processes, iterating snapshots while a writer commits, only ever see
// whole committed states.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "test_env.h"
#include "tree_check.h"

namespace {

std::string key(uint32_t i) {
  char b[16];
  std::snprintf(b, sizeof b, "key%08u", i);
  return b;
}
/* The value that commit number c wrote under key(c): some in the page,
 * some in overflow runs. */
std::string value(uint32_t c) {
  const size_t len = 1 + (size_t(c) * 7919) % 6000;
  return std::string(len, char('a' + c % 26));
}

class CrashTest : public EngineEnv, public ::testing::WithParamInterface<unsigned> {
 protected:
  /* One commit of the protocol: counter c -> c + 1 and key(c + 1). */
  static int step(MDB_env *env, uint32_t *counter) {
    MDB_txn *txn;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc)
      return rc;
    MDB_dbi d;
    if ((rc = mdb_dbi_open(txn, nullptr, 0, &d))) {
      mdb_txn_abort(txn);
      return rc;
    }
    MDB_val k = val("counter"), v;
    uint32_t c = 0;
    if (mdb_get(txn, d, &k, &v) == 0)
      c = mdb_load<uint32_t>(v.mv_data);
    c++;
    const std::string s = value(c), kc = key(c);
    MDB_val cv = {sizeof c, &c}, kk = val(kc), vv = val(s);
    if ((rc = mdb_put(txn, d, &k, &cv, 0)) || (rc = mdb_put(txn, d, &kk, &vv, 0))) {
      mdb_txn_abort(txn);
      return rc;
    }
    /* Some rewrites, so that pages are freed and reused. */
    if (c > 3) {
      const std::string old = key(c / 2), ov = value(c / 2);
      MDB_val ok = val(old), o = val(ov);
      if ((rc = mdb_put(txn, d, &ok, &o, 0))) {
        mdb_txn_abort(txn);
        return rc;
      }
    }
    if ((rc = mdb_txn_commit(txn)))
      return rc;
    *counter = c;
    return 0;
  }

  /* The committed state must be exactly commits 1..c of the protocol. */
  void expect_state(uint32_t acked) {
    MDB_txn *txn = begin(MDB_RDONLY);
    ASSERT_NE(txn, nullptr);
    MDB_dbi d = dbi(txn);
    MDB_val k = val("counter"), v;
    uint32_t c = 0;
    if (mdb_get(txn, d, &k, &v) == 0)
      c = mdb_load<uint32_t>(v.mv_data);
    EXPECT_GE(c, acked); /* every acknowledged commit is there */
    EXPECT_LE(c, acked + 1); /* and at most the one in flight */
    MDB_stat st;
    ASSERT_EQ(mdb_stat(txn, d, &st), 0);
    EXPECT_EQ(st.ms_entries, c ? c + 1 : 0);
    for (uint32_t i = 1; i <= c; i++)
      ASSERT_EQ(get(txn, d, key(i)), value(i)) << i << " of " << c;
    TreeChecker tc(txn);
    EXPECT_EQ(tc.check_env(), "") << "after " << c << " commits";
    mdb_txn_abort(txn);
  }
};

TEST_P(CrashTest, AKilledWriterLeavesExactlyTheCommittedState) {
  const unsigned flags = GetParam();
  EnvOptions o;
  o.flags = flags;
  ASSERT_EQ(open(o), 0);
  close();
  std::mt19937 rng(flags + 1);
  uint32_t acked = 0;
  const int rounds = 30;
  for (int round = 0; round < rounds; round++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      MDB_env *env;
      if (mdb_env_create(&env) || mdb_env_set_pagesize(env, 4096) || mdb_env_open(env, dir_.c_str(), flags, 0644))
        _exit(2);
      for (uint32_t c;;) {
        if (step(env, &c))
          _exit(3);
        if (write(fds[1], &c, sizeof c) != sizeof c)
          _exit(4);
      }
    }
    ::close(fds[1]);
    usleep(useconds_t(rng() % 40000));
    kill(pid, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);
    for (uint32_t c; read(fds[0], &c, sizeof c) == sizeof c;)
      acked = c;
    ::close(fds[0]);

    ASSERT_EQ(open(o), 0);
    expect_state(acked);
    if (HasFatalFailure())
      return;
    /* The environment takes the next write (the dead writer's lock is
     * recovered) and keeps the protocol going. */
    ASSERT_EQ(step(env_, &acked), 0);
    close();
  }
  EXPECT_GT(acked, uint32_t(rounds));
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashTest, ::testing::Values(0u, unsigned(MDB_WRITEMAP), unsigned(MDB_NOSYNC)),
                         [](const ::testing::TestParamInfo<unsigned> &p) {
                           return p.param == 0 ? std::string("Default")
                                  : p.param == MDB_WRITEMAP ? std::string("WriteMap")
                                                            : std::string("NoSync");
                         });

/* Every commit sets all keys to its own number: a snapshot that mixes two
 * commits, or misses keys, shows up at once. */
class ReadersTest : public EngineEnv {
 protected:
  static constexpr int kKeys = 300;
  static int commit_round(MDB_env *env, uint32_t round) {
    MDB_txn *txn;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc)
      return rc;
    MDB_dbi d = MAIN_DBI;
    std::string v = std::to_string(round) + std::string(round % 3 ? 10 : 3000, '.');
    for (int i = 0; i < kKeys && !rc; i++) {
      std::string k = key(uint32_t(i));
      MDB_val kv = val(k), dv = val(v);
      rc = mdb_put(txn, d, &kv, &dv, 0);
    }
    if (rc) {
      mdb_txn_abort(txn);
      return rc;
    }
    return mdb_txn_commit(txn);
  }
  /* One snapshot: "" when it is one whole committed state. */
  static std::string read_snapshot(MDB_env *env) {
    MDB_txn *txn;
    if (int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn))
      return "begin " + std::to_string(rc);
    MDB_cursor *mc;
    std::string err, first;
    int n = 0;
    if (mdb_cursor_open(txn, MAIN_DBI, &mc)) {
      mdb_txn_abort(txn);
      return "cursor";
    }
    MDB_val k, v;
    int rc;
    for (rc = mdb_cursor_get(mc, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(mc, &k, &v, MDB_NEXT), n++) {
      if (n == 0)
        first = str(v);
      else if (str(v) != first && err.empty())
        err = "mixed snapshot at " + str(k);
    }
    if (rc != MDB_NOTFOUND && err.empty())
      err = "walk " + std::to_string(rc);
    if (n && n != kKeys && err.empty())
      err = "snapshot of " + std::to_string(n) + " keys";
    mdb_cursor_close(mc);
    mdb_txn_abort(txn);
    return err;
  }
};

TEST_F(ReadersTest, ReadersInThreadsAndProcessesSeeWholeCommits) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(commit_round(env_, 0), 0);
  close();
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  std::vector<pid_t> readers;
  for (int p = 0; p < 3; p++) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(stop[1]);
      MDB_env *env;
      if (mdb_env_create(&env) || mdb_env_open(env, dir_.c_str(), MDB_RDONLY, 0644))
        _exit(2);
      struct pollfd pfd = {stop[0], POLLIN, 0};
      int snapshots = 0;
      while (poll(&pfd, 1, 0) == 0) {
        if (!read_snapshot(env).empty())
          _exit(1);
        snapshots++;
      }
      mdb_env_close(env);
      _exit(snapshots > 0 ? 0 : 3);
    }
    readers.push_back(pid);
  }
  ::close(stop[0]);

  ASSERT_EQ(open(), 0);
  std::atomic<bool> done{false};
  std::atomic<int> faults{0}, snapshots{0};
  std::mutex first_fault_mutex;
  std::string first_fault;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++)
    threads.emplace_back([&] {
      while (!done) {
        if (const std::string err = read_snapshot(env_); !err.empty()) {
          std::lock_guard<std::mutex> lock(first_fault_mutex);
          if (faults++ == 0)
            first_fault = err;
        }
        snapshots++;
      }
    });
  for (uint32_t round = 1; round <= 200; round++)
    ASSERT_EQ(commit_round(env_, round), 0);
  done = true;
  for (std::thread &t : threads)
    t.join();
  ::close(stop[1]);
  for (pid_t pid : readers) {
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(faults, 0) << "first: " << first_fault;
  EXPECT_GT(snapshots, 0);
  MDB_txn *txn = begin(MDB_RDONLY);
  TreeChecker tc(txn);
  EXPECT_EQ(tc.check_env(), "");
  mdb_txn_abort(txn);
}

}  // namespace
