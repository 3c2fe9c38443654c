// Cursor delete and rebalancing: whole trees emptied in random order, the
// fill threshold, root collapse, where cursors stand after a delete, values
// of a key removed one by one or all at once, overflow runs and sub-databases
// freed, deletes in a full file, and named-database records.
#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "write_env.h"

namespace {

class DeleteTest : public WriteEnv {
 protected:
  MDB_cursor *cursor_on(const std::string &k) {
    MDB_cursor *mc;
    EXPECT_EQ(mdb_cursor_open(txn_, d_, &mc), 0);
    MDB_val key = val(k), data;
    EXPECT_EQ(mdb_cursor_get(mc, &key, &data, MDB_SET), 0) << k;
    return mc;
  }
  static std::string move(MDB_cursor *mc, MDB_cursor_op op) {
    MDB_val k, v;
    int rc = mdb_cursor_get(mc, &k, &v, op);
    return rc ? failed(rc) : str(k);
  }
};

TEST_F(DeleteTest, EmptyingADeepTreeInRandomOrderFreesEveryPage) {
  EnvOptions o;
  o.psize = 512;
  start(0, o);
  const int n = 10000;
  std::vector<int> order(n);
  for (int i = 0; i < n; i++) {
    order[i] = i;
    ASSERT_EQ(put(txn_, d_, key(i), "value" + std::to_string(i)), 0);
  }
  ASSERT_EQ(commit(), 0);
  txn_ = begin();
  d_ = dbi(txn_, "db");
  ASSERT_GE(stat(d_).ms_depth, 3u);
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  std::set<std::string> model;
  for (int i = 0; i < n; i++)
    model.insert(key(i));
  for (int i = 0; i < n; i++) {
    ASSERT_EQ(del(txn_, d_, key(order[i])), 0) << i;
    model.erase(key(order[i]));
    if (i % 500 == 499) {
      ASSERT_EQ(keys(txn_, d_), std::vector<std::string>(model.begin(), model.end())) << i;
      TreeChecker tc(txn_);
      ASSERT_EQ(tc.check_dbi(d_), "") << i;
    }
  }
  const MDB_stat st = stat(d_);
  EXPECT_EQ(st.ms_depth, 0u);
  EXPECT_EQ(st.ms_branch_pages + st.ms_leaf_pages + st.ms_overflow_pages + st.ms_entries, 0u);
  EXPECT_EQ(txn_->mt_dbs[d_].md_root, P_INVALID);
  ASSERT_EQ(commit(), 0);
  EXPECT_EQ(env_fault(), "");
}

/* With 4096-byte pages a leaf is rebalanced when its used bytes drop below
 * 1020 (a quarter); at exactly 1020 it is left alone. */
TEST_F(DeleteTest, LeavesBelowAQuarterAreRebalanced) {
  auto separator = [this](const std::string &k) {
    MDB_cursor *mc = cursor_on(k);
    MDB_node *n = NODEPTR(mc->mc_pg[0], 1);
    std::string sep = str(MDB_val{NODEKSZ(n), NODEKEY(n)});
    mdb_cursor_close(mc);
    return sep;
  };
  for (unsigned last : {106u, 104u}) { /* the right leaf ends at 1020, then 1018 bytes */
    SCOPED_TRACE(last);
    start();
    /* Nodes of 112 bytes (114 with their pointer), key 50's of `last`. */
    for (int i = 0; i < 60; i++)
      ASSERT_EQ(put(txn_, d_, key(i), std::string((i == 50 ? last : 112) - 8 - 9, 'v')), 0);
    ASSERT_EQ(stat(d_).ms_leaf_pages, 2u);
    MDB_cursor *mc = cursor_on(key(59));
    MDB_val first, v;
    ASSERT_EQ(mdb_cursor_get(mc, &first, &v, MDB_FIRST), 0);
    mdb_cursor_close(mc);
    mc = cursor_on(key(59));
    MDB_node *n0 = NODEPTR(mc->mc_pg[mc->mc_top], 0);
    const int r = std::stoi(str(MDB_val{NODEKSZ(n0), NODEKEY(n0)}).substr(3));
    mdb_cursor_close(mc);
    ASSERT_LE(r, 42);
    /* Keep 42..49, 50 and 51 on the right leaf: each delete leaves it above
     * a quarter. */
    for (int i = 59; i > 51; i--)
      ASSERT_EQ(del(txn_, d_, key(i)), 0);
    for (int i = r; i < 42; i++)
      ASSERT_EQ(del(txn_, d_, key(i)), 0);
    mc = cursor_on(key(51));
    ASSERT_EQ(4096 - PAGEHDRSZ - unsigned(SIZELEFT(mc->mc_pg[mc->mc_top])), 8 * 114 + last + 2 + 114);
    mdb_cursor_close(mc);
    const std::string sep = separator(key(51));

    ASSERT_EQ(del(txn_, d_, key(51)), 0);
    if (last == 106)
      EXPECT_EQ(separator(key(50)), sep) << "at 1020 bytes nothing moves";
    else
      EXPECT_NE(separator(key(50)), sep) << "below 1020 bytes a node is borrowed";
    EXPECT_EQ(stat(d_).ms_leaf_pages, 2u);
    TreeChecker tc(txn_);
    EXPECT_EQ(tc.check_dbi(d_), "");
    mdb_txn_abort(txn_);
    txn_ = nullptr;
  }
}

TEST_F(DeleteTest, RootCollapsesAndCursorsLoseALevel) {
  start();
  for (int i = 0; i < 60; i++)
    ASSERT_EQ(put(txn_, d_, key(i), std::string(100, 'v')), 0);
  ASSERT_EQ(stat(d_).ms_depth, 2u);
  ASSERT_EQ(stat(d_).ms_leaf_pages, 2u);
  MDB_cursor *survivor = cursor_on(key(3));
  for (int i = 59; i > 5; i--)
    ASSERT_EQ(del(txn_, d_, key(i)), 0);
  const MDB_stat st = stat(d_);
  EXPECT_EQ(st.ms_depth, 1u);
  EXPECT_EQ(st.ms_branch_pages, 0u);
  EXPECT_EQ(st.ms_leaf_pages, 1u);
  EXPECT_EQ(survivor->mc_snum, 1u);
  EXPECT_EQ(move(survivor, MDB_GET_CURRENT), key(3));
  EXPECT_EQ(move(survivor, MDB_NEXT), key(4));
  ASSERT_EQ(commit(), 0);
  EXPECT_EQ(env_fault(), "");
}

/* After a delete the cursor stands on the pair that followed: NEXT returns
 * it, PREV the one before. */
TEST_F(DeleteTest, CursorsStandOnThePairThatFollowed) {
  start();
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(put(txn_, d_, key(i), std::string(200, 'v')), 0);
  /* The last key of the first leaf, with a leaf after it. */
  MDB_cursor *probe = cursor_on(key(0));
  const int first_leaf_last = int(NUMKEYS(probe->mc_pg[probe->mc_top])) - 1;
  mdb_cursor_close(probe);
  ASSERT_LT(first_leaf_last, 98);

  struct Case {
    const char *what;
    int at;
    bool second;
    MDB_cursor_op op;
    std::string want;
  } cases[] = {
      {"middle", 50, false, MDB_NEXT, key(51)},
      {"middle, second cursor", 40, true, MDB_NEXT, key(41)},
      {"end of a leaf", first_leaf_last, false, MDB_NEXT, key(first_leaf_last + 1)},
      {"prev", 60, false, MDB_PREV, key(59)},
      {"final key", 99, false, MDB_NEXT, kNotFound},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MDB_cursor *a = cursor_on(key(c.at)), *b = c.second ? cursor_on(key(c.at)) : nullptr;
    ASSERT_EQ(mdb_cursor_del(a, 0), 0);
    EXPECT_EQ(move(b ? b : a, c.op), c.want);
    mdb_cursor_close(a);
    if (b)
      mdb_cursor_close(b);
  }
  EXPECT_EQ(move(cursor_on(key(98)), MDB_NEXT), kNotFound);
}

/* A cursor linked for the length of an operation is linked once, even when
 * it (or, for a sub-cursor, its parent) is listed already, and the list is
 * whole again whatever order the links end in. */
TEST_F(DeleteTest, TrackingLinksOnceAndEndsInAnyOrder) {
  start(MDB_DUPSORT);
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(put(txn_, d_, "k", key(i)), 0);
  MDB_cursor *c = cursor_on("k");
  ASSERT_TRUE(c->mc_xcursor->mx_cursor.mc_flags & C_INITIALIZED);
  auto list = [&] {
    std::vector<MDB_cursor *> v; /* a loop shows as a list of 8 */
    for (MDB_cursor *m = txn_->mt_cursors[d_]; m && v.size() < 8; m = m->mc_next)
      v.push_back(m);
    return v;
  };
  const std::vector<MDB_cursor *> before = list();
  for (MDB_cursor *listed : {c, &c->mc_xcursor->mx_cursor}) {
    {
      MDB_tracking again(listed);
      EXPECT_EQ(list(), before);
    }
    EXPECT_EQ(list(), before);
  }
  MDB_cursor_scratch a(c), b(&c->mc_xcursor->mx_cursor);
  std::optional<MDB_tracking> ta, tb;
  ta.emplace(&a.cursor());
  tb.emplace(&b.cursor());
  EXPECT_EQ(list().size(), before.size() + 2);
  ta.reset();
  const std::vector<MDB_cursor *> rest = list();
  ASSERT_EQ(rest.size(), before.size() + 1);
  EXPECT_EQ(rest[0]->mc_xcursor, &b.mx); /* the placeholder of b, whose record is whole */
  EXPECT_EQ(rest[0]->mc_xcursor->mx_db.md_entries, 4u);
  tb.reset();
  EXPECT_EQ(list(), before);
  mdb_cursor_close(c);
}

/* Walking with NEXT and deleting as it goes visits every pair once, in
 * plain and sorted-duplicate databases, with a second cursor left alone. */
TEST_F(DeleteTest, IterateAndDeleteVisitsEveryPairOnce) {
  for (unsigned flags : {0u, unsigned(MDB_DUPSORT)}) {
    SCOPED_TRACE(flags);
    start(flags);
    std::vector<std::pair<std::string, std::string>> all;
    for (int i = 0; i < 300; i++)
      for (int j = 0; j < (flags ? 1 + i % 7 : 1); j++) {
        all.emplace_back(key(i), "v" + std::to_string(j));
        ASSERT_EQ(put(txn_, d_, all.back().first, all.back().second), 0);
      }
    MDB_cursor *watcher = cursor_on(key(250));
    MDB_cursor *mc;
    ASSERT_EQ(mdb_cursor_open(txn_, d_, &mc), 0);
    MDB_val k, v;
    size_t i = 0, kept = 0;
    int rc;
    for (rc = mdb_cursor_get(mc, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(mc, &k, &v, MDB_NEXT), i++) {
      ASSERT_LT(i, all.size());
      ASSERT_EQ(std::make_pair(str(k), str(v)), all[i]);
      if (i % 3 && all[i].first != key(250))
        ASSERT_EQ(mdb_cursor_del(mc, 0), 0);
      else
        kept++;
    }
    EXPECT_EQ(rc, MDB_NOTFOUND);
    EXPECT_EQ(i, all.size());
    EXPECT_EQ(stat(d_).ms_entries, kept);
    EXPECT_EQ(move(watcher, MDB_GET_CURRENT), key(250));
    TreeChecker tc(txn_);
    EXPECT_EQ(tc.check_dbi(d_), "");
    mdb_txn_abort(txn_);
    txn_ = nullptr;
  }
}

TEST_F(DeleteTest, DuplicatesGoOneByOneOrAllTogether) {
  start(MDB_DUPSORT);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(put(txn_, d_, "three", "value" + std::to_string(i)), 0);
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(put(txn_, d_, "ten", "value" + std::to_string(i)), 0);
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(put(txn_, d_, "many", "value" + std::to_string(10000 + i)), 0);
  ASSERT_EQ(stat(d_).ms_entries, 1013u);

  /* One of three values: the sub-page shrinks by exactly its node. */
  MDB_cursor *mc = cursor_on("three");
  MDB_page *leaf = mc->mc_pg[mc->mc_top];
  const int room = SIZELEFT(leaf);
  MDB_val k = val("three"), v = val("value1");
  ASSERT_EQ(mdb_cursor_get(mc, &k, &v, MDB_GET_BOTH), 0);
  ASSERT_EQ(mdb_cursor_del(mc, 0), 0);
  EXPECT_EQ(SIZELEFT(mc->mc_pg[mc->mc_top]), room + int(mdb_even(8 + 6)) + 2);
  EXPECT_EQ(get(txn_, d_, "three"), "value0");
  mdb_cursor_close(mc);

  mc = cursor_on("ten");
  ASSERT_EQ(mdb_cursor_del(mc, MDB_NODUPDATA), 0);
  EXPECT_EQ(stat(d_).ms_entries, 1002u);
  mdb_cursor_close(mc);
  ASSERT_EQ(commit(), 0);

  const size_t free_before = free_pages();
  txn_ = begin();
  d_ = dbi(txn_, "db", MDB_DUPSORT);
  mc = cursor_on("many");
  MDB_node *n = NODEPTR(mc->mc_pg[mc->mc_top], mc->mc_ki[mc->mc_top]);
  ASSERT_TRUE(NODEFLAGS(n) & F_SUBDATA);
  const MDB_db sub = mdb_load<MDB_db>(NODEDATA(n));
  ASSERT_EQ(mdb_cursor_del(mc, MDB_NODUPDATA), 0);
  EXPECT_EQ(stat(d_).ms_entries, 2u);
  mdb_cursor_close(mc);
  ASSERT_EQ(commit(), 0);
  EXPECT_GE(free_pages(), free_before + sub.md_branch_pages + sub.md_leaf_pages);
  EXPECT_EQ(env_fault(), "");
}

/* Overflow runs are freed from their references: dropping a database never
 * reads them (here they are zeroed on disk first). */
TEST_F(DeleteTest, OverflowRunsAreFreedWithoutReadingThem) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "delete");
    start();
    std::vector<pgno_t> runs;
    for (int i = 0; i < 50; i++)
      ASSERT_EQ(put(txn_, d_, key(i), std::string(10000, char('a' + i % 26))), 0);
    ASSERT_EQ(stat(d_).ms_overflow_pages, 150u);
    for (int i = 0; i < 50; i++) {
      MDB_cursor *mc = cursor_on(key(i));
      MDB_node *n = NODEPTR(mc->mc_pg[mc->mc_top], mc->mc_ki[mc->mc_top]);
      runs.push_back(mdb_load<MDB_bigref>(NODEDATA(n)).op_pgno);
      mdb_cursor_close(mc);
    }
    ASSERT_EQ(commit(), 0);
    const size_t before = free_pages();
    close();
    if (drop) {
      int fd = ::open(data_path().c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      std::string zeros(3 * 4096, '\0');
      for (pgno_t p : runs)
        ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), off_t(p) * 4096), ssize_t(zeros.size()));
      ::close(fd);
    }
    ASSERT_EQ(reopen(), 0);
    txn_ = begin();
    d_ = dbi(txn_, "db");
    if (drop) {
      ASSERT_EQ(mdb_drop(txn_, d_, 0), 0);
    } else {
      for (int i = 0; i < 50; i++)
        ASSERT_EQ(del(txn_, d_, key(i)), 0);
    }
    EXPECT_EQ(stat(d_).ms_overflow_pages, 0u);
    ASSERT_EQ(commit(), 0);
    EXPECT_GE(free_pages(), before + 150);
    EXPECT_EQ(env_fault(), "");
    close();
    empty_dir(dir_);
  }
}

