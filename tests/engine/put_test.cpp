// Cursor put: sizes, existence flags, the three representations of sorted
// duplicates, appends, overflow values rewritten in place or released,
// MDB_CURRENT, splits with cursors open, and runs of fixed-size values.
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "write_env.h"

namespace {

class PutTest : public WriteEnv {
 protected:
  /* Every value of k, in the order the cursor returns them. */
  std::vector<std::string> values(const std::string &k) {
    std::vector<std::string> out;
    MDB_cursor *mc;
    EXPECT_EQ(mdb_cursor_open(txn_, d_, &mc), 0);
    MDB_val key = val(k), data;
    for (int rc = mdb_cursor_get(mc, &key, &data, MDB_SET); rc == 0;
         rc = mdb_cursor_get(mc, &key, &data, MDB_NEXT_DUP))
      out.push_back(str(data));
    mdb_cursor_close(mc);
    return out;
  }
  /* The leaf node of k (the cursor stays open for its pages). */
  MDB_node *node_of(const std::string &k, MDB_cursor **mcp) {
    EXPECT_EQ(mdb_cursor_open(txn_, d_, mcp), 0);
    MDB_val key = val(k), data;
    EXPECT_EQ(mdb_cursor_get(*mcp, &key, &data, MDB_SET), 0);
    MDB_cursor *mc = *mcp;
    return NODEPTR(mc->mc_pg[mc->mc_top], mc->mc_ki[mc->mc_top]);
  }
  /* Every value of k, as MDB_GET_MULTIPLE and then MDB_NEXT_MULTIPLE hand
   * them out a page at a time. */
  std::string multiple(const std::string &k, unsigned size) {
    std::string out;
    MDB_cursor *mc;
    EXPECT_EQ(mdb_cursor_open(txn_, d_, &mc), 0);
    MDB_val key = val(k), data;
    int rc = mdb_cursor_get(mc, &key, &data, MDB_SET);
    for (MDB_cursor_op op = MDB_GET_MULTIPLE; rc == 0; op = MDB_NEXT_MULTIPLE) {
      if ((rc = mdb_cursor_get(mc, &key, &data, op)))
        break;
      EXPECT_EQ(data.mv_size % size, 0u);
      out += str(data);
    }
    EXPECT_EQ(rc, MDB_NOTFOUND);
    mdb_cursor_close(mc);
    return out;
  }
  std::string tree_fault() {
    TreeChecker tc(txn_);
    return tc.check_dbi(d_);
  }
};

TEST_F(PutTest, SizeLimitsRefuseWithoutFailingTheTransaction) {
  // Keys are accepted from 1 to 511 bytes. A plain value may be empty or as large as 1 MiB, while
  // a value under MDB_DUPSORT has the same limits as a key.
  struct Case {
    bool dups;
    size_t ksize, vsize;
    int want;
  } cases[] = {
      {false, 0, 1, MDB_BAD_VALSIZE}, {false, 1, 1, 0},   {false, 511, 1, 0},
      {false, 512, 1, MDB_BAD_VALSIZE}, {false, 1, 0, 0}, {false, 1, 1 << 20, 0},
      {true, 1, 511, 0},              {true, 2, 512, MDB_BAD_VALSIZE},
      {true, 3, 0, MDB_BAD_VALSIZE}, /* values are the keys of their tree */
  };
  ASSERT_EQ(open(), 0);
  txn_ = begin();
  MDB_dbi plain = dbi(txn_, "plain"), dups = dbi(txn_, "dups", MDB_DUPSORT);
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.ksize << " value " << c.vsize << (c.dups ? " dupsort" : ""));
    // Taking the next letter for each case, 'a' to 'i', keeps the cases on separate keys, so no
    // put overwrites what an earlier one stored.
    std::string k(c.ksize, char('a' + n++)), v(c.vsize, 'v');
    EXPECT_EQ(put(txn_, c.dups ? dups : plain, k, v), c.want);
  }
  // The commit succeeds although some of the puts were refused: a bad size is reported before the
  // transaction is marked as failed.
  EXPECT_EQ(commit(), 0);
}

