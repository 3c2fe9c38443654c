// Environment lifecycle: defaults and setters before and after open, the
// flag masks, the file layouts, what a new environment reports, remapping
// with older mappings kept alive, flushing, a read-only environment on a
// read-only file system, the old-kernel test, and open failing cleanly at
// every allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sched.h>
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

// Returns -1 when stat fails, so a test can assert that a file is absent with the same call that
// checks a size.
off_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Mappings of path in this process (whole lines of /proc/self/maps).
std::vector<std::string> mappings_of(const std::string &path) {
  // The path is the last field of a maps line, so a suffix compare finds it. It needs the full
  // path, and a file deleted while mapped would not match, since the kernel appends a mark after
  // the name.
  std::ifstream in("/proc/self/maps");
  std::vector<std::string> found;
  for (std::string line; std::getline(in, line);)
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
      found.push_back(line);
  return found;
}

// The sign test has to come first: on descriptor -1 fcntl returns -1, whose bits include
// FD_CLOEXEC, and the result would be true.
bool cloexec(int fd) { return fd >= 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC); }

// Each test starts with an environment made but not opened, so that it can
// call the setters before open.
class Env : public EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    if (!HasFatalFailure()) {
      ASSERT_EQ(create(), 0);
    }
  }
};

// ---- Configuration ------------------------------------------------------------

TEST_F(Env, Defaults) {
  // The starting values here and below differ from the expected ones, so a getter that returns 0
  // without storing anything is caught.
  unsigned n = 0, flags = 1;
  EXPECT_EQ(mdb_env_get_maxreaders(env_, &n), 0);
  EXPECT_EQ(n, 126u);
  EXPECT_EQ(mdb_env_get_maxkeysize(env_), 511);
  EXPECT_EQ(mdb_env_get_flags(env_, &flags), 0);
  EXPECT_EQ(flags, 0u);
  int fd = 0;
  const char *path = "x";
  EXPECT_EQ(mdb_env_get_fd(env_, &fd), 0);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(mdb_env_get_path(env_, &path), 0);
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(mdb_env_set_maxdbs(env_, 10), 0);
  // The stored count is two above the one asked for: 10 gives 12 here, and 3 gives 5 in the setter
  // test.
  EXPECT_EQ(env_->me_maxdbs, 12u);
  EXPECT_EQ(mdb_env_info(env_, nullptr), EINVAL);
  MDB_envinfo i;
  EXPECT_EQ(mdb_env_info(env_, &i), EINVAL) << "not open";
  // Small pages take shorter keys: two largest nodes must fit a page.
  EXPECT_EQ(mdb_env_set_pagesize(env_, 256), 0);
  EXPECT_LT(mdb_env_get_maxkeysize(env_), 511);
}

