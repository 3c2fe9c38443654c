// Page lookup, tree search and comparators: the comparator table (values at
// odd addresses, in buffers of their exact size so that a read past either
// value is caught by the sanitizers), the choice of comparators, the order
// of page lookup (dirty lists of the chain, a nested transaction's spill
// list, the map), the search of one page, integer keys crossing 2^32 in
// deep trees, and damaged files answering MDB_CORRUPTED or
// MDB_PAGE_NOTFOUND instead of crashing.
#include <gtest/gtest.h>
#include <regex.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "test_env.h"
#include "tree_file.h"

namespace {

using tree_file::Bytes;
using tree_file::File;
using tree_file::Item;
using tree_file::le;
using tree_file::plain;

/* A copy of s at an odd address, in a heap block that ends with it. */
struct OddCopy {
  std::unique_ptr<char[]> block;
  MDB_val v;
  explicit OddCopy(const Bytes &s) : block(new char[s.size() + 1]) {
    std::memcpy(block.get() + 1, s.data(), s.size());
    v = MDB_val{uint32_t(s.size()), block.get() + 1};
  }
};

int sign(int x) { return (x > 0) - (x < 0); }

TEST(Comparators, SignTable) {
  struct Case {
    const char *name;
    MDB_cmp_func *cmp;
    Bytes a, b;
    int expected;
  } cases[] = {
      {"memn", mdb_cmp_memn, "ab", "abc", -1},
      {"memn", mdb_cmp_memn, "abd", "abc", 1},
      {"memn", mdb_cmp_memn, "", "a", -1},
      {"memn", mdb_cmp_memn, "", "", 0},
      {"memn", mdb_cmp_memn, "\xff", "\x01", 1},
      {"memnr", mdb_cmp_memnr, "ba", "ca", -1},
      {"memnr", mdb_cmp_memnr, "xa", "a", 1},
      {"memnr", mdb_cmp_memnr, "ab", "cb", -1},
      {"memnr", mdb_cmp_memnr, "", "a", -1},
      {"memnr", mdb_cmp_memnr, "a\xff", "b\x01", 1},
      {"int", mdb_cmp_int, le(1, 4), le(2, 4), -1},
      {"int", mdb_cmp_int, le(0xFFFFFFFF, 4), le(0x7FFFFFFF, 4), 1},
      {"int", mdb_cmp_int, le(7, 4), le(7, 4), 0},
      {"int", mdb_cmp_int, le(0x100000005, 8), le(0x200000005, 8), -1},
      {"int", mdb_cmp_int, le(5, 2), le(5, 4), -1},
      {"long", mdb_cmp_long, le(0x80000000, 4), le(0x7FFFFFFF, 4), 1},
      {"long", mdb_cmp_long, le(3, 4), le(3, 4), 0},
      {"cint", mdb_cmp_cint, le(0x100000000, 8), le(0xFFFFFFFF, 8), 1},
      {"cint", mdb_cmp_cint, le(0x1234, 8), le(0x1234, 8), 0},
      {"cint", mdb_cmp_cint, le(0x0100, 2), le(0x00FF, 2), 1},
      {"cint", mdb_cmp_cint, le(0x010000, 3), le(0x00FFFF, 3), 1},
      {"cint", mdb_cmp_cint, le(5, 4), le(5, 8), -1},
      {"cint", mdb_cmp_cint, le(6, 4), le(5, 8), 1},
      {"cint", mdb_cmp_cint, le(0x100000000, 8), le(0xFFFFFFFF, 4), 1},
      {"cint", mdb_cmp_cint, le(0, 0), le(0, 1), -1},
  };
  for (const Case &c : cases) {
    OddCopy a(c.a), b(c.b);
    EXPECT_EQ(sign(c.cmp(&a.v, &b.v)), c.expected) << c.name << " " << testing::PrintToString(c.a)
                                                   << " vs " << testing::PrintToString(c.b);
    EXPECT_EQ(sign(c.cmp(&b.v, &a.v)), -c.expected) << c.name << " reversed";
  }
}

TEST(Comparators, ChosenByTheDatabaseFlags) {
  struct Case {
    unsigned flags;
    MDB_cmp_func *cmp, *dcmp;
  } cases[] = {
      {0, mdb_cmp_memn, nullptr},
      {MDB_REVERSEKEY, mdb_cmp_memnr, nullptr},
      {MDB_INTEGERKEY, mdb_cmp_cint, nullptr},
      {MDB_REVERSEKEY | MDB_INTEGERKEY, mdb_cmp_memnr, nullptr},
      {MDB_DUPFIXED | MDB_INTEGERDUP, mdb_cmp_memn, nullptr},
      {MDB_DUPSORT, mdb_cmp_memn, mdb_cmp_memn},
      {MDB_DUPSORT | MDB_INTEGERDUP | MDB_DUPFIXED, mdb_cmp_memn, mdb_cmp_int},
      {MDB_DUPSORT | MDB_INTEGERDUP, mdb_cmp_memn, mdb_cmp_cint},
      {MDB_DUPSORT | MDB_REVERSEDUP, mdb_cmp_memn, mdb_cmp_memnr},
      {MDB_DUPSORT | MDB_INTEGERDUP | MDB_REVERSEDUP, mdb_cmp_memn, mdb_cmp_cint},
  };
  MDB_db db{};
  MDB_dbx dbx{};
  MDB_txn txn{};
  txn.mt_dbs = &db;
  txn.mt_dbxs = &dbx;
  for (const Case &c : cases) {
    db.md_flags = uint16_t(c.flags);
    mdb_default_cmp(&txn, 0);
    EXPECT_EQ(dbx.md_cmp, c.cmp) << c.flags;
    EXPECT_EQ(dbx.md_dcmp, c.dcmp) << c.flags;
  }
}

/* Whether a damaged file's use answered expected, with the text that
 * mdb_strerror then gives: for MDB_CORRUPTED it names the engine file and
 * line that found the damage, for any other answer no place. */
::testing::AssertionResult answers(int rc, int expected) {
  const std::string text = mdb_strerror(rc);
  if (rc != expected)
    return ::testing::AssertionFailure() << "answered " << text << ", not " << expected;
  regex_t place;
  if (regcomp(&place, ": damage found at mdb_[a-z_]+\\.cpp:[1-9][0-9]*$", REG_EXTENDED | REG_NOSUB) != 0)
    return ::testing::AssertionFailure() << "bad pattern";
  const bool named = regexec(&place, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&place);
  if (named != (rc == MDB_CORRUPTED))
    return ::testing::AssertionFailure() << "text " << text;
  return ::testing::AssertionSuccess();
}

/* Values of the trees that the damaged-file tests lay out. */
std::string numbered(int i) { return "value" + std::to_string(i); }
std::string filler(int) { return std::string(40, 'v'); }

class Search : public EngineEnv {
 protected:
  /* Writes f with main as the main tree and opens it. */
  void open_file(File &f, const MDB_db &main) {
    f.write(data_path(), main);
    ASSERT_EQ(open({MDB_NOTLS, f.psize()}), 0);
  }
  /* Closes the environment and removes its files. */
  void start_over() {
    close();
    std::remove(data_path().c_str());
    std::remove((dir_ + "/lock.mdb").c_str());
  }
  /* Starts over and lays out in f, for a damaged-file test, a tree of n
   * keys: the numbers from 0 as 4 big-endian bytes (so that they sort by
   * number). Key 0 holds big bytes on overflow pages (a plain value when big
   * is 0), key i value(i). */
  MDB_db lay_out(File &f, std::vector<Item> &items, int n, size_t big, std::string (*value)(int)) {
    start_over();
    items.clear();
    for (int i = 0; i < n; i++) {
      const Bytes key = le(__builtin_bswap32(i), 4);
      items.push_back(i == 0 && big ? f.big(key, std::string(big, 'B')) : plain(key, value(i)));
    }
    return f.tree(items);
  }
};

TEST_F(Search, NodeSearchOfOneLeaf) {
  File f(4096);
  MDB_db main = f.tree({plain("b", "1"), plain("d", "2"), plain("f", "3")});
  open_file(f, main);
  MDB_txn *r = begin(MDB_RDONLY);
  MDB_cursor mc;
  mdb_cursor_init(&mc, r, MAIN_DBI, nullptr);
  ASSERT_EQ(mdb_page_search(&mc, nullptr, MDB_PS_ROOTONLY), 0);
  struct Case {
    const char *key;
    int node; /* -1: none */
    int exact;
    unsigned ki;
  } cases[] = {{"a", 0, 0, 0}, {"b", 0, 1, 0}, {"d", 1, 1, 1}, {"e", 2, 0, 2}, {"g", -1, 0, 3}};
  for (const Case &c : cases) {
    MDB_val key = val(c.key);
    int exact = -1;
    MDB_node *node = mdb_node_search(&mc, &key, &exact);
    EXPECT_EQ(node, c.node < 0 ? nullptr : NODEPTR(mc.mc_pg[0], unsigned(c.node))) << c.key;
    EXPECT_EQ(exact, c.exact) << c.key;
    EXPECT_EQ(mc.mc_ki[0], c.ki) << c.key;
  }
  mdb_txn_abort(r);
}

// The transaction's own dirty pages come first, then its ancestors', unless
// a nested transaction spilled the page (then the map holds its newest
// copy); read-only cursors go straight to the map; page numbers at or past
// the file end fail the transaction.
TEST_F(Search, PageLookupOrder) {
  File f(4096);
  std::vector<Item> items;
  for (int i = 0; i < 400; i++)
    items.push_back(plain(le(__builtin_bswap32(i), 4), std::string(40, 'v')));
  MDB_db main = f.tree(items); /* pages 2 .. */
  ASSERT_GT(f.next_pgno(), 5u);
  open_file(f, main);
  char *map = env_->me_map;
  auto mapped = [&](pgno_t pg) { return reinterpret_cast<MDB_page *>(map + size_t(pg) * 4096); };
  MDB_txn *parent = begin();
  alignas(8) static char parent_copy[4096], child_copy[4096];
  MDB_ID2 e2{2, parent_copy}, e3{3, parent_copy};
  ASSERT_EQ(mdb_mid2l_insert(parent->mt_dirty_list, &e2), 0);
  ASSERT_EQ(mdb_mid2l_insert(parent->mt_dirty_list, &e3), 0);
  MDB_txn *child = begin(0, parent);
  MDB_ID2 c2{2, child_copy};
  ASSERT_EQ(mdb_mid2l_insert(child->mt_dirty_list, &c2), 0);
  child->mt_spill_pgs = mdb_midl_alloc(4);
  mdb_midl_xappend(child->mt_spill_pgs, MDB_ID(3) << 1);

  MDB_page *mp = nullptr;
  ASSERT_EQ(mdb_page_get(child, 0, 2, 1, &mp), 0);
  EXPECT_EQ(static_cast<void *>(mp), child_copy);
  ASSERT_EQ(mdb_page_get(child, 0, 3, 1, &mp), 0);
  EXPECT_EQ(mp, mapped(3)); /* spilled by the child */
  ASSERT_EQ(mdb_page_get(child, 0, 4, 1, &mp), 0);
  EXPECT_EQ(mp, mapped(4));
  ASSERT_EQ(mdb_page_get(child, C_ORIG_RDONLY, 2, 1, &mp), 0);
  EXPECT_EQ(mp, mapped(2));
  // The parent's own spill list is not consulted.
  parent->mt_spill_pgs = mdb_midl_alloc(4);
  mdb_midl_xappend(parent->mt_spill_pgs, MDB_ID(2) << 1);
  child->mt_dirty_list[0].mid = 0; /* the copies are not the engine's buffers */
  mdb_txn_abort(child);
  ASSERT_EQ(mdb_page_get(parent, 0, 2, 1, &mp), 0);
  EXPECT_EQ(static_cast<void *>(mp), parent_copy);
  ASSERT_EQ(mdb_page_get(parent, 0, 3, 1, &mp), 0);
  EXPECT_EQ(static_cast<void *>(mp), parent_copy);
  EXPECT_EQ(mdb_page_get(parent, 0, parent->mt_next_pgno, 1, &mp), MDB_PAGE_NOTFOUND);
  EXPECT_TRUE(parent->mt_flags & MDB_TXN_ERROR);
  parent->mt_dirty_list[0].mid = 0; /* the copies are not the engine's buffers */
  mdb_txn_abort(parent);
}

// Integer keys of 8 bytes crossing 2^32 and of 4 bytes, in trees of depth
// at least 2: every key is found and a walk gives numeric order.
TEST_F(Search, IntegerKeysInDeepTrees) {
  for (unsigned size : {8u, 4u}) {
    SCOPED_TRACE(size);
    start_over();
    const uint64_t step = size == 8 ? uint64_t(1) << 20 : 1;
    std::vector<Item> items;
    for (uint64_t i = 0; i < 20000; i++)
      items.push_back(plain(le(i * step, size), le(i, 4)));
    File f(4096);
    MDB_db main = f.tree(items, MDB_INTEGERKEY);
    ASSERT_GE(main.md_depth, 2u);
    open_file(f, main);
    MDB_txn *r = begin(MDB_RDONLY);
    std::vector<uint64_t> order(20000);
    for (uint64_t i = 0; i < order.size(); i++)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (uint64_t i : order)
      ASSERT_EQ(get(r, MAIN_DBI, le(i * step, size)), le(i, 4)) << i;
    const uint64_t absent = size == 8 ? 5 * step + 1 : 20001; /* between keys, or past them */
    EXPECT_EQ(get(r, MAIN_DBI, le(absent, size)), kNotFound);
    MDB_cursor_couple cx;
    mdb_cursor_init(&cx.outer, r, MAIN_DBI, &cx.inner);
    MDB_val k, d;
    uint64_t n = 0;
    for (int rc = mdb_cursor_get(&cx.outer, &k, &d, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(&cx.outer, &k, &d, MDB_NEXT), n++)
      ASSERT_EQ(str(k), le(n * step, size)) << n;
    EXPECT_EQ(n, 20000u);
    mdb_txn_abort(r);
  }
}

/* Runs body in a child process on its own environment of dir: true when it
 * exited 0. A body that hangs is ended by an alarm after 10 s and fails. */
bool in_child(const std::string &dir, const std::function<int(MDB_env *)> &body) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    MDB_env *env;
    int rc = mdb_env_create(&env);
    if (!rc)
      rc = mdb_env_set_maxdbs(env, 4);
    if (!rc)
      rc = mdb_env_open(env, dir.c_str(), 0, 0644);
    if (!rc)
      rc = body(env);
    mdb_env_close(env);
    _exit(rc ? 1 : 0);
  }
  int status;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- Damaged files ------------------------------------------------------------------

struct Damage {
  const char *what;
  std::function<void(File &, MDB_db &)> apply;
  int expected; /* the first failure of a full read */
};

/* The pages of the tree the test lays out: key 0's overflow run from page
 * 2, then the leaves, then the branches (the root last). */
pgno_t first_leaf(const MDB_db &db) { return 2 + db.md_overflow_pages; }
pgno_t first_branch(const MDB_db &db) { return first_leaf(db) + db.md_leaf_pages; }

MDB_node *node_of(File &f, pgno_t pg, unsigned i) { return NODEPTR(f.header(pg), i); }

// Every way of damaging a page that the read path checks. Each file is
// read in full (lookups of every key, walks in both directions): the
// first failure must be the expected code, with the transaction failed,
// and the process must survive.
TEST_F(Search, DamagedPagesAnswerCorruptedNotACrash) {
  const Damage damages[] = {
      {"child beyond the file end", [](File &f, MDB_db &db) { SET_NODEPGNO(node_of(f, first_branch(db), 1), 9999); },
       MDB_PAGE_NOTFOUND},
      {"child is a meta page", [](File &f, MDB_db &db) { SET_NODEPGNO(node_of(f, first_branch(db), 1), 1); },
       MDB_CORRUPTED},
      {"child is an overflow page",
       [](File &f, MDB_db &db) { SET_NODEPGNO(node_of(f, first_branch(db), 1), 2); },
       MDB_CORRUPTED},
      {"root is a meta page", [](File &, MDB_db &db) { db.md_root = 1; }, MDB_CORRUPTED},
      {"child is its own ancestor",
       [](File &f, MDB_db &db) { SET_NODEPGNO(node_of(f, db.md_root, 0), db.md_root); }, MDB_CURSOR_FULL},
      {"branch with one child", [](File &f, MDB_db &db) { SET_MP_LOWER(f.header(db.md_root), 2); },
       MDB_CORRUPTED},
      {"leaf node offset past the page",
       [](File &f, MDB_db &db) { SET_MP_PTR(f.header(first_leaf(db)), 3, 0xFFF0); }, MDB_CORRUPTED},
      {"leaf key size past the page",
       [](File &f, MDB_db &db) { SET_NODEKSZ(node_of(f, first_leaf(db), 2), 0xFFFF); }, MDB_CORRUPTED},
      {"leaf data size past the page",
       [](File &f, MDB_db &db) { SET_NODEDSZ(node_of(f, first_leaf(db), 2), 0x7FFFFFFF); }, MDB_CORRUPTED},
      {"pointer array past the free room",
       [](File &f, MDB_db &db) { SET_MP_LOWER(f.header(first_leaf(db)), 0x7FF0); }, MDB_CORRUPTED},
      {"node area past the page", [](File &f, MDB_db &db) { SET_MP_UPPER(f.header(first_leaf(db)), 0x7FF0); },
       MDB_CORRUPTED},
      {"leaf that is neither leaf nor branch",
       [](File &f, MDB_db &db) { SET_MP_FLAGS(f.header(first_leaf(db)), P_META); }, MDB_CORRUPTED},
      {"a sub-page where a page belongs",
       [](File &f, MDB_db &db) { SET_MP_FLAGS(f.header(first_leaf(db)), P_LEAF | P_SUBP); }, MDB_CORRUPTED},
      {"empty leaf below the root", [](File &f, MDB_db &db) { SET_MP_LOWER(f.header(first_leaf(db) + 1), 0); },
       MDB_CORRUPTED},
      {"big value beyond the file end",
       [](File &f, MDB_db &db) {
         MDB_node *n = node_of(f, first_leaf(db), 0);
         mdb_store<pgno_t>(NODEDATA(n), 9999);
       },
       MDB_PAGE_NOTFOUND},
      {"big value in a page that is not overflow",
       [](File &f, MDB_db &db) {
         MDB_node *n = node_of(f, first_leaf(db), 0);
         mdb_store<pgno_t>(NODEDATA(n), 3);
       },
       MDB_CORRUPTED},
      {"big value longer than its run",
       [](File &f, MDB_db &db) { SET_NODEDSZ(node_of(f, first_leaf(db), 0), 5 * 512); }, MDB_CORRUPTED},
      {"duplicates in a database without them",
       [](File &f, MDB_db &db) {
         MDB_node *n = node_of(f, first_leaf(db), 4);
         SET_NODEFLAGS(n, F_DUPDATA);
       },
       MDB_CORRUPTED},
      {"leaf of fixed-size keys in a tree of values",
       [](File &f, MDB_db &db) { SET_MP_FLAGS(f.header(first_leaf(db) + 1), P_LEAF | P_LEAF2); },
       MDB_CORRUPTED},
      {"leaf written over another", [](File &f, MDB_db &db) { f.page(first_leaf(db) + 1) = f.page(first_leaf(db) + 2); },
       MDB_CORRUPTED},
      {"record deeper than the cursor stack", [](File &, MDB_db &db) { db.md_depth = 76; }, MDB_CORRUPTED},
      {"record deeper than the tree", [](File &, MDB_db &db) { db.md_depth = 3; }, MDB_CORRUPTED},
      {"record shallower than the tree", [](File &, MDB_db &db) { db.md_depth = 1; }, MDB_CORRUPTED},
      {"record of no depth", [](File &, MDB_db &db) { db.md_depth = 0; }, MDB_CORRUPTED},
  };
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.what);
    File f(512);
    std::vector<Item> items;
    MDB_db db = lay_out(f, items, 200, 600, numbered); /* a two-page run */
    ASSERT_EQ(db.md_depth, 2u);
    ASSERT_EQ(db.md_overflow_pages, 2u);
    d.apply(f, db);
    f.write(data_path(), db);
    ASSERT_EQ(open({MDB_NOTLS, 512}), 0);
    MDB_txn *r = begin(MDB_RDONLY);
    int first = 0;
    auto note = [&](int rc) {
      if (!first && rc && rc != MDB_NOTFOUND)
        first = rc;
    };
    MDB_cursor_couple cx;
    mdb_cursor_init(&cx.outer, r, MAIN_DBI, &cx.inner);
    MDB_val k, v;
    int rc = mdb_cursor_get(&cx.outer, &k, &v, MDB_FIRST);
    while (rc == 0)
      rc = mdb_cursor_get(&cx.outer, &k, &v, MDB_NEXT);
    note(rc);
    for (size_t i = 0; i < items.size() && !first; i++) {
      MDB_val key = val(items[i].key), data;
      note(mdb_get(r, MAIN_DBI, &key, &data));
    }
    if (!first) {
      rc = mdb_cursor_get(&cx.outer, &k, &v, MDB_LAST);
      while (rc == 0)
        rc = mdb_cursor_get(&cx.outer, &k, &v, MDB_PREV);
      note(rc);
    }
    EXPECT_TRUE(answers(first, d.expected));
    EXPECT_TRUE(r->mt_flags & MDB_TXN_ERROR);
    MDB_val key = val(items[1].key), data;
    EXPECT_EQ(mdb_get(r, MAIN_DBI, &key, &data), MDB_BAD_TXN);
    mdb_txn_abort(r);
  }
}

