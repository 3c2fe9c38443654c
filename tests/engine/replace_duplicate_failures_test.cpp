// MDB_CURRENT on a sorted-duplicate database whose new value changes size or
// place in the order is a delete of the old value and an insert of the new
// one. An allocation failure at any step of that pair either fails the
// transaction (its commit refused, the file unchanged) or leaves it as it
// was, with trees that check clean; it never commits half a replacement.
#include <algorithm>
#include <ostream>

#include "write_env.h"

namespace {

class ReplaceDuplicateFailures : public WriteEnv {
 protected:
  struct Case {
    const char *what;
    int values;     /* of key "k": dup(0), dup(2), ... */
    int from;       /* the value replaced: dup(from) */
    std::string to; /* its replacement */
  };
  static std::string dup(int i, size_t len = 40) {
    char b[16];
    std::snprintf(b, sizeof b, "dup%05d", i);
    return b + std::string(len - 8, '.');
  }
  /* A value by its first 8 bytes and its size. */
  static std::string label(const std::string &v) { return v.substr(0, 8) + "/" + std::to_string(v.size()); }
  /* The values of key "k" and the count of all pairs, as txn sees them. */
  struct State {
    std::vector<std::string> values;
    uint32_t entries;
    bool operator==(const State &o) const { return values == o.values && entries == o.entries; }
    friend std::ostream &operator<<(std::ostream &os, const State &s) {
      os << s.entries << " pairs; k:";
      for (const std::string &v : s.values)
        os << " " << v;
      return os;
    }
  };
  static State state(MDB_txn *txn, MDB_dbi d) {
    State s{{}, stat(txn, d).ms_entries};
    MDB_cursor *mc;
    EXPECT_EQ(mdb_cursor_open(txn, d, &mc), 0);
    MDB_val k = val("k"), v;
    for (int rc = mdb_cursor_get(mc, &k, &v, MDB_SET); rc == 0; rc = mdb_cursor_get(mc, &k, &v, MDB_NEXT_DUP))
      s.values.push_back(label(str(v)));
    mdb_cursor_close(mc);
    return s;
  }
  State committed_state() {
    MDB_txn *rt = begin(MDB_RDONLY);
    State s = state(rt, dbi(rt, "db"));
    mdb_txn_abort(rt);
    return s;
  }
};

TEST_F(ReplaceDuplicateFailures, EveryAllocationFailureLeavesNoHalfReplacement) {
  /* Neighbouring keys fill the leaf of "k", so that a node that grows
   * splits it. */
  const Case cases[] = {
      {"sub-page, longer value", 6, 4, dup(4, 300)},
      {"sub-page, value sorts last", 6, 0, dup(99)},
      {"sub-page grows into a sub-database", 39, 10, dup(11, 200)},
      {"sub-database, value sorts first", 200, 300, dup(-1)},
      {"sub-database, longer value", 200, 100, dup(100, 400)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    start(MDB_DUPSORT);
    for (int i = 0; i < 60; i++)
      ASSERT_EQ(put(txn_, d_, "a" + key(i), std::string(50, 'a')), 0);
    for (int i = 0; i < c.values; i++)
      ASSERT_EQ(put(txn_, d_, "k", dup(2 * i)), 0);
    ASSERT_EQ(commit(), 0);
    const State before = committed_state();
    State after = before;
    const std::string old_v = label(dup(c.from)), new_v = label(c.to);
    after.values.erase(std::find(after.values.begin(), after.values.end(), old_v));
    after.values.insert(std::lower_bound(after.values.begin(), after.values.end(), new_v), new_v);

    int failures = 0;
    for (long n = 0;; n++) {
      ASSERT_LT(n, 5000);
      ASSERT_EQ(reopen(), 0); /* an empty page pool: every page is an allocation */
      MDB_txn *txn = begin();
      MDB_dbi d = dbi(txn, "db");
      MDB_cursor *mc;
      ASSERT_EQ(mdb_cursor_open(txn, d, &mc), 0);
      const std::string from = dup(c.from);
      MDB_val key = val("k"), data = val(from);
      ASSERT_EQ(mdb_cursor_get(mc, &key, &data, MDB_GET_BOTH), 0);
      MDB_val to = val(c.to);
      mdb_test_fail_alloc_after(n);
      const int rc = mdb_cursor_put(mc, &key, &to, MDB_CURRENT);
      mdb_test_fail_alloc_after(-1);
      if (rc == 0) {
        EXPECT_EQ(state(txn, d), after);
        ASSERT_EQ(mdb_txn_commit(txn), 0);
        break;
      }
      failures++;
      EXPECT_EQ(rc, ENOMEM) << n;
      if (txn->mt_flags & MDB_TXN_ERROR) {
        EXPECT_EQ(mdb_txn_commit(txn), MDB_BAD_TXN) << n;
      } else {
        /* Refused before anything changed: the transaction goes on. */
        EXPECT_EQ(state(txn, d), before) << n;
        EXPECT_EQ(TreeChecker(txn).check_dbi(d), "") << n;
        ASSERT_EQ(mdb_txn_commit(txn), 0) << n;
      }
      ASSERT_EQ(committed_state(), before) << n;
      ASSERT_EQ(env_fault(), "") << n;
    }
    EXPECT_GT(failures, 0);
    EXPECT_EQ(committed_state(), after);
    EXPECT_EQ(env_fault(), "");
    close();
    remove_files(dir_);
  }
}

}  // namespace