// Each configuration setter: its value rules before open, and EINVAL with
// nothing changed once open.
TEST_F(Env, SettersBeforeAndAfterOpen) {
  struct Case {
    const char *what;
    std::function<int(MDB_env *)> set;
    int before;
  } cases[] = {
      {"maxreaders 0", [](MDB_env *e) { return mdb_env_set_maxreaders(e, 0); }, EINVAL},
      {"maxreaders past an int-sized lock file", [](MDB_env *e) { return mdb_env_set_maxreaders(e, 0x4000000); }, EINVAL},
      {"maxreaders 10", [](MDB_env *e) { return mdb_env_set_maxreaders(e, 10); }, 0},
      {"maxdbs whose +2 wraps", [](MDB_env *e) { return mdb_env_set_maxdbs(e, 0xFFFFFFFE); }, EINVAL},
      {"maxdbs 3", [](MDB_env *e) { return mdb_env_set_maxdbs(e, 3); }, 0},
      {"growratio", [](MDB_env *e) { return mdb_env_set_growratio(e, 1.5); }, 0},
      {"maxfilesize", [](MDB_env *e) { return mdb_env_set_maxfilesize(e, 1 << 24); }, 0},
      {"pagesize 255", [](MDB_env *e) { return mdb_env_set_pagesize(e, 255); }, EINVAL},
      {"pagesize 3000", [](MDB_env *e) { return mdb_env_set_pagesize(e, 3000); }, EINVAL},
      {"pagesize 128 KiB", [](MDB_env *e) { return mdb_env_set_pagesize(e, 131072); }, EINVAL},
      {"pagesize 64 KiB", [](MDB_env *e) { return mdb_env_set_pagesize(e, 65536); }, 0},
      {"pagesize 4096", [](MDB_env *e) { return mdb_env_set_pagesize(e, 4096); }, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.set(env_), c.before) << c.what;
  ASSERT_EQ(open_plain(), 0);
  unsigned readers = 0;
  for (const Case &c : cases)
    EXPECT_EQ(c.set(env_), EINVAL) << c.what << " after open";
  EXPECT_EQ(mdb_env_get_maxreaders(env_, &readers), 0);
  EXPECT_EQ(readers, 10u);
  EXPECT_EQ(env_->me_maxdbs, 5u);
  EXPECT_EQ(env_->me_growratio, 1.5);
  EXPECT_EQ(env_->me_maxfilesize, 1u << 24);
  EXPECT_EQ(file_size(data_path()), 8192);
  // The map size and the changeable flags stay settable.
  EXPECT_EQ(mdb_env_set_mapsize(env_, 2 << 20), 0);
  EXPECT_EQ(mdb_env_set_flags(env_, MDB_NOSYNC, 1), 0);

  for (const Case &c : cases)
    EXPECT_EQ(c.set(nullptr), EINVAL) << c.what << " without an environment";
}

TEST_F(Env, FlagMasks) {
  struct Case {
    unsigned flags;
    int rc;
  } refused[] = {{0x2, EINVAL}, {MDB_ENCRYPT, EINVAL}, {MDB_FSYNCONLY, EINVAL},
                 {MDB_RAWDEV, EINVAL}, {MDB_FATAL_ERROR, EINVAL},
                 {MDB_FIXEDMAP, sizeof(void *) > 4 ? EINVAL : 0}};
  for (const Case &c : refused) {
    if (c.rc) {
      EXPECT_EQ(open_plain(c.flags), c.rc) << std::hex << c.flags;
    }
  }
  EXPECT_EQ(mdb_env_set_flags(env_, MDB_RDONLY, 1), EINVAL);
  EXPECT_EQ(mdb_env_set_flags(env_, MDB_WRITEMAP, 1), EINVAL);
  EXPECT_EQ(mdb_env_set_flags(env_, MDB_NOSYNC | MDB_MAPASYNC, 1), 0);
  EXPECT_EQ(mdb_env_set_flags(env_, MDB_MAPASYNC, 0), 0);
  // A refused open leaves the environment openable; the set flags join in.
  ASSERT_EQ(open_plain(MDB_NOTLS | MDB_NORDAHEAD), 0);
  unsigned flags = 0;
  EXPECT_EQ(mdb_env_get_flags(env_, &flags), 0);
  EXPECT_EQ(flags, unsigned(MDB_NOTLS | MDB_NORDAHEAD | MDB_NOSYNC)) << "internal bits stay hidden";
  EXPECT_TRUE(env_->me_flags & MDB_ENV_ACTIVE);
  EXPECT_EQ(open_plain(), EINVAL) << "opened once";
}

// ---- Files --------------------------------------------------------------------

TEST_F(Env, FileLayouts) {
  const std::string flat = dir_ + "/flat";
  struct Case {
    const char *what;
    unsigned flags;
    std::string path, data, lock;
    off_t data_size;
  } cases[] = {
      {"directory", 0, "", data_path(), dir_ + "/lock.mdb", 8192},
      {"file path", MDB_NOSUBDIR, flat, flat, flat + "-lock", 8192},
      {"write map", MDB_WRITEMAP, "", data_path(), dir_ + "/lock.mdb", 1 << 20},
      {"no lock file", MDB_NOLOCK, "", data_path(), "", 8192},
      {"file path, no lock file", MDB_NOSUBDIR | MDB_NOLOCK, flat, flat, "", 8192},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    empty_dir(dir_);
    ASSERT_EQ(create(), 0);
    ASSERT_EQ(open_plain(c.flags, c.path), 0);
    EXPECT_EQ(file_size(c.data), c.data_size);
    if (c.lock.empty()) {
      EXPECT_EQ(file_size(dir_ + "/lock.mdb"), -1);
      EXPECT_EQ(file_size(flat + "-lock"), -1);
    } else {
      EXPECT_EQ(file_size(c.lock), 176 + 64 * 126);
    }
    const char *path = nullptr;
    EXPECT_EQ(mdb_env_get_path(env_, &path), 0);
    EXPECT_STREQ(path, c.path.empty() ? dir_.c_str() : c.path.c_str());
    int fd = -1;
    EXPECT_EQ(mdb_env_get_fd(env_, &fd), 0);
    EXPECT_TRUE(cloexec(fd) && cloexec(env_->me_mfd)) << "no descriptor leaks into children";
    EXPECT_TRUE(c.lock.empty() ? env_->me_lfd == -1 : cloexec(env_->me_lfd));
  }
  ASSERT_EQ(create(), 0);
  EXPECT_EQ(open_plain(0, dir_ + "/missing"), ENOENT);
  ASSERT_EQ(create(), 0);
  EXPECT_EQ(open_plain(MDB_NOLOCK, dir_ + "/missing"), ENOENT);
}

TEST_F(Env, NewEnvironmentReportsItsFirstCommit) {
  struct Case {
    uint32_t pagesize, mapsize, want_mapsize;
  } cases[] = {{4096, 0, 1 << 20}, {4096, 4096, 8192}, {512, 0, 1 << 20}, {65536, 65536, 131072}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pagesize);
    empty_dir(dir_);
    ASSERT_EQ(create(), 0);
    ASSERT_EQ(mdb_env_set_pagesize(env_, c.pagesize), 0);
    ASSERT_EQ(mdb_env_set_mapsize(env_, c.mapsize), 0);
    ASSERT_EQ(open_plain(), 0);
    MDB_envinfo i = info();
    EXPECT_EQ(i.mi_mapaddr, nullptr);
    EXPECT_EQ(i.mi_mapsize, c.want_mapsize);
    EXPECT_EQ(i.mi_last_pgno, 1u);
    EXPECT_EQ(i.mi_last_txnid, 0u);
    EXPECT_EQ(i.mi_maxreaders, 126u);
    EXPECT_EQ(i.mi_numreaders, 0u);
    MDB_stat st{};
    ASSERT_EQ(mdb_env_stat(env_, &st), 0);
    EXPECT_EQ(st.ms_psize, c.pagesize);
    EXPECT_EQ(st.ms_depth + st.ms_branch_pages + st.ms_leaf_pages + st.ms_overflow_pages + st.ms_entries, 0u);
    EXPECT_EQ(file_size(data_path()), 2 * off_t(c.pagesize));
    EXPECT_EQ(env_->me_nodemax, mdb_nodemax(c.pagesize));
    EXPECT_EQ(env_->me_maxpg, c.want_mapsize / c.pagesize);
    EXPECT_EQ(env_->me_txn0->mt_flags, MDB_TXN_FINISHED);
  }
}

