// Several cursors on one key of a sorted-duplicate database while its values
// change: when the values move from a single node to a sub-page, or from a
// sub-page to a sub-database, every cursor on the key keeps its value and
// steps on in order; and while another cursor grows, copies or shrinks the
// key's sub-database, each one reads, replaces and deletes through the
// key's current record, never an old root or an old count.
#include <iterator>
#include <set>

#include "write_env.h"

namespace {

class DupKeyCursors : public WriteEnv {
 protected:
  /* 64 bytes that sort by i. */
  static std::string dup(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "dup%05d", i);
    return b + std::string(56, '.');
  }
  MDB_cursor *cursor() {
    MDB_cursor *mc = nullptr;
    EXPECT_EQ(mdb_cursor_open(txn_, d_, &mc), 0);
    return mc;
  }
  static std::string get_at(MDB_cursor *mc, MDB_cursor_op op = MDB_GET_CURRENT) {
    MDB_val k{}, v{};
    int rc = mdb_cursor_get(mc, &k, &v, op);
    return rc ? failed(rc) : str(k) + "=" + str(v);
  }
  static void seek(MDB_cursor *mc, const std::string &k, const std::string &v) {
    MDB_val key = val(k), data = val(v);
    ASSERT_EQ(mdb_cursor_get(mc, &key, &data, MDB_GET_BOTH), 0) << k << "=" << v;
  }
  /* The node of k: its flags, and its sub-database record when it has one. */
  unsigned node_flags(const std::string &k, MDB_db *sub = nullptr) {
    MDB_cursor *mc = cursor();
    MDB_val key = val(k), data{};
    EXPECT_EQ(mdb_cursor_get(mc, &key, &data, MDB_SET), 0);
    MDB_node *node = NODEPTR(mc->mc_pg[mc->mc_top], mc->mc_ki[mc->mc_top]);
    const unsigned f = NODEFLAGS(node);
    if (sub && (f & F_SUBDATA))
      *sub = mdb_load<MDB_db>(NODEDATA(node));
    mdb_cursor_close(mc);
    return f;
  }
  /* How many dup() values key "k" holds before one more makes its
   * sub-page a sub-database (found in a child that is thrown away). */
  int sub_page_capacity() {
    MDB_txn *child = begin(0, txn_);
    int n = 0;
    for (;; n++) {
      EXPECT_EQ(put(child, d_, "k", dup(2 * n)), 0);
      MDB_cursor *mc;
      EXPECT_EQ(mdb_cursor_open(child, d_, &mc), 0);
      MDB_val key = val("k"), data{};
      EXPECT_EQ(mdb_cursor_get(mc, &key, &data, MDB_SET), 0);
      const bool subdb = NODEFLAGS(NODEPTR(mc->mc_pg[mc->mc_top], mc->mc_ki[mc->mc_top])) & F_SUBDATA;
      mdb_cursor_close(mc);
      if (subdb || n > 1000)
        break;
    }
    mdb_txn_abort(child);
    return n;
  }
};

/* The pairs from the model that a NEXT walk starting after "key=value"
 * returns. */
std::vector<std::string> after(const std::set<std::pair<std::string, std::string>> &model,
                               const std::string &k, const std::string &v) {
  std::vector<std::string> out;
  for (auto it = model.upper_bound({k, v}); it != model.end(); ++it)
    out.push_back(it->first + "=" + it->second);
  return out;
}

