// The lock file and reader table with real processes: the file's bytes,
// first and later openers, slot claiming and its limits, dead readers and
// dead writers (SIGKILL, exited threads), the per-process registry of two
// environments on one file, the writer lock that never waits on itself, the
// reader report, and the close/open race.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_env.h"

namespace {

// The tests open their environments with open_env below, each in a
// directory of its own inside the test directory.
class LockFile : public EngineEnv {};

// Opens an environment; null on failure (also inside a child process, where
// no assertion may fire).
MDB_env *open_env(const std::string &path, unsigned flags = 0, unsigned maxreaders = 0,
                  int *rc_out = nullptr) {
  MDB_env *env = nullptr;
  int rc = mdb_env_create(&env);
  if (!rc && maxreaders) rc = mdb_env_set_maxreaders(env, maxreaders);
  if (!rc) rc = mdb_env_open(env, path.c_str(), flags, 0644);
  if (rc_out) *rc_out = rc;
  if (rc) {
    mdb_env_close(env);
    return nullptr;
  }
  return env;
}

// Claims (or reuses) a slot and takes the snapshot, as a read transaction's
// start does.
int begin_read(MDB_env *env, MDB_reader **slot) {
  int rc = mdb_reader_slot(env, slot);
  if (!rc) mdb_reader_snapshot(env->me_txns, *slot);
  return rc;
}

// The bytes of a lock file that this process has open must be read through
// the mapping: opening and closing the file here would drop every fcntl lock
// the process holds on it.
std::vector<unsigned char> lock_bytes(MDB_env *env) {
  auto *p = reinterpret_cast<unsigned char *>(env->me_txns);
  return std::vector<unsigned char>(p, p + env->me_lockfile->mlf_maplen);
}

// A file that this process does not hold locks on.
std::vector<unsigned char> file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

uint32_t le32(const std::vector<unsigned char> &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

off_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A child process. fn runs in it and its result is the exit status; fn says
// "ready" (ready(fd)) when the parent may go on.
struct Child {
  pid_t pid = -1;
  int ready_fd = -1;

  explicit Child(const std::function<int(int ready_fd)> &fn) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      _exit(fn(fds[1]));
    }
    close(fds[1]);
    ready_fd = fds[0];
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (ready_fd >= 0) close(ready_fd);
  }
  static void ready(int fd) {
    char c = 1;
    if (write(fd, &c, 1) != 1) _exit(99);
  }
  // True once the child said ready (false when it ended first).
  bool wait_ready() {
    struct pollfd p = {ready_fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 30000) == 1 && read(ready_fd, &c, 1) == 1;
  }
  // Exit status, or -signal.
  int join() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  void kill9() {
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    pid = -1;
  }
};

// Whether the platform tells the next locker of a robust mutex that its
// owner died (EOWNERDEAD), found by a child that exits holding one. Where it
// does not (qemu-user answers set_robust_list with ENOSYS), a lock left by a
// dead owner is never recovered and its next locker waits for good.
bool dead_owners_reported() {
  static const bool reported = [] {
    void *shared = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return false;
    auto *m = static_cast<pthread_mutex_t *>(shared);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc == 0 && Child([m](int) { return pthread_mutex_lock(m); }).join() == 0) {
      rc = pthread_mutex_trylock(m);
      if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(m);
        pthread_mutex_unlock(m);
        pthread_mutex_destroy(m);
      }
    }
    munmap(shared, sizeof(pthread_mutex_t));
    return rc == EOWNERDEAD;
  }();
  return reported;
}
const char *const no_dead_owners = "this platform never reports a robust mutex's dead owner";

// A child that opens path, runs fn on the environment, says ready and waits
// to be killed (fn returning non-zero ends it at once with that status).
Child child_holding(const std::string &path, const std::function<int(MDB_env *)> &fn,
                    unsigned flags = 0) {
  return Child([=](int ready_fd) {
    MDB_env *env = open_env(path, flags);
    if (!env) return 10;
    int rc = fn(env);
    if (rc) return rc;
    Child::ready(ready_fd);
    for (;;) pause();
  });
}