TEST_F(Env, HooksAreCheckedAgainstTheFile) {
  static MDB_sum_func *sum = [](const MDB_val *, MDB_val *, const MDB_val *) {};
  static MDB_enc_func *enc = [](const MDB_val *, MDB_val *, const MDB_val *, int) { return 0; };
  unsigned char key_bytes[32] = {7};
  MDB_val key = {sizeof key_bytes, key_bytes};
  EXPECT_EQ(mdb_env_set_checksum(env_, sum, 0), EINVAL);
  EXPECT_EQ(mdb_env_set_checksum(env_, sum, 257), EINVAL) << "verification holds 256 bytes";
  EXPECT_EQ(mdb_env_set_encrypt(env_, enc, &key, 0x10000), EINVAL);
  EXPECT_EQ(mdb_env_set_checksum(env_, sum, 8), 0);
  ASSERT_EQ(open_plain(), 0);
  EXPECT_EQ(mdb_env_set_checksum(env_, sum, 8), EINVAL);
  EXPECT_EQ(mdb_env_set_encrypt(env_, enc, &key, 0), EINVAL);
  ASSERT_EQ(create(), 0);
  ASSERT_EQ(mdb_env_set_checksum(env_, sum, 16), 0);
  EXPECT_EQ(open_plain(), MDB_BAD_CHECKSUM) << "the file was made with 8 checksum bytes";
  ASSERT_EQ(create(), 0);
  ASSERT_EQ(mdb_env_set_encrypt(env_, enc, &key, 16), 0);
  key_bytes[0] = 0;
  EXPECT_EQ(std::memcmp(env_->me_enckey.mv_data, "\7", 1), 0) << "the key is copied";
  EXPECT_EQ(open_plain(), MDB_ENV_ENCRYPTION) << "a plain file";

  // An encrypted environment of its own maps only the meta pages.
  empty_dir(dir_);
  ASSERT_EQ(create(), 0);
  ASSERT_EQ(mdb_env_set_encrypt(env_, enc, &key, 16), 0);
  ASSERT_EQ(open_plain(MDB_WRITEMAP), 0);
  unsigned flags = 0;
  mdb_env_get_flags(env_, &flags);
  EXPECT_EQ(flags, unsigned(MDB_ENCRYPT | MDB_REMAP_CHUNKS)) << "no write map with the remap cache";
  std::vector<std::string> maps = mappings_of(data_path());
  ASSERT_EQ(maps.size(), 1u);
  unsigned long lo, hi;
  ASSERT_EQ(sscanf(maps[0].c_str(), "%lx-%lx", &lo, &hi), 2);
  EXPECT_EQ(hi - lo, 8192u);
  EXPECT_EQ(mdb_env_set_mapsize(env_, 4 << 20), 0);
  EXPECT_EQ(info().mi_mapsize, 4u << 20);
  EXPECT_EQ(mappings_of(data_path()).size(), 1u);
  ASSERT_EQ(create(), 0);
  EXPECT_EQ(open_plain(), MDB_ENV_ENCRYPTION) << "an encrypted file without the hook";
}

