// Cursor navigation and reads, over the same content laid out three ways:
// duplicates in sub-pages, duplicates in sub-databases (both written page by
// page), and trees built by puts. Tables of start position, operation and
// result cover every operation of mdb_cursor_get, its argument errors, the
// end of the tree, the set shortcut, GET_BOTH and the MULTIPLE family; the
// deletion marks are checked on their own and through real deletes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "test_env.h"
#include "tree_file.h"

namespace {

using tree_file::Bytes;
using tree_file::File;
using tree_file::Item;
using tree_file::le;

using Content = std::vector<std::pair<Bytes, std::vector<Bytes>>>;

enum class Layout { SubPages, SubDbs, Puts };
const char *name(Layout l) {
  return l == Layout::SubPages ? "sub-pages" : l == Layout::SubDbs ? "sub-databases" : "puts";
}

/* A cursor and its sub-cursor in a read-only transaction. */
struct Cursor {
  MDB_cursor_couple cx;
  Cursor(MDB_txn *txn, MDB_dbi dbi) { mdb_cursor_init(&cx.outer, txn, dbi, &cx.inner); }
  operator MDB_cursor *() { return &cx.outer; }
  MDB_cursor *sub() { return &cx.inner.mx_cursor; }
};

/* One call of mdb_cursor_get: the arguments (null: an empty pair) and the
 * result, with the pair wanted back (null: not checked). */
struct Step {
  MDB_cursor_op op;
  const char *key, *data;
  int rc;
  const char *want_key, *want_data;
};

class CursorRead : public EngineEnv {
 protected:
  /* Writes content (keys and each key's values in comparator order) as the
   * main tree with dbflags and opens it. */
  void load(const Content &content, unsigned dbflags, Layout layout, unsigned psize = 512) {
    close();
    std::remove(data_path().c_str());
    std::remove((dir_ + "/lock.mdb").c_str());
    if (layout == Layout::Puts)
      return load_by_puts(content, dbflags, psize);
    const bool fixed = dbflags & MDB_DUPFIXED, integer = dbflags & MDB_INTEGERDUP;
    File f(psize);
    std::vector<Item> items;
    uint32_t entries = 0;
    for (const auto &[key, values] : content) {
      entries += uint32_t(values.size());
      if (values.size() == 1)
        items.push_back(tree_file::plain(key, values[0]));
      else if (layout == Layout::SubPages)
        items.push_back(File::sub_page(key, values, fixed));
      else
        items.push_back(f.sub_db(key, values, fixed, integer));
    }
    MDB_db main = f.tree(items, uint16_t(dbflags));
    main.md_entries = entries;
    f.write(data_path(), main);
    ASSERT_EQ(open({MDB_NOTLS, psize}), 0);
  }

  void load_by_puts(const Content &content, unsigned dbflags, unsigned psize) {
    ASSERT_EQ(open({MDB_NOTLS, psize}), 0);
    MDB_txn *w = begin();
    MDB_dbi d;
    ASSERT_EQ(mdb_dbi_open(w, nullptr, dbflags, &d), 0);
    for (const auto &[key, values] : content)
      for (const Bytes &v : values)
        ASSERT_EQ(put(w, d, key, v), 0) << key;
    ASSERT_EQ(mdb_txn_commit(w), 0);
  }

