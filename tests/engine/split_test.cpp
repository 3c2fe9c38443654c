// Node insertion and page splits through real puts: where values leave the
// page, reserved room, root splits, splits carried up through full branch
// pages with many cursors open, dense sequential and append splits, P_LEAF2
// splits, a separator that grows past its branch page's room, and the tree
// invariants after a long random workload.
#include <algorithm>
#include <map>
#include <random>

#include "test_env.h"
#include "tree_check.h"

namespace {

class Split : public EngineEnv {
 protected:
  /* The root page of dbi as txn sees it. */
  static MDB_page *root(MDB_txn *txn, MDB_dbi d) {
    MDB_page *mp = nullptr;
    EXPECT_EQ(mdb_page_get(txn, 0, txn->mt_dbs[d].md_root, 1, &mp), 0);
    return mp;
  }
  static MDB_cursor *cursor_at(MDB_txn *txn, MDB_dbi d, const std::string &k) {
    MDB_cursor *mc = nullptr;
    EXPECT_EQ(mdb_cursor_open(txn, d, &mc), 0);
    MDB_val kv = val(k), dv{};
    EXPECT_EQ(mdb_cursor_get(mc, &kv, &dv, MDB_SET), 0) << k;
    return mc;
  }
  static std::string current(MDB_cursor *mc, MDB_cursor_op op = MDB_GET_CURRENT) {
    MDB_val kv{}, dv{};
    int rc = mdb_cursor_get(mc, &kv, &dv, op);
    return rc ? failed(rc) : str(kv);
  }
  static std::string check(MDB_txn *txn, MDB_dbi d) { return TreeChecker(txn).check_dbi(d); }
};

// With 4096-byte pages a node of 8 + key + value up to 2038 bytes stays in
// its leaf; beyond it the value goes to a run of (size + 15) / 4096 + 1
// overflow pages and the node keeps a 12-byte reference. Reserved room is
// right after the key, or 16 bytes into the run.
TEST_F(Split, WhereValuesGoAndReservedRoom) {
  struct Case {
    uint32_t size;
    pgno_t pages; /* 0: in the leaf */
  } cases[] = {{2020, 0}, {2021, 1}, {4080, 1}, {4081, 2}, {20000, 5}};
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    const std::string k = key_of(i++, 10);
    const uint32_t overflow = txn->mt_dbs[MAIN_DBI].md_overflow_pages;
    MDB_val kv = val(k), dv{c.size, nullptr};
    ASSERT_EQ(mdb_put(txn, MAIN_DBI, &kv, &dv, MDB_RESERVE), 0);
    std::memset(dv.mv_data, 'a' + i, c.size);
    MDB_cursor *mc = cursor_at(txn, MAIN_DBI, k);
    MDB_page *leaf = mc->mc_pg[mc->mc_top];
    MDB_node *node = NODEPTR(leaf, mc->mc_ki[mc->mc_top]);
    EXPECT_EQ(NODEDSZ(node), c.size);
    if (!c.pages) {
      EXPECT_FALSE(NODEFLAGS(node) & F_BIGDATA);
      EXPECT_EQ(dv.mv_data, NODEDATA(node));
    } else {
      ASSERT_TRUE(NODEFLAGS(node) & F_BIGDATA);
      const MDB_bigref ref = mdb_load<MDB_bigref>(NODEDATA(node));
      EXPECT_EQ(ref.op_pages, c.pages);
      EXPECT_EQ(ref.op_txnid, txn->mt_txnid);
      MDB_page *op;
      ASSERT_EQ(mdb_page_get(txn, 0, ref.op_pgno, int(ref.op_pages), &op), 0);
      EXPECT_EQ(dv.mv_data, mdb_bytes(op) + PAGEHDRSZ);
      EXPECT_EQ(MP_PAGES(op), c.pages);
      EXPECT_EQ(txn->mt_dbs[MAIN_DBI].md_overflow_pages, overflow + c.pages);
      EXPECT_EQ(mdb_bigdata_node_size(k.size()), 30u);
    }
    mdb_cursor_close(mc);
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  txn = begin(MDB_RDONLY);
  i = 0;
  for (const Case &c : cases) {
    const std::string k = key_of(i++, 10);
    EXPECT_EQ(get(txn, MAIN_DBI, k), std::string(c.size, char('a' + i)));
  }
  mdb_txn_abort(txn);
}

// A root split: depth 2, two nodes in the new root, the first without a key
// pointing at the old root; cursors on the old root gain a level and keep
// their entries.
TEST_F(Split, RootSplit) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  const std::string v(300, 'r');
  int n = 0;
  for (; txn->mt_dbs[MAIN_DBI].md_depth < 1 || NUMKEYS(root(txn, MAIN_DBI)) < 12; n++)
    ASSERT_EQ(put(txn, MAIN_DBI, key_of(n), v), 0);
  ASSERT_EQ(txn->mt_dbs[MAIN_DBI].md_depth, 1);
  const pgno_t old_root = txn->mt_dbs[MAIN_DBI].md_root;
  std::vector<MDB_cursor *> cursors;
  for (int i : {0, 5, n - 1})
    cursors.push_back(cursor_at(txn, MAIN_DBI, key_of(i)));
  while (txn->mt_dbs[MAIN_DBI].md_depth == 1)
    ASSERT_EQ(put(txn, MAIN_DBI, key_of(n++), v), 0);