// A branch that names a page this transaction has freed (merged away and
// made loose, while it stays among the dirty pages) answers MDB_CORRUPTED.
// The root's fourth child is damaged to name the second child's copy. The
// writer rewrites the values below the first three children, so that their
// pages are dirty and deleting them allocates nothing, then deletes every
// entry from the first: the first child takes in its neighbours one by one,
// the second child's copy is freed, and the next neighbour named is that
// copy. Freed a second time, it closed the loose list into a cycle, which
// the commit of a nested transaction then walked for ever (so the writer
// runs in a child process, which a hang fails).
TEST_F(Search, BranchNamingAPageTheWriterFreed) {
  File f(256);
  std::vector<Item> items;
  MDB_db db = lay_out(f, items, 1000, 0, numbered);
  ASSERT_EQ(db.md_depth, 3u);
  ASSERT_GE(NUMKEYS(f.header(db.md_root)), 4u);
  MDB_node *fourth = node_of(f, db.md_root, 3);
  const Bytes below(static_cast<const char *>(NODEKEY(fourth)), NODEKSZ(fourth)); /* the fourth child's first key */
  auto rewrite = [&items, below](MDB_txn *w) {
    int rc = 0;
    for (int i = 0; !rc && items[i].key < below; i++)
      rc = put(w, MAIN_DBI, items[i].key, items[i].data);
    return rc;
  };
  // The number the second child's copy gets, from the writer's run on the
  // sound file.
  f.write(data_path(), db);
  ASSERT_EQ(open({MDB_NOTLS, 256}), 0);
  MDB_txn *sound = begin();
  ASSERT_EQ(rewrite(sound), 0);
  MDB_cursor root;
  mdb_cursor_init(&root, sound, MAIN_DBI, nullptr);
  ASSERT_EQ(mdb_page_search(&root, nullptr, MDB_PS_ROOTONLY), 0);
  const pgno_t copy = NODEPGNO(NODEPTR(root.mc_pg[0], 1));
  ASSERT_GE(copy, f.next_pgno());
  mdb_txn_abort(sound);
  close();

  SET_NODEPGNO(node_of(f, db.md_root, 3), copy);
  f.write(data_path(), db);
  EXPECT_TRUE(in_child(dir_, [&rewrite](MDB_env *env) {
    MDB_txn *w;
    int rc = mdb_txn_begin(env, nullptr, 0, &w);
    if (rc)
      return rc;
    MDB_cursor *mc;
    if (!(rc = rewrite(w)) && !(rc = mdb_cursor_open(w, MAIN_DBI, &mc))) {
      MDB_val k, v;
      while (!(rc = mdb_cursor_get(mc, &k, &v, MDB_FIRST)) && !(rc = mdb_cursor_del(mc, 0))) {
      }
    }
    // A nested transaction that frees a page of its own, committed into
    // the writer: it must not start on the failed writer.
    MDB_txn *nested;
    int nrc = mdb_txn_begin(env, w, 0, &nested);
    if (!nrc) {
      MDB_val key{4, const_cast<char *>("\xff\xff\xff\xff")}, data{1, const_cast<char *>("x")};
      mdb_put(nested, MAIN_DBI, &key, &data, 0);
      mdb_del(nested, MAIN_DBI, &key, nullptr);
      mdb_txn_commit(nested);
    }
    mdb_txn_abort(w);
    return rc == MDB_CORRUPTED && nrc == MDB_BAD_TXN ? 0 : 1;
  }));
}