// MDB_CURRENT with the key and value a cursor handed out, read from a leaf
// the transaction has changed already: a new value of another size moves
// the leaf's nodes, and the key and value they were read from with them.
TEST_F(PutTest, CurrentTakesTheCursorsOwnKeyAndValue) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  // Keys of 4, 7, 10, 13 and 16 bytes and values of 20 to 48 bytes make the nodes unequal, so
  // bytes read from a place where a node used to be would show up as a wrong key or value.
  auto key_at = [](int i) { return "key" + std::to_string(i) + std::string(3 * i, 'z'); };
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(put(txn, MAIN_DBI, key_at(i), std::string(20 + 7 * i, 'a')), 0);
  MDB_cursor *mc;
  ASSERT_EQ(mdb_cursor_open(txn, MAIN_DBI, &mc), 0);
  MDB_val k, d;
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(mdb_cursor_get(mc, &k, &d, i ? MDB_NEXT : MDB_FIRST), 0);
    const std::string bigger(90 + i, 'b');
    MDB_val v = val(bigger);
    // k still points into the leaf that this put rearranges, so the put must be done with the
    // key's bytes before it moves them. The five enlarged nodes still fit one page, so the moves
    // happen within a single leaf.
    ASSERT_EQ(mdb_cursor_put(mc, &k, &v, MDB_CURRENT), 0) << i;
  }
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_FIRST), 0);
  // d now describes the first 80 of the 90 bytes stored for entry 0, so the source of the new
  // value lies inside the node being replaced.
  d.mv_size -= 10; /* a shorter value taken from the entry itself */
  ASSERT_EQ(mdb_cursor_put(mc, &k, &d, MDB_CURRENT), 0);
  mdb_cursor_close(mc);
  EXPECT_EQ(get(txn, MAIN_DBI, key_at(0)), std::string(80, 'b'));
  for (int i = 1; i < 5; i++)
    EXPECT_EQ(get(txn, MAIN_DBI, key_at(i)), std::string(90 + i, 'b')) << i;
  // Six replacements leave the count at 5: replacing must not count as inserting, even when the
  // node is removed and added again.
  EXPECT_EQ(txn->mt_dbs[MAIN_DBI].md_entries, 5u);
  mdb_txn_abort(txn);
}

TEST_F(PutTest, NoOverwriteHandsBackTheStoredValue) {
  start();
  ASSERT_EQ(put(txn_, d_, "k", "v1"), 0);
  MDB_val key = val("k");
  std::string v2 = "v2-longer";
  // mdb_put is called directly because data is also an output: on MDB_KEYEXIST it is pointed at
  // the stored value.
  MDB_val data = val(v2);
  EXPECT_EQ(mdb_put(txn_, d_, &key, &data, MDB_NOOVERWRITE), MDB_KEYEXIST);
  EXPECT_EQ(str(data), "v1");
  EXPECT_EQ(get(txn_, d_, "k"), "v1");
  EXPECT_EQ(stat().ms_entries, 1u);
}

/* One value is a plain node; two make a sub-page; a sub-page that would
 * pass me_nodemax (2038 at 4096-byte pages) becomes a sub-database. */
TEST_F(PutTest, DuplicatesClimbFromNodeToSubPageToSubDatabase) {
  start(MDB_DUPSORT);
  MDB_cursor *mc;
  std::vector<std::string> vals;
  // Each value is 104 bytes: 100 copies of the last digit of i, then four digits. The order of
  // insertion is not the sorted order, since v(10) begins with '0' and belongs between v(0) and
  // v(1). Later puts therefore insert into the middle, and vals must be sorted before it is
  // compared.
  auto v = [](int i) { return std::string(100, char('0' + i % 10)) + std::to_string(1000 + i); };
  ASSERT_EQ(put(txn_, d_, "k", v(0)), 0);
  vals.push_back(v(0));
  EXPECT_EQ(NODEFLAGS(node_of("k", &mc)) & (F_DUPDATA | F_SUBDATA), 0);
  mdb_cursor_close(mc);

  ASSERT_EQ(put(txn_, d_, "k", v(1)), 0);
  vals.push_back(v(1));
  MDB_node *n = node_of("k", &mc);
  EXPECT_EQ(NODEFLAGS(n) & (F_DUPDATA | F_SUBDATA), F_DUPDATA);
  EXPECT_EQ(MP_FLAGS(static_cast<MDB_page *>(NODEDATA(n))), P_LEAF | P_SUBP);
  EXPECT_EQ(NUMKEYS(static_cast<MDB_page *>(NODEDATA(n))), 2u);
  mdb_cursor_close(mc);

  uint32_t size = 0; /* of the sub-page before the last put */
  // Each pass judges the put made by the pass before it. While the node still holds a sub-page,
  // its size is noted and one more value is added; once the flag shows a sub-database, the noted
  // size plus room for v(i - 1) must exceed the limit. In both sums the 1 is the length of the key
  // "k", and in the second the 2 is the new value's index slot.
  for (int i = 2;; i++) {
    n = node_of("k", &mc);
    const bool subdb = NODEFLAGS(n) & F_SUBDATA;
    mdb_cursor_close(mc);
    if (subdb) {
      /* Converted exactly when the grown sub-page would not fit. */
      EXPECT_GT(NODESIZE + 1 + size + mdb_even(NODESIZE + 2 + v(i - 1).size()), 2038u);
      break;
    }
    size = NODEDSZ(n);
    EXPECT_LE(NODESIZE + 1 + size, 2038u);
    // Keeps the loop finite if the conversion never comes. At more than 106 bytes a value, 2038 is
    // passed before 20 values, well short of 40.
    ASSERT_LT(i, 40);
    ASSERT_EQ(put(txn_, d_, "k", v(i)), 0);
    vals.push_back(v(i));
  }
  n = node_of("k", &mc);
  // The node's data is now the MDB_db record of the inner tree, not the values. Some twenty values
  // of 104 bytes fit one 4096-byte page, hence depth 1 and a single leaf.
  MDB_db rec = mdb_load<MDB_db>(NODEDATA(n));
  EXPECT_EQ(NODEDSZ(n), sizeof(MDB_db));
  EXPECT_EQ(rec.md_depth, 1u);
  EXPECT_EQ(rec.md_leaf_pages, 1u);
  EXPECT_EQ(rec.md_entries, vals.size());
  mdb_cursor_close(mc);
  std::sort(vals.begin(), vals.end());
  EXPECT_EQ(values("k"), vals);
  EXPECT_EQ(stat().ms_entries, vals.size());
  EXPECT_EQ(tree_fault(), "");
}

