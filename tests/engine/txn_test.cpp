// Transactions: reader slots per thread and per transaction, reset and
// renew, ids and work stamps up to the end of the id space, the writer lock
// (same-thread refusal, other threads waiting), nested transactions and
// their refusals, the parent's state after a child ends (reclaimed pages,
// cursors, renumbered stamps), a dead environment, the remap when another
// process grew the file, statistics, and snapshot isolation and nested
// views over real writes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "test_env.h"
#include "tree_file.h"

namespace {

using namespace std::chrono_literals;
using tree_file::File;

class Txn : public EngineEnv {
 protected:
  /* Writes a data file whose last commit has id last (and, when given, main
   * as the main tree) before the environment opens it. */
  void craft(txnid_t last, unsigned psize = 4096) {
    File f(psize);
    f.write(data_path(), File::empty(0), last);
  }
  MDB_reader *slots() { return mdb_txns_readers(env_->me_txns); }
  uint32_t numreaders() { return mdb_lload(&env_->me_txns->mti_numreaders); }
};

// ---- Reader slots -------------------------------------------------------------

TEST_F(Txn, ReaderSlotsBelongToThreads) {
  ASSERT_EQ(open(), 0);
  MDB_txn *r1 = begin(MDB_RDONLY);
  MDB_txn *r2 = nullptr;
  EXPECT_EQ(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &r2), MDB_BAD_RSLOT);
  MDB_reader *slot = r1->mt_reader;
  EXPECT_EQ(mdb_lload(&slot->mr_txnid), r1->mt_txnid);
  mdb_txn_abort(r1);
  EXPECT_EQ(mdb_lload(&slot->mr_txnid), MDB_RTXN_IDLE);
  EXPECT_EQ(mdb_lload(&slot->mr_pid), uint32_t(getpid())); /* stays with the thread */

  r2 = begin(MDB_RDONLY);
  EXPECT_EQ(r2->mt_reader, slot);
  EXPECT_EQ(numreaders(), 1u);
  std::thread([&] {
    MDB_txn *other = nullptr;
    ASSERT_EQ(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &other), 0);
    EXPECT_NE(other->mt_reader, slot);
    mdb_txn_abort(other);
  }).join();
  EXPECT_EQ(numreaders(), 2u);
  mdb_txn_abort(r2);
}

TEST_F(Txn, ReaderSlotsBelongToTransactionsWithNoTls) {
  ASSERT_EQ(open({MDB_NOTLS}), 0);
  std::vector<MDB_txn *> txns;
  for (int i = 0; i < 126; i++) {
    MDB_txn *txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), 0) << i;
    txns.push_back(txn);
  }
  EXPECT_NE(txns[0]->mt_reader, txns[1]->mt_reader);
  MDB_txn *extra = nullptr;
  EXPECT_EQ(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &extra), MDB_READERS_FULL);
  MDB_reader *freed = txns.back()->mt_reader;
  mdb_txn_abort(txns.back());
  txns.pop_back();
  EXPECT_EQ(mdb_lload(&freed->mr_pid), 0u);
  ASSERT_EQ(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &extra), 0);
  EXPECT_EQ(extra->mt_reader, freed);
  mdb_txn_abort(extra);
  for (MDB_txn *txn : txns)
    mdb_txn_abort(txn);
  for (uint32_t i = 0; i < numreaders(); i++)
    EXPECT_EQ(mdb_lload(&slots()[i].mr_pid), 0u) << i;
}