// Damage that one kind of use meets, under both ways of mapping the file:
// that use answers the expected code and fails its transaction.
TEST_F(Search, DamageMetByOneUse) {
  enum Use {
    kWriterPut,      /* a writer puts key 0; a reader then reads it as it is */
    kReaderGet,      /* a read-only environment looks key 0 up */
    kReaderRun,      /* a read-only environment fetches key 0's run of 3 pages */
    kWriterPastEnd,  /* a writer whose map reaches past the file end looks key 0 up */
  };
  /* Key 0's reference names a run of run pages, past pages after the file
   * end (from page 2 when past is 0). */
  auto past_the_end = [](pgno_t past, pgno_t run) {
    return [past, run](File &f, MDB_db &db) {
      MDB_bigref ref{past ? f.next_pgno() + past : 2, 1, run};
      mdb_store<MDB_bigref>(NODEDATA(node_of(f, first_leaf(db), 0)), ref);
      SET_NODEDSZ(node_of(f, first_leaf(db), 0), (run - 1) * 512);
    };
  };
  struct Case {
    const char *what;
    uint32_t psize;
    int n;
    size_t big;
    std::string (*value)(int);
    std::function<void(File &, MDB_db &)> damage; /* null: none */
    pgno_t (*keep)(const MDB_db &);               /* pages left in the file; null: all */
    Use use;
    int expected;
  } cases[] = {
      // A page of the file whose id is at or above the writer's work stamp
      // is not the writer's own: taking it for dirty would write into the
      // read-only map.
      {"committed page with a work stamp", 512, 200, 0, numbered,
       [](File &f, MDB_db &db) { f.header(first_leaf(db))->mp_txnid = 5000; }, nullptr, kWriterPut,
       MDB_CORRUPTED},
      // A read-only environment on a file cut short reads the pages it
      // still has and answers MDB_CORRUPTED for the others instead of
      // faulting on the map (key 0 holds a three-page run).
      {"root cut off", 4096, 400, 9000, filler, nullptr, [](const MDB_db &db) { return pgno_t(db.md_root); },
       kReaderGet, MDB_CORRUPTED},
      {"big value's run cut in two", 4096, 400, 9000, filler, nullptr, [](const MDB_db &) { return pgno_t(4); },
       kReaderRun, MDB_CORRUPTED},
      // A writer's map reaches past the end of the file once the transaction
      // has allocated pages there: a damaged reference to such a page that
      // the writer does not hold (it put and deleted a large value, so none
      // of them is dirty) answers MDB_CORRUPTED instead of faulting on the map.
      {"run past the end", 512, 100, 600, numbered, past_the_end(64, 2), nullptr, kWriterPastEnd, MDB_CORRUPTED},
      {"run running over the end", 512, 100, 600, numbered, past_the_end(0, 80), nullptr, kWriterPastEnd,
       MDB_CORRUPTED},
  };
  for (unsigned flags : {0u, unsigned(MDB_REMAP_CHUNKS)}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (flags ? " (remap chunks)" : ""));
      File f(c.psize);
      std::vector<Item> items;
      MDB_db db = lay_out(f, items, c.n, c.big, c.value);
      ASSERT_EQ(db.md_depth, 2u);
      const pgno_t file_pages = f.next_pgno();
      if (c.damage)
        c.damage(f, db);
      f.write(data_path(), db);
      if (c.keep) {
        ASSERT_EQ(truncate(data_path().c_str(), off_t(c.keep(db)) * c.psize), 0);
      }
      const bool writer = c.use == kWriterPut || c.use == kWriterPastEnd;
      ASSERT_EQ(open({(writer ? MDB_NOTLS : MDB_RDONLY) | flags, c.psize}), 0);
      MDB_txn *txn = begin(writer ? 0 : MDB_RDONLY);
      MDB_val key = val(items[0].key), data;
      int rc = 0;
      switch (c.use) {
      case kWriterPut:
        ASSERT_LT(txn->mt_workid, 5000u);
        rc = put(txn, MAIN_DBI, items[0].key, "new");
        break;
      case kReaderGet:
        rc = mdb_get(txn, MAIN_DBI, &key, &data);
        break;
      case kReaderRun: {
        MDB_cursor mc;
        mdb_cursor_init(&mc, txn, MAIN_DBI, nullptr);
        MDB_page *run = nullptr;
        rc = mdb_page_get(txn, mc.mc_flags, 2, 3, &run);
        break;
      }
      case kWriterPastEnd:
        ASSERT_EQ(put(txn, MAIN_DBI, "large", std::string(100 * 512, 'L')), 0);
        ASSERT_EQ(del(txn, MAIN_DBI, "large"), 0);
        ASSERT_GT(txn->mt_next_pgno, file_pages + 64 + 2);
        rc = mdb_get(txn, MAIN_DBI, &key, &data);
        break;
      }
      EXPECT_TRUE(answers(rc, c.expected));
      EXPECT_TRUE(txn->mt_flags & MDB_TXN_ERROR);
      if (c.use == kWriterPastEnd) {
        EXPECT_NE(mdb_txn_commit(txn), 0);
      } else {
        mdb_txn_abort(txn);
      }
      if (c.use == kWriterPut) {
        MDB_txn *r = begin(MDB_RDONLY); /* readers never touch: the page reads as it is */
        EXPECT_EQ(get(r, MAIN_DBI, items[0].key), "value0");
        mdb_txn_abort(r);
      }
    }
  }
}