TEST_F(DupKeyCursors, CursorsOnAKeyFollowItsValuesToANewRepresentation) {
  start(MDB_DUPSORT);
  const int full = sub_page_capacity();
  ASSERT_GT(full, 4);
  const int mid = (full / 2) * 2;
  /* Key "k" holds dup(0), dup(2), ... dup(2 * values - 2); dup(added) is
   * put through another cursor. */
  const struct {
    int values, added;
    unsigned flags;
  } table[] = {
      {1, 1, F_DUPDATA},                       /* a single value becomes a sub-page: after it */
      {1, -1, F_DUPDATA},                      /* ... before it */
      {full, -1, F_DUPDATA | F_SUBDATA},       /* a full sub-page becomes a sub-database: first */
      {full, mid + 1, F_DUPDATA | F_SUBDATA},  /* ... in the middle */
      {full, 2 * full, F_DUPDATA | F_SUBDATA}, /* ... last */
  };
  for (const auto &c : table) {
    SCOPED_TRACE(testing::Message() << c.values << " values, adding " << c.added);
    ASSERT_EQ(mdb_drop(txn_, d_, 0), 0);
    std::set<std::pair<std::string, std::string>> model;
    auto add = [&](const std::string &k, const std::string &v) {
      ASSERT_EQ(put(txn_, d_, k, v), 0);
      model.insert({k, v});
    };
    add("a", dup(0));
    add("z", dup(0));
    for (int i = 0; i < c.values; i++)
      add("k", dup(2 * i));
    /* On the first, middle and last value of "k" and on its neighbours; and
     * one never positioned. */
    const std::vector<std::pair<std::string, std::string>> at = {{"k", dup(0)},
                                                                 {"k", dup(c.values / 2 * 2)},
                                                                 {"k", dup(2 * c.values - 2)},
                                                                 {"a", dup(0)},
                                                                 {"z", dup(0)}};
    std::vector<MDB_cursor *> cs;
    for (const auto &[k, v] : at) {
      cs.push_back(cursor());
      seek(cs.back(), k, v);
    }
    MDB_cursor *idle = cursor();

    add("k", dup(c.added));
    EXPECT_EQ(node_flags("k") & (F_DUPDATA | F_SUBDATA), c.flags);
    for (size_t i = 0; i < cs.size(); i++)
      EXPECT_EQ(get_at(cs[i]), at[i].first + "=" + at[i].second) << "cursor " << i;
    EXPECT_EQ(get_at(idle), failed(EINVAL));

    /* One step back and forth, then a walk to the end, against the model. */
    for (size_t i = 0; i < cs.size(); i++) {
      auto it = model.find(at[i]);
      if (it != model.begin()) {
        auto p = std::prev(it);
        EXPECT_EQ(get_at(cs[i], MDB_PREV), p->first + "=" + p->second) << "cursor " << i;
        EXPECT_EQ(get_at(cs[i], MDB_NEXT), at[i].first + "=" + at[i].second) << "cursor " << i;
      }
      std::vector<std::string> walk;
      for (std::string s; (s = get_at(cs[i], MDB_NEXT))[0] != '<';)
        walk.push_back(s);
      EXPECT_EQ(walk, after(model, at[i].first, at[i].second)) << "cursor " << i;
    }
    for (MDB_cursor *mc : cs)
      mdb_cursor_close(mc);
    mdb_cursor_close(idle);
  }
  ASSERT_EQ(commit(), 0);
  EXPECT_EQ(env_fault(), "");
}

/* On small pages two of the longest values do not fit one node: a single
 * value turns into a sub-database at once, and the cursors on it and on the
 * key after it stay where they were. */
TEST_F(DupKeyCursors, ASingleValueBecomesASubDatabaseUnderItsCursor) {
  EnvOptions o;
  o.psize = 512;
  start(MDB_DUPSORT, o);
  const unsigned maxkey = unsigned(mdb_env_get_maxkeysize(env_));
  const std::string a(maxkey, 'a'), b(maxkey, 'b');
  ASSERT_EQ(put(txn_, d_, "k", b), 0);
  ASSERT_EQ(put(txn_, d_, "l", a), 0);
  MDB_cursor *on_k = cursor(), *on_l = cursor();
  seek(on_k, "k", b);
  seek(on_l, "l", a);
  ASSERT_EQ(put(txn_, d_, "k", a), 0);
  ASSERT_EQ(node_flags("k") & (F_DUPDATA | F_SUBDATA), unsigned(F_DUPDATA | F_SUBDATA));
  EXPECT_EQ(get_at(on_k), "k=" + b);
  EXPECT_EQ(get_at(on_l), "l=" + a);
  EXPECT_EQ(get_at(on_k, MDB_PREV), "k=" + a);
  EXPECT_EQ(get_at(on_k, MDB_NEXT), "k=" + b);
  EXPECT_EQ(get_at(on_k, MDB_NEXT), "l=" + a);
  EXPECT_EQ(get_at(on_l, MDB_PREV), "k=" + b);
  ASSERT_EQ(commit(), 0);
  EXPECT_EQ(env_fault(), "");
}