// Which lock another process sees on one byte of the lock file: F_UNLCK, or
// F_RDLCK/F_WRLCK with the holder's pid.
struct Probe {
  short type;
  pid_t pid;
};
Probe probe(const std::string &lock_path, off_t at) {
  int fd = open(lock_path.c_str(), O_RDWR);
  struct flock lk = {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = at;
  lk.l_len = 1;
  fcntl(fd, F_GETLK, &lk);
  close(fd);
  return {lk.l_type, lk.l_type == F_UNLCK ? 0 : lk.l_pid};
}
// The probe as seen from another process (this one's own locks never show).
Probe probe_from_child(const std::string &lock_path, off_t at) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    Probe p = probe(lock_path, at);
    _exit(write(fds[1], &p, sizeof p) == (ssize_t)sizeof p ? 0 : 1);
  }
  Probe p = {-1, 0};
  EXPECT_EQ(read(fds[0], &p, sizeof p), (ssize_t)sizeof p);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  return p;
}

MDB_reader *slot_at(MDB_env *env, unsigned i) { return mdb_txns_readers(env->me_txns) + i; }

// ---- The file -----------------------------------------------------------------

TEST_F(LockFile, FreshFileHeaderAndSlotBytes) {
  std::string d = subdir("env"), lock = d + "/lock.mdb";
  MDB_env *env = open_env(d);
  ASSERT_NE(env, nullptr);
  ASSERT_EQ(file_size(lock), 176 + 64 * 126);
  auto b = lock_bytes(env);
  EXPECT_EQ(le32(b, 0), 0xBEEFC0DEu);
  EXPECT_EQ(le32(b, 4), sizeof(pthread_mutex_t) == 24 ? 0x22C64002u : MDB_LOCK_FORMAT_WIDE);
  EXPECT_EQ(le32(b, 8), 0u);  // mti_txnid: the new file's meta
  EXPECT_EQ(le32(b, 12), 0u); // no reader yet
  // Padding around the mutexes is zero: 24-byte mutexes at 16/64/88, wider
  // ones at 16/64/112.
  const size_t m = sizeof(pthread_mutex_t);
  const size_t smutex = m == 24 ? 88 : 112;
  for (size_t at : {16 + m, 64 + m, smutex + m}) {
    size_t end = at <= 64 ? 64 : at <= smutex ? smutex : 176;
    for (size_t i = at; i < end; i++) ASSERT_EQ(b[i], 0) << "byte " << i;
  }

  // A reader publishes its snapshot and pid in slot 0, then goes idle.
  MDB_reader *r = nullptr;
  ASSERT_EQ(begin_read(env, &r), 0);
  uint32_t pid = (uint32_t)getpid();
  b = lock_bytes(env);
  EXPECT_EQ(le32(b, 12), 1u);
  EXPECT_EQ(le32(b, 176), 0u);
  EXPECT_EQ(le32(b, 180), pid);
  mdb_reader_end(env, r, false);
  b = lock_bytes(env);
  EXPECT_EQ(le32(b, 176), 0xFFFFFFFFu);
  EXPECT_EQ(le32(b, 180), pid);
  mdb_env_close(env);
  b = file_bytes(lock);
  EXPECT_EQ(le32(b, 180), 0u);
  EXPECT_EQ(le32(b, 12), 1u); // the high-water mark stays
}

TEST_F(LockFile, TableSizeComesFromTheFirstOpener) {
  std::string small = subdir("small");
  MDB_env *env = open_env(small, 0, 10);
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(file_size(small + "/lock.mdb"), 816);
  mdb_env_close(env);

  // A later process asking for 10 slots gets the 126 of the file.
  std::string d = subdir("env");
  env = open_env(d);
  ASSERT_NE(env, nullptr);
  Child later([&](int) {
    MDB_env *e = open_env(d, 0, 10);
    unsigned n = 0;
    if (!e || mdb_env_get_maxreaders(e, &n) != 0) return 1;
    return n == 126 ? 0 : 2;
  });
  EXPECT_EQ(later.join(), 0);
  mdb_env_close(env);
}

