// Database handles and the entry points: flags, names as keys of the main
// database, stored flags winning, handle slots and their sequence numbers,
// one slot per name across live transactions, handles of aborted
// transactions, read-only rules, the argument checks of mdb_put, mdb_del and
// mdb_cursor_open, dropping, and the main database's comparators following
// the flags in force.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "write_env.h"

namespace {

class DbiTest : public WriteEnv {
 protected:
  static int open_db(MDB_txn *txn, const char *name, unsigned flags, MDB_dbi *d) {
    return mdb_dbi_open(txn, name, flags, d);
  }
};

TEST_F(DbiTest, OpenChecksItsArguments) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  MDB_dbi d;
  struct Case {
    unsigned flags;
    int want;
  } cases[] = {{0x80, EINVAL}, {0x100, EINVAL}, {MDB_MULTIPLE, EINVAL}, {0x7e | MDB_CREATE, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(open_db(txn, "db", c.flags, &d), c.want) << std::hex << c.flags;
  EXPECT_EQ(mdb_dbi_open(nullptr, "db", 0, &d), EINVAL);
  EXPECT_EQ(mdb_dbi_open(txn, "db", 0, nullptr), EINVAL);
  EXPECT_EQ(open_db(txn, std::string(600, 'n').c_str(), MDB_CREATE, &d), MDB_BAD_VALSIZE);
  mdb_txn_abort(txn);
}

TEST_F(DbiTest, ANameIsAKeyOfTheMainDatabaseWithItsNul) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  MDB_dbi d, main = dbi(txn);
  ASSERT_EQ(open_db(txn, "abc", MDB_CREATE, &d), 0);
  EXPECT_GE(d, 2u);
  EXPECT_EQ(get(txn, main, "abc"), kNotFound);
  MDB_cursor *mc;
  ASSERT_EQ(mdb_cursor_open(txn, main, &mc), 0);
  MDB_val k, v;
  ASSERT_EQ(mdb_cursor_get(mc, &k, &v, MDB_FIRST), 0);
  EXPECT_EQ(str(k), std::string("abc\0", 4));
  EXPECT_EQ(v.mv_size, sizeof(MDB_db));
  MDB_node *n = NODEPTR(mc->mc_pg[mc->mc_top], mc->mc_ki[mc->mc_top]);
  EXPECT_EQ(NODEFLAGS(n), F_SUBDATA);
  const MDB_db rec = mdb_load<MDB_db>(v.mv_data);
  EXPECT_EQ(rec.md_root, P_INVALID);
  EXPECT_EQ(rec.md_depth, 0u);
  mdb_cursor_close(mc);

  /* An ordinary key is no database. */
  ASSERT_EQ(put(txn, main, std::string("plain\0", 6), "x"), 0);
  EXPECT_EQ(open_db(txn, "plain", 0, &d), MDB_INCOMPATIBLE);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
}

TEST_F(DbiTest, StoredFlagsWinOverRequestedOnes) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  MDB_dbi d = dbi(txn, "d", 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  ASSERT_EQ(reopen(), 0);
  txn = begin();
  ASSERT_EQ(open_db(txn, "d", MDB_DUPSORT, &d), 0);
  ASSERT_EQ(put(txn, d, "k", "1"), 0);
  ASSERT_EQ(put(txn, d, "k", "2"), 0);
  EXPECT_EQ(stat(txn, d).ms_entries, 1u);
  EXPECT_EQ(get(txn, d, "k"), "2");
  ASSERT_EQ(mdb_txn_commit(txn), 0);
}

TEST_F(DbiTest, SlotsAreReusedWithANewSequenceNumber) {
  EnvOptions o;
  o.maxdbs = 1;
  ASSERT_EQ(open(o), 0);
  MDB_txn *txn = begin();
  MDB_dbi a, b;
  ASSERT_EQ(open_db(txn, "a", MDB_CREATE, &a), 0);
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(open_db(txn, "b", MDB_CREATE, &b), MDB_DBS_FULL);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  const uint32_t seq = env_->me_dbiseqs[2];

  MDB_txn *old = begin(); /* saw "a" in slot 2 */
  ASSERT_EQ(put(old, a, "before", "x"), 0);
  mdb_dbi_close(env_, a);
  ASSERT_EQ(mdb_txn_commit(old), MDB_BAD_DBI); /* its record changed handle */

  txn = begin();
  ASSERT_EQ(open_db(txn, "b", MDB_CREATE, &b), 0);
  EXPECT_EQ(b, 2u);
  EXPECT_GT(env_->me_dbiseqs[2], seq);
  ASSERT_EQ(mdb_txn_commit(txn), 0);

  MDB_txn *stale = begin();
  mdb_dbi_close(env_, b);
  MDB_txn *rd = begin(MDB_RDONLY);
  ASSERT_EQ(open_db(rd, "a", 0, &a), 0); /* slot 2 again, a new sequence */
  mdb_txn_abort(rd);
  EXPECT_EQ(put(stale, b, "k", "v"), MDB_BAD_DBI);
  mdb_txn_abort(stale);
  EXPECT_EQ(env_fault(), "");
}

/* A name has one slot in the environment, whichever transaction opened it.
 * While the transaction that opened it is live the name is busy for the
 * others (its abort would close the slot); once it committed they take the
 * same slot. Every handle handed out works. */
TEST_F(DbiTest, ANameHasOneSlotWhicheverTransactionOpenedIt) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  dbi(txn, "a");
  dbi(txn, "b");
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  MDB_dbi d, a, b;

