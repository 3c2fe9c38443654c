// Spilling: a write transaction far larger than the dirty list writes part
// of its pages early and copies them back when they change again; reads in
// the transaction, the commit and a nested child that spills too all see
// the right values, and every page is either dirty or spilled, never both.
#include <algorithm>
#include <random>

#include "test_env.h"

namespace {

class Spill : public EngineEnv {
 protected:
  /* 1 KiB, distinct per key and generation. */
  static std::string value(int i, int gen) {
    std::string v(1024, char('a' + (i + gen) % 26));
    std::snprintf(v.data(), v.size(), "%d/%d", i, gen);
    return v;
  }
  static bool in_dirty_list(MDB_txn *txn, pgno_t pgno) {
    MDB_ID2L dl = txn->mt_dirty_list;
    unsigned x = mdb_mid2l_search(dl, pgno);
    return x <= dl[0].mid && dl[x].mid == pgno;
  }
  static bool in_spill_list(MDB_txn *txn, pgno_t pgno) {
    MDB_IDL sl = txn->mt_spill_pgs;
    if (!sl)
      return false;
    unsigned x = mdb_midl_search(sl, pgno << 1);
    return x <= sl[0] && sl[x] == pgno << 1;
  }
  /* 2 KiB pages: a 1 KiB value takes an overflow page of its own. */
  void open_small_pages() {
    EnvOptions o;
    o.flags = MDB_NOSYNC;
    o.psize = 2048;
    ASSERT_EQ(open(o), 0);
  }
  /* The page holding the overflow value of k, as the transaction reads it. */
  static MDB_page *value_page(MDB_txn *txn, const std::string &k) {
    MDB_val kv = val(k), data{};
    EXPECT_EQ(mdb_get(txn, MAIN_DBI, &kv, &data), 0);
    return reinterpret_cast<MDB_page *>(static_cast<char *>(data.mv_data) - PAGEHDRSZ);
  }
};

// 300,000 values of 1 KiB on 2 KiB pages: one overflow page each, more than
// twice what the dirty list holds.
TEST_F(Spill, HugeTransactionSpillsAndUnspills) {
  constexpr int N = 300000;
  open_small_pages();
  std::vector<int> order(N);
  for (int i = 0; i < N; i++)
    order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));

  MDB_txn *txn = begin();
  for (int i : order)
    ASSERT_EQ(put(txn, MAIN_DBI, key_of(i), value(i, 0)), 0) << i;
  ASSERT_TRUE(txn->mt_flags & MDB_TXN_SPILLS);

  // Values written to the file early read back from it; changing them
  // copies them back into dirty pages.
  std::vector<int> spilled;
  for (int i = 0; i < N && spilled.size() < 3000; i++)
    if (value_page(txn, key_of(i))->mp_txnid == txn->mt_txnid)
      spilled.push_back(i);
  ASSERT_EQ(spilled.size(), 3000u);
  for (int i : spilled) {
    EXPECT_FALSE(in_dirty_list(txn, value_page(txn, key_of(i))->mp_pgno));
    ASSERT_EQ(put(txn, MAIN_DBI, key_of(i), value(i, 1)), 0);
    MDB_page *p = value_page(txn, key_of(i));
    EXPECT_GE(p->mp_txnid, txn->mt_workid);
    EXPECT_TRUE(in_dirty_list(txn, p->mp_pgno));
  }
  // Every page of this transaction is dirty or spilled, not both.
  for (pgno_t p = CORE_DBS; p < txn->mt_next_pgno; p++)
    ASSERT_NE(in_dirty_list(txn, p), in_spill_list(txn, p)) << "page " << p;

  std::vector<int> gen(N, 0);
  for (int i : spilled)
    gen[i] = 1;
  for (int i = 0; i < N; i++)
    ASSERT_EQ(get(txn, MAIN_DBI, key_of(i)), value(i, gen[i])) << i;
  ASSERT_EQ(mdb_txn_commit(txn), 0);

  ASSERT_EQ(reopen(), 0);
  txn = begin(MDB_RDONLY);
  for (int i = 0; i < N; i++)
    ASSERT_EQ(get(txn, MAIN_DBI, key_of(i)), value(i, gen[i])) << i;
  mdb_txn_abort(txn);
}