// A later opener checks what the first one wrote; a first opener (no other
// process has the file open) initialises whatever it finds.
TEST_F(LockFile, LaterOpenerRefusesForeignFiles) {
  const uint32_t other_format = MDB_WIDE_MUTEX ? MDB_LOCK_FORMAT_24 : MDB_LOCK_FORMAT_WIDE;
  const struct {
    const char *name;
    uint32_t magic, format;
    size_t size;
    int rc;
  } cases[] = {
      {"bad magic", 0x12345678, MDB_LOCK_FORMAT, 8240, MDB_INVALID},
      {"other layout", MDB_MAGIC, other_format, 8240, MDB_VERSION_MISMATCH},
      {"no room for a slot", MDB_MAGIC, MDB_LOCK_FORMAT, 200, MDB_INVALID},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = subdir(c.name), lock = d + "/lock.mdb";
    {
      std::vector<uint32_t> words(c.size / 4);
      words[0] = c.magic;
      words[1] = c.format;
      std::ofstream(lock, std::ios::binary).write(reinterpret_cast<char *>(words.data()), c.size);
    }
    // Another process holds the shared lock on byte 0: this one is not first.
    Child holder([&](int ready_fd) {
      int fd = ::open(lock.c_str(), O_RDWR);
      struct flock lk = {};
      lk.l_type = F_RDLCK;
      lk.l_len = 1;
      if (fd < 0 || fcntl(fd, F_SETLK, &lk) != 0) return 1;
      Child::ready(ready_fd);
      for (;;) pause();
    });
    ASSERT_TRUE(holder.wait_ready());
    int rc = 0;
    EXPECT_EQ(open_env(d, 0, 0, &rc), nullptr);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(file_size(lock), (off_t)c.size); // not ours to resize
    holder.kill9();

    // Alone, this process is the first opener and starts the file afresh.
    MDB_env *env = open_env(d, 0, 0, &rc);
    ASSERT_EQ(rc, 0);
    auto b = lock_bytes(env);
    EXPECT_EQ(le32(b, 0), MDB_MAGIC);
    EXPECT_EQ(le32(b, 4), MDB_LOCK_FORMAT);
    EXPECT_GE(file_size(lock), 240);
    mdb_env_close(env);
  }
}

// ---- Slots ----------------------------------------------------------------------