  /* A reader holds "a" and "b" new; the writer gets neither, before and
   * after it took a slot of its own past them. */
  ASSERT_EQ(reopen(), 0);
  MDB_txn *rd = begin(MDB_RDONLY);
  ASSERT_EQ(open_db(rd, "a", 0, &a), 0);
  ASSERT_EQ(open_db(rd, "b", 0, &b), 0);
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(b, 3u);
  txn = begin();
  EXPECT_EQ(open_db(txn, "a", 0, &d), EBUSY);
  MDB_dbi c;
  ASSERT_EQ(open_db(txn, "c", MDB_CREATE, &c), 0);
  EXPECT_EQ(c, 4u);
  EXPECT_EQ(open_db(txn, "b", 0, &d), EBUSY);
  ASSERT_EQ(put(txn, c, "kc", "1"), 0);
  /* A nested transaction shares what its parent opened. */
  MDB_txn *child = begin(0, txn);
  ASSERT_EQ(open_db(child, "c", 0, &d), 0);
  EXPECT_EQ(d, c);
  EXPECT_EQ(open_db(child, "b", 0, &d), EBUSY);
  ASSERT_EQ(mdb_txn_commit(child), 0);
  /* Committed, the reader's slots are the environment's. */
  ASSERT_EQ(mdb_txn_commit(rd), 0);
  ASSERT_EQ(open_db(txn, "a", 0, &d), 0);
  EXPECT_EQ(d, a);
  ASSERT_EQ(put(txn, d, "ka", "1"), 0);
  ASSERT_EQ(open_db(txn, "b", 0, &d), 0);
  EXPECT_EQ(d, b);
  ASSERT_EQ(put(txn, d, "kb", "1"), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);

  /* The reader aborts instead: its slot is free again for the writer. */
  ASSERT_EQ(reopen(), 0);
  rd = begin(MDB_RDONLY);
  ASSERT_EQ(open_db(rd, "b", 0, &b), 0);
  EXPECT_EQ(b, 2u);
  txn = begin();
  EXPECT_EQ(open_db(txn, "b", 0, &d), EBUSY);
  mdb_txn_abort(rd);
  ASSERT_EQ(open_db(txn, "b", 0, &d), 0);
  ASSERT_EQ(put(txn, d, "kb", "2"), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);

  /* Every put outlives a reopen, and no page is lost. */
  ASSERT_EQ(reopen(), 0);
  txn = begin(MDB_RDONLY);
  for (auto [name, value] : {std::pair{"a", "1"}, {"b", "2"}, {"c", "1"}}) {
    ASSERT_EQ(open_db(txn, name, 0, &d), 0) << name;
    EXPECT_EQ(get(txn, d, std::string("k") + name), value) << name;
  }
  mdb_txn_abort(txn);
  EXPECT_EQ(env_fault(), "");

