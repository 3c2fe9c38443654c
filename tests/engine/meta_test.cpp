// Data file and meta pages: a new file's bytes, commits alternating between
// the two meta pages, open refusing damaged meta pages, the map size rules,
// the restore after a failed meta write, the choice between metas in every
// mode, the steady copy, the previous-snapshot rollback, and the lock file's
// last-commit id against a concurrent opener.
//
// Commits do not exist at this layer: a test commit hands a stack
// transaction to mdb_env_write_meta, as a commit does after its page flush.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_env.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

uint32_t le32(const Bytes &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

void put32(const std::string &path, off_t at, uint32_t v) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &v, 4, at), 4);
  close(fd);
}

class Meta : public EngineEnv {
 protected:
  // Opens (first closing the previous environment) with no setter but the
  // map size when one is given; the result of open.
  int open_env(unsigned flags = 0, uint32_t mapsize = 0, const std::string &path = "") {
    EXPECT_EQ(create(), 0);
    if (mapsize) {
      EXPECT_EQ(mdb_env_set_mapsize(env_, mapsize), 0);
    }
    return open_plain(flags, path);
  }
  void reopen(unsigned flags = 0, uint32_t mapsize = 0) { ASSERT_EQ(open_env(flags, mapsize), 0); }

  // Writes the meta of commit t on top of the current one, with last_pg
  // (default: unchanged) and a main-tree entry count that names the commit.
  int commit(txnid_t t, pgno_t last_pg = 0, bool weak = false) {
    MDB_meta cur = *mdb_env_pick_meta(env_);
    MDB_db dbs[CORE_DBS];
    std::memcpy(dbs, cur.mm_dbs, sizeof dbs);
    dbs[MAIN_DBI].md_entries = t * 10;
    if (weak)
      dbs[FREE_DBI].md_flags |= MDB_META_WEAK;
    else
      dbs[FREE_DBI].md_flags &= uint16_t(~MDB_META_WEAK);
    MDB_txn txn{};
    txn.mt_env = env_;
    txn.mt_dbs = dbs;
    txn.mt_txnid = t;
    txn.mt_next_pgno = (last_pg ? last_pg : cur.mm_last_pg) + 1;
    return mdb_env_write_meta(&txn, MDB_META_TXN_PAGE);
  }

  // Closes the environment and makes both metas name last_pg as their last
  // page in use (the file keeps its two pages).
  void set_last_pg(pgno_t last_pg) {
    close();
    put32(data_path(), 88, last_pg);
    put32(data_path(), 4096 + 88, last_pg);
  }

  uint32_t lock_txnid() { return mdb_lload(&env_->me_txns->mti_txnid); }
};

// The bytes of a new file's first page (4096-byte pages, 1 MiB map).
Bytes fresh_page(uint32_t pgno, bool nosubdir) {
  Bytes p(4096, 0);
  p[0] = uint8_t(pgno);
  p[10] = 0x08;                              // P_META
  const uint8_t head[] = {0xDE, 0xC0, 0xEF, 0xBE, 2, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00,
                          0x00, 0x10, 0x00, 0x00, 0x08, uint8_t(nosubdir ? 0x40 : 0)};
  std::copy(std::begin(head), std::end(head), p.begin() + 16);
  std::fill(p.begin() + 56, p.begin() + 60, 0xFF); // free tree root
  std::fill(p.begin() + 84, p.begin() + 88, 0xFF); // main tree root
  p[88] = 1;                                       // mm_last_pg
  return p;
}

TEST_F(Meta, NewFileHoldsTwoIdenticalMetaPages) {
  for (bool nosubdir : {false, true}) {
    SCOPED_TRACE(nosubdir ? "file path" : "directory");
    std::string path = nosubdir ? dir_ + "/flat" : "";
    ASSERT_EQ(open_env(nosubdir ? MDB_NOSUBDIR : 0, 0, path), 0);
    Bytes want = fresh_page(0, nosubdir), page1 = fresh_page(1, nosubdir);
    want.insert(want.end(), page1.begin(), page1.end());
    EXPECT_EQ(file_bytes(nosubdir ? path : data_path()), want);
    // Equal ids: the first page wins.
    EXPECT_EQ(mdb_env_pick_meta(env_), env_->me_metas[0].load());
  }
}