// ---- Over files the engine wrote --------------------------------------------------

/* The whole of the file at path. */
Bytes file_bytes(const std::string &path) {
  Bytes b;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
      b.append(buf, n);
    std::fclose(f);
  }
  return b;
}

// A tree record's depth sizes the cursor stack's moves when an edit changes
// the tree's height: a depth beyond the stack, or one a descent does not
// meet, is damage, in the main, free-page and named records alike. Deleting
// every entry of the named database (which collapses its levels one by one)
// and committing must fail with MDB_CORRUPTED.
TEST_F(Search, DamagedDepthFailsTheWriteAndItsCommit) {
  ASSERT_EQ(open({MDB_NOTLS, 512}), 0);
  for (int round = 0; round < 3; round++) { /* rewrites that fill the free-page tree */
    MDB_txn *w = begin();
    MDB_dbi d = dbi(w, "n");
    for (int i = 0; i < 400; i++)
      ASSERT_EQ(put(w, d, key_of(i), std::string(20 + round, 'v')), 0);
    ASSERT_EQ(mdb_txn_commit(w), 0);
  }
  // Where each record's depth lies in the file, and the depth it holds.
  struct Record {
    const char *what;
    size_t at;
    uint16_t depth;
  } records[3];
  {
    MDB_txn *r = begin(MDB_RDONLY);
    const char *map = env_->me_map.load();
    const MDB_meta *meta = mdb_env_newest_meta(env_);
    records[0] = {"main", size_t(reinterpret_cast<const char *>(&meta->mm_dbs[MAIN_DBI].md_depth) - map),
                  meta->mm_dbs[MAIN_DBI].md_depth};
    records[1] = {"free", size_t(reinterpret_cast<const char *>(&meta->mm_dbs[FREE_DBI].md_depth) - map),
                  meta->mm_dbs[FREE_DBI].md_depth};
    MDB_cursor mc;
    mdb_cursor_init(&mc, r, MAIN_DBI, nullptr);
    MDB_val name{2, const_cast<char *>("n")}; /* names are stored with their NUL */
    ASSERT_EQ(mdb_page_search(&mc, &name, 0), 0);
    int exact = 0;
    MDB_node *node = mdb_node_search(&mc, &name, &exact);
    ASSERT_TRUE(node && exact);
    const MDB_db stored = mdb_load<MDB_db>(NODEDATA(node));
    records[2] = {"named", size_t(static_cast<const char *>(NODEDATA(node)) + offsetof(MDB_db, md_depth) - map),
                  stored.md_depth};
    mdb_txn_abort(r);
  }
  ASSERT_GE(records[1].depth, 1u);
  ASSERT_GE(records[2].depth, 3u);
  close();
  const Bytes sound = file_bytes(data_path());
  for (const Record &rec : records) {
    for (unsigned depth : {76u, rec.depth + 1u, rec.depth - 1u}) {
      SCOPED_TRACE(std::string(rec.what) + " record of depth " + std::to_string(depth));
      Bytes damaged = sound;
      mdb_store<uint16_t>(&damaged[rec.at], uint16_t(depth));
      FILE *f = std::fopen(data_path().c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(damaged.data(), 1, damaged.size(), f), damaged.size());
      std::fclose(f);
      ASSERT_EQ(reopen(), 0);
      MDB_txn *w = begin();
      MDB_dbi d;
      int first = mdb_dbi_open(w, "n", 0, &d);
      if (!first) {
        MDB_cursor *c;
        ASSERT_EQ(mdb_cursor_open(w, d, &c), 0);
        MDB_val k, v;
        while (!(first = mdb_cursor_get(c, &k, &v, MDB_FIRST)) && !(first = mdb_cursor_del(c, 0))) {
        }
        mdb_cursor_close(c);
      }
      const int commit = mdb_txn_commit(w);
      if (first == MDB_NOTFOUND) /* all deleted: the commit meets the damage */
        first = commit;
      EXPECT_EQ(first, MDB_CORRUPTED) << mdb_strerror(first);
      EXPECT_NE(commit, 0);
      close();
    }
  }
}