  /* Runs the steps on one new cursor. */
  void run(MDB_txn *txn, const std::vector<Step> &steps) {
    Cursor c(txn, MAIN_DBI);
    for (size_t i = 0; i < steps.size(); i++) {
      const Step &s = steps[i];
      Bytes kin = s.key ? s.key : "", din = s.data ? s.data : "";
      MDB_val k = val(kin), d = val(din);
      int rc = mdb_cursor_get(c, &k, &d, s.op);
      ASSERT_EQ(rc, s.rc) << "step " << i << " (op " << s.op << "): " << mdb_strerror(rc);
      if (rc)
        continue;
      if (s.want_key) {
        EXPECT_EQ(str(k), s.want_key) << "step " << i;
      }
      if (s.want_data) {
        EXPECT_EQ(str(d), s.want_data) << "step " << i;
      }
    }
  }
};

#define LOAD(...) ASSERT_NO_FATAL_FAILURE(load(__VA_ARGS__))

const Layout kLayouts[] = {Layout::SubPages, Layout::SubDbs, Layout::Puts};

// ---- Walks with sorted duplicates ---------------------------------------------------

TEST_F(CursorRead, WalkTableWithDuplicates) {
  const Content content{{"a", {"1", "2"}}, {"b", {"3"}}, {"c", {"4", "5"}}};
  const std::vector<std::vector<Step>> table{
      {{MDB_GET_BOTH, "a", "1", 0, "a", "1"}, {MDB_NEXT, 0, 0, 0, "a", "2"}, {MDB_NEXT, 0, 0, 0, "b", "3"},
       {MDB_NEXT, 0, 0, 0, "c", "4"}, {MDB_NEXT, 0, 0, 0, "c", "5"}, {MDB_NEXT, 0, 0, MDB_NOTFOUND, 0, 0}},
      {{MDB_GET_BOTH, "a", "1", 0, "a", "1"}, {MDB_NEXT_NODUP, 0, 0, 0, "b", "3"},
       {MDB_NEXT_NODUP, 0, 0, 0, "c", "4"}, {MDB_NEXT_NODUP, 0, 0, MDB_NOTFOUND, 0, 0}},
      // NEXT_DUP stops at the key's last value without leaving the key.
      {{MDB_GET_BOTH, "a", "2", 0, "a", "2"}, {MDB_NEXT_DUP, 0, 0, MDB_NOTFOUND, 0, 0},
       {MDB_GET_CURRENT, 0, 0, 0, "a", "2"}, {MDB_NEXT, 0, 0, 0, "b", "3"},
       {MDB_NEXT_DUP, 0, 0, MDB_NOTFOUND, 0, 0}},
      {{MDB_SET, "b", 0, 0, 0, "3"}, {MDB_PREV, 0, 0, 0, "a", "2"}, {MDB_PREV_DUP, 0, 0, 0, "a", "1"},
       {MDB_PREV_DUP, 0, 0, MDB_NOTFOUND, 0, 0}, {MDB_PREV, 0, 0, MDB_NOTFOUND, 0, 0}},
      {{MDB_SET, "b", 0, 0, 0, "3"}, {MDB_PREV_NODUP, 0, 0, 0, "a", "2"}},
      {{MDB_SET, "c", 0, 0, 0, "4"}, {MDB_PREV_NODUP, 0, 0, 0, "b", "3"}, {MDB_PREV_NODUP, 0, 0, 0, "a", "2"}},
      {{MDB_SET, "a", 0, 0, 0, "1"}, {MDB_LAST_DUP, 0, 0, 0, 0, "2"}, {MDB_FIRST_DUP, 0, 0, 0, 0, "1"},
       {MDB_NEXT, 0, 0, 0, "a", "2"}},
      {{MDB_SET, "b", 0, 0, 0, "3"}, {MDB_FIRST_DUP, 0, 0, 0, "b", "3"}, {MDB_LAST_DUP, 0, 0, 0, "b", "3"}},
      // The last key's other values stay reachable after LAST.
      {{MDB_LAST, 0, 0, 0, "c", "5"}, {MDB_FIRST_DUP, 0, 0, 0, 0, "4"}, {MDB_NEXT, 0, 0, 0, "c", "5"},
       {MDB_NEXT, 0, 0, MDB_NOTFOUND, 0, 0}, {MDB_PREV, 0, 0, 0, "c", "4"}},
      {{MDB_NEXT, 0, 0, 0, "a", "1"}},
      {{MDB_PREV, 0, 0, 0, "c", "5"}, {MDB_PREV, 0, 0, 0, "c", "4"}, {MDB_PREV, 0, 0, 0, "b", "3"}},
      {{MDB_NEXT_DUP, 0, 0, 0, "a", "1"}},
      {{MDB_FIRST, 0, 0, 0, "a", "1"}, {MDB_LAST, 0, 0, 0, "c", "5"}, {MDB_FIRST, 0, 0, 0, "a", "1"}},
      {{MDB_SET_KEY, "c", 0, 0, "c", "4"}, {MDB_GET_CURRENT, 0, 0, 0, "c", "4"},
       {MDB_NEXT_DUP, 0, 0, 0, "c", "5"}, {MDB_GET_CURRENT, 0, 0, 0, "c", "5"}},
      {{MDB_SET_RANGE, "aa", 0, 0, "b", "3"}, {MDB_SET_RANGE, "0", 0, 0, "a", "1"},
       {MDB_SET_RANGE, "bb", 0, 0, "c", "4"}, {MDB_SET_RANGE, "d", 0, MDB_NOTFOUND, 0, 0},
       {MDB_PREV, 0, 0, 0, "c", "5"}},
      {{MDB_SET, "bb", 0, MDB_NOTFOUND, 0, 0}, {MDB_SET, "a", 0, 0, 0, "1"}, {MDB_SET, "0", 0, MDB_NOTFOUND, 0, 0}},
  };
  for (Layout layout : kLayouts) {
    SCOPED_TRACE(name(layout));
    LOAD(content, MDB_DUPSORT, layout);
    MDB_txn *r = begin(MDB_RDONLY);
    for (size_t i = 0; i < table.size(); i++) {
      SCOPED_TRACE("row " + std::to_string(i));
      run(r, table[i]);
    }
    mdb_txn_abort(r);
  }
}

TEST_F(CursorRead, ArgumentErrors) {
  LOAD({{"a", {"1"}}, {"b", {"2"}}}, 0, Layout::SubPages);
  MDB_txn *r = begin(MDB_RDONLY);
  run(r, {{MDB_GET_CURRENT, 0, 0, EINVAL, 0, 0},
          {MDB_FIRST_DUP, 0, 0, EINVAL, 0, 0},
          {MDB_cursor_op(19), 0, 0, EINVAL, 0, 0},
          {MDB_SET, "", 0, MDB_BAD_VALSIZE, 0, 0},
          {MDB_SET_RANGE, "", 0, MDB_BAD_VALSIZE, 0, 0},
          {MDB_GET_BOTH, "a", "1", MDB_INCOMPATIBLE, 0, 0},
          {MDB_GET_MULTIPLE, 0, 0, MDB_INCOMPATIBLE, 0, 0},
          {MDB_SET, "a", 0, 0, 0, "1"},
          {MDB_FIRST_DUP, 0, 0, MDB_INCOMPATIBLE, 0, 0},
          // Without sorted duplicates each key holds one value.
          {MDB_NEXT_DUP, 0, 0, MDB_NOTFOUND, 0, 0},
          {MDB_PREV_DUP, 0, 0, MDB_NOTFOUND, 0, 0},
          {MDB_GET_CURRENT, 0, 0, 0, "a", "1"},
          {MDB_NEXT_NODUP, 0, 0, 0, "b", "2"}});
  Cursor c(r, MAIN_DBI);
  MDB_val k = val("a"), d;
  EXPECT_EQ(mdb_cursor_get(nullptr, &k, &d, MDB_FIRST), EINVAL);
  EXPECT_EQ(mdb_cursor_get(c, nullptr, &d, MDB_SET), EINVAL);
  EXPECT_EQ(mdb_cursor_get(c, nullptr, &d, MDB_SET_RANGE), EINVAL);
  EXPECT_EQ(mdb_get(r, MAIN_DBI, nullptr, &d), EINVAL);
  EXPECT_EQ(mdb_get(r, MAIN_DBI, &k, nullptr), EINVAL);
  EXPECT_EQ(mdb_get(r, 9, &k, &d), EINVAL);
  EXPECT_EQ(mdb_get(r, FREE_DBI, &k, &d), EINVAL); /* not a caller's handle */
  EXPECT_EQ(mdb_get(nullptr, MAIN_DBI, &k, &d), EINVAL);
  MDB_val empty = val("");
  EXPECT_EQ(mdb_get(r, MAIN_DBI, &empty, &d), MDB_BAD_VALSIZE);
  r->mt_flags |= MDB_TXN_ERROR;
  EXPECT_EQ(mdb_cursor_get(c, &k, &d, MDB_FIRST), MDB_BAD_TXN);
  EXPECT_EQ(mdb_get(r, MAIN_DBI, &k, &d), MDB_BAD_TXN);
  mdb_txn_abort(r);

  LOAD({{"a", {"1", "2"}}}, MDB_DUPSORT, Layout::SubPages);
  r = begin(MDB_RDONLY);
  run(r, {{MDB_GET_MULTIPLE, 0, 0, MDB_INCOMPATIBLE, 0, 0},
          {MDB_NEXT_MULTIPLE, 0, 0, MDB_INCOMPATIBLE, 0, 0},
          {MDB_SET, "a", 0, 0, 0, "1"},
          {MDB_GET_BOTH, "", "1", MDB_BAD_VALSIZE, 0, 0}});
  Cursor c2(r, MAIN_DBI);
  EXPECT_EQ(mdb_cursor_get(c2, &k, nullptr, MDB_GET_BOTH), EINVAL);
  EXPECT_EQ(mdb_cursor_get(c2, &k, nullptr, MDB_FIRST_DUP), EINVAL);
  mdb_txn_abort(r);
}

TEST_F(CursorRead, EmptyDatabase) {
  for (unsigned flags : {0u, unsigned(MDB_DUPSORT)}) {
    LOAD({}, flags, Layout::SubPages);
    MDB_txn *r = begin(MDB_RDONLY);
    run(r, {{MDB_FIRST, 0, 0, MDB_NOTFOUND, 0, 0}, {MDB_LAST, 0, 0, MDB_NOTFOUND, 0, 0},
            {MDB_SET_RANGE, "a", 0, MDB_NOTFOUND, 0, 0}, {MDB_SET, "a", 0, MDB_NOTFOUND, 0, 0},
            {MDB_NEXT, 0, 0, MDB_NOTFOUND, 0, 0}, {MDB_PREV, 0, 0, MDB_NOTFOUND, 0, 0},
            {MDB_GET_CURRENT, 0, 0, EINVAL, 0, 0}});
    EXPECT_EQ(get(r, MAIN_DBI, "a"), kNotFound);
    mdb_txn_abort(r);
  }
}

// ---- The end of the tree ---------------------------------------------------------------

/* i as four decimal digits (0 <= i < 10000), so that byte order is number order. */
Bytes num(int i) {
  Bytes s = std::to_string(i);
  return Bytes(4 - std::min<size_t>(4, s.size()), '0') + s;
}

TEST_F(CursorRead, EndOfTree) {
  Content content;
  for (int i = 1; i <= 1000; i++)
    content.push_back({num(i), {"v" + num(i)}});
  for (unsigned flags : {0u, unsigned(MDB_DUPSORT)})
    for (Layout layout : {Layout::SubPages, Layout::Puts}) {
      SCOPED_TRACE(std::string(name(layout)) + (flags ? " dupsort" : " plain"));
      LOAD(content, flags, layout);
      MDB_txn *r = begin(MDB_RDONLY);
      // A key on the last leaf that is not its last entry.
      Cursor probe(r, MAIN_DBI);
      MDB_val k, d;
      ASSERT_EQ(mdb_cursor_get(probe, &k, &d, MDB_LAST), 0);
      MDB_page *last_leaf = probe.cx.outer.mc_pg[probe.cx.outer.mc_top];
      ASSERT_GE(NUMKEYS(last_leaf), 2u);
      ASSERT_GE(probe.cx.outer.mc_snum, 2u);
      const Bytes on_last = str(MDB_val{NODEKSZ(NODEPTR(last_leaf, 0)), NODEKEY(NODEPTR(last_leaf, 0))});
      run(r, {{MDB_LAST, 0, 0, 0, "1000", "v1000"},
              {MDB_NEXT, 0, 0, MDB_NOTFOUND, 0, 0},
              {MDB_NEXT, 0, 0, MDB_NOTFOUND, 0, 0},
              {MDB_PREV, 0, 0, 0, "0999", "v0999"}});
      run(r, {{MDB_SET_RANGE, "2000", 0, MDB_NOTFOUND, 0, 0},
              {MDB_NEXT, 0, 0, MDB_NOTFOUND, 0, 0},
              {MDB_PREV, 0, 0, 0, "1000", "v1000"}});
      run(r, {{MDB_SET, on_last.c_str(), 0, 0, 0, 0},
              {MDB_SET_RANGE, "2000", 0, MDB_NOTFOUND, 0, 0},
              {MDB_NEXT, 0, 0, MDB_NOTFOUND, 0, 0},
              {MDB_PREV, 0, 0, 0, "1000", "v1000"}});
      run(r, {{MDB_FIRST, 0, 0, 0, "0001", 0}, {MDB_PREV, 0, 0, MDB_NOTFOUND, 0, 0},
              {MDB_NEXT, 0, 0, 0, "0002", 0}});
      // A full walk in each direction visits every key once.
      Cursor walk(r, MAIN_DBI);
      int n = 0;
      for (int rc = mdb_cursor_get(walk, &k, &d, MDB_FIRST); rc == 0; rc = mdb_cursor_get(walk, &k, &d, MDB_NEXT))
        ASSERT_EQ(str(k), num(++n));
      EXPECT_EQ(n, 1000);
      for (int rc = mdb_cursor_get(walk, &k, &d, MDB_LAST); rc == 0; rc = mdb_cursor_get(walk, &k, &d, MDB_PREV))
        ASSERT_EQ(str(k), num(n--));
      EXPECT_EQ(n, 0);
      mdb_txn_abort(r);
    }
}

// SET and SET_RANGE from a positioned cursor (which may answer from its own
// leaf) give what a new cursor gives.
TEST_F(CursorRead, SetShortcutMatchesAFreshSearch) {
  std::mt19937 rng(11);
  auto random_key = [&] {
    Bytes k(1 + rng() % 12, '\0');
    for (char &c : k)
      c = char('a' + rng() % 6);
    return k;
  };
  std::map<Bytes, Bytes> keys;
  while (keys.size() < 5000)
    keys.emplace(random_key(), "v" + std::to_string(keys.size()));
  Content content;
  for (const auto &[k, v] : keys)
    content.push_back({k, {v}});
  for (Layout layout : {Layout::SubPages, Layout::Puts}) {
    SCOPED_TRACE(name(layout));
    LOAD(content, 0, layout);
    MDB_txn *r = begin(MDB_RDONLY);
    Cursor kept(r, MAIN_DBI);
    for (int i = 0; i < 10000; i++) {
      Bytes probe = (i & 1) ? std::next(keys.begin(), rng() % keys.size())->first : random_key();
      MDB_cursor_op op = (i & 2) ? MDB_SET_RANGE : MDB_SET_KEY;
      Cursor fresh(r, MAIN_DBI);
      MDB_val k1 = val(probe), d1{}, k2 = val(probe), d2{};
      int rc1 = mdb_cursor_get(kept, &k1, &d1, op);
      int rc2 = mdb_cursor_get(fresh, &k2, &d2, op);
      ASSERT_EQ(rc1, rc2) << probe;
      if (!rc1) {
        ASSERT_EQ(str(k1), str(k2)) << probe;
        ASSERT_EQ(str(d1), str(d2)) << probe;
      }
      auto it = keys.lower_bound(probe);
      if (op == MDB_SET_RANGE) {
        ASSERT_EQ(rc2 == 0, it != keys.end()) << probe;
      }
      if (!rc2) {
        ASSERT_EQ(str(k2), it->first) << probe;
      }
      // Move the kept cursor on sometimes, so that it starts from anywhere.
      if (i % 3 == 0)
        mdb_cursor_get(kept, &k1, &d1, (i % 2) ? MDB_NEXT : MDB_PREV);
    }
    mdb_txn_abort(r);
  }
}

// ---- GET_BOTH and GET_BOTH_RANGE ------------------------------------------------------

TEST_F(CursorRead, GetBothTable) {
  const Content content{{"a", {"10", "20"}}, {"c", {"05"}}};
  for (Layout layout : kLayouts) {
    SCOPED_TRACE(name(layout));
    LOAD(content, MDB_DUPSORT, layout);
    MDB_txn *r = begin(MDB_RDONLY);
    const std::vector<Step> table{
        {MDB_GET_BOTH, "a", "15", MDB_NOTFOUND, 0, 0},
        {MDB_GET_BOTH_RANGE, "a", "15", 0, "a", "20"},
        {MDB_GET_BOTH_RANGE, "a", "25", MDB_NOTFOUND, 0, 0},
        {MDB_GET_BOTH, "a", "10", 0, "a", "10"},
        {MDB_GET_BOTH, "a", "20", 0, "a", "20"},
        {MDB_GET_BOTH_RANGE, "a", "0", 0, "a", "10"},
        {MDB_GET_BOTH, "a", "", MDB_NOTFOUND, 0, 0},
        {MDB_GET_BOTH_RANGE, "a", "", 0, "a", "10"},
        {MDB_GET_BOTH, "c", "05", 0, "c", "05"},
        {MDB_GET_BOTH_RANGE, "c", "03", 0, "c", "05"},
        {MDB_GET_BOTH_RANGE, "c", "06", MDB_NOTFOUND, 0, 0},
        {MDB_GET_BOTH, "c", "5", MDB_NOTFOUND, 0, 0},
        {MDB_GET_BOTH, "b", "10", MDB_NOTFOUND, 0, 0},
    };
    for (const Step &s : table) {
      SCOPED_TRACE(std::string(s.key) + "/" + s.data);
      run(r, {s});
    }
    mdb_txn_abort(r);
  }
}

// Eight-byte integer duplicates that share their low halves are two values.
TEST_F(CursorRead, WideIntegerDuplicates) {
  const unsigned flags = MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERDUP;
  const Bytes lo = le(0x100000005, 8), hi = le(0x200000005, 8);
  for (Layout layout : kLayouts) {
    SCOPED_TRACE(name(layout));
    LOAD({{"k", {lo, hi}}}, flags, layout);
    MDB_txn *r = begin(MDB_RDONLY);
    MDB_stat st;
    ASSERT_EQ(mdb_stat(r, MAIN_DBI, &st), 0);
    EXPECT_EQ(st.ms_entries, 2u);
    for (const Bytes &v : {lo, hi}) {
      Cursor c(r, MAIN_DBI);
      MDB_val k = val("k"), d = val(v);
      ASSERT_EQ(mdb_cursor_get(c, &k, &d, MDB_GET_BOTH), 0);
      EXPECT_EQ(str(d), v);
    }
    mdb_txn_abort(r);
  }
}

// ---- MULTIPLE ----------------------------------------------------------------------------

TEST_F(CursorRead, MultipleValuesPageByPage) {
  const unsigned flags = MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERDUP;
  std::vector<Bytes> many;
  for (uint32_t i = 0; i < 5000; i++)
    many.push_back(le(i, 4));
  const Content content{{"k", many}, {"s", {le(7, 4)}}, {"t", {le(1, 4), le(2, 4), le(3, 4)}}};
  for (Layout layout : {Layout::SubDbs, Layout::Puts}) {
    SCOPED_TRACE(name(layout));
    LOAD(content, flags, layout, 4096);
    MDB_txn *r = begin(MDB_RDONLY);
    Cursor c(r, MAIN_DBI);
    MDB_val k = val("k"), d;
    ASSERT_EQ(mdb_cursor_get(c, &k, &d, MDB_SET), 0);
    std::vector<uint32_t> seen;
    std::vector<size_t> page_sizes;
    int rc = mdb_cursor_get(c, &k, &d, MDB_GET_MULTIPLE);
    while (rc == 0) {
      ASSERT_EQ(d.mv_size % 4, 0u);
      page_sizes.push_back(d.mv_size / 4);
      for (size_t i = 0; i < d.mv_size / 4; i++)
        seen.push_back(mdb_load<uint32_t>(static_cast<char *>(d.mv_data) + 4 * i));
      rc = mdb_cursor_get(c, &k, &d, MDB_NEXT_MULTIPLE);
    }
    EXPECT_EQ(rc, MDB_NOTFOUND);
    ASSERT_EQ(seen.size(), 5000u);
    for (uint32_t i = 0; i < 5000; i++)
      ASSERT_EQ(seen[i], i);
    EXPECT_GT(page_sizes.size(), 1u);
    // Backwards page by page from the last page.
    size_t back = 0, pages = 0;
    while ((rc = mdb_cursor_get(c, &k, &d, MDB_PREV_MULTIPLE)) == 0)
      back += d.mv_size / 4, pages++;
    EXPECT_EQ(rc, MDB_NOTFOUND);
    EXPECT_EQ(pages, page_sizes.size() - 1);
    EXPECT_EQ(back, 5000 - page_sizes.back());

    // A key with one value: success, nothing handed out.
    k = val("s");
    ASSERT_EQ(mdb_cursor_get(c, &k, &d, MDB_SET), 0);
    MDB_val untouched{3, const_cast<char *>("xyz")};
    EXPECT_EQ(mdb_cursor_get(c, &k, &untouched, MDB_GET_MULTIPLE), 0);
    EXPECT_EQ(untouched.mv_size, 3u);
    EXPECT_EQ(mdb_cursor_get(c, &k, &d, MDB_NEXT_MULTIPLE), MDB_NOTFOUND); /* within the key */
    // A key whose values fit one sub-page: all of them at once.
    k = val("t");
    ASSERT_EQ(mdb_cursor_get(c, &k, &d, MDB_SET), 0);
    ASSERT_EQ(mdb_cursor_get(c, &k, &d, MDB_GET_MULTIPLE), 0);
    EXPECT_EQ(str(d), le(1, 4) + le(2, 4) + le(3, 4));
    EXPECT_EQ(mdb_cursor_get(c, &k, &d, MDB_NEXT_MULTIPLE), MDB_NOTFOUND);
    mdb_txn_abort(r);
  }
}

// ---- Sub-databases, big values and returned pairs --------------------------------------

TEST_F(CursorRead, DeepSubDatabasesAndBigValues) {
  std::vector<Bytes> values;
  for (int i = 0; i < 300; i++)
    values.push_back(num(i));
  File f(512);
  std::vector<Item> items{tree_file::plain("a", "x"), f.sub_db("b", values, false, false),
                          f.big("c", std::string(3000, 'C')), tree_file::plain("d", "y")};
  MDB_db main = f.tree(items, MDB_DUPSORT);
  f.write(data_path(), main);
  ASSERT_EQ(open({MDB_NOTLS, 512}), 0);
  MDB_txn *r = begin(MDB_RDONLY);
  Cursor c(r, MAIN_DBI);
  MDB_val k, d;
  std::vector<Bytes> walk;
  for (int rc = mdb_cursor_get(c, &k, &d, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &d, MDB_NEXT))
    walk.push_back(str(k) + "=" + (str(d).size() > 8 ? "big" : str(d)));
  ASSERT_EQ(walk.size(), 303u);
  EXPECT_EQ(walk[1], "b=0000");
  EXPECT_EQ(walk[300], "b=0299");
  EXPECT_EQ(walk[301], "c=big");
  EXPECT_GE(c.sub()->mc_db->md_depth, 0u);
  run(r, {{MDB_SET, "c", 0, 0, 0, 0}, {MDB_PREV, 0, 0, 0, "b", "0299"}, {MDB_FIRST_DUP, 0, 0, 0, 0, "0000"},
          {MDB_GET_BOTH, "b", "0150", 0, "b", "0150"}, {MDB_NEXT_DUP, 0, 0, 0, "b", "0151"},
          {MDB_GET_BOTH_RANGE, "b", "01505", 0, "b", "0151"}, {MDB_LAST_DUP, 0, 0, 0, 0, "0299"},
          {MDB_NEXT_NODUP, 0, 0, 0, "c", 0}, {MDB_PREV_NODUP, 0, 0, 0, "b", "0299"}});
  MDB_val key = val("c");
  ASSERT_EQ(mdb_get(r, MAIN_DBI, &key, &d), 0);
  EXPECT_EQ(str(d), std::string(3000, 'C'));
  // Returned pairs point into the map, not at the caller's bytes.
  Bytes probe = "d";
  key = val(probe);
  Cursor c2(r, MAIN_DBI);
  ASSERT_EQ(mdb_cursor_get(c2, &key, &d, MDB_SET_KEY), 0);
  EXPECT_NE(key.mv_data, static_cast<void *>(probe.data()));
  EXPECT_GE(static_cast<char *>(key.mv_data), static_cast<char *>(env_->me_map));
  mdb_txn_abort(r);
}

// ---- Deletion marks ----------------------------------------------------------------------

// The marks a deletion leaves (set here by hand; the delete tests make them
// for real): NEXT after a deletion returns the entry that moved into the
// deleted one's place, or the next page's first entry when the deletion
// left the cursor past the end of its page; a mark on the sub-cursor lasts
// for one operation only.
TEST_F(CursorRead, DeletionMarks) {
  Content content;
  for (int i = 1; i <= 200; i++)
    content.push_back({num(i), {"v" + num(i)}});
  content[9].second = {"1", "2", "3"}; /* key 0010 */
  LOAD(content, MDB_DUPSORT, Layout::SubPages);
  MDB_txn *r = begin(MDB_RDONLY);
  Cursor c(r, MAIN_DBI);
  MDB_cursor *mc = c;
  MDB_val k = val("0005"), d;
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_SET), 0);
  mc->mc_flags |= C_DEL;
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_NEXT), 0);
  EXPECT_EQ(str(k), "0005");
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_NEXT), 0);
  EXPECT_EQ(str(k), "0006");
  mc->mc_flags |= C_DEL;
  EXPECT_EQ(mdb_cursor_get(mc, &k, &d, MDB_NEXT_DUP), MDB_NOTFOUND);

  // Past the end of a page that is not the last: the next page's first.
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_FIRST), 0);
  ASSERT_GE(mc->mc_snum, 2u);
  MDB_page *leaf = mc->mc_pg[mc->mc_top];
  MDB_node *first_of_next = nullptr;
  {
    Cursor n(r, MAIN_DBI);
    MDB_val nk, nd;
    mdb_cursor_get(n, &nk, &nd, MDB_FIRST);
    ASSERT_EQ(mdb_cursor_sibling(n, true), 0);
    first_of_next = NODEPTR(n.cx.outer.mc_pg[n.cx.outer.mc_top], 0);
  }
  mc->mc_ki[mc->mc_top] = indx_t(NUMKEYS(leaf));
  mc->mc_flags |= C_DEL;
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_NEXT), 0);
  EXPECT_EQ(k.mv_data, NODEKEY(first_of_next));

  // A mark on the sub-cursor: GET_CURRENT reads through it and clears it.
  k = val("0010");
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_SET), 0);
  c.sub()->mc_flags |= C_DEL;
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_GET_CURRENT), 0);
  EXPECT_EQ(str(d), "1");
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_NEXT), 0);
  EXPECT_EQ(str(d), "2");
  mdb_txn_abort(r);
}