/* At the maximum file size deletions still get room; a named database whose
 * record page is not yet writable cannot (its path is touched as for an
 * insertion). */
TEST_F(DeleteTest, DeletionsFinishInAFullFile) {
  EnvOptions o;
  o.maxfilesize = 1 << 20;
  o.mapsize = 1 << 20;
  ASSERT_EQ(open(o), 0);
  txn_ = begin();
  MDB_dbi named = dbi(txn_, "a-named");
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(put(txn_, named, key(i), std::string(50, 'n')), 0);
  MDB_dbi main = dbi(txn_);
  int rc = 0, i = 0;
  for (; rc == 0; i++)
    rc = put(txn_, main, "z" + key(i), std::string(100, 'm'));
  ASSERT_EQ(rc, MDB_MAP_FULL);
  const int filled = i - 1;
  /* Deleting in the same transaction needs no new page (they are all
   * dirty), and it commits. */
  for (int j = 0; j < 100; j++)
    ASSERT_EQ(del(txn_, main, "z" + key(j)), 0) << j;
  ASSERT_EQ(commit(), 0);

  /* In a later one the committed pages are copied: the map grows past the
   * maximum for the deletions, and the commit succeeds. */
  txn_ = begin();
  main = dbi(txn_);
  for (int j = 100; j < 300; j++)
    ASSERT_EQ(del(txn_, main, "z" + key(j)), 0) << j;
  ASSERT_EQ(commit(), 0);
  EXPECT_GT(info().mi_mapsize, uint32_t(1 << 20));

  /* Use up what is left, then delete in the named database. */
  txn_ = begin();
  main = dbi(txn_);
  named = dbi(txn_, "a-named");
  for (rc = 0, i = filled; rc == 0; i++)
    rc = put(txn_, main, "z" + key(i), std::string(100, 'm'));
  ASSERT_EQ(rc, MDB_MAP_FULL);
  EXPECT_EQ(del(txn_, named, key(5)), MDB_MAP_FULL);
  EXPECT_EQ(get(txn_, named, key(5)), std::string(50, 'n'));
  EXPECT_EQ(del(txn_, main, "z" + key(400)), 0);
  ASSERT_EQ(commit(), 0);
  EXPECT_EQ(env_fault(), "");
}

TEST_F(DeleteTest, ANamedDatabaseRecordIsRemovedOnlyByDropping) {
  ASSERT_EQ(open(), 0);
  txn_ = begin();
  dbi(txn_, "x");
  MDB_dbi main = dbi(txn_);
  MDB_val key = {2, const_cast<char *>("x")};
  EXPECT_EQ(mdb_del(txn_, main, &key, nullptr), MDB_INCOMPATIBLE);
  EXPECT_EQ(put(txn_, main, "other", "v"), MDB_BAD_TXN);
}

}  // namespace