// A named database's record is reloaded in each transaction: another
// process's drop shows as MDB_NOTFOUND, a recreation with other flags as
// MDB_INCOMPATIBLE, and a handle reused meanwhile as MDB_BAD_DBI.
TEST_F(Search, StaleNamedDatabaseRecords) {
  ASSERT_EQ(open({MDB_NOTLS}), 0);
  MDB_txn *w = begin();
  MDB_dbi d;
  ASSERT_EQ(mdb_dbi_open(w, "n", MDB_CREATE, &d), 0);
  ASSERT_EQ(put(w, d, "k", "v"), 0);
  ASSERT_EQ(mdb_txn_commit(w), 0);
  MDB_txn *r = begin(MDB_RDONLY);
  EXPECT_EQ(get(r, d, "k"), "v");
  mdb_txn_abort(r);

  auto reopen_as = [&](unsigned flags) {
    return in_child(dir_, [flags](MDB_env *env) {
      MDB_txn *txn;
      MDB_dbi h;
      int rc2 = mdb_txn_begin(env, nullptr, 0, &txn);
      if (!rc2)
        rc2 = mdb_dbi_open(txn, "n", 0, &h);
      if (!rc2)
        rc2 = mdb_drop(txn, h, 1);
      if (!rc2 && flags)
        rc2 = mdb_dbi_open(txn, "n", MDB_CREATE | flags, &h);
      if (!rc2)
        return mdb_txn_commit(txn);
      mdb_txn_abort(txn);
      return rc2;
    });
  };
  ASSERT_TRUE(reopen_as(0)); /* dropped */
  r = begin(MDB_RDONLY);
  MDB_stat st;
  EXPECT_EQ(mdb_stat(r, d, &st), MDB_NOTFOUND); /* not the stale figures */
  EXPECT_EQ(get(r, d, "k"), kNotFound);
  mdb_txn_abort(r);
  ASSERT_TRUE(in_child(dir_, [](MDB_env *env) {
    MDB_txn *txn;
    MDB_dbi h;
    int rc2 = mdb_txn_begin(env, nullptr, 0, &txn);
    if (!rc2)
      rc2 = mdb_dbi_open(txn, "n", MDB_CREATE | MDB_DUPSORT, &h);
    return rc2 ? rc2 : mdb_txn_commit(txn);
  }));
  r = begin(MDB_RDONLY);
  EXPECT_EQ(mdb_stat(r, d, &st), MDB_INCOMPATIBLE);
  EXPECT_EQ(get(r, d, "k"), failed(MDB_INCOMPATIBLE));
  mdb_txn_abort(r);

  // The handle closed and its slot reused while a write transaction that
  // saw the old one runs.
  w = begin();
  mdb_dbi_close(env_, d);
  MDB_txn *other = nullptr;
  std::thread([&] {
    ASSERT_EQ(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &other), 0);
    MDB_dbi again;
    ASSERT_EQ(mdb_dbi_open(other, "n", 0, &again), 0);
    EXPECT_EQ(again, d);
    mdb_txn_commit(other);
  }).join();
  EXPECT_EQ(get(w, d, "k"), failed(MDB_BAD_DBI));
  mdb_txn_abort(w);
}