// Deleting while iterating visits every entry once, across page ends.
TEST_F(CursorRead, DeleteWhileIterating) {
  Content content;
  for (int i = 1; i <= 2000; i++)
    content.push_back({num(i), {"v"}});
  for (unsigned flags : {0u, unsigned(MDB_DUPSORT)}) {
    SCOPED_TRACE(flags);
    LOAD(content, flags, Layout::Puts);
    MDB_txn *w = begin();
    MDB_cursor *mc = nullptr;
    ASSERT_EQ(mdb_cursor_open(w, MAIN_DBI, &mc), 0);
    MDB_val k, d;
    int n = 0, rc = mdb_cursor_get(mc, &k, &d, MDB_FIRST);
    while (rc == 0) {
      ASSERT_EQ(str(k), num(++n));
      ASSERT_EQ(mdb_cursor_del(mc, 0), 0);
      rc = mdb_cursor_get(mc, &k, &d, MDB_NEXT);
    }
    EXPECT_EQ(rc, MDB_NOTFOUND);
    EXPECT_EQ(n, 2000);
    ASSERT_EQ(mdb_txn_commit(w), 0);
    MDB_txn *r = begin(MDB_RDONLY);
    Cursor c(r, MAIN_DBI);
    EXPECT_EQ(mdb_cursor_get(c, &k, &d, MDB_FIRST), MDB_NOTFOUND);
    mdb_txn_abort(r);
  }
}