  EXPECT_EQ(txn->mt_dbs[MAIN_DBI].md_depth, 2);
  MDB_page *r = root(txn, MAIN_DBI);
  ASSERT_EQ(NUMKEYS(r), 2u);
  EXPECT_EQ(NODEKSZ(NODEPTR(r, 0)), 0);
  EXPECT_EQ(NODEPGNO(NODEPTR(r, 0)), old_root);
  EXPECT_EQ(txn->mt_dbs[MAIN_DBI].md_branch_pages, 1u);
  int i = 0;
  for (int at : {0, 5, n - 2}) {
    MDB_cursor *mc = cursors[i++];
    EXPECT_EQ(mc->mc_snum, 2);
    EXPECT_EQ(current(mc), key_of(at));
    EXPECT_EQ(current(mc, MDB_NEXT), at == n - 2 ? key_of(n - 1) : key_of(at + 1));
  }
  EXPECT_EQ(check(txn, MAIN_DBI), "");
  mdb_txn_abort(txn);
}

// A put that splits a full leaf under a full parent: eight cursors on the
// leaf and one on another leaf of the same parent keep their entries, and
// their next entries are the right ones.
TEST_F(Split, SplitCarriedUpWithCursorsOpen) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  // 400-byte keys: nine nodes fill a leaf, ten children a branch.
  std::map<std::string, std::string> model;
  std::vector<int> order;
  for (int i = 0; i < 2000; i++)
    order.push_back(i * 10);
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  for (int i : order) {
    model[key_of(i, 400)] = "v";
    ASSERT_EQ(put(txn, MAIN_DBI, key_of(i, 400), "v"), 0);
  }
  ASSERT_GE(txn->mt_dbs[MAIN_DBI].md_depth, 3);

  // Find a full leaf whose parent is full too.
  MDB_cursor *walk;
  ASSERT_EQ(mdb_cursor_open(txn, MAIN_DBI, &walk), 0);
  MDB_val kv, dv;
  std::string inside, neighbour;
  for (int rc = mdb_cursor_get(walk, &kv, &dv, MDB_FIRST); !rc; rc = mdb_cursor_get(walk, &kv, &dv, MDB_NEXT)) {
    MDB_page *leaf = walk->mc_pg[walk->mc_top], *parent = walk->mc_pg[walk->mc_top - 1];
    const unsigned pi = walk->mc_ki[walk->mc_top - 1];
    const bool full = SIZELEFT(leaf) < int(mdb_leaf_node_size(400, 1) + 2) &&
                      SIZELEFT(parent) < int(mdb_branch_node_size(400) + 2);
    if (walk->mc_ki[walk->mc_top] == 0 && full && pi + 1 < NUMKEYS(parent)) {
      inside = str(kv);
      MDB_node *next = NODEPTR(parent, pi + 1);
      neighbour = std::string(static_cast<char *>(NODEKEY(next)), NODEKSZ(next));
      break;
    }
  }
  mdb_cursor_close(walk);
  ASSERT_FALSE(inside.empty()) << "no full leaf under a full parent";

  std::vector<MDB_cursor *> cursors;
  auto it = model.find(inside);
  for (int i = 0; i < 8; i++, ++it)
    cursors.push_back(cursor_at(txn, MAIN_DBI, it->first));
  cursors.push_back(cursor_at(txn, MAIN_DBI, neighbour));
  std::vector<std::string> at;
  for (MDB_cursor *mc : cursors)
    at.push_back(current(mc));

  const uint16_t depth = txn->mt_dbs[MAIN_DBI].md_depth;
  const uint32_t branches = txn->mt_dbs[MAIN_DBI].md_branch_pages;
  std::string newkey = std::next(model.find(inside), 4)->first;
  newkey[8] = '!'; /* sorts just before that key, inside the leaf */
  model[newkey] = "new";
  ASSERT_EQ(put(txn, MAIN_DBI, newkey, "new"), 0);
  EXPECT_GT(txn->mt_dbs[MAIN_DBI].md_branch_pages, branches);
  EXPECT_GE(txn->mt_dbs[MAIN_DBI].md_depth, depth);

  for (size_t i = 0; i < cursors.size(); i++) {
    EXPECT_EQ(current(cursors[i]), at[i]) << i;
    auto next = std::next(model.find(at[i]));
    EXPECT_EQ(current(cursors[i], MDB_NEXT), next->first) << i;
  }
  EXPECT_EQ(check(txn, MAIN_DBI), "");
  ASSERT_EQ(mdb_txn_commit(txn), 0);
}