  /* A snapshot from before "a" was deleted and made anew with other flags
   * cannot share the new one's slot. */
  ASSERT_EQ(reopen(), 0);
  MDB_txn *old = begin(MDB_RDONLY);
  txn = begin();
  ASSERT_EQ(open_db(txn, "a", 0, &d), 0);
  ASSERT_EQ(mdb_drop(txn, d, 1), 0);
  ASSERT_EQ(open_db(txn, "a", MDB_CREATE | MDB_DUPSORT, &d), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  EXPECT_EQ(open_db(old, "a", 0, &d), MDB_INCOMPATIBLE);
  ASSERT_EQ(open_db(old, "b", 0, &d), 0);
  EXPECT_EQ(get(old, d, "kb"), "2");
  mdb_txn_abort(old);
}

TEST_F(DbiTest, HandlesOfAnAbortedTransactionAreForgotten) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  MDB_dbi t = dbi(txn, "t");
  ASSERT_EQ(put(txn, t, "k", "v"), 0);
  mdb_txn_abort(txn);
  txn = begin();
  EXPECT_EQ(put(txn, t, "k", "v"), EINVAL);
  MDB_dbi again;
  EXPECT_EQ(open_db(txn, "t", 0, &again), MDB_NOTFOUND);
  t = dbi(txn, "t");
  ASSERT_EQ(put(txn, t, "k", "v"), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  txn = begin(MDB_RDONLY);
  EXPECT_EQ(get(txn, t, "k"), "v"); /* committed: the handle persists */
  mdb_txn_abort(txn);
}

TEST_F(DbiTest, ReadOnlyTransactionsOpenButNeverCreate) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin(MDB_RDONLY);
  MDB_dbi d;
  EXPECT_EQ(open_db(txn, "missing", 0, &d), MDB_NOTFOUND);
  EXPECT_EQ(open_db(txn, "missing", MDB_CREATE, &d), EACCES);
  mdb_txn_abort(txn);

  /* Named databases cannot live in a main database of duplicates. */
  txn = begin();
  ASSERT_EQ(open_db(txn, nullptr, MDB_DUPSORT, &d), 0);
  ASSERT_EQ(put(txn, d, "k", "v"), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  txn = begin(MDB_RDONLY);
  EXPECT_EQ(open_db(txn, "x", MDB_CREATE, &d), MDB_INCOMPATIBLE);
  EXPECT_EQ(open_db(txn, "x", 0, &d), MDB_NOTFOUND);
  mdb_txn_abort(txn);
}

TEST_F(DbiTest, EntryPointsCheckTheirArguments) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  MDB_dbi d = dbi(txn, "db"), dups = dbi(txn, "dups", MDB_DUPSORT);
  MDB_val k = val("k"), v = val("v");
  EXPECT_EQ(mdb_put(txn, d, &k, &v, MDB_CURRENT), EINVAL);
  EXPECT_EQ(mdb_put(txn, d, &k, &v, MDB_MULTIPLE), EINVAL);
  EXPECT_EQ(mdb_put(txn, FREE_DBI, &k, &v, 0), EINVAL);
  EXPECT_EQ(mdb_put(txn, 99, &k, &v, 0), EINVAL);
  EXPECT_EQ(mdb_put(nullptr, d, &k, &v, 0), EINVAL);
  EXPECT_EQ(mdb_put(txn, d, nullptr, &v, 0), EINVAL);
  EXPECT_EQ(mdb_put(txn, d, &k, nullptr, 0), EINVAL);
  EXPECT_EQ(mdb_del(txn, FREE_DBI, &k, nullptr), EINVAL);
  EXPECT_EQ(mdb_del(nullptr, d, &k, nullptr), EINVAL);
  MDB_cursor *mc;
  EXPECT_EQ(mdb_cursor_open(txn, FREE_DBI, &mc), EINVAL);
  EXPECT_EQ(mdb_cursor_open(txn, d, nullptr), EINVAL);
  EXPECT_EQ(mdb_drop(nullptr, d, 0), EINVAL);

  /* The value given to mdb_del counts only with duplicates. */
  ASSERT_EQ(put(txn, d, "k", "stored"), 0);
  MDB_val other = val("other");
  EXPECT_EQ(mdb_del(txn, d, &k, &other), 0);
  for (const char *x : {"1", "2", "3"})
    ASSERT_EQ(put(txn, dups, "k", x), 0);
  MDB_val two = val("2"), absent = val("9");
  EXPECT_EQ(mdb_del(txn, dups, &k, &absent), MDB_NOTFOUND);
  EXPECT_EQ(mdb_del(txn, dups, &k, &two), 0);
  EXPECT_EQ(stat(txn, dups).ms_entries, 2u);
  EXPECT_EQ(str(two), "2"); /* the caller's value is left alone */
  ASSERT_EQ(mdb_txn_commit(txn), 0);