// A leaf of a file the engine wrote, damaged on disk: reading it answers
// MDB_CORRUPTED and the process lives on.
TEST_F(Search, DamagedFileWrittenByTheEngine) {
  ASSERT_EQ(open({0, 512}), 0);
  MDB_txn *w = begin();
  int rc = 0;
  for (int i = 0; i < 500 && !rc; i++)
    rc = put(w, MAIN_DBI, "key" + std::to_string(1000 + i), std::string(20, 'v'));
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(mdb_txn_commit(w), 0);
  // The root's first child: a leaf of the main tree.
  MDB_txn *r = begin(MDB_RDONLY);
  ASSERT_GE(r->mt_dbs[MAIN_DBI].md_depth, 2u);
  MDB_cursor mc;
  mdb_cursor_init(&mc, r, MAIN_DBI, nullptr);
  ASSERT_EQ(mdb_page_search(&mc, nullptr, MDB_PS_FIRST), 0);
  const pgno_t leaf = mc.mc_pg[mc.mc_top]->mp_pgno;
  mdb_txn_abort(r);
  close();

  FILE *f = std::fopen(data_path().c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  char ptr[2] = {char(0xF0), char(0x7F)}; /* node 1 far past the page */
  ASSERT_EQ(std::fseek(f, long(leaf) * 512 + PAGEHDRSZ + 2, SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(ptr, 1, 2, f), 2u);
  std::fclose(f);

  ASSERT_EQ(reopen(), 0);
  r = begin(MDB_RDONLY);
  MDB_cursor_couple cx;
  mdb_cursor_init(&cx.outer, r, MAIN_DBI, &cx.inner);
  MDB_val k, v;
  rc = mdb_cursor_get(&cx.outer, &k, &v, MDB_FIRST);
  while (rc == 0)
    rc = mdb_cursor_get(&cx.outer, &k, &v, MDB_NEXT);
  EXPECT_EQ(rc, MDB_CORRUPTED);
  EXPECT_EQ(mdb_cursor_get(&cx.outer, &k, &v, MDB_FIRST), MDB_BAD_TXN);
  mdb_txn_abort(r);
}

}  // namespace