// Ascending puts leave every leaf but the last without room for another
// node of the same size (the split keeps all but one node on the left); an
// append split moves nothing, so those leaves are full; an append below the
// last key is refused.
TEST_F(Split, SequentialAndAppendSplitsPackLeaves) {
  ASSERT_EQ(open(), 0);
  const std::string v(90, 's');
  const unsigned node = unsigned(mdb_leaf_node_size(10, v.size())) + 2;
  for (unsigned flags : {0u, unsigned(MDB_APPEND)}) {
    SCOPED_TRACE(flags);
    MDB_txn *txn = begin();
    MDB_dbi d = dbi(txn, flags ? "append" : "plain");
    for (int i = 0; i < 5000; i++)
      ASSERT_EQ(put(txn, d, key_of(i, 10), v, flags), 0);
    MDB_cursor *mc;
    ASSERT_EQ(mdb_cursor_open(txn, d, &mc), 0);
    MDB_val kv, dv;
    std::vector<int> room;
    for (int rc = mdb_cursor_get(mc, &kv, &dv, MDB_FIRST); !rc; rc = mdb_cursor_get(mc, &kv, &dv, MDB_NEXT))
      if (mc->mc_ki[mc->mc_top] == 0)
        room.push_back(SIZELEFT(mc->mc_pg[mc->mc_top]));
    mdb_cursor_close(mc);
    ASSERT_GT(room.size(), 20u);
    for (size_t i = 0; i + 1 < room.size(); i++)
      ASSERT_LT(room[i], int(flags ? node : 2 * node)) << "leaf " << i;
    EXPECT_EQ(check(txn, d), "");
    if (flags) {
      EXPECT_EQ(put(txn, d, key_of(100, 10), v, MDB_APPEND), MDB_KEYEXIST);
      EXPECT_EQ(put(txn, d, key_of(4999, 10), v, MDB_APPEND), MDB_KEYEXIST);
    }
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  }
}