/* Cursors stand on values of a committed sub-database while others copy its
 * root, split it and shrink it again: each of them then finds the key's first
 * and last values, replaces its value in place or deletes it, and the commit
 * checks clean with every value where the model has it. */
TEST_F(DupKeyCursors, OtherCursorsUseTheKeysCurrentRecord) {
  start(MDB_DUPSORT);
  std::set<std::string> model;
  for (int i = 0; i < 60; i += 2) {
    ASSERT_EQ(put(txn_, d_, "k", dup(i)), 0);
    model.insert(dup(i));
  }
  ASSERT_EQ(commit(), 0);
  txn_ = begin();
  MDB_db sub{};
  ASSERT_EQ(node_flags("k", &sub) & F_SUBDATA, unsigned(F_SUBDATA));
  ASSERT_EQ(sub.md_depth, 1u);

  MDB_cursor *c1 = cursor(), *c2 = cursor(), *c3 = cursor();
  seek(c1, "k", dup(10));
  seek(c2, "k", dup(20));
  seek(c3, "k", dup(30));
  auto grow = [&](int from, int to) {
    for (int i = from; i < to; i++) {
      ASSERT_EQ(put(txn_, d_, "k", dup(i)), 0);
      model.insert(dup(i));
    }
  };
  auto expect_edges = [&](MDB_cursor *mc, const char *what) {
    /* The edge moves hand back the value only. */
    EXPECT_EQ(get_at(mc, MDB_LAST_DUP), "=" + *model.rbegin()) << what;
    EXPECT_EQ(get_at(mc, MDB_FIRST_DUP), "=" + *model.begin()) << what;
  };

  grow(1001, 1002); /* the root is copied on write */
  expect_edges(c1, "after a copy");
  seek(c1, "k", dup(10));
  grow(2000, 2400); /* and split */
  ASSERT_EQ(node_flags("k", &sub) & F_SUBDATA, unsigned(F_SUBDATA));
  ASSERT_GT(sub.md_depth, 1u);
  expect_edges(c1, "after a split");

  /* In place: same size, same place in the order. */
  const std::string name = "k", v20 = dup(20);
  MDB_val key = val(name), same = val(v20);
  ASSERT_EQ(mdb_cursor_put(c2, &key, &same, MDB_CURRENT), 0);
  ASSERT_EQ(mdb_cursor_del(c3, 0), 0);
  model.erase(dup(30));
  EXPECT_EQ(get_at(c2), "k=" + dup(20));
  EXPECT_EQ(stat().ms_entries, model.size());

  /* Another cursor shrinks the tree: its leaves merge. */
  MDB_cursor *w = cursor();
  seek(w, "k", dup(2000));
  for (int i = 2000; i < 2400; i++) {
    ASSERT_EQ(mdb_cursor_del(w, 0), 0) << i;
    model.erase(dup(i));
  }
  MDB_db shrunk{};
  ASSERT_EQ(node_flags("k", &shrunk) & F_SUBDATA, unsigned(F_SUBDATA));
  ASSERT_LT(shrunk.md_leaf_pages, sub.md_leaf_pages);
  expect_edges(c2, "after the shrink"); /* c1 stays on the first value */
  ASSERT_EQ(mdb_cursor_del(c1, 0), 0);
  model.erase(model.begin());
  EXPECT_EQ(get_at(c1), "k=" + *model.begin());
  EXPECT_EQ(stat().ms_entries, model.size());

  std::vector<std::string> values;
  for (std::string s = get_at(w, MDB_FIRST); s[0] != '<'; s = get_at(w, MDB_NEXT))
    values.push_back(s.substr(name.size() + 1));
  EXPECT_EQ(values, std::vector<std::string>(model.begin(), model.end()));
  ASSERT_EQ(commit(), 0);
  EXPECT_EQ(env_fault(), "");
  MDB_txn *rt = begin(MDB_RDONLY);
  EXPECT_EQ(stat(rt, dbi(rt, "db")).ms_entries, model.size());
  mdb_txn_abort(rt);
}

}  // namespace