TEST_F(Meta, CommitsAlternatePagesAndTouchOnlyTheRecordTail) {
  reopen();
  const Bytes fresh = file_bytes(data_path());
  ASSERT_EQ(commit(1), 0);
  const Bytes one = file_bytes(data_path());
  for (size_t i = 0; i < one.size(); i++) {
    if (one[i] != fresh[i]) {
      ASSERT_TRUE(i >= 4096 + 28 && i < 4096 + 104) << "byte " << i << " changed";
    }
  }
  EXPECT_EQ(le32(one, 4096 + 92), 1u);
  EXPECT_EQ(le32(one, 4096 + 96) | uint64_t(le32(one, 4096 + 100)) << 32, mdb_env_read_bootid());
  EXPECT_EQ(lock_txnid(), 1u);

  ASSERT_EQ(commit(2), 0);
  const Bytes two = file_bytes(data_path());
  EXPECT_EQ(le32(two, 92), 2u);
  EXPECT_TRUE(std::equal(one.begin() + 4096, one.end(), two.begin() + 4096)) << "page 1 keeps commit 1";
  for (size_t page : {0, 4096})
    EXPECT_TRUE(std::equal(fresh.begin() + page, fresh.begin() + page + 28, two.begin() + page))
        << "header, magic, version and address never change";
  EXPECT_EQ(lock_txnid(), 2u);

  reopen();
  EXPECT_EQ(info().mi_last_txnid, 2u);
  EXPECT_EQ(lock_txnid(), 2u);
}

TEST_F(Meta, BootIdIsTheFirstGroupOfTheKernelsText) {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string text;
  if (std::getline(in, text)) {
    EXPECT_EQ(mdb_env_read_bootid(), std::stoull(text.substr(0, text.find('-')), nullptr, 16));
  }
  struct Case {
    const char *text;
    uint64_t id;
  } cases[] = {
      {"8f3c2e1a-77d4-4b0e-9c1e-0123456789ab\n", 0x8f3c2e1a},
      {"00000000000000ff-1", 0xff},
      {"", 0},
      {"zz", 0},
      {"123456789abcdef0123456789abcdef012345678", 0x7fffffffffffffff}, // saturates, no overrun
  };
  for (const Case &c : cases)
    EXPECT_EQ(mdb_bootid_parse(c.text), c.id) << c.text;
}