TEST_F(PutTest, FixedSizeDuplicatesUsePackedSubPages) {
  start(MDB_DUPSORT | MDB_DUPFIXED);
  ASSERT_EQ(put(txn_, d_, "k", "aaaa"), 0);
  ASSERT_EQ(put(txn_, d_, "k", "bbbb"), 0);
  MDB_cursor *mc;
  MDB_page *sp = static_cast<MDB_page *>(NODEDATA(node_of("k", &mc)));
  // With P_LEAF2 the values lie side by side without node headers, and the pad field holds their
  // common size, here 4. That is why a value of another size cannot join them.
  EXPECT_EQ(MP_FLAGS(sp), P_LEAF | P_LEAF2 | P_SUBP);
  EXPECT_EQ(MP_PAD(sp), 4u);
  mdb_cursor_close(mc);
  /* A value of another size is refused before anything changes. */
  EXPECT_EQ(put(txn_, d_, "k", "ccc"), MDB_BAD_VALSIZE);
  EXPECT_EQ(put(txn_, d_, "k", "ccccc"), MDB_BAD_VALSIZE);
  EXPECT_EQ(values("k"), (std::vector<std::string>{"aaaa", "bbbb"}));
  EXPECT_EQ(put(txn_, d_, "other", "xyz"), 0); /* each key has its own size */
  EXPECT_EQ(commit(), 0);
}

/* Fixed-size duplicates of every size, narrower than a pointer slot and odd
 * ones too, read back whole after each put: from the sub-page as it grows,
 * through the conversion to a sub-database and across its pages, after
 * deletions, a commit and a reopen; one by one and by the page. */