// 2000 fixed-size duplicates of one key in random order: a sub-database of
// P_LEAF2 leaves, each split at (n + 1) / 2, separators equal to the right
// page's first value, every value in order.
TEST_F(Split, Leaf2Splits) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  MDB_dbi d = dbi(txn, "fixed", MDB_DUPSORT | MDB_DUPFIXED);
  std::vector<uint64_t> values;
  for (uint64_t i = 0; i < 2000; i++)
    values.push_back(i * 3);
  std::shuffle(values.begin(), values.end(), std::mt19937(11));
  MDB_val kv = val("k");
  for (uint64_t x : values) {
    /* Big-endian, so that byte order is number order. */
    uint64_t be = __builtin_bswap64(x);
    MDB_val dv{8, &be};
    ASSERT_EQ(mdb_put(txn, d, &kv, &dv, 0), 0);
  }
  EXPECT_EQ(check(txn, d), "");

  MDB_cursor *mc;
  ASSERT_EQ(mdb_cursor_open(txn, d, &mc), 0);
  MDB_val dv;
  ASSERT_EQ(mdb_cursor_get(mc, &kv, &dv, MDB_SET), 0);
  MDB_node *node = NODEPTR(mc->mc_pg[mc->mc_top], mc->mc_ki[mc->mc_top]);
  ASSERT_EQ(NODEFLAGS(node) & (F_DUPDATA | F_SUBDATA), F_DUPDATA | F_SUBDATA);
  const MDB_db sub = mdb_load<MDB_db>(NODEDATA(node));
  EXPECT_EQ(sub.md_entries, 2000u);
  ASSERT_EQ(sub.md_depth, 2);
  MDB_page *r;
  ASSERT_EQ(mdb_page_get(txn, 0, sub.md_root, 1, &r), 0);
  unsigned leaves_keys = 0;
  for (unsigned i = 0; i < NUMKEYS(r); i++) {
    MDB_page *leaf;
    ASSERT_EQ(mdb_page_get(txn, 0, NODEPGNO(NODEPTR(r, i)), 1, &leaf), 0);
    ASSERT_TRUE(IS_LEAF2(leaf));
    leaves_keys += NUMKEYS(leaf);
    if (i) {
      EXPECT_EQ(0, std::memcmp(NODEKEY(NODEPTR(r, i)), LEAF2KEY(leaf, 0, 8), 8)) << i;
    }
  }
  EXPECT_EQ(leaves_keys, 2000u);
  uint64_t expect = 0;
  for (int rc = mdb_cursor_get(mc, &kv, &dv, MDB_FIRST_DUP); !rc; rc = mdb_cursor_get(mc, &kv, &dv, MDB_NEXT_DUP)) {
    ASSERT_EQ(__builtin_bswap64(mdb_load<uint64_t>(dv.mv_data)), expect);
    expect += 3;
  }
  EXPECT_EQ(expect, 6000u);
  mdb_cursor_close(mc);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
}

// Making a full root's first separator explicit with the lowest 511-byte
// key (as moving nodes between pages does) no longer fits: the root splits
// with the node replaced in place, and cursors keep their entries.
TEST_F(Split, SeparatorGrowthSplitsTheBranch) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  int n = 0;
  for (; txn->mt_dbs[MAIN_DBI].md_depth < 2 || NUMKEYS(root(txn, MAIN_DBI)) < 8; n++)
    ASSERT_EQ(put(txn, MAIN_DBI, key_of(n, 511), "v"), 0);
  ASSERT_EQ(txn->mt_dbs[MAIN_DBI].md_depth, 2);
  MDB_page *r = root(txn, MAIN_DBI);
  ASSERT_LT(SIZELEFT(r), 512);

  std::vector<MDB_cursor *> cursors;
  std::vector<int> at = {0, 1, n / 2, n - 1};
  for (int i : at)
    cursors.push_back(cursor_at(txn, MAIN_DBI, key_of(i, 511)));
  MDB_cursor *mc = cursors[0];
  ASSERT_EQ(mc->mc_ki[0], 0);
  const std::string lowest = key_of(0, 511);
  MDB_val kv = val(lowest);
  mc->mc_top = 0;
  ASSERT_EQ(mdb_update_key(mc, &kv, MDB_ALLOC_DELETE), 0);
  mc->mc_top = uint16_t(mc->mc_snum - 1);

  EXPECT_EQ(txn->mt_dbs[MAIN_DBI].md_depth, 3);
  EXPECT_EQ(check(txn, MAIN_DBI), "");
  for (size_t i = 0; i < cursors.size(); i++) {
    EXPECT_EQ(cursors[i]->mc_snum, 3) << i;
    EXPECT_EQ(current(cursors[i]), key_of(at[i], 511)) << i;
  }
  EXPECT_EQ(current(cursors[1], MDB_NEXT), key_of(2, 511));
  ASSERT_EQ(mdb_txn_commit(txn), 0);
}