TEST_F(LockFile, ReadersFullAndSlotReuse) {
  std::string d = subdir("env");
  MDB_env *env = open_env(d, MDB_NOTLS, 2);
  ASSERT_NE(env, nullptr);
  MDB_reader *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(begin_read(env, &a), 0);
  ASSERT_EQ(begin_read(env, &b), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(begin_read(env, &c), MDB_READERS_FULL);
  EXPECT_EQ(c, nullptr);
  mdb_reader_end(env, a, false); // idle, still the transaction's
  EXPECT_EQ(begin_read(env, &c), MDB_READERS_FULL);
  mdb_reader_end(env, a, true); // released
  ASSERT_EQ(begin_read(env, &c), 0);
  EXPECT_EQ(c, a);
  mdb_env_close(env);

  // A thread's slot is freed when the thread exits.
  env = open_env(subdir("threads"), 0, 1);
  ASSERT_NE(env, nullptr);
  std::thread([&] {
    MDB_reader *r = nullptr;
    EXPECT_EQ(begin_read(env, &r), 0);
    mdb_reader_end(env, r, false);
    MDB_reader *mine = nullptr;
    std::thread([&] { EXPECT_EQ(begin_read(env, &mine), MDB_READERS_FULL); }).join();
  }).join();
  MDB_reader *r = nullptr;
  EXPECT_EQ(begin_read(env, &r), 0);
  mdb_env_close(env);
}

TEST_F(LockFile, OneLiveSlotPerThread) {
  MDB_env *env = open_env(subdir("env"));
  ASSERT_NE(env, nullptr);
  MDB_reader *r = nullptr, *again = nullptr;
  ASSERT_EQ(begin_read(env, &r), 0);
  EXPECT_EQ(begin_read(env, &again), MDB_BAD_RSLOT);
  mdb_reader_end(env, r, true); // a thread's slot is not released by the end
  ASSERT_EQ(begin_read(env, &again), 0);
  EXPECT_EQ(again, r);
  MDB_reader *other = nullptr;
  std::thread([&] { EXPECT_EQ(begin_read(env, &other), 0); }).join();
  EXPECT_NE(other, r);
  mdb_env_close(env);
}

// ---- Dead owners ------------------------------------------------------------------

TEST_F(LockFile, KilledReaderIsClearedLiveOneKept) {
  std::string d = subdir("env");
  MDB_env *env = open_env(d);
  ASSERT_NE(env, nullptr);
  auto reader = [](MDB_env *e) {
    MDB_reader *r = nullptr;
    return begin_read(e, &r);
  };
  Child dead = child_holding(d, reader), live = child_holding(d, reader);
  ASSERT_TRUE(dead.wait_ready());
  ASSERT_TRUE(live.wait_ready());
  pid_t dead_pid = dead.pid, live_pid = live.pid;
  dead.kill9();

  int n = -1;
  ASSERT_EQ(mdb_reader_check(env, &n), 0);
  EXPECT_EQ(n, 1);
  for (unsigned i = 0; i < 2; i++) {
    uint32_t pid = mdb_lload(&slot_at(env, i)->mr_pid);
    EXPECT_NE(pid, (uint32_t)dead_pid);
    if (pid) {
      EXPECT_EQ(pid, (uint32_t)live_pid);
    }
  }
  ASSERT_EQ(mdb_reader_check(env, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(mdb_reader_check(nullptr, &n), EINVAL);
  mdb_env_close(env);
}

// Also when the recovery's stale-slot check fails: the mutex must still be
// made consistent, or it would refuse every later writer of every process.
TEST_F(LockFile, KilledWriterIsRecoveredByTheNextWriter) {
  if (!dead_owners_reported())
    GTEST_SKIP() << no_dead_owners;
  for (bool check_fails : {false, true}) {
    SCOPED_TRACE(check_fails ? "check out of memory" : "check succeeds");
    std::string d = subdir(check_fails ? "failing" : "plain");
    MDB_env *env = open_env(d);
    ASSERT_NE(env, nullptr);
    // The child dies holding the writer mutex after moving mti_txnid as a
    // commit cut short would.
    Child writer = child_holding(d, [](MDB_env *e) {
      int rc = mdb_writer_lock(e);
      if (!rc) mdb_lstore(&e->me_txns->mti_txnid, 77);
      return rc;
    });
    ASSERT_TRUE(writer.wait_ready());
    writer.kill9();
    if (check_fails) {
      mdb_test_fail_alloc_after(0);
      EXPECT_EQ(mdb_writer_lock(env), ENOMEM);
      mdb_test_fail_alloc_after(-1);
    }
    ASSERT_EQ(mdb_writer_lock(env), 0);
    EXPECT_EQ(mdb_lload(&env->me_txns->mti_txnid), mdb_env_pick_meta(env)->mm_txnid);
    mdb_writer_unlock(env);
    ASSERT_EQ(mdb_writer_lock(env), 0); // consistent again, not unrecoverable
    mdb_writer_unlock(env);
    EXPECT_FALSE(env->me_flags & MDB_FATAL_ERROR);
    mdb_env_close(env);
  }
}

// The steady sync's mutex is recovered beside a live writer, whose commit may
// have published a newer id since the recovery could read the metas: that
// recovery must leave mti_txnid to the writers.
TEST_F(LockFile, KilledSyncHolderLeavesTheLastCommitAlone) {
  if (!dead_owners_reported())
    GTEST_SKIP() << no_dead_owners;
  std::string d = subdir("env");
  MDB_env *env = open_env(d);
  ASSERT_NE(env, nullptr);
  Child syncer = child_holding(d, [](MDB_env *e) { return mdb_mutex_lock(e, &e->me_txns->mti_smutex); });
  ASSERT_TRUE(syncer.wait_ready());
  syncer.kill9();
  mdb_lstore(&env->me_txns->mti_txnid, 5); // a commit the metas here do not show yet
  ASSERT_EQ(mdb_mutex_lock(env, &env->me_txns->mti_smutex), 0);
  EXPECT_EQ(mdb_lload(&env->me_txns->mti_txnid), 5u);
  pthread_mutex_unlock(&env->me_txns->mti_smutex);
  mdb_lstore(&env->me_txns->mti_txnid, 0);
  mdb_env_close(env);
}

// A thread of this process that dies in a write transaction leaves its
// environment unusable (MDB_PANIC); another environment on the same files
// recovers the mutex and goes on.
TEST_F(LockFile, WriterThreadDiedInThisProcess) {
  if (!dead_owners_reported())
    GTEST_SKIP() << no_dead_owners;
  for (bool same_env : {true, false}) {
    SCOPED_TRACE(same_env ? "same environment" : "other environment");
    std::string d = subdir(same_env ? "same" : "other");
    MDB_env *dying = open_env(d);
    MDB_env *next = same_env ? dying : open_env(d);
    ASSERT_NE(next, nullptr);
    std::thread([&] { EXPECT_EQ(mdb_writer_lock(dying), 0); }).join();
    EXPECT_EQ(mdb_writer_lock(next), same_env ? MDB_PANIC : 0);
    EXPECT_TRUE(dying->me_flags & MDB_FATAL_ERROR);
    if (!same_env) {
      EXPECT_FALSE(next->me_flags & MDB_FATAL_ERROR);
      mdb_writer_unlock(next);
    }
    ASSERT_EQ(mdb_writer_lock(next), 0); // the mutex itself works again
    mdb_writer_unlock(next);
    if (!same_env) mdb_env_close(dying);
    mdb_env_close(next);
  }
}

// ---- One process, two environments -------------------------------------------------

TEST_F(LockFile, WriterLockNeverWaitsOnItself) {
  std::string d = subdir("env");
  MDB_env *a = open_env(d), *b = open_env(d);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(mdb_writer_lock(a), 0);
  EXPECT_EQ(mdb_writer_lock(a), EBUSY);
  EXPECT_EQ(mdb_writer_lock(b), EBUSY);
  std::atomic<int> other{-1};
  std::thread t([&] {
    other = mdb_writer_lock(b); // waits for this thread's writer
    if (other == 0) mdb_writer_unlock(b);
  });
  usleep(50000);
  EXPECT_EQ(other, -1);
  mdb_writer_unlock(a);
  t.join();
  EXPECT_EQ(other, 0);
  mdb_env_close(a);
  mdb_env_close(b);
}

TEST_F(LockFile, TwoEnvironmentsShareTheProcessLocks) {
  for (int close_first : {1, 2}) {
    SCOPED_TRACE(close_first);
    std::string d = subdir(close_first == 1 ? "one" : "two"), lock = d + "/lock.mdb";
    pid_t self = getpid();
    MDB_env *env1 = open_env(d);
    ASSERT_NE(env1, nullptr);
    MDB_reader *r1 = nullptr;
    ASSERT_EQ(begin_read(env1, &r1), 0);
    auto slot0 = lock_bytes(env1);
    slot0 = std::vector<unsigned char>(slot0.begin() + 176, slot0.begin() + 240);

    // The second environment joins: the table is not re-initialised.
    MDB_env *env2 = open_env(d);
    ASSERT_NE(env2, nullptr);
    EXPECT_EQ(env2->me_txns, env1->me_txns);
    auto b = lock_bytes(env2);
    EXPECT_EQ(le32(b, 12), 1u);
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + 176, b.begin() + 240), slot0);
    MDB_reader *r2 = nullptr;
    ASSERT_EQ(begin_read(env2, &r2), 0); // same thread, other environment
    EXPECT_NE(r2, r1);
    ASSERT_EQ(mdb_writer_lock(env2), 0);
    mdb_writer_unlock(env2);

    MDB_env *closing = close_first == 1 ? env1 : env2, *staying = close_first == 1 ? env2 : env1;
    MDB_reader *closed_slot = close_first == 1 ? r1 : r2, *kept = close_first == 1 ? r2 : r1;
    uint32_t kept_txnid = mdb_lload(&kept->mr_txnid);
    mdb_env_close(closing);
    EXPECT_EQ(mdb_lload(&closed_slot->mr_pid), 0u);
    EXPECT_EQ(mdb_lload(&kept->mr_pid), (uint32_t)self);
    EXPECT_EQ(mdb_lload(&kept->mr_txnid), kept_txnid);
    // Another process still sees this one open and alive, and its check
    // leaves the slot alone.
    Probe open_lock = probe_from_child(lock, 0), alive = probe_from_child(lock, self);
    EXPECT_EQ(open_lock.type, F_RDLCK);
    EXPECT_EQ(open_lock.pid, self);
    EXPECT_EQ(alive.type, F_WRLCK);
    EXPECT_EQ(alive.pid, self);
    Child checker([&](int) {
      MDB_env *e = open_env(d);
      int n = -1;
      return e && mdb_reader_check(e, &n) == 0 && n == 0 ? 0 : 1;
    });
    EXPECT_EQ(checker.join(), 0);
    EXPECT_EQ(mdb_lload(&kept->mr_pid), (uint32_t)self);

    mdb_env_close(staying);
    EXPECT_EQ(probe_from_child(lock, 0).type, F_UNLCK);
    EXPECT_EQ(probe_from_child(lock, self).type, F_UNLCK);
  }
}

// ---- Reader report -----------------------------------------------------------------

TEST_F(LockFile, ReaderListTexts) {
  std::vector<std::string> lines;
  int result = 0;
  auto collect = [](const char *msg, void *ctx) {
    auto *self = static_cast<std::pair<std::vector<std::string> *, int *> *>(ctx);
    self->first->push_back(msg);
    return *self->second;
  };
  std::pair<std::vector<std::string> *, int *> ctx{&lines, &result};
  auto list = [&](MDB_env *env) {
    lines.clear();
    return mdb_reader_list(env, collect, &ctx);
  };

  MDB_env *env = open_env(subdir("env"), MDB_NOTLS);
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(list(env), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"(no active readers)\n"});

  MDB_reader *idle = nullptr, *active = nullptr;
  ASSERT_EQ(begin_read(env, &idle), 0);
  ASSERT_EQ(begin_read(env, &active), 0);
  mdb_reader_end(env, idle, false);
  mdb_lstore(&active->mr_txnid, 5);
  char idle_line[64], active_line[64];
  size_t tid = (uint32_t)(uintptr_t)pthread_self();
  std::snprintf(idle_line, sizeof idle_line, "%10d %zx -\n", (int)getpid(), tid);
  std::snprintf(active_line, sizeof active_line, "%10d %zx 5\n", (int)getpid(), tid);
  EXPECT_EQ(list(env), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"    pid     thread     txnid\n", idle_line, active_line}));

  result = -1;
  EXPECT_EQ(list(env), -1);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(mdb_reader_list(nullptr, collect, &ctx), -1);
  EXPECT_EQ(mdb_reader_list(env, nullptr, &ctx), -1);
  mdb_env_close(env);

  result = 0;
  env = open_env(subdir("nolock"), MDB_NOLOCK);
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(list(env), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"(no reader locks)\n"});
  mdb_env_close(env);
}