// A cursor that moves from a key with several values onto a key with one
// holds no sub-cursor position: deleting that key and then the next key's
// first value removes exactly those two.
TEST_F(CursorRead, DeleteAfterLandingOnASingleValue) {
  LOAD({{"a", {"1", "2"}}, {"b", {"x"}}, {"c", {"p", "q", "r"}}, {"d", {"y"}}}, MDB_DUPSORT, Layout::Puts);
  MDB_txn *w = begin();
  MDB_cursor *mc = nullptr;
  ASSERT_EQ(mdb_cursor_open(w, MAIN_DBI, &mc), 0);
  MDB_val k = val("a"), d = val("2");
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_GET_BOTH), 0);
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_NEXT), 0);
  EXPECT_EQ(str(k) + str(d), "bx");
  EXPECT_FALSE(mc->mc_xcursor->mx_cursor.mc_flags & C_INITIALIZED);
  ASSERT_EQ(mdb_cursor_del(mc, 0), 0);
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_NEXT), 0);
  EXPECT_EQ(str(k) + str(d), "cp");
  ASSERT_EQ(mdb_cursor_del(mc, 0), 0);
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_NEXT), 0);
  EXPECT_EQ(str(k) + str(d), "cq");
  ASSERT_EQ(mdb_txn_commit(w), 0);
  MDB_txn *r = begin(MDB_RDONLY);
  Cursor c(r, MAIN_DBI);
  std::string all;
  for (int rc = mdb_cursor_get(c, &k, &d, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &d, MDB_NEXT))
    all += str(k) + str(d) + " ";
  EXPECT_EQ(all, "a1 a2 cq cr dy ");
  mdb_txn_abort(r);
}

}  // namespace