TEST_F(Txn, ResetAndRenew) {
  for (unsigned flags : {0u, unsigned(MDB_NOTLS)}) {
    SCOPED_TRACE(flags);
    ASSERT_EQ(open({flags}), 0);
    MDB_txn *r = begin(MDB_RDONLY);
    MDB_reader *slot = r->mt_reader;
    mdb_txn_reset(r);
    EXPECT_EQ(mdb_lload(&slot->mr_txnid), MDB_RTXN_IDLE);
    EXPECT_EQ(mdb_lload(&slot->mr_pid), uint32_t(getpid()));
    MDB_val k = val("k"), d;
    EXPECT_EQ(mdb_get(r, MAIN_DBI, &k, &d), EINVAL); /* no handles once ended */
    MDB_stat st;
    EXPECT_EQ(mdb_stat(r, MAIN_DBI, &st), EINVAL);
    ASSERT_EQ(mdb_txn_renew(r), 0);
    EXPECT_EQ(r->mt_reader, slot);
    EXPECT_EQ(mdb_lload(&slot->mr_txnid), r->mt_txnid);
    EXPECT_EQ(mdb_get(r, MAIN_DBI, &k, &d), MDB_NOTFOUND);
    EXPECT_EQ(mdb_txn_renew(r), EINVAL); /* not reset */
    mdb_txn_reset(r);
    mdb_txn_abort(r);
    // A MDB_NOTLS transaction's slot is released only by the abort.
    EXPECT_EQ(mdb_lload(&slot->mr_pid), flags ? 0u : uint32_t(getpid()));
    MDB_txn *w = begin();
    EXPECT_EQ(mdb_txn_renew(w), EINVAL);
    mdb_txn_reset(w); /* ignored */
    EXPECT_EQ(w->mt_flags & MDB_TXN_FINISHED, 0u);
    mdb_txn_abort(w);
  }
}

// ---- Ids and stamps -----------------------------------------------------------

TEST_F(Txn, WriteIdsAndWorkStamps) {
  struct Case {
    txnid_t last;
    unsigned flags;
    txnid_t id, stamp;
  } cases[] = {
      {0, 0, 1, 16},
      {14, 0, 15, 16},
      {15, 0, 16, 32},
      {30, 0, 31, 32},
      {31, 0, 32, 48},
      {0xFFFFFFEE, 0, 0xFFFFFFEF, 0xFFFFFFF0},
      {5, MDB_WRITEMAP, 6, 6},
      {31, MDB_WRITEMAP, 32, 32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.last);
    close();
    std::remove(data_path().c_str());
    std::remove((dir_ + "/lock.mdb").c_str());
    if (c.last)
      craft(c.last);
    ASSERT_EQ(open({c.flags}), 0);
    MDB_txn *w = begin();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->mt_txnid, c.id);
    EXPECT_EQ(w->mt_workid, c.stamp);
    EXPECT_EQ(w->mt_last_workid, c.stamp);
    mdb_txn_abort(w);
    MDB_txn *r = begin(MDB_RDONLY);
    EXPECT_EQ(r->mt_txnid, c.last);
    mdb_txn_abort(r);
  }
}