  txn = begin(MDB_RDONLY);
  EXPECT_EQ(mdb_cursor_open(txn, FREE_DBI, &mc), 0);
  mdb_cursor_close(mc);
  EXPECT_EQ(mdb_put(txn, d, &k, &v, 0), EACCES);
  EXPECT_EQ(mdb_del(txn, d, &k, nullptr), EACCES);
  EXPECT_EQ(mdb_drop(txn, d, 0), EACCES);
  mdb_txn_abort(txn);
}

TEST_F(DbiTest, DropEmptiesOrDeletes) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  MDB_dbi x = dbi(txn, "x", MDB_DUPSORT), y = dbi(txn, "y"), main = dbi(txn);
  for (int i = 0; i < 300; i++) {
    for (int j = 0; j < (i % 10 ? 2 : 200); j++)
      ASSERT_EQ(put(txn, x, "key" + std::to_string(i), "value" + std::to_string(j)), 0);
    ASSERT_EQ(put(txn, y, "key" + std::to_string(i), std::string(i % 7 ? 50 : 6000, 'y')), 0);
    ASSERT_EQ(put(txn, main, "main" + std::to_string(i), "m"), 0);
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  EXPECT_EQ(env_fault(), "");

  txn = begin();
  EXPECT_EQ(mdb_drop(txn, x, 2), EINVAL);
  ASSERT_EQ(mdb_drop(txn, x, 0), 0);
  const MDB_stat st = stat(txn, x);
  EXPECT_EQ(st.ms_entries + st.ms_depth + st.ms_leaf_pages + st.ms_branch_pages, 0u);
  EXPECT_EQ(txn->mt_dbs[x].md_flags, MDB_DUPSORT);
  ASSERT_EQ(put(txn, x, "k", "1"), 0); /* kept its handle and flags */
  ASSERT_EQ(put(txn, x, "k", "2"), 0);
  EXPECT_EQ(stat(txn, x).ms_entries, 2u);

  ASSERT_EQ(mdb_drop(txn, y, 1), 0);
  EXPECT_EQ(get(txn, main, std::string("y\0", 2)), kNotFound);
  EXPECT_EQ(put(txn, y, "k", "v"), EINVAL);
  EXPECT_EQ(txn->mt_dbflags[y], DB_STALE);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  EXPECT_EQ(env_fault(), ""); /* every page of the dropped trees is free */

  txn = begin();
  MDB_dbi d;
  EXPECT_EQ(open_db(txn, "y", 0, &d), MDB_NOTFOUND);
  ASSERT_EQ(mdb_drop(txn, main, 1), 0); /* the main database is only emptied */
  EXPECT_EQ(stat(txn, main).ms_entries, 0u);
  ASSERT_EQ(put(txn, main, "again", "v"), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);

  // x's record went with the main database; its handle stays. Emptied in a
  // later transaction it is this transaction's to fill: no reload of the
  // missing record may take back the tree of its first put.
  txn = begin();
  ASSERT_EQ(open_db(txn, "x", MDB_DUPSORT | MDB_CREATE, &d), 0);
  ASSERT_EQ(mdb_drop(txn, d, 0), 0);
  ASSERT_EQ(put(txn, d, "a", "1"), 0);
  ASSERT_EQ(put(txn, d, "b", "2", MDB_NOOVERWRITE), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  txn = begin(MDB_RDONLY);
  EXPECT_EQ(get(txn, d, "a") + get(txn, d, "b"), "12");
  mdb_txn_abort(txn);
}

/* The main database's comparators follow the flags in force: a read-only
 * open with other flags leaves the stored order; a write transaction may add
 * flags only while the database is empty, and an abort takes them back. */
TEST_F(DbiTest, MainDatabaseFlagsChangeOnlyWhileEmpty) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  MDB_dbi main;
  ASSERT_EQ(open_db(txn, nullptr, MDB_INTEGERKEY, &main), 0);
  uint64_t n = uint64_t(1) << 40;
  MDB_val k = {8, &n}, v = val("v");
  ASSERT_EQ(mdb_put(txn, main, &k, &v, 0), 0);
  mdb_txn_abort(txn);

  std::vector<std::string> words = {"pear", "apple", "fig", "banana", "kiwi", "a", "zz"};
  txn = begin();
  ASSERT_EQ(open_db(txn, nullptr, 0, &main), 0);
  for (const std::string &w : words)
    ASSERT_EQ(put(txn, main, w, w), 0);
  EXPECT_EQ(open_db(txn, nullptr, MDB_INTEGERKEY, &main), MDB_INCOMPATIBLE);
  ASSERT_EQ(mdb_txn_commit(txn), 0);

  txn = begin(MDB_RDONLY);
  ASSERT_EQ(open_db(txn, nullptr, MDB_INTEGERKEY | MDB_REVERSEKEY, &main), 0);
  for (const std::string &w : words)
    EXPECT_EQ(get(txn, main, w), w);
  mdb_txn_abort(txn);
  txn = begin();
  ASSERT_EQ(put(txn, main, "cherry", "cherry"), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  ASSERT_EQ(reopen(), 0);
  txn = begin(MDB_RDONLY);
  ASSERT_EQ(open_db(txn, nullptr, 0, &main), 0);
  words.push_back("cherry");
  std::sort(words.begin(), words.end());
  EXPECT_EQ(keys(txn, main), words);
  mdb_txn_abort(txn);
  EXPECT_EQ(env_fault(), "");
}

/* After an aborted transaction emptied the main database and gave it other
 * flags, a lookup that opens nothing still finds every stored key. */
TEST_F(DbiTest, LookupAfterAbortedFlagChangeUsesStoredOrder) {
  ASSERT_EQ(open(), 0);
  const std::vector<std::string> words = {"pear", "apple", "fig", "banana", "kiwi", "a", "zz", "plum"};
  MDB_txn *txn = begin();
  for (const std::string &w : words)
    ASSERT_EQ(put(txn, MAIN_DBI, w, w), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);

  txn = begin();
  ASSERT_EQ(mdb_drop(txn, MAIN_DBI, 0), 0);
  MDB_dbi main;
  ASSERT_EQ(open_db(txn, nullptr, MDB_INTEGERKEY | MDB_REVERSEKEY, &main), 0);
  mdb_txn_abort(txn);

  txn = begin(MDB_RDONLY);
  for (const std::string &w : words)
    EXPECT_EQ(get(txn, MAIN_DBI, w), w);
  mdb_txn_abort(txn);
  EXPECT_EQ(env_fault(), "");
}

/* Keys k0000..: in plain order, and in another order under MDB_REVERSEKEY
 * (last digit first), over several pages. */
std::vector<std::string> digit_keys(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    char b[8];
    std::snprintf(b, sizeof b, "k%04d", i);
    out.push_back(b);
  }
  return out;
}
std::vector<std::string> sorted_by(std::vector<std::string> v, bool reverse) {
  std::sort(v.begin(), v.end(), [reverse](const std::string &a, const std::string &b) {
    return reverse ? std::string(a.rbegin(), a.rend()) < std::string(b.rbegin(), b.rend()) : a < b;
  });
  return v;
}