// A root split that would need more levels than a cursor stack holds is
// refused before anything changes.
TEST_F(Split, RootSplitPastTheCursorStackIsRefused) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  ASSERT_EQ(put(txn, MAIN_DBI, key_of(1), "v"), 0);
  MDB_cursor *mc = cursor_at(txn, MAIN_DBI, key_of(1));
  txn->mt_dbs[MAIN_DBI].md_depth = CURSOR_STACK; /* as deep as a stack goes */
  const MDB_db before = txn->mt_dbs[MAIN_DBI];
  const pgno_t next = txn->mt_next_pgno;
  const std::string k2 = key_of(2);
  MDB_val k = val(k2), d = val(k2);
  EXPECT_EQ(mdb_page_split(mc, &k, &d, P_INVALID, 0, MDB_ALLOC_INSERT), MDB_CURSOR_FULL);
  EXPECT_TRUE(txn->mt_flags & MDB_TXN_ERROR);
  EXPECT_EQ(txn->mt_next_pgno, next);
  EXPECT_EQ(txn->mt_dbs[MAIN_DBI].md_root, before.md_root);
  EXPECT_EQ(txn->mt_dbs[MAIN_DBI].md_leaf_pages, before.md_leaf_pages);
  EXPECT_EQ(mc->mc_snum, 1);
  mdb_txn_abort(txn);
}

// 50,000 random operations (keys of 1 to 511 bytes, values of 0 to 3000
// bytes, a quarter of them deletions) in many transactions: after every
// commit each tree and the page accounting are sound and the database
// equals the model.
TEST_F(Split, RandomWorkloadKeepsTheInvariants) {
  EnvOptions o;
  o.flags = MDB_NOSYNC;
  ASSERT_EQ(open(o), 0);
  std::mt19937 rng(2024);
  std::map<std::string, std::string> model;
  std::vector<std::string> keys;
  for (int round = 0; round < 25; round++) {
    MDB_txn *txn = begin();
    for (int op = 0; op < 2000; op++) {
      if (!keys.empty() && rng() % 4 == 0) {
        std::string k = keys[rng() % keys.size()];
        int rc = del(txn, MAIN_DBI, k);
        ASSERT_EQ(rc, model.erase(k) ? 0 : MDB_NOTFOUND);
        continue;
      }
      std::string k(1 + rng() % 511, '\0');
      for (char &c : k)
        c = char('a' + rng() % 4);
      std::string v(rng() % 3001, char('A' + rng() % 26));
      ASSERT_EQ(put(txn, MAIN_DBI, k, v), 0);
      if (!model.count(k))
        keys.push_back(k);
      model[k] = v;
    }
    ASSERT_EQ(mdb_txn_commit(txn), 0);

    txn = begin(MDB_RDONLY);
    ASSERT_EQ(TreeChecker(txn).check_env(), "") << "round " << round;
    MDB_cursor *mc;
    ASSERT_EQ(mdb_cursor_open(txn, MAIN_DBI, &mc), 0);
    MDB_val kv, dv;
    auto it = model.begin();
    int rc = mdb_cursor_get(mc, &kv, &dv, MDB_FIRST);
    for (; !rc && it != model.end(); rc = mdb_cursor_get(mc, &kv, &dv, MDB_NEXT), ++it) {
      ASSERT_EQ(str(kv), it->first);
      ASSERT_EQ(str(dv), it->second);
    }
    EXPECT_EQ(rc, MDB_NOTFOUND);
    EXPECT_TRUE(it == model.end());
    mdb_cursor_close(mc);
    mdb_txn_abort(txn);
  }
}

}  // namespace