TEST_F(Txn, WritesAreRefusedAtTheEndOfTheIdSpace) {
  craft(0xFFFFFFEF);
  std::string before;
  {
    FILE *f = std::fopen(data_path().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[8192];
    before.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  ASSERT_EQ(open(), 0);
  MDB_txn *w = nullptr;
  EXPECT_EQ(mdb_txn_begin(env_, nullptr, 0, &w), EOVERFLOW);
  EXPECT_EQ(env_->me_txn, nullptr);
  MDB_txn *r = begin(MDB_RDONLY); /* reading goes on */
  EXPECT_EQ(r->mt_txnid, 0xFFFFFFEFu);
  mdb_txn_abort(r);
  // The refusal left the writer lock free (another thread gets the same
  // answer at once instead of waiting).
  std::thread([&] {
    MDB_txn *w2 = nullptr;
    EXPECT_EQ(mdb_txn_begin(env_, nullptr, 0, &w2), EOVERFLOW);
  }).join();
  close();
  FILE *f = std::fopen(data_path().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[8192];
  EXPECT_EQ(std::string(buf, std::fread(buf, 1, sizeof buf, f)), before);
  std::fclose(f);
}

// ---- The writer lock ------------------------------------------------------------

TEST_F(Txn, WriterLockRefusesItsHolderAndSerialisesOthers) {
  for (unsigned flags : {0u, unsigned(MDB_NOLOCK)}) {
    SCOPED_TRACE(flags);
    ASSERT_EQ(open({flags}), 0);
    /* A second environment of the process on the same files shares the
     * lock, with or without a lock file. */
    MDB_env *env2 = nullptr;
    ASSERT_EQ(mdb_env_create(&env2), 0);
    ASSERT_EQ(mdb_env_open(env2, dir_.c_str(), flags, 0644), 0);
    MDB_txn *w = begin();
    MDB_txn *again = nullptr;
    EXPECT_EQ(mdb_txn_begin(env_, nullptr, 0, &again), EBUSY);
    EXPECT_EQ(mdb_txn_begin(env2, nullptr, 0, &again), EBUSY);
    MDB_txn *r = begin(MDB_RDONLY); /* readers never wait */
    mdb_txn_abort(r);
    std::atomic<int> state{0};
    std::thread other([&] {
      MDB_txn *w2 = nullptr;
      state = 1;
      int rc = mdb_txn_begin(env2, nullptr, 0, &w2);
      state = rc ? -1 : 2;
      mdb_txn_abort(w2);
    });
    while (state == 0)
      std::this_thread::yield();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(state, 1); /* still waiting for the writer */
    mdb_txn_abort(w);
    other.join();
    EXPECT_EQ(state, 2);
    mdb_env_close(env2);
    close();
  }
}

// A transaction's block grows with the handle count: with a count whose
// block size does not fit a 32-bit size, begin answers ENOMEM instead of
// allocating a wrapped-around small block.
TEST_F(Txn, BlockSizesThatDoNotFitAreRefused) {
  if (sizeof(size_t) > 4)
    GTEST_SKIP() << "every handle count fits a 64-bit size";
  ASSERT_EQ(open(), 0);
  const uint32_t maxdbs = env_->me_maxdbs;
  struct Case {
    const char *what;
    size_t per_dbi;
    bool child;
  } cases[] = {{"read-only", sizeof(MDB_db) + 1, false},
               {"nested", sizeof(MDB_cursor *) + sizeof(MDB_db) + 1, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MDB_txn *parent = c.child ? begin() : nullptr;
    /* The smallest count whose block wraps past 2^32. */
    env_->me_maxdbs = uint32_t(SIZE_MAX / c.per_dbi + 1);
    MDB_txn *txn = nullptr;
    EXPECT_EQ(mdb_txn_begin(env_, parent, c.child ? 0 : MDB_RDONLY, &txn), ENOMEM);
    env_->me_maxdbs = maxdbs;
    if (parent)
      mdb_txn_abort(parent);
  }
}

// Two commits between a reader's taking its id and copying its meta (the
// second rewriting that meta slot): the reader must not keep the newer
// record under the older id.
TEST_F(Txn, ReadBeginCopiesTheMetaOfTheIdItHolds) {
  ASSERT_EQ(open(), 0);
  static std::function<void()> commit_two;
  commit_two = [&] {
    commit_two = nullptr;
    std::thread([&] {
      for (const char *k : {"b", "c"}) {
        MDB_txn *w = begin();
        EXPECT_EQ(put(w, MAIN_DBI, k, "v"), 0);
        EXPECT_EQ(mdb_txn_commit(w), 0);
      }
    }).join();
  };
  MDB_txn *w = begin();
  ASSERT_EQ(put(w, MAIN_DBI, "a", "v"), 0);
  ASSERT_EQ(mdb_txn_commit(w), 0);
  MDB_txn *r = begin(MDB_RDONLY);
  const txnid_t first = r->mt_txnid; /* holds one entry */
  mdb_txn_abort(r);
  mdb_test_reader_snapshot = [](MDB_txn *) {
    if (commit_two)
      commit_two();
  };
  r = begin(MDB_RDONLY);
  mdb_test_reader_snapshot = nullptr;
  EXPECT_EQ(r->mt_txnid, first + 2);
  EXPECT_EQ(r->mt_dbs[MAIN_DBI].md_entries, r->mt_txnid - first + 1);
  mdb_txn_abort(r);
}

// ---- Nested transactions --------------------------------------------------------

TEST_F(Txn, NestedTransactionRules) {
  ASSERT_EQ(open(), 0);
  MDB_txn *parent = begin();
  MDB_txn *child = begin(0, parent);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->mt_parent, parent);
  EXPECT_EQ(parent->mt_child, child);
  EXPECT_EQ(child->mt_txnid, parent->mt_txnid);
  EXPECT_EQ(child->mt_workid, parent->mt_last_workid + 16);
  MDB_txn *second = nullptr;
  EXPECT_EQ(mdb_txn_begin(env_, parent, 0, &second), MDB_BAD_TXN);
  MDB_val k = val("k"), d;
  EXPECT_EQ(mdb_get(parent, MAIN_DBI, &k, &d), MDB_BAD_TXN); /* the parent waits */
  EXPECT_EQ(mdb_get(child, MAIN_DBI, &k, &d), MDB_NOTFOUND);
  MDB_txn *grandchild = begin(0, child);
  EXPECT_EQ(grandchild->mt_workid, child->mt_last_workid + 16);
  mdb_txn_abort(grandchild);
  mdb_txn_abort(child);
  EXPECT_EQ(parent->mt_child, nullptr);
  EXPECT_EQ(parent->mt_flags & MDB_TXN_HAS_CHILD, 0u);
  EXPECT_EQ(mdb_get(parent, MAIN_DBI, &k, &d), MDB_NOTFOUND);
  mdb_txn_abort(parent);

  MDB_txn *r = begin(MDB_RDONLY);
  EXPECT_EQ(mdb_txn_begin(env_, r, 0, &second), EINVAL);
  EXPECT_EQ(mdb_txn_begin(env_, r, MDB_RDONLY, &second), EINVAL);
  mdb_txn_abort(r);

  ASSERT_EQ(open({MDB_WRITEMAP}), 0);
  parent = begin();
  EXPECT_EQ(mdb_txn_begin(env_, parent, 0, &second), MDB_BAD_TXN);
  mdb_txn_abort(parent);

  ASSERT_EQ(open({MDB_RDONLY}), 0);
  EXPECT_EQ(mdb_txn_begin(env_, nullptr, 0, &second), EACCES);
}

TEST_F(Txn, ChildEndRestoresTheParentsListsAndCursors) {
  ASSERT_EQ(open(), 0);
  MDB_txn *parent = begin();
  // A reclaimed-page list and a cursor of the parent.
  MDB_IDL pghead = mdb_midl_alloc(8);
  for (MDB_ID id : {40u, 30u, 20u})
    mdb_midl_xappend(pghead, id);
  env_->me_pghead = pghead;
  env_->me_pglast = 7;
  auto *cx = static_cast<MDB_cursor_couple *>(mdb_calloc(1, sizeof(MDB_cursor_couple)));
  mdb_cursor_init(&cx->outer, parent, MAIN_DBI, &cx->inner);
  parent->mt_cursors[MAIN_DBI] = &cx->outer;
  const MDB_cursor saved = cx->outer;

  // Every allocation of the child's begin may fail: each failure leaves the
  // parent exactly as it was.
  MDB_txn *child = nullptr;
  int rc;
  for (long n = 0;; n++) {
    mdb_test_fail_alloc_after(n);
    rc = mdb_txn_begin(env_, parent, 0, &child);
    mdb_test_fail_alloc_after(-1);
    if (!rc)
      break;
    EXPECT_EQ(rc, ENOMEM);
    EXPECT_EQ(env_->me_pghead, pghead);
    EXPECT_EQ(parent->mt_child, nullptr);
    EXPECT_EQ(parent->mt_flags & MDB_TXN_HAS_CHILD, 0u);
    EXPECT_EQ(parent->mt_cursors[MAIN_DBI], &cx->outer);
    EXPECT_EQ(cx->outer.mc_txn, parent);
    EXPECT_EQ(cx->outer.mc_backup, nullptr);
  }
  // The child works on copies.
  ASSERT_NE(env_->me_pghead, pghead);
  EXPECT_EQ(std::vector<MDB_ID>(env_->me_pghead, env_->me_pghead + 4),
            std::vector<MDB_ID>(pghead, pghead + 4));
  ASSERT_EQ(mdb_midl_append(&env_->me_pghead, 10), 0);
  env_->me_pglast = 9;
  EXPECT_EQ(cx->outer.mc_txn, child);
  EXPECT_EQ(cx->outer.mc_db, &child->mt_dbs[MAIN_DBI]);
  EXPECT_EQ(child->mt_cursors[MAIN_DBI], &cx->outer);
  cx->outer.mc_flags |= C_EOF;

  mdb_txn_abort(child);
  EXPECT_EQ(env_->me_pghead, pghead);
  EXPECT_EQ(env_->me_pglast, 7u);
  EXPECT_EQ(std::vector<MDB_ID>(pghead, pghead + 4), (std::vector<MDB_ID>{3, 40, 30, 20}));
  EXPECT_EQ(cx->outer.mc_txn, parent);
  EXPECT_EQ(cx->outer.mc_db, saved.mc_db);
  EXPECT_EQ(cx->outer.mc_flags, saved.mc_flags);
  EXPECT_EQ(cx->outer.mc_backup, nullptr);
  mdb_txn_abort(parent); /* frees the list and the cursor */
  EXPECT_EQ(env_->me_pghead, nullptr);
}

TEST_F(Txn, AbortingAParentEndsItsChildAndFreesTheWriter) {
  ASSERT_EQ(open(), 0);
  MDB_txn *parent = begin();
  MDB_txn *child = begin(0, parent);
  begin(0, child);
  mdb_txn_abort(parent);
  EXPECT_EQ(env_->me_txn, nullptr);
  std::atomic<int> rc{-1};
  std::thread other([&] {
    MDB_txn *w = nullptr;
    rc = mdb_txn_begin(env_, nullptr, 0, &w);
    mdb_txn_abort(w);
  });
  for (int i = 0; i < 500 && rc == -1; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rc, 0);
  other.join();
  mdb_txn_abort(env_->me_txn0); /* a finished record: nothing happens */
  EXPECT_TRUE(env_->me_txn0->mt_flags & MDB_TXN_FINISHED);
}

// The stamps of a chain are renumbered when a child's stamp would pass
// 2^32; every dirty page then carries its owner's new stamp, whatever stamp
// (its own, a committed child's) it had.
TEST_F(Txn, StampsAreRenumberedBeforeTheyWrap) {
  craft(40); /* the parent's id is 41 */
  ASSERT_EQ(open(), 0);
  MDB_txn *parent = begin();
  const unsigned psize = env_->me_psize;
  std::vector<MDB_page *> pages;
  for (pgno_t pg : {5u, 9u}) {
    MDB_page *mp = static_cast<MDB_page *>(mdb_calloc(1, psize));
    mp->mp_pgno = pg;
    MDB_ID2 entry{pg, mp};
    ASSERT_EQ(mdb_mid2l_insert(parent->mt_dirty_list, &entry), 0);
    pages.push_back(mp);
  }
  parent->mt_workid = 0xFFFFFF00;
  parent->mt_last_workid = 0xFFFFFFF8;
  pages[0]->mp_txnid = 0xFFFFFF00; /* the parent's own */
  pages[1]->mp_txnid = 0xFFFFFFF8; /* a committed child's */
  MDB_txn *child = begin(0, parent);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(parent->mt_workid, 48u); /* (41 & ~15) + 16 */
  EXPECT_EQ(parent->mt_last_workid, 48u);
  EXPECT_EQ(child->mt_workid, 64u);
  for (MDB_page *mp : pages)
    EXPECT_EQ(mp->mp_txnid, 48u);
  mdb_txn_abort(child);
  for (MDB_page *mp : pages)
    EXPECT_EQ(mp->mp_txnid, 48u);
  parent->mt_dirty_list[0].mid = 0; /* the pages are the test's own */
  for (MDB_page *mp : pages)
    mdb_free(mp);
  mdb_txn_abort(parent);

  // At the top of the id space no renumbering leaves room for a child.
  close();
  std::remove(data_path().c_str());
  craft(0xFFFFFFEE);
  ASSERT_EQ(open(), 0);
  parent = begin();
  EXPECT_EQ(mdb_txn_begin(env_, parent, 0, &child), EOVERFLOW);
  EXPECT_EQ(parent->mt_child, nullptr);
  mdb_txn_abort(parent);
}

// ---- A dead environment -----------------------------------------------------------

TEST_F(Txn, FatalErrorGivesPanicAndReleasesWhatBeginTook) {
  ASSERT_EQ(open(), 0);
  env_->me_flags |= MDB_FATAL_ERROR;
  MDB_txn *txn = nullptr;
  EXPECT_EQ(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), MDB_PANIC);
  EXPECT_EQ(mdb_txn_begin(env_, nullptr, 0, &txn), MDB_PANIC);
  ASSERT_EQ(numreaders(), 1u);
  EXPECT_EQ(mdb_lload(&slots()[0].mr_txnid), MDB_RTXN_IDLE);
  EXPECT_EQ(env_->me_txn, nullptr);
  env_->me_flags &= ~MDB_FATAL_ERROR;
  // Neither the writer lock nor the slot is held any more.
  std::thread([&] {
    MDB_txn *w = nullptr;
    EXPECT_EQ(mdb_txn_begin(env_, nullptr, 0, &w), 0);
    mdb_txn_abort(w);
  }).join();
  txn = begin(MDB_RDONLY);
  mdb_txn_abort(txn);
}

// ---- Remap at begin ---------------------------------------------------------------

// Another process grows the file far past this process's 1 MiB map and
// commits; the next transaction here remaps and reads the new tree, while a
// transaction begun before keeps reading its snapshot.
TEST_F(Txn, BeginRemapsAfterAnotherProcessGrewTheFile) {
  const unsigned psize = 4096;
  std::vector<tree_file::Item> small{tree_file::plain("a", "old")};
  File before(psize);
  MDB_db t1 = before.tree(small);
  before.write(data_path(), t1, 1);
  ASSERT_EQ(open({MDB_NOTLS, psize, 1u << 20}), 0); /* two readers on this thread */
  ASSERT_EQ(env_->me_mapsize, 1u << 20);
  MDB_txn *old_reader = begin(MDB_RDONLY);

  // The grown file: the old pages as they are, then a tree of 3 MiB.
  File after(psize);
  after.tree(small);
  std::vector<tree_file::Item> items;
  for (int i = 0; i < 3000; i++)
    items.push_back(tree_file::plain(tree_file::le(__builtin_bswap32(i), 4), std::string(900, char('a' + i % 26))));
  MDB_db t2 = after.tree(items);
  const pgno_t next_pgno = after.next_pgno();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The committing process: its own environment, the file written in
    // place, then the commit published in the lock file.
    MDB_env *env;
    if (mdb_env_create(&env) || mdb_env_open(env, dir_.c_str(), 0, 0644))
      _exit(1);
    after.write(data_path(), after.meta(t2, 2), File::Meta{t1, 1, 2});
    mdb_lstore(&env->me_txns->mti_txnid, 2);
    mdb_env_close(env);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  MDB_txn *r = begin(MDB_RDONLY);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->mt_txnid, 2u);
  const uint64_t expected = ((uint64_t(next_pgno) * 2 * psize) & ~uint64_t(262143)) + 262144;
  EXPECT_EQ(env_->me_mapsize, expected);
  for (int i = 0; i < 3000; i++) {
    std::string v = get(r, MAIN_DBI, tree_file::le(__builtin_bswap32(i), 4));
    ASSERT_EQ(v, std::string(900, char('a' + i % 26))) << i;
  }
  EXPECT_EQ(get(old_reader, MAIN_DBI, "a"), "old");
  EXPECT_EQ(get(old_reader, MAIN_DBI, tree_file::le(0, 4)), kNotFound);
  mdb_txn_abort(r);
  mdb_txn_abort(old_reader);
}

// ---- Statistics ---------------------------------------------------------------------

TEST_F(Txn, StatReportsTheTreeAsTheTransactionSeesIt) {
  File f(512);
  std::vector<tree_file::Item> items;
  for (int i = 0; i < 300; i++)
    items.push_back(tree_file::plain(tree_file::le(__builtin_bswap32(i), 4), "value"));
  MDB_db main = f.tree(items);
  f.write(data_path(), main);
  ASSERT_EQ(open({0, 512}), 0);
  MDB_txn *r = begin(MDB_RDONLY);
  MDB_stat st{};
  ASSERT_EQ(mdb_stat(r, MAIN_DBI, &st), 0);
  EXPECT_EQ(st.ms_psize, 512u);
  EXPECT_EQ(st.ms_depth, main.md_depth);
  EXPECT_GE(st.ms_depth, 2u);
  EXPECT_EQ(st.ms_branch_pages, main.md_branch_pages);
  EXPECT_EQ(st.ms_leaf_pages, main.md_leaf_pages);
  EXPECT_EQ(st.ms_entries, 300u);
  EXPECT_EQ(mdb_stat(r, 7, &st), EINVAL);
  EXPECT_EQ(mdb_stat(r, MAIN_DBI, nullptr), EINVAL);
  EXPECT_EQ(mdb_stat(nullptr, MAIN_DBI, &st), EINVAL);
  r->mt_flags |= MDB_TXN_ERROR;
  EXPECT_EQ(mdb_stat(r, MAIN_DBI, &st), MDB_BAD_TXN);
  mdb_txn_abort(r);
}

// ---- Over real writes ---------------------------------------------------------------

TEST_F(Txn, SnapshotIsolationAcrossThreadsAndProcesses) {
  ASSERT_EQ(open(), 0);
  MDB_txn *w = begin();
  ASSERT_EQ(put(w, MAIN_DBI, "a", "1"), 0);
  ASSERT_EQ(mdb_txn_commit(w), 0);
  MDB_txn *r = begin(MDB_RDONLY);
  const txnid_t seen = r->mt_txnid;
  std::thread([&] {
    MDB_txn *w2 = begin();
    ASSERT_EQ(put(w2, MAIN_DBI, "a", "2"), 0);
    ASSERT_EQ(mdb_txn_commit(w2), 0);
  }).join();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    MDB_env *env;
    MDB_txn *w3;
    MDB_val k = val("b"), v = val("3");
    if (mdb_env_create(&env) || mdb_env_open(env, dir_.c_str(), 0, 0644) ||
        mdb_txn_begin(env, nullptr, 0, &w3) || mdb_put(w3, MAIN_DBI, &k, &v, 0) || mdb_txn_commit(w3))
      _exit(1);
    mdb_env_close(env);
    _exit(0);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(get(r, MAIN_DBI, "a"), "1");
  EXPECT_EQ(get(r, MAIN_DBI, "b"), kNotFound);
  EXPECT_EQ(r->mt_txnid, seen);
  mdb_txn_reset(r);
  ASSERT_EQ(mdb_txn_renew(r), 0);
  EXPECT_EQ(r->mt_txnid, seen + 2);
  EXPECT_EQ(get(r, MAIN_DBI, "a"), "2");
  EXPECT_EQ(get(r, MAIN_DBI, "b"), "3");
  mdb_txn_abort(r);
}

TEST_F(Txn, NestedCommitAndAbortKeepTheParentsView) {
  ASSERT_EQ(open(), 0);
  MDB_txn *parent = begin();
  ASSERT_EQ(put(parent, MAIN_DBI, "k", "1"), 0);
  MDB_txn *child = begin(0, parent);
  EXPECT_EQ(get(child, MAIN_DBI, "k"), "1");
  ASSERT_EQ(put(child, MAIN_DBI, "k2", "2"), 0);
  ASSERT_EQ(del(child, MAIN_DBI, "k"), 0);
  EXPECT_EQ(get(child, MAIN_DBI, "k"), kNotFound);
  mdb_txn_abort(child);
  EXPECT_EQ(get(parent, MAIN_DBI, "k"), "1");
  EXPECT_EQ(get(parent, MAIN_DBI, "k2"), kNotFound);
  child = begin(0, parent);
  ASSERT_EQ(put(child, MAIN_DBI, "k3", "3"), 0);
  ASSERT_EQ(mdb_txn_commit(child), 0);
  EXPECT_EQ(get(parent, MAIN_DBI, "k3"), "3");
  ASSERT_EQ(mdb_txn_commit(parent), 0);
  MDB_txn *r = begin(MDB_RDONLY);
  EXPECT_EQ(get(r, MAIN_DBI, "k"), "1");
  EXPECT_EQ(get(r, MAIN_DBI, "k3"), "3");
  mdb_txn_abort(r);
}

TEST_F(Txn, HandlesOfAnAbortedTransactionAreForgotten) {
  ASSERT_EQ(open(), 0);
  MDB_txn *w = begin();
  MDB_dbi d = dbi(w, "gone");
  ASSERT_EQ(put(w, d, "x", "y"), 0);
  mdb_txn_abort(w);
  EXPECT_EQ(env_->me_dbxs[d].md_name.mv_size, 0u);
  MDB_txn *r = begin(MDB_RDONLY);
  MDB_dbi again;
  EXPECT_EQ(mdb_dbi_open(r, "gone", 0, &again), MDB_NOTFOUND);
  MDB_val k = val("x"), v;
  EXPECT_EQ(mdb_get(r, d, &k, &v), EINVAL);
  mdb_txn_abort(r);
}

}  // namespace