// ---- Mapping ------------------------------------------------------------------

// 32-bit builds only (64-bit ones refuse the flag): a new file records the
// address of its map, and a later open maps at the address the file records.
// The allocator may hand a freed map's range to the next buffers, so the
// later open is given one known to be free: the middle of a wide span just
// released, which allocations reach only after filling either end of it.
TEST_F(Env, FixedMapRecordsItsAddress) {
  if (sizeof(void *) > 4)
    GTEST_SKIP() << "a 64-bit address does not fit the meta";
  ASSERT_EQ(open_plain(MDB_FIXEDMAP), 0);
  char *map = env_->me_map;
  EXPECT_EQ(info().mi_mapaddr, map);
  const size_t mapsize = info().mi_mapsize;
  MDB_stat st{};
  ASSERT_EQ(mdb_env_stat(env_, &st), 0);
  ASSERT_EQ(create(), 0);

  const size_t margin = 32 << 20;
  void *span = mmap(nullptr, 2 * margin + mapsize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(span, MAP_FAILED);
  ASSERT_EQ(munmap(span, 2 * margin + mapsize), 0);
  char *chosen = static_cast<char *>(span) + margin;
  const uint32_t recorded = uint32_t(uintptr_t(chosen));
  int fd = ::open(data_path().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (off_t meta : {off_t(0), off_t(st.ms_psize)})
    EXPECT_EQ(pwrite(fd, &recorded, sizeof recorded, meta + PAGEHDRSZ + offsetof(MDB_meta, mm_address)),
              ssize_t(sizeof recorded));
  ::close(fd);

  ASSERT_EQ(open_plain(MDB_FIXEDMAP), 0);
  EXPECT_EQ(env_->me_map.load(), chosen);
  EXPECT_EQ(info().mi_mapaddr, chosen);
}

TEST_F(Env, RemapsKeepOlderMappingsUntilClose) {
  ASSERT_EQ(open_plain(), 0);
  ASSERT_EQ(mappings_of(data_path()).size(), 1u);
  const MDB_meta *first = env_->me_metas[0];
  struct Step {
    uint32_t size, want;
  } steps[] = {
      {2 << 20, 2 << 20},
      {0, 1 << 20}, // the current meta's size
      {4096, 8192}, // never below the pages in use
      {3 << 20, 3 << 20},
  };
  size_t n = 1;
  for (const Step &s : steps) {
    ASSERT_EQ(mdb_env_set_mapsize(env_, s.size), 0);
    EXPECT_EQ(info().mi_mapsize, s.want);
    EXPECT_EQ(env_->me_maxpg, s.want / 4096);
    EXPECT_EQ(mappings_of(data_path()).size(), ++n);
  }
  EXPECT_NE(env_->me_metas[0].load(), first);
  EXPECT_EQ(first->mm_magic, MDB_MAGIC) << "an older mapping still reads";

  // A live write transaction of this process keeps the pages it uses.
  MDB_txn live{};
  live.mt_next_pgno = 100;
  env_->me_txn = &live;
  ASSERT_EQ(mdb_env_set_mapsize(env_, 8192), 0);
  EXPECT_EQ(info().mi_mapsize, 100u * 4096);
  env_->me_txn = nullptr;

  // A failed remap leaves the current map in use.
  char *map = env_->me_map;
  mdb_test_fail_map(ENOMEM);
  EXPECT_EQ(mdb_env_set_mapsize(env_, 8 << 20), ENOMEM);
  EXPECT_EQ(env_->me_map.load(), map);
  EXPECT_EQ(info().mi_mapsize, 100u * 4096);
  EXPECT_EQ(mappings_of(data_path()).size(), n + 1);

  close();
  EXPECT_TRUE(mappings_of(data_path()).empty());
}

TEST_F(Env, WriteMapOnlyLengthensTheFile) {
  ASSERT_EQ(open_plain(MDB_WRITEMAP), 0);
  EXPECT_EQ(file_size(data_path()), 1 << 20);
  ASSERT_EQ(mdb_env_set_mapsize(env_, 8192), 0);
  EXPECT_EQ(file_size(data_path()), 1 << 20);
  ASSERT_EQ(mdb_env_set_mapsize(env_, 2 << 20), 0);
  EXPECT_EQ(file_size(data_path()), 2 << 20);
  mdb_test_fail_map(ENOMEM);
  EXPECT_EQ(mdb_env_set_mapsize(env_, 4 << 20), ENOMEM);
  EXPECT_GE(file_size(data_path()), 2 << 20) << "as long as the map that stays in use";
  EXPECT_EQ(info().mi_mapsize, 2u << 20);
}

// Lengthening the data file (write map, open) races with another process
// that appends pages to it: the file must never become shorter than what the
// appender wrote, or its committed pages would be cut off.
TEST_F(Env, FileExtensionNeverCutsOffConcurrentAppends) {
  int fd = ::open(data_path().c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const uint32_t pages = 20000;
  std::atomic<uint32_t> appended{0};
  std::thread appender([&] {
    const unsigned char mark = 0xAB;
    for (uint32_t i = 1; i <= pages; i++) {
      if (pwrite(fd, &mark, 1, off_t(i) * 4096 - 1) != 1) {
        ADD_FAILURE() << "append " << i;
        i = pages;
      }
      appended = i;
    }
  });
  int rc = 0;
  while (appended < pages && !rc)
    rc = mdb_env_extend_file(fd, (uint64_t(appended) + 1) * 4096);
  appender.join();
  EXPECT_EQ(rc, 0);
  uint32_t lost = 0;
  for (uint32_t i = 1; i <= pages; i++) {
    unsigned char c = 0;
    lost += pread(fd, &c, 1, off_t(i) * 4096 - 1) != 1 || c != 0xAB;
  }
  EXPECT_EQ(lost, 0u);
  ::close(fd);
}

// While another thread remaps up and down, a reader never pairs a page count
// with a mapping shorter than that: neither through mdb_env_mapping nor, while
// the map grows, loading me_maxpg and then me_map. Every mapping stays until
// close, so each pair a reader saw is checked against its mapping afterwards.
TEST_F(Env, ConcurrentRemapsPublishWholeMappings) {
  ASSERT_EQ(open_plain(MDB_WRITEMAP), 0);
  struct Seen {
    const char *map;
    pgno_t pages;
  };
  auto run = [&](bool direct, const std::function<uint32_t(int)> &size_at) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<Seen>> seen(3);
    std::vector<std::thread> readers;
    for (auto &mine : seen)
      readers.emplace_back([&] {
        while (!stop && mine.size() < 200000) {
          MDB_mapping m{};
          if (direct) {
            m.maxpg = env_->me_maxpg;
            m.map = env_->me_map;
          } else {
            m = mdb_env_mapping(env_);
          }
          const volatile char *map = m.map; // write map: the file covers it
          (void)map[size_t(m.maxpg) * 4096 - 1];
          mine.push_back({m.map, m.maxpg});
        }
      });
    for (int i = 0; i < 100; i++)
      ASSERT_EQ(mdb_env_set_mapsize(env_, size_at(i)), 0);
    stop = true;
    for (std::thread &t : readers)
      t.join();
    std::map<const char *, size_t> length = {{env_->me_map, env_->me_mapsize}};
    for (const MDB_retired_map *r = env_->me_retired; r; r = r->rm_next)
      length[static_cast<const char *>(r->rm_addr)] = r->rm_len;
    for (const auto &mine : seen) {
      for (const Seen &s : mine) {
        ASSERT_EQ(length.count(s.map), 1u);
        ASSERT_LE(size_t(s.pages) * 4096, length[s.map]);
      }
    }
  };
  ASSERT_EQ(mdb_env_set_mapsize(env_, 4 << 20), 0); // the file now covers the first run
  run(false, [](int i) { return uint32_t(i % 2 ? 4 : 1) << 20; });
  run(true, [](int i) { return uint32_t(4 << 20) + uint32_t(i) * 16384; });
}

// ---- Flushing -----------------------------------------------------------------

TEST_F(Env, SyncRules) {
  struct Case {
    unsigned flags;
    int force, rc;
  } cases[] = {
      {0, 0, 0},
      {0, 1, 0},
      {MDB_NOSYNC, 0, 0},
      {MDB_NOSYNC, 1, 0},
      {MDB_WRITEMAP, 0, 0},
      {MDB_WRITEMAP | MDB_MAPASYNC, 0, 0},
      {MDB_WRITEMAP | MDB_NOSYNC, 1, 0},
      {MDB_RDONLY, 1, EACCES},
      {MDB_RDONLY | MDB_NOSYNC, 0, EACCES},
  };
  EXPECT_EQ(mdb_env_sync(env_, 1), EINVAL) << "not open";
  EXPECT_EQ(mdb_env_sync(nullptr, 1), EINVAL);
  for (const Case &c : cases) {
    ASSERT_EQ(create(), 0);
    ASSERT_EQ(open_plain(c.flags), 0);
    EXPECT_EQ(mdb_env_sync(env_, c.force), c.rc) << std::hex << c.flags << " force " << c.force;
  }
}

// ---- Read-only ----------------------------------------------------------------

// A read-only environment never opens the data file for writing, so it opens
// where that is impossible: a read-only file system.
TEST_F(Env, ReadOnlyOpensOnAReadOnlyFileSystem) {
  ASSERT_EQ(open_plain(), 0);
  close();
  ASSERT_EQ(unlink((dir_ + "/lock.mdb").c_str()), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      _exit(77);
    MDB_env *env = nullptr;
    MDB_envinfo i{};
    MDB_stat st{};
    if (mdb_env_create(&env) || mdb_env_open(env, dir_.c_str(), MDB_RDONLY, 0644))
      _exit(1);
    if (env->me_mfd != -1 || env->me_txns || env->me_txn0 || mdb_env_info(env, &i) ||
        mdb_env_stat(env, &st) || i.mi_last_pgno != 1 || st.ms_psize != 4096)
      _exit(2);
    if (mdb_env_sync(env, 1) != EACCES || mdb_env_set_mapsize(env, 2 << 20) || mdb_env_info(env, &i) ||
        i.mi_mapsize != 2u << 20)
      _exit(3);
    mdb_env_close(env);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no private read-only mount here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Failures -----------------------------------------------------------------

TEST_F(Env, FailedOpenLeavesOnlyClose) {
  ASSERT_EQ(open_plain(), 0);
  ASSERT_EQ(create(), 0);
  int fd = ::open(data_path().c_str(), O_WRONLY);
  uint32_t bad = 0;
  ASSERT_EQ(pwrite(fd, &bad, 4, 16), 4);
  ::close(fd);
  EXPECT_EQ(open_plain(), MDB_INVALID);
  EXPECT_EQ(open_plain(), EINVAL);
  EXPECT_EQ(mdb_env_get_fd(env_, &fd), 0);
  EXPECT_EQ(fd, -1);
  int other = ::open("/dev/null", O_RDONLY); // may take a number the open used
  close();
  EXPECT_NE(fcntl(other, F_GETFD), -1) << "close left foreign descriptors alone";
  ::close(other);
}

// Every allocation of create and open may fail: the result is ENOMEM and
// close releases what was made (the sanitizer build checks for leaks).
TEST_F(Env, OpenFailsCleanlyAtEveryAllocation) {
  const unsigned variants[] = {0, MDB_WRITEMAP, MDB_RDONLY, MDB_NOLOCK | MDB_REMAP_CHUNKS};
  ASSERT_EQ(open_plain(), 0); // the read-only variant needs a file
  for (unsigned flags : variants) {
    SCOPED_TRACE(flags);
    int rc = ENOMEM;
    long k = 0;
    for (; rc == ENOMEM; k++) {
      close();
      mdb_test_fail_alloc_after(k);
      rc = mdb_env_create(&env_);
      if (!rc)
        rc = open_plain(flags);
    }
    mdb_test_fail_alloc_after(-1);
    EXPECT_EQ(rc, 0);
    EXPECT_GT(k, 3);
  }
}

// ---- Old kernels --------------------------------------------------------------

TEST_F(Env, KernelReleasesThatFlushWithFdatasync) {
  // The rows sit on both sides of each limit: 2.6.32 is good from .60, 2.6.34 from .15, 3.2 from
  // .30, 3.5 from .4, and everything from 3.6 on. Series in between, such as 2.6.33 and 3.4, are
  // refused at any patch level.
  struct Case {
    const char *release;
    bool good;
  } cases[] = {
      {"2.6.32.59", false}, {"2.6.32.60", true},  {"2.6.32.71-generic", true}, {"2.6.33.90", false},
      {"2.6.34.14", false}, {"2.6.34.15", true},  {"2.6.32", false},           {"3.2.29", false},
      {"3.2.30", true},     {"3.5.3", false},     {"3.5.4", true},             {"3.6.0", true},
      {"3.10.1", true},     {"3.4.99", false},    {"4.0", true},               {"5.15.0-91-generic", true},
      {"10.2", true},       {"3.5", false},       {"3", false},                {"", false},
      {"x", false},
  };
  // A missing patch number counts as too old, a suffix such as -generic is ignored, and text
  // without a usable version gives false. The row 10.2 needs the major number compared as a
  // number, not by its first digit.
  for (const Case &c : cases)
    EXPECT_EQ(mdb_kernel_fdatasync_ok(c.release), c.good) << c.release;
}

}  // namespace