/* Two committed snapshots whose main databases have different flags: plain
 * keys, then (emptied and reopened) MDB_REVERSEKEY. */
class MainFlagsTest : public DbiTest {
 protected:
  void make_snapshots(MDB_txn **plain, MDB_txn **reversed) {
    keys_ = digit_keys(600);
    MDB_txn *txn = begin();
    for (const std::string &k : keys_)
      ASSERT_EQ(put(txn, MAIN_DBI, k, "plain " + k), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    *plain = begin(MDB_RDONLY);
    txn = begin();
    ASSERT_EQ(mdb_drop(txn, MAIN_DBI, 0), 0);
    MDB_dbi main;
    ASSERT_EQ(open_db(txn, nullptr, MDB_REVERSEKEY, &main), 0);
    for (const std::string &k : keys_)
      ASSERT_EQ(put(txn, MAIN_DBI, k, "reversed " + k), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    *reversed = begin(MDB_RDONLY);
  }
  /* "" when every key of txn's snapshot is found with its value and a walk
   * gives them in the snapshot's order. */
  std::string check(MDB_txn *txn, bool reverse) {
    const std::string prefix = reverse ? "reversed " : "plain ";
    for (const std::string &k : keys_)
      if (get(txn, MAIN_DBI, k) != prefix + k)
        return k + " gave " + get(txn, MAIN_DBI, k);
    return keys(txn, MAIN_DBI) == sorted_by(keys_, reverse) ? "" : "walk out of order";
  }
  std::vector<std::string> keys_;
};

// Snapshots with different main flags read side by side, interleaved in one
// thread and at the same time on two: each uses the comparators of its own
// flags, and no read writes the environment's main-database entries.
TEST_F(MainFlagsTest, SnapshotsWithOtherFlagsReadSideBySide) {
  EnvOptions o;
  o.flags = MDB_NOTLS;
  ASSERT_EQ(open(o), 0);
  MDB_txn *plain = nullptr, *reversed = nullptr;
  ASSERT_NO_FATAL_FAILURE(make_snapshots(&plain, &reversed));
  MDB_dbx shared_dbx;
  std::memcpy(&shared_dbx, &env_->me_dbxs[MAIN_DBI], sizeof shared_dbx);
  const uint16_t shared_flags = env_->me_dbflags[MAIN_DBI];

  /* A cursor opened in one snapshot keeps its order while the other reads. */
  MDB_cursor *mc;
  ASSERT_EQ(mdb_cursor_open(plain, MAIN_DBI, &mc), 0);
  EXPECT_EQ(check(reversed, true), "");
  MDB_val k = val(keys_[123]), v;
  ASSERT_EQ(mdb_cursor_get(mc, &k, &v, MDB_SET_KEY), 0);
  EXPECT_EQ(str(v), "plain " + keys_[123]);
  mdb_cursor_close(mc);

  std::atomic<int> failures{0};
  auto reader = [&](MDB_txn *txn, bool reverse) {
    for (int round = 0; round < 40; round++)
      if (!check(txn, reverse).empty())
        failures++;
  };
  std::thread a(reader, plain, false), b(reader, reversed, true);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(std::memcmp(&shared_dbx, &env_->me_dbxs[MAIN_DBI], sizeof shared_dbx), 0);
  EXPECT_EQ(env_->me_dbflags[MAIN_DBI], shared_flags);
  mdb_txn_abort(plain);
  mdb_txn_abort(reversed);
}

// A nested transaction that gives the emptied main database other flags:
// the cursor its parent handed it follows them, the parent's own order
// comes back when the child aborts, and the child's stays when it commits.
TEST_F(MainFlagsTest, NestedFlagChangesReachTheParentsCursors) {
  ASSERT_EQ(open(), 0);
  keys_ = digit_keys(300);
  MDB_txn *txn = begin();
  MDB_cursor *mc;
  ASSERT_EQ(mdb_cursor_open(txn, MAIN_DBI, &mc), 0);
  auto walk = [&] {
    std::vector<std::string> out;
    MDB_val k, v;
    for (int rc = mdb_cursor_get(mc, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(mc, &k, &v, MDB_NEXT))
      out.push_back(str(k));
    return out;
  };
  auto finds_all = [&] {
    for (const std::string &key : keys_) {
      MDB_val k = val(key), v;
      if (mdb_cursor_get(mc, &k, &v, MDB_SET))
        return false;
    }
    return true;
  };
  for (bool commit_child : {false, true}) {
    SCOPED_TRACE(commit_child ? "child commits" : "child aborts");
    MDB_txn *child = begin(0, txn);
    MDB_dbi main;
    ASSERT_EQ(open_db(child, nullptr, MDB_REVERSEKEY, &main), 0);
    for (const std::string &k : keys_)
      ASSERT_EQ(put(child, MAIN_DBI, k, k), 0);
    EXPECT_EQ(walk(), sorted_by(keys_, true));
    EXPECT_TRUE(finds_all());
    if (commit_child) {
      ASSERT_EQ(mdb_txn_commit(child), 0);
      EXPECT_EQ(walk(), sorted_by(keys_, true));
      EXPECT_TRUE(finds_all());
    } else {
      mdb_txn_abort(child);
      EXPECT_TRUE(walk().empty());
      for (const std::string &k : keys_)
        ASSERT_EQ(put(txn, MAIN_DBI, k, k), 0);
      EXPECT_EQ(walk(), sorted_by(keys_, false));
      EXPECT_TRUE(finds_all());
      ASSERT_EQ(mdb_drop(txn, MAIN_DBI, 0), 0);
    }
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  txn = begin(MDB_RDONLY);
  EXPECT_EQ(keys(txn, MAIN_DBI), sorted_by(keys_, true));
  EXPECT_EQ(get(txn, MAIN_DBI, keys_[42]), keys_[42]);
  mdb_txn_abort(txn);
  EXPECT_EQ(env_fault(), "");
}

}  // namespace