TEST_F(Meta, OpenRefusesDamagedMetaPages) {
  struct Case {
    const char *what;
    std::function<void(const std::string &)> damage;
    int rc;
  } cases[] = {
      {"page 0 magic", [](auto &f) { put32(f, 16, 0xBEEFC0DF); }, MDB_INVALID},
      {"page 0 without P_META", [](auto &f) { put32(f, 8, 0); }, MDB_INVALID},
      {"page 0 version 3", [](auto &f) { put32(f, 20, 3); }, MDB_VERSION_MISMATCH},
      {"page 1 magic", [](auto &f) { put32(f, 4096 + 16, 0); }, MDB_INVALID},
      {"page 1 without P_META", [](auto &f) { put32(f, 4096 + 8, 0); }, MDB_INVALID},
      {"page 1 version 1", [](auto &f) { put32(f, 4096 + 20, 1); }, MDB_VERSION_MISMATCH},
      {"page size 0", [](auto &f) { put32(f, 32, 0), put32(f, 4096 + 32, 0); }, MDB_INVALID},
      {"page size 3000", [](auto &f) { put32(f, 32, 3000), put32(f, 4096 + 32, 3000); }, MDB_INVALID},
      {"page size 128", [](auto &f) { put32(f, 32, 128), put32(f, 4096 + 32, 128); }, MDB_INVALID},
      {"page size 128 KiB", [](auto &f) { put32(f, 32, 131072), put32(f, 4096 + 32, 131072); }, MDB_INVALID},
      {"pages disagree on the size", [](auto &f) { put32(f, 4096 + 32, 8192); }, MDB_INVALID},
      {"last page 0", [](auto &f) { put32(f, 88, 0), put32(f, 4096 + 88, 0); }, MDB_INVALID},
      {"used pages beyond 4 GiB", [](auto &f) { put32(f, 4096 + 88, 0xFFFFF); }, MDB_INVALID},
      {"one page only", [](auto &f) { ASSERT_EQ(truncate(f.c_str(), 4096), 0); }, MDB_INVALID},
      {"a partial header", [](auto &f) { ASSERT_EQ(truncate(f.c_str(), 100), 0); }, MDB_INVALID},
      {"version 0x00010002", [](auto &f) { put32(f, 20, 0x10002), put32(f, 4096 + 20, 0x10002); }, 0},
      {"empty file", [](auto &f) { ASSERT_EQ(truncate(f.c_str(), 0), 0); }, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    remove_files(dir_);
    reopen();
    close();
    c.damage(data_path());
    EXPECT_EQ(open_env(), c.rc);
  }
  // The empty file became a new two-page file.
  struct stat st;
  ASSERT_EQ(stat(data_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8192);
}

TEST_F(Meta, MapSizeCoversUsedPagesAndNeverShrinksInTheFile) {
  reopen();
  set_last_pg(300);
  reopen(0, 65536);
  EXPECT_EQ(info().mi_mapsize, 301u * 4096);
  ASSERT_EQ(commit(1), 0);
  EXPECT_EQ(le32(file_bytes(data_path()), 4096 + 28), 301u * 4096);

  reopen(0, 2 << 20);
  ASSERT_EQ(commit(2), 0);
  reopen(0, 1536 << 10);
  EXPECT_EQ(info().mi_mapsize, 1536u << 10);
  ASSERT_EQ(commit(3), 0); // page 1, whose other page recorded 2 MiB
  Bytes b = file_bytes(data_path());
  EXPECT_EQ(le32(b, 28), 2u << 20);
  EXPECT_EQ(le32(b, 4096 + 28), 2u << 20);
  reopen(); // no configured size: the file's
  EXPECT_EQ(info().mi_mapsize, 2u << 20);
}

// Free pages at the end of a file may never have been written, and a damaged
// meta may name pages past its end. A writable open lengthens the file to its
// pages in use, so that no read of the map faults past the end of the file; a
// read-only one leaves the file as it is.
TEST_F(Meta, WritableOpenCoversThePagesInUseWithTheFile) {
  reopen();
  set_last_pg(300);
  reopen(MDB_RDONLY);
  struct stat st;
  ASSERT_EQ(stat(data_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8192);
  reopen();
  ASSERT_EQ(stat(data_path().c_str(), &st), 0);
  ASSERT_GE(st.st_size, 301 * 4096);
  EXPECT_EQ(env_->me_map.load()[301 * 4096 - 1], 0);
}

TEST_F(Meta, FailedWriteRestoresTheSlotAndStopsTheEnvironment) {
  struct Case {
    int err;
    unsigned written;
    int rc;
  } cases[] = {{EIO, 38, EIO}, {0, 75, EIO}, {ENOSPC, 0, ENOSPC}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    remove_files(dir_);
    reopen();
    ASSERT_EQ(commit(1), 0);
    ASSERT_EQ(commit(2), 0);
    const Bytes before = file_bytes(data_path());
    mdb_test_fail_meta_write(c.err, c.written);
    EXPECT_EQ(commit(3), c.rc);
    EXPECT_TRUE(env_->me_flags & MDB_FATAL_ERROR);
    EXPECT_EQ(lock_txnid(), 2u);
    EXPECT_EQ(file_bytes(data_path()), before) << "page 1 holds exactly its old bytes";
    reopen();
    EXPECT_EQ(info().mi_last_txnid, 2u);
    EXPECT_FALSE(env_->me_flags & MDB_FATAL_ERROR);
  }
}

TEST_F(Meta, ChoiceFollowsTheSnapshotMode) {
  ASSERT_EQ(create(), 0);
  const unsigned prev = MDB_PREVSNAPSHOT, both = MDB_PREVSNAPSHOT | MDB_STEADYMETA;
  struct Case {
    unsigned flags;
    txnid_t a, b;
    bool a_weak, b_weak;
    char want;
  } cases[] = {
      {0, 1, 2, false, false, 'b'},
      {0, 2, 1, false, false, 'a'},
      {0, 3, 3, false, false, 'a'},
      {MDB_STEADYMETA, 5, 4, true, false, 'a'}, // weak or not, the newer
      {prev, 1, 2, false, false, 'a'},
      {prev, 2, 1, false, false, 'b'},
      {prev, 3, 3, false, false, 'a'},
      {both, 5, 0, false, false, 'a'},  // b never written
      {both, 5, 6, false, true, 'a'},   // steady beats a newer weak one
      {both, 5, 6, true, true, 'b'},
      {both, 5, 5, false, false, 'b'},  // tie: b
      {both, 0x10006, 5, true, false, 'a'},
  };
  for (const Case &c : cases) {
    MDB_meta a{}, b{};
    a.mm_txnid = c.a;
    b.mm_txnid = c.b;
    mdb_meta_set_flags(&a, c.a_weak ? MDB_META_WEAK : 0);
    mdb_meta_set_flags(&b, c.b_weak ? MDB_META_WEAK : 0);
    env_->me_flags = c.flags;
    EXPECT_EQ(mdb_meta_choose(env_, &a, &b), c.want == 'a' ? &a : &b)
        << std::hex << c.flags << " a=" << c.a << " b=" << c.b;
  }
  env_->me_flags = 0;
}

TEST_F(Meta, SteadyCopyGoesToTheHalfPageSlot) {
  reopen(MDB_STEADYMETA);
  EXPECT_EQ(le32(file_bytes(data_path()), 36) & 0xFFFF, 0x1008u) << "a steady-mode file starts weak";
  ASSERT_EQ(commit(1, 0, true), 0);
  ASSERT_EQ(mdb_env_sync(env_, 1), 0);
  Bytes b = file_bytes(data_path());
  EXPECT_EQ(le32(b, 2048 + 92), 1u);
  EXPECT_EQ(le32(b, 2048 + 36) & 0xFFFF, 0x0008u) << "the copy is steady";
  EXPECT_EQ(le32(b, 2048 + 80), 10u) << "commit 1's main tree";
  EXPECT_EQ(le32(b, 2048 + 16), 0u) << "magic of the half slot stays zero";
  EXPECT_EQ(env_->me_synced_txnid, 1u);
  EXPECT_EQ(lock_txnid(), 1u) << "the copy does not move the last commit";
  ASSERT_EQ(mdb_env_sync(env_, 1), 0);
  EXPECT_EQ(file_bytes(data_path()), b) << "nothing new to copy";

  // With previous-snapshot mode too, a steady commit 2 outranks the weak
  // commit 3: the picked meta never agrees with the last commit, and the
  // copy still ends, with the steady one.
  ASSERT_EQ(commit(2), 0);
  ASSERT_EQ(commit(3, 0, true), 0);
  env_->me_flags |= MDB_PREVSNAPSHOT;
  EXPECT_EQ(mdb_env_sync(env_, 1), 0);
  env_->me_flags &= ~uint32_t(MDB_PREVSNAPSHOT);
  EXPECT_EQ(le32(file_bytes(data_path()), 2048 + 92), 2u);

  reopen(MDB_STEADYMETA);
  EXPECT_EQ(info().mi_last_txnid, 3u);
  close();
  put32(data_path(), 2048 + 32, 512); // a written half slot with a foreign page size
  EXPECT_EQ(open_env(MDB_STEADYMETA), MDB_INVALID);
}

TEST_F(Meta, PreviousSnapshotRollsBackToTheOlderCommit) {
  reopen();
  const Bytes fresh = file_bytes(data_path());
  ASSERT_EQ(commit(1), 0);
  ASSERT_EQ(commit(2, 300), 0);
  // A read-only first opener prefers the older commit for itself but rolls
  // nothing back, so the lock file names the newest: a writer joining later
  // takes id 3 rather than overwriting commit 2. Its readers stand on commit
  // 2, so its map never shrinks below commit 2's pages.
  const Bytes two = file_bytes(data_path());
  reopen(MDB_RDONLY | MDB_PREVSNAPSHOT);
  EXPECT_EQ(info().mi_last_txnid, 1u);
  EXPECT_EQ(lock_txnid(), 2u);
  ASSERT_EQ(mdb_env_set_mapsize(env_, 4096), 0);
  EXPECT_EQ(info().mi_mapsize, 301u * 4096);
  EXPECT_EQ(file_bytes(data_path()), two);
  reopen(MDB_PREVSNAPSHOT);
  EXPECT_FALSE(env_->me_flags & MDB_PREVSNAPSHOT);
  EXPECT_EQ(info().mi_last_txnid, 1u);
  EXPECT_EQ(lock_txnid(), 1u) << "the next writer takes id 2";
  Bytes b = file_bytes(data_path());
  EXPECT_EQ(le32(b, 92), 0u);
  EXPECT_EQ(le32(b, 4096 + 92), 1u);
  EXPECT_EQ(le32(b, 80), 10u) << "both pages hold commit 1's trees";
  EXPECT_EQ(le32(b, 4096 + 80), 10u);

  // From snapshot 0 there is no older id: both pages are the new file's.
  close();
  remove_files(dir_);
  reopen();
  ASSERT_EQ(commit(1), 0);
  reopen(MDB_PREVSNAPSHOT);
  EXPECT_EQ(info().mi_last_txnid, 0u);
  EXPECT_EQ(file_bytes(data_path()), fresh);
}

TEST_F(Meta, LaterOpenerNeitherRollsBackNorRewindsTheLastCommit) {
  reopen();
  ASSERT_EQ(commit(1), 0);
  ASSERT_EQ(commit(2), 0);
  close();
  int go[2], stop[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe2(stop, O_NONBLOCK), 0);
  // The child keeps the environment open and commits while this process
  // opens and closes it again and again. Every commit checks that the last
  // commit id is still its predecessor's.
  pid_t pid = fork();
  if (pid == 0) {
    MDB_env *env = nullptr;
    if (mdb_env_create(&env) || mdb_env_open(env, dir_.c_str(), MDB_NOMETASYNC, 0644))
      _exit(10);
    char c = 1;
    if (write(go[1], &c, 1) != 1)
      _exit(11);
    for (txnid_t t = 3; read(stop[0], &c, 1) != 1; t++) {
      if (mdb_lload(&env->me_txns->mti_txnid) != t - 1)
        _exit(12);
      MDB_meta cur = *mdb_env_pick_meta(env);
      MDB_txn txn{};
      txn.mt_env = env;
      txn.mt_dbs = cur.mm_dbs;
      txn.mt_txnid = t;
      txn.mt_next_pgno = cur.mm_last_pg + 1;
      if (mdb_env_write_meta(&txn, MDB_META_TXN_PAGE))
        _exit(13);
    }
    _exit(0);
  }
  char c = 1;
  ASSERT_EQ(read(go[0], &c, 1), 1);
  for (int i = 0; i < 200; i++) {
    // A shared opener keeps neither the rollback flag nor rewinds anything.
    ASSERT_EQ(open_env(i % 2 ? MDB_PREVSNAPSHOT : 0), 0);
    EXPECT_FALSE(env_->me_flags & MDB_PREVSNAPSHOT);
  }
  ASSERT_EQ(write(stop[1], &c, 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GT(info().mi_last_txnid, 2u);
  for (int fd : {go[0], go[1], stop[0], stop[1]})
    ::close(fd);
}

}  // namespace