TEST_F(PutTest, FixedSizeDuplicatesOfEverySizeReadBack) {
  EnvOptions o;
  o.psize = 256; /* a sub-database soon, and several pages of it */
  o.maxdbs = 8;
  ASSERT_EQ(open(o), 0);
  txn_ = begin();
  const unsigned sizes[] = {1, 2, 3, 5};
  std::map<unsigned, std::set<std::string>> kept;
  auto expect_values = [&](unsigned size, const std::set<std::string> &want) {
    std::vector<std::string> got = values("k"), each(want.begin(), want.end());
    ASSERT_EQ(got, each);
    std::string joined;
    for (const std::string &v : want)
      joined += v;
    EXPECT_EQ(multiple("k", size), joined);
  };
  for (unsigned size : sizes) {
    SCOPED_TRACE("value size " + std::to_string(size));
    d_ = dbi(txn_, ("fixed" + std::to_string(size)).c_str(), MDB_DUPSORT | MDB_DUPFIXED);
    std::vector<std::string> order;
    for (unsigned i = 0; i < (size == 1 ? 256u : 600u); i++) {
      std::string v(size, '\0'); /* i, most significant byte first */
      for (unsigned b = 0, x = i; b < size; b++, x >>= 8)
        v[size - 1 - b] = char(x & 0xff);
      order.push_back(v);
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(size));
    std::set<std::string> &stored = kept[size];
    unsigned seen = 0; /* the representations met: 1 sub-page, 2 sub-database */
    for (const std::string &v : order) {
      ASSERT_EQ(put(txn_, d_, "k", v), 0);
      stored.insert(v);
      if (stored.size() > 1) {
        MDB_cursor *mc;
        seen |= (NODEFLAGS(node_of("k", &mc)) & F_SUBDATA) ? 2u : 1u;
        mdb_cursor_close(mc);
      }
      ASSERT_NO_FATAL_FAILURE(expect_values(size, stored));
    }
    EXPECT_EQ(seen, 3u);
    MDB_cursor *mc;
    EXPECT_GT(mdb_load<MDB_db>(NODEDATA(node_of("k", &mc))).md_leaf_pages, 1u);
    mdb_cursor_close(mc);
    for (const std::string &v : order) {
      if (v.back() & 1) {
        MDB_val key = val("k"), data = val(v);
        ASSERT_EQ(mdb_del(txn_, d_, &key, &data), 0);
        stored.erase(v);
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_values(size, stored));
    EXPECT_EQ(tree_fault(), "");
  }
  ASSERT_EQ(commit(), 0);
  EXPECT_EQ(env_fault(), "");

  ASSERT_EQ(reopen(), 0);
  txn_ = begin(MDB_RDONLY);
  for (unsigned size : sizes) {
    SCOPED_TRACE("value size " + std::to_string(size) + " reopened");
    ASSERT_EQ(mdb_dbi_open(txn_, ("fixed" + std::to_string(size)).c_str(), 0, &d_), 0);
    ASSERT_NO_FATAL_FAILURE(expect_values(size, kept[size]));
  }
}

/* A value already there is not stored twice (and takes no room); with
 * MDB_NODUPDATA it is refused. In each representation. */
TEST_F(PutTest, EqualDuplicateChangesNothing) {
  start(MDB_DUPSORT);
  // The counts select the plain node, the sub-page and the sub-database. For 200 values of 9
  // bytes, the values and their 2-byte index slots alone take 2200 bytes, past the 2038 limit.
  for (int n : {1, 3, 200}) {
    SCOPED_TRACE(n);
    const std::string k = "k" + std::to_string(n);
    for (int i = 0; i < n; i++)
      ASSERT_EQ(put(txn_, d_, k, "value" + std::to_string(1000 + i)), 0);
    const MDB_stat before = stat();
    MDB_cursor *mc;
    // For one value this is the value's size and for three the sub-page's, so a second copy would
    // show. For 200 the node holds just the tree's record, and there the entry count is what would
    // reveal one.
    const uint32_t size = NODEDSZ(node_of(k, &mc));
    mdb_cursor_close(mc);
    EXPECT_EQ(put(txn_, d_, k, "value1000"), 0);
    EXPECT_EQ(put(txn_, d_, k, "value1000", MDB_NODUPDATA), MDB_KEYEXIST);
    EXPECT_EQ(stat().ms_entries, before.ms_entries);
    EXPECT_EQ(NODEDSZ(node_of(k, &mc)), size);
    mdb_cursor_close(mc);
    EXPECT_EQ(values(k).size(), size_t(n));
  }
  EXPECT_EQ(tree_fault(), "");
}

TEST_F(PutTest, AppendPacksPagesAndRefusesKeysOutOfOrder) {
  // Writes the number with its highest byte first, so that comparing bytes gives numeric order.
  // 255 ends in 00 FF and 256 in 01 00, which sorts after it; with the lowest byte first, 256
  // would sort before 255 and MDB_APPEND would refuse it.
  auto be = [](uint64_t i) {
    std::string k(8, '\0');
    for (int b = 0; b < 8; b++)
      k[b] = char(i >> (56 - 8 * b));
    return k;
  };
  start();
  ASSERT_EQ(put(txn_, d_, be(5), "x", MDB_APPEND), 0); /* an empty tree takes it */
  EXPECT_EQ(stat().ms_depth, 1u);
  EXPECT_EQ(stat().ms_leaf_pages, 1u);
  EXPECT_EQ(stat().ms_entries, 1u);
  EXPECT_EQ(put(txn_, d_, be(5), "y", MDB_APPEND), MDB_KEYEXIST);
  EXPECT_EQ(put(txn_, d_, be(4), "y", MDB_APPEND), MDB_KEYEXIST);
  // Empties the tree again, so that the run below can start from be(0), which would be out of
  // order after be(5).
  ASSERT_EQ(del(txn_, d_, be(5)), 0);

  const int n = 100000;
  for (int i = 0; i < n; i++)
    ASSERT_EQ(put(txn_, d_, be(i), "value", MDB_APPEND), 0) << i;
  const uint32_t appended_leaves = stat().ms_leaf_pages;
  for (int i = 0; i < n; i += 997)
    ASSERT_EQ(get(txn_, d_, be(i)), "value");
  EXPECT_EQ(stat().ms_entries, uint32_t(n));
  EXPECT_EQ(tree_fault(), "");

  MDB_dbi r = dbi(txn_, "random");
  std::vector<int> order(n);
  for (int i = 0; i < n; i++)
    order[i] = i;
  // The fixed seed gives the same insertion order on every run with the same library, so the leaf
  // counts compared below are repeatable.
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  for (int i : order)
    ASSERT_EQ(put(txn_, r, be(i), "value"), 0);
  MDB_stat st;
  ASSERT_EQ(mdb_stat(txn_, r, &st), 0);
  // The appended tree must use less than 70 percent of the leaves that the same pairs need in
  // random order. Splits in random order leave pages partly empty, while appending fills a page
  // before starting the next. Multiplying both sides keeps the comparison in integers.
  EXPECT_LT(appended_leaves * 10, st.ms_leaf_pages * 7) << appended_leaves << " vs " << st.ms_leaf_pages;
  EXPECT_EQ(commit(), 0);
}

TEST_F(PutTest, AppendDupKeepsValuesInOrder) {
  start(MDB_DUPSORT);
  for (int i = 0; i < 300; i++)
    ASSERT_EQ(put(txn_, d_, "k", "v" + std::to_string(1000 + i), MDB_APPENDDUP), 0);
  // The last value is "v1299", and an append must sort after it. "v1000" is already stored and
  // "v0" would be new, yet both are refused for the same reason. The 300 values also outgrow a
  // sub-page, so appending is exercised across the conversions.
  EXPECT_EQ(put(txn_, d_, "k", "v1000", MDB_APPENDDUP), MDB_KEYEXIST);
  EXPECT_EQ(put(txn_, d_, "k", "v0", MDB_APPENDDUP), MDB_KEYEXIST);
  EXPECT_EQ(values("k").size(), 300u);
  EXPECT_EQ(tree_fault(), "");
}

/* An overflow value rewritten in the transaction that wrote it keeps its run
 * while the run is long enough; otherwise the run is released. */
TEST_F(PutTest, OverflowRunsAreReusedOnlyWhenOwnedAndLongEnough) {
  // Reads where the overflow run of k starts and how many pages it has. With F_BIGDATA the node
  // holds this reference in place of the value; it is copied out before the cursor is closed.
  auto ref = [this](const std::string &k) {
    MDB_cursor *mc;
    MDB_node *n = node_of(k, &mc);
    EXPECT_TRUE(NODEFLAGS(n) & F_BIGDATA);
    MDB_bigref r = mdb_load<MDB_bigref>(NODEDATA(n));
    mdb_cursor_close(mc);
    return r;
  };
  start();
  ASSERT_EQ(put(txn_, d_, "big", std::string(10000, 'a')), 0);
  EXPECT_EQ(stat().ms_overflow_pages, 3u);
  const pgno_t first = ref("big").op_pgno;
  // 9000 bytes still need three 4096-byte pages, as 10000 did, so the run can stay where it is.
  // The 13000 bytes that follow exceed the 12288 of three pages and need a fourth.
  ASSERT_EQ(put(txn_, d_, "big", std::string(9000, 'b')), 0);
  EXPECT_EQ(stat().ms_overflow_pages, 3u);
  EXPECT_EQ(ref("big").op_pgno, first);
  EXPECT_EQ(get(txn_, d_, "big"), std::string(9000, 'b'));
  ASSERT_EQ(put(txn_, d_, "big", std::string(13000, 'c')), 0);
  EXPECT_EQ(stat().ms_overflow_pages, 4u);
  EXPECT_NE(ref("big").op_pgno, first);
  ASSERT_EQ(commit(), 0);

  /* Written by an earlier transaction: a smaller value still gets a new run,
   * and the old one is freed by this one. */
  txn_ = begin();
  // This is the four-page run of the 13000-byte value. It is committed, so readers of an older
  // snapshot may still use it, and it must not be overwritten even though 5000 bytes would fit.
  const MDB_bigref old = ref("big");
  ASSERT_EQ(put(txn_, d_, "big", std::string(5000, 'd')), 0);
  EXPECT_NE(ref("big").op_pgno, old.op_pgno);
  EXPECT_EQ(stat().ms_overflow_pages, 2u);
  // Read before the commit, which ends the transaction. The pages it released are listed in the
  // free database under this number.
  const txnid_t id = txn_->mt_txnid;
  ASSERT_EQ(commit(), 0);
  txn_ = begin(MDB_RDONLY);
  MDB_cursor *mc;
  ASSERT_EQ(mdb_cursor_open(txn_, FREE_DBI, &mc), 0);
  txnid_t k = id;
  MDB_val key = {sizeof k, &k}, data;
  ASSERT_EQ(mdb_cursor_get(mc, &key, &data, MDB_SET), 0);
  std::set<pgno_t> freed;
  // The record is a count followed by that many page numbers, so number i lies at byte 4 * i: with
  // a count of 2, at bytes 4 and 8. The set may hold other pages released by the same transaction,
  // so the loop below asks just whether the old run is among them.
  for (MDB_ID i = 1, n = mdb_load<MDB_ID>(data.mv_data); i <= n; i++)
    freed.insert(mdb_load<MDB_ID>(static_cast<char *>(data.mv_data) + 4 * i));
  for (pgno_t p = old.op_pgno; p < old.op_pgno + old.op_pages; p++)
    EXPECT_TRUE(freed.count(p)) << p;
  mdb_cursor_close(mc);
  TreeChecker tc(txn_);
  EXPECT_EQ(tc.check_env(), "");
}

TEST_F(PutTest, ReserveHandsBackWhereToWrite) {
  start();
  // The two sizes cover both places a value can live: 10 bytes stay in the leaf and 5000 go to
  // overflow pages. The reserved space must be filled before the next write in the transaction,
  // which may move it.
  for (uint32_t size : {10u, 5000u}) {
    const std::string k = "r" + std::to_string(size);
    MDB_val key = val(k), data = {size, nullptr};
    ASSERT_EQ(mdb_put(txn_, d_, &key, &data, MDB_RESERVE), 0);
    ASSERT_NE(data.mv_data, nullptr);
    std::memset(data.mv_data, 'r', size);
    EXPECT_EQ(get(txn_, d_, k), std::string(size, 'r'));
  }
  MDB_dbi dups = dbi(txn_, "dups", MDB_DUPSORT);
  MDB_val key = val("k"), data = {4, nullptr};
  // A sorted duplicate is placed by its content, which is not yet known when space is merely
  // reserved.
  EXPECT_EQ(mdb_put(txn_, dups, &key, &data, MDB_RESERVE), EINVAL);
  EXPECT_EQ(commit(), 0);
}

// A key or value that names bytes without a pointer to them is refused
// before anything is read, and the transaction stays usable; no bytes
// behind no pointer is an empty value.
TEST_F(PutTest, ValuesWithoutTheirBytesAreRefused) {
  start();
  MDB_dbi dups = dbi(txn_, "dups", MDB_DUPSORT);
  ASSERT_EQ(put(txn_, d_, "k", "v"), 0);
  ASSERT_EQ(put(txn_, dups, "k", "v"), 0);
  const MDB_val none = {5, nullptr};
  struct Case {
    const char *what;
    std::function<int(MDB_val, MDB_val)> call;
    bool on_key;
  } cases[] = {
      {"put", [&](MDB_val k, MDB_val v) { return mdb_put(txn_, d_, &k, &v, 0); }, true},
      {"put", [&](MDB_val k, MDB_val v) { return mdb_put(txn_, d_, &k, &v, 0); }, false},
      {"get", [&](MDB_val k, MDB_val v) { return mdb_get(txn_, d_, &k, &v); }, true},
      {"delete", [&](MDB_val k, MDB_val) { return mdb_del(txn_, d_, &k, nullptr); }, true},
      {"delete of a duplicate", [&](MDB_val k, MDB_val v) { return mdb_del(txn_, dups, &k, &v); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << (c.on_key ? ": key" : ": value"));
    EXPECT_EQ(c.on_key ? c.call(none, val("v")) : c.call(val("k"), none), EINVAL);
  }
  MDB_val key = val("e"), empty = {0, nullptr};
  EXPECT_EQ(mdb_put(txn_, d_, &key, &empty, 0), 0);
  EXPECT_EQ(get(txn_, d_, "e"), "");
  EXPECT_EQ(get(txn_, d_, "k"), "v");
  EXPECT_EQ(get(txn_, dups, "k"), "v");
  EXPECT_EQ(commit(), 0);
}

class CurrentTest : public PutTest {
 protected:
  MDB_cursor *mc_ = nullptr;
  int current(const std::string &k, const std::string &v, unsigned flags = MDB_CURRENT) {
    MDB_val key = val(k), data = val(v);
    return mdb_cursor_put(mc_, &key, &data, flags);
  }
  std::string at_cursor() {
    MDB_val k, v;
    int rc = mdb_cursor_get(mc_, &k, &v, MDB_GET_CURRENT);
    return rc ? failed(rc) : str(k) + "=" + str(v);
  }
  void seek(const std::string &k, const std::string *v = nullptr) {
    MDB_val key = val(k), data = v ? val(*v) : MDB_val{};
    ASSERT_EQ(mdb_cursor_get(mc_, &key, &data, v ? MDB_GET_BOTH : MDB_SET), 0);
  }
};

TEST_F(CurrentTest, ReplacesThePairAtTheCursor) {
  start();
  for (int i = 0; i < 50; i++)
    ASSERT_EQ(put(txn_, d_, "k" + std::to_string(100 + i), "value"), 0);
  ASSERT_EQ(mdb_cursor_open(txn_, d_, &mc_), 0);
  EXPECT_EQ(current("k100", "x"), EINVAL); /* never positioned */

  MDB_cursor *other;
  ASSERT_EQ(mdb_cursor_open(txn_, d_, &other), 0);
  seek("k120");
  MDB_val ok = val("k121"), ov;
  ASSERT_EQ(mdb_cursor_get(other, &ok, &ov, MDB_SET), 0);
  MDB_page *page = mc_->mc_pg[mc_->mc_top];
  const indx_t upper = MP_UPPER(page);
  ASSERT_EQ(current("k120", "VALUE"), 0); /* same size: in place */
  EXPECT_EQ(MP_UPPER(mc_->mc_pg[mc_->mc_top]), upper);
  EXPECT_EQ(at_cursor(), "k120=VALUE");
  ASSERT_EQ(current("k120", std::string(300, 'L')), 0); /* longer: node added anew */
  EXPECT_EQ(at_cursor(), "k120=" + std::string(300, 'L'));
  ASSERT_EQ(mdb_cursor_get(other, &ok, &ov, MDB_GET_CURRENT), 0);
  EXPECT_EQ(str(ok), "k121");
  EXPECT_EQ(current("k999", "x"), EINVAL); /* another key */
  EXPECT_EQ(get(txn_, d_, "k999"), kNotFound);

  /* Past the last key, the cursor stands on no pair: nothing is written. */
  MDB_val past = val("zzz"), pd;
  EXPECT_EQ(mdb_cursor_get(mc_, &past, &pd, MDB_SET_RANGE), MDB_NOTFOUND);
  const MDB_stat before = stat();
  EXPECT_EQ(current("k149", "x"), MDB_NOTFOUND);
  EXPECT_EQ(stat().ms_entries, before.ms_entries);
  EXPECT_EQ(get(txn_, d_, "k149"), "value");
  EXPECT_EQ(tree_fault(), "");
  EXPECT_EQ(commit(), 0);
}

/* With duplicates a value replaced in place must keep its size and order;
 * any other replacement is a delete and a normal insert. */
TEST_F(CurrentTest, ReplacesOneDuplicateInEveryRepresentation) {
  start(MDB_DUPSORT);
  for (int n : {1, 3, 300}) {
    SCOPED_TRACE(n);
    const std::string k = "k" + std::to_string(n);
    std::set<std::string> model;
    for (int i = 0; i < n; i++) {
      model.insert("v" + std::to_string(1000 + i));
      ASSERT_EQ(put(txn_, d_, k, "v" + std::to_string(1000 + i)), 0);
    }
    ASSERT_EQ(mdb_cursor_open(txn_, d_, &mc_), 0);
    struct Step {
      // Each step starts from the value the previous one stored. The first changes nothing, the
      // second is longer and sorts before "v1000", the third moves to the end and the fourth back
      // to the front. The model set sorts by bytes as the database does, so it predicts the order
      // too.
      std::string from, to;
    } steps[] = {{"v1000", "v1000"}, {"v1000", "v0999-longer"}, {"v0999-longer", "zz"}, {"zz", "a"}};
    for (const Step &s : steps) {
      seek(k, &s.from);
      ASSERT_EQ(current(k, s.to), 0) << s.from << " -> " << s.to;
      EXPECT_EQ(at_cursor(), k + "=" + s.to);
      model.erase(s.from);
      model.insert(s.to);
      EXPECT_EQ(values(k), std::vector<std::string>(model.begin(), model.end()));
    }
    mdb_cursor_close(mc_);
    mc_ = nullptr;
    EXPECT_EQ(tree_fault(), "");
  }
  EXPECT_EQ(commit(), 0);
}

/* Splits keep every other cursor on its pair. */
TEST_F(PutTest, SplitsKeepCursorsOnTheirPairs) {
  EnvOptions o;
  // Small pages make the tree split often and reach three levels with only 800 keys.
  o.psize = 512;
  start(0, o);
  std::vector<std::string> keys;
  // Takes the even numbers from 10000 to 10798, leaving a gap after each key for the second round
  // to fill with the odd ones.
  for (int i = 0; i < 400; i++)
    keys.push_back("key" + std::to_string(10000 + i * 2));
  std::vector<MDB_cursor *> cursors;
  for (size_t i = 0; i < keys.size(); i++) {
    ASSERT_EQ(put(txn_, d_, keys[i], "value-" + keys[i]), 0);
    // Leaves a cursor on every 37th key, so cursor c belongs to keys[c * 37]. They stay open
    // through the remaining puts of this loop as well as the second round.
    if (i % 37 == 0) {
      MDB_cursor *mc;
      ASSERT_EQ(mdb_cursor_open(txn_, d_, &mc), 0);
      MDB_val k = val(keys[i]), v;
      ASSERT_EQ(mdb_cursor_get(mc, &k, &v, MDB_SET), 0);
      cursors.push_back(mc);
    }
  }
  /* Fill in between, splitting pages under the cursors. */
  for (int i = 0; i < 400; i++)
    ASSERT_EQ(put(txn_, d_, "key" + std::to_string(10001 + i * 2), std::string(40, 'f')), 0);
  for (size_t c = 0; c < cursors.size(); c++) {
    MDB_val k, v;
    ASSERT_EQ(mdb_cursor_get(cursors[c], &k, &v, MDB_GET_CURRENT), 0);
    EXPECT_EQ(str(k), keys[c * 37]);
    EXPECT_EQ(str(v), "value-" + keys[c * 37]);
    // Moving on must reach the key inserted later: cursor 1 stands on key10074 and its next key is
    // key10075. This checks the stored index as well as the pair.
    ASSERT_EQ(mdb_cursor_get(cursors[c], &k, &v, MDB_NEXT), 0);
    EXPECT_EQ(str(k), "key" + std::to_string(10001 + c * 37 * 2));
  }
  EXPECT_GE(stat().ms_depth, 3u);
  EXPECT_EQ(tree_fault(), "");
}

TEST_F(PutTest, MultipleStoresRunsOfFixedSizeValues) {
  start(MDB_DUPSORT | MDB_DUPFIXED);
  std::vector<uint32_t> vals(1000);
  // The products are distinct and the largest, 999 * 7919, does not overflow 32 bits, so none is
  // dropped as a duplicate and the count must reach 1000.
  for (uint32_t i = 0; i < 1000; i++)
    vals[i] = i * 7919u;
  MDB_cursor *mc;
  ASSERT_EQ(mdb_cursor_open(txn_, d_, &mc), 0);
  MDB_val key = val("k");
  // The first element gives the size of one value and the start of the array. The second gives the
  // number of values and, after the call, how many were stored.
  MDB_val data[2] = {{4, vals.data()}, {1000, nullptr}};
  ASSERT_EQ(mdb_cursor_put(mc, &key, data, MDB_MULTIPLE), 0);
  EXPECT_EQ(data[1].mv_size, 1000u);
  EXPECT_EQ(stat().ms_entries, 1000u);
  EXPECT_EQ(values("k").size(), 1000u);
  MDB_val none[2] = {{4, vals.data()}, {0, nullptr}};
  EXPECT_EQ(mdb_cursor_put(mc, &key, none, MDB_MULTIPLE), 0);
  EXPECT_EQ(stat().ms_entries, 1000u);
  uint64_t wide = 1;
  MDB_val mismatch[2] = {{8, &wide}, {1, nullptr}};
  EXPECT_EQ(mdb_cursor_put(mc, &key, mismatch, MDB_MULTIPLE), MDB_BAD_VALSIZE);
  EXPECT_EQ(tree_fault(), "");
  mdb_cursor_close(mc);

  /* Without both MDB_DUPSORT and MDB_DUPFIXED there is no run to store. */
  for (unsigned flags : {0u, unsigned(MDB_DUPSORT), unsigned(MDB_DUPFIXED)}) {
    MDB_dbi other = dbi(txn_, ("other" + std::to_string(flags)).c_str(), flags);
    ASSERT_EQ(mdb_cursor_open(txn_, other, &mc), 0);
    MDB_val run[2] = {{4, vals.data()}, {10, nullptr}};
    EXPECT_EQ(mdb_cursor_put(mc, &key, run, MDB_MULTIPLE), MDB_INCOMPATIBLE) << flags;
    // The count goes in as 10 and comes back as 0, so a caller that reads it after the failure
    // sees that nothing was stored.
    EXPECT_EQ(run[1].mv_size, 0u);
    mdb_cursor_close(mc);
  }
  EXPECT_EQ(commit(), 0);
}

/* The duplicate-only flags have no effect without MDB_DUPSORT: such a
 * database keeps ordinary keys and values of any size. */
TEST_F(PutTest, DuplicateFlagsWithoutDupSortAreInert) {
  for (unsigned flags : {unsigned(MDB_DUPFIXED), unsigned(MDB_INTEGERDUP | MDB_DUPFIXED), unsigned(MDB_REVERSEDUP)}) {
    SCOPED_TRACE(flags);
    ASSERT_EQ(open(), 0);
    txn_ = begin();
    d_ = dbi(txn_, ("inert" + std::to_string(flags)).c_str(), flags);
    for (int i = 0; i < 300; i++)
      ASSERT_EQ(put(txn_, d_, "key" + std::to_string(i), std::string(size_t(i % 50 + 1), char('a' + i % 26))), 0);
    // If duplicates were active this would add a second value to key7; here it must overwrite,
    // which the final count of 300 confirms.
    ASSERT_EQ(put(txn_, d_, "key7", "replaced"), 0);
    ASSERT_EQ(commit(), 0);
    ASSERT_EQ(reopen(), 0);
    txn_ = begin(MDB_RDONLY);
    d_ = dbi(txn_, ("inert" + std::to_string(flags)).c_str());
    EXPECT_EQ(get(txn_, d_, "key7"), "replaced");
    EXPECT_EQ(get(txn_, d_, "key8"), std::string(9, 'i'));
    EXPECT_EQ(stat().ms_entries, 300u);
    mdb_txn_abort(txn_);
    txn_ = nullptr;
  }
}

TEST_F(PutTest, PlainPutOnANamedDatabaseRecordIsIncompatible) {
  ASSERT_EQ(open(), 0);
  txn_ = begin();
  dbi(txn_, "named");
  MDB_dbi main = dbi(txn_);
  // Size 6 takes in the terminating NUL after the five letters, as the name's record is keyed
  // here; size 5 would be a different key. A plain put on it would replace the record through
  // which the named database is found.
  MDB_val key = {6, const_cast<char *>("named")}, data = val("x");
  EXPECT_EQ(mdb_put(txn_, main, &key, &data, 0), MDB_INCOMPATIBLE);
  EXPECT_EQ(put(txn_, main, "other", "x"), 0); /* still usable */
  EXPECT_EQ(commit(), 0);
}

}  // namespace