// A child of a transaction that spilled changes spilled pages and spills
// itself, then aborts: the parent's values are unchanged and commit.
TEST_F(Spill, NestedChildSpillsAndAborts) {
  constexpr int N = 160000;
  open_small_pages();
  MDB_txn *parent = begin();
  for (int i = 0; i < N; i++)
    ASSERT_EQ(put(parent, MAIN_DBI, key_of(i), value(i, 0)), 0);
  ASSERT_TRUE(parent->mt_flags & MDB_TXN_SPILLS);

  MDB_txn *child = begin(0, parent);
  ASSERT_TRUE(child);
  for (int i = 0; i < N; i += 2)
    ASSERT_EQ(put(child, MAIN_DBI, key_of(i), value(i, 2)), 0) << i;
  EXPECT_TRUE(child->mt_spill_pgs && child->mt_spill_pgs[0] > 0);
  EXPECT_EQ(get(child, MAIN_DBI, key_of(0)), value(0, 2));
  mdb_txn_abort(child);

  for (int i = 0; i < N; i++)
    ASSERT_EQ(get(parent, MAIN_DBI, key_of(i)), value(i, 0)) << i;
  for (int i = 1; i < N; i += 4)
    ASSERT_EQ(put(parent, MAIN_DBI, key_of(i), value(i, 3)), 0);
  ASSERT_EQ(mdb_txn_commit(parent), 0);

  ASSERT_EQ(reopen(), 0);
  MDB_txn *txn = begin(MDB_RDONLY);
  for (int i = 0; i < N; i++)
    ASSERT_EQ(get(txn, MAIN_DBI, key_of(i)), value(i, i % 4 == 1 ? 3 : 0)) << i;
  mdb_txn_abort(txn);
}

// The estimate for a small put in a tree of depth 2 is 2 * (2 + 1) = 6
// pages: more room than that spills nothing. A spill keeps the pages that
// cursors hold and the dirty roots in the dirty list.
TEST_F(Spill, EstimateAndKeptPages) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  MDB_dbi d = MAIN_DBI;
  for (int i = 0; i < 3000; i++)
    ASSERT_EQ(put(txn, d, key_of(i), "v"), 0);
  ASSERT_EQ(txn->mt_dbs[MAIN_DBI].md_depth, 2);
  MDB_cursor *held;
  ASSERT_EQ(mdb_cursor_open(txn, d, &held), 0);
  const std::string k10 = key_of(10);
  MDB_val k = val(k10), v{};
  ASSERT_EQ(mdb_cursor_get(held, &k, &v, MDB_SET), 0);

  txn->mt_dirty_room = 7;
  ASSERT_EQ(put(txn, d, key_of(2000), "w"), 0);
  EXPECT_FALSE(txn->mt_flags & MDB_TXN_SPILLS);

  txn->mt_dirty_room = 6;
  const unsigned dirty = txn->mt_dirty_list[0].mid;
  ASSERT_EQ(put(txn, d, key_of(2001), "w"), 0);
  ASSERT_TRUE(txn->mt_flags & MDB_TXN_SPILLS);
  EXPECT_LT(txn->mt_dirty_list[0].mid, dirty);
  EXPECT_GT(txn->mt_dirty_room, 6u);
  for (unsigned i = 0; i < held->mc_snum; i++)
    EXPECT_TRUE(in_dirty_list(txn, held->mc_pg[i]->mp_pgno)) << "level " << i;
  EXPECT_TRUE(in_dirty_list(txn, txn->mt_dbs[MAIN_DBI].md_root));
  for (pgno_t p = CORE_DBS; p < txn->mt_next_pgno; p++)
    ASSERT_NE(in_dirty_list(txn, p), in_spill_list(txn, p)) << "page " << p;

  ASSERT_EQ(mdb_cursor_get(held, &k, &v, MDB_GET_CURRENT), 0);
  EXPECT_EQ(str(k), key_of(10));
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  txn = begin(MDB_RDONLY);
  for (int i = 0; i < 3000; i++)
    ASSERT_EQ(get(txn, d, key_of(i)), i == 2000 || i == 2001 ? "w" : "v");
  mdb_txn_abort(txn);
}

}  // namespace