// ---- Close/open race -----------------------------------------------------------------

// True once /proc/locks shows a process waiting for a lock on inode ino.
bool someone_waits_on(ino_t ino) {
  std::ifstream locks("/proc/locks");
  std::string line, needle = ":" + std::to_string(ino) + " ";
  while (std::getline(locks, line))
    if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos) return true;
  return false;
}

ino_t closing_inode;
int closing_ready_fd;
// Runs in the closing process once it holds the exclusive lock.
void tell_and_wait_for_an_opener() {
  Child::ready(closing_ready_fd);
  for (int i = 0; i < 1000 && !someone_waits_on(closing_inode); i++) usleep(10000);
}

// The last user of another process destroys the mutexes while this process
// waits for its shared lock: this process must initialise the file anew
// rather than use the destroyed mutexes.
TEST_F(LockFile, OpenerWaitingOnALastUserInitialisesAfresh) {
  std::string d = subdir("env"), lock = d + "/lock.mdb";
  Child closer([&](int ready_fd) {
    MDB_env *e = open_env(d);
    struct stat st;
    if (!e || stat(lock.c_str(), &st) != 0) return 1;
    closing_inode = st.st_ino;
    closing_ready_fd = ready_fd;
    mdb_test_lock_closing = tell_and_wait_for_an_opener;
    mdb_env_close(e);
    return 0;
  });
  ASSERT_TRUE(closer.wait_ready());
  MDB_env *env = open_env(d); // waits behind the closer's exclusive lock
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(closer.join(), 0);
  ASSERT_EQ(mdb_writer_lock(env), 0);
  mdb_writer_unlock(env);
  MDB_reader *r = nullptr;
  EXPECT_EQ(begin_read(env, &r), 0);
  mdb_env_close(env);
}

// ---- Read-only file system -------------------------------------------------------------

// A read-only environment whose lock file cannot be opened for writing on a
// read-only file system runs without one; a writable one cannot open.
TEST_F(LockFile, ReadOnlyFileSystemRunsWithoutLockFile) {
  std::string d = subdir("env");
  MDB_env *env = open_env(d);
  ASSERT_NE(env, nullptr);
  mdb_env_close(env);
  Child ro([&](int) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return 77;
    int rc = 0;
    if (open_env(d, 0, 0, &rc) || rc != EROFS) return 1;
    MDB_env *e = open_env(d, MDB_RDONLY, 0, &rc);
    if (!e) return 2;
    std::string seen;
    mdb_reader_list(
        e, [](const char *msg, void *ctx) { return static_cast<std::string *>(ctx)->append(msg), 0; },
        &seen);
    int n = -1;
    if (e->me_txns || seen != "(no reader locks)\n" || mdb_reader_check(e, &n) != 0 || n != 0) return 3;
    mdb_env_close(e);
    return 0;
  });
  int status = ro.join();
  if (status == 77) GTEST_SKIP() << "no private read-only mount here";
  EXPECT_EQ(status, 0);
}

}  // namespace
