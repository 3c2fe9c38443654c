// Long randomised mixes of writes against an in-memory model: puts with every
// flag, deletes by key, by pair and through cursors, replacements in place,
// runs of fixed-size duplicates, large values, emptied databases, nested
// transactions, aborts and reopens, at several page sizes. After every commit
// and every reopen each database must read back exactly as the model, its
// entry count must match, and every page of the file must be in exactly one
// tree or free-page record (the page-accounting check).
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "test_env.h"
#include "tree_check.h"

namespace {

using Values = std::set<std::string>;
using Content = std::map<std::string, Values>;

struct DbShape {
  const char *name;
  unsigned flags;
  // Zero means the values vary in length; value_for and op_multiple test it for that.
  unsigned fixed; /* value size of a MDB_DUPFIXED database */
};

// The plain database must stay first: key_for and value_for give index 0 more distinct keys and
// the long values.
const DbShape kDbs[] = {
    {"plain", 0, 0},
    {"dups", MDB_DUPSORT, 0},
    {"fixed", MDB_DUPSORT | MDB_DUPFIXED, 8},
    {"rev", MDB_DUPSORT | MDB_REVERSEKEY, 0},
    /* Values narrower than a pointer slot, and of odd size, pack a P_LEAF2
     * page differently from the 8-byte ones. */
    {"fixed1", MDB_DUPSORT | MDB_DUPFIXED, 1},
    {"fixed3", MDB_DUPSORT | MDB_DUPFIXED, 3},
};
// Also the length of dbis_ and of each Model. The six databases must fit the maxdbs of 8 set when
// the environment is opened.
constexpr unsigned kNumDbs = sizeof kDbs / sizeof kDbs[0];

/* Reverse-key order: compares from the last byte backwards. */
bool rev_less(const std::string &a, const std::string &b) {
  // Bytes compare as unsigned, so 0x80 and above sort after ASCII even where char is signed. For
  // example "ba" comes before "ab", because their last bytes are a and b.
  return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend(),
                                      [](char x, char y) { return (unsigned char)x < (unsigned char)y; });
}

struct Config {
  uint32_t psize;
  unsigned envflags;
  // A lower bound: the count is tested between top-level transactions, so a run may go up to 399
  // operations past it.
  unsigned ops;
  unsigned seed;
  unsigned maxbig; /* largest plain value */
  unsigned keys;   /* distinct keys of the plain database (a fifth of that with duplicates) */
};

// Each operation changes the engine through top() and the model through view(), after working out
// the result code the engine should give. The comparisons then show whether the two still agree.
class ModelTest : public EngineEnv, public ::testing::WithParamInterface<Config> {
 protected:
  using Model = std::vector<Content>;

  std::mt19937 rng_;
  // Indexed like kDbs and dbis_. It changes only when a top-level transaction commits, so an abort
  // needs no undo.
  Model committed_ = Model(kNumDbs);
  // Runs parallel to txns_: entry i is what txns_[i] should see, and both are pushed and popped
  // together.
  std::vector<Model> stack_; /* the open transaction chain's views */
  std::vector<MDB_txn *> txns_;
  MDB_dbi dbis_[kNumDbs] = {};
  std::ostringstream log_;

  // Gives 0 to n - 1. n must be at least 1, since 0 would wrap n - 1 to the largest unsigned
  // value.
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
  bool chance(unsigned percent) { return pick(100) < percent; }

  std::string key_for(unsigned db) {
    const unsigned n = GetParam().keys;
    std::string k = "k" + std::to_string(pick(db == 0 ? n : n / 5));
    // One key in eight gets up to 39 equal letters appended. With at most 5000 distinct keys that
    // is 1 + 4 + 39 = 44 bytes, within the 82-byte key limit of 256-byte pages.
    if (pick(8) == 0)
      k += std::string(pick(40), char('a' + pick(26)));
    return k;
  }
  std::string value_for(unsigned db) {
    const DbShape &s = kDbs[db];
    if (s.fixed) {
      /* Few distinct values, so that duplicates collide; a one-byte value
       * takes any byte, or a key could never hold enough values to leave
       * its sub-page. */
      std::string v(s.fixed, '\0');
      // Four choices per byte give a 3-byte value only 64 forms, so repeats are common.
      for (auto &c : v)
        c = char(pick(s.fixed == 1 ? 256 : 4));
      return v;
    }
    unsigned len;
    // Sorted duplicates are the keys of their own tree, so the key size limits them as well.
    const unsigned maxv = std::min(60u, unsigned(mdb_env_get_maxkeysize(env_)));
    if (db == 0 && chance(8))
      len = 1 + pick(GetParam().maxbig);
    else
      len = 1 + pick(s.flags & MDB_DUPSORT ? maxv : 300);
    // The length is at least 1, because an empty value is refused in a MDB_DUPSORT database.
    std::string v(len, '\0');
    for (auto &c : v)
      c = char('A' + pick(3));
    return v;
  }

  // Take the reference afresh in each operation: after begin_txn it would name the parent's view,
  // and after a commit or abort it would dangle.
  Content &view(unsigned db) { return stack_.back()[db]; }

  /* The order in which the engine keeps db's keys. */
  std::vector<std::string> sorted_keys(unsigned db, const Content &c) {
    std::vector<std::string> keys;
    for (auto &kv : c)
      keys.push_back(kv.first);
    // The map already has the engine's default byte order. MDB_REVERSEKEY affects keys alone, so
    // the values under a key keep the order of their set.
    if (kDbs[db].flags & MDB_REVERSEKEY)
      std::sort(keys.begin(), keys.end(), rev_less);
    return keys;
  }

  void open_dbs(MDB_txn *txn) {
    for (unsigned i = 0; i < kNumDbs; i++)
      ASSERT_EQ(mdb_dbi_open(txn, kDbs[i].name, kDbs[i].flags | MDB_CREATE, &dbis_[i]), 0);
  }

  /* Every database as txn sees it must equal the model, pair by pair. */
  void expect_equal(MDB_txn *txn, const Model &m, const char *when) {
    for (unsigned db = 0; db < kNumDbs; db++) {
      MDB_cursor *mc;
      ASSERT_EQ(mdb_cursor_open(txn, dbis_[db], &mc), 0);
      std::vector<std::pair<std::string, std::string>> got, want;
      MDB_val k, v;
      int rc;
      // MDB_NEXT steps through duplicates too, so a key with three values yields three pairs.
      for (rc = mdb_cursor_get(mc, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(mc, &k, &v, MDB_NEXT))
        got.emplace_back(str(k), str(v));
      // Any other code means the walk broke off on an error, not at the end of the data.
      ASSERT_EQ(rc, MDB_NOTFOUND) << when;
      mdb_cursor_close(mc);
      size_t n = 0;
      for (const std::string &key : sorted_keys(db, m[db]))
        for (const std::string &val : m[db].at(key)) {
          want.emplace_back(key, val);
          n++;
        }
      // Equal sizes are established first, so that the loop below can index both vectors.
      ASSERT_EQ(got.size(), want.size()) << when << " db " << kDbs[db].name << "\n" << log_.str();
      for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], want[i]) << when << " db " << kDbs[db].name << " at " << i;
      MDB_stat st;
      ASSERT_EQ(mdb_stat(txn, dbis_[db], &st), 0);
      // ms_entries counts pairs, not keys. The engine keeps it apart from the tree contents, so it
      // can be wrong even when the walk matches.
      ASSERT_EQ(st.ms_entries, n) << when << " db " << kDbs[db].name;
    }
  }

  void check_committed(const char *when) {
    MDB_txn *txn = begin(MDB_RDONLY);
    ASSERT_NE(txn, nullptr);
    // A fatal assertion in there returns only from expect_equal, so the page check and the abort
    // below still run.
    expect_equal(txn, committed_, when);
    TreeChecker tc(txn);
    EXPECT_EQ(tc.check_env(), "") << when;
    mdb_txn_abort(txn);
  }

  MDB_txn *top() { return txns_.back(); }

  void begin_txn() {
    MDB_txn *parent = txns_.empty() ? nullptr : txns_.back();
    txns_.push_back(begin(0, parent));
    // The child starts from a full copy of its parent's view, so dropping the copy is all an abort
    // has to do.
    stack_.push_back(stack_.empty() ? committed_ : stack_.back());
  }
  void commit_txn() {
    ASSERT_EQ(mdb_txn_commit(top()), 0) << log_.str();
    txns_.pop_back();
    Model m = stack_.back();
    stack_.pop_back();
    // A child's commit only merges into its parent's view, and may still be lost if the parent
    // aborts. Only the outermost commit reaches committed_ and is checked from a new read
    // transaction.
    if (stack_.empty()) {
      committed_ = m;
      check_committed("after commit");
    } else {
      stack_.back() = m;
    }
  }
  void abort_txn() {
    mdb_txn_abort(top());
    txns_.pop_back();
    stack_.pop_back();
  }

  /* ---- operations: each applies to the engine and the model ---- */

  void op_put(unsigned db) {
    const DbShape &s = kDbs[db];
    Content &c = view(db);
    const bool dups = s.flags & MDB_DUPSORT;
    std::string k = key_for(db), v = value_for(db);
    unsigned flags = 0;
    // At most one flag is set. Choices 5 to 9, and those whose condition fails, make an ordinary
    // put. MDB_RESERVE is kept from sorted duplicates, which refuse it, and MDB_APPEND from
    // reverse keys, where the map's last key need not be the engine's last.
    const unsigned choice = pick(10);
    if (choice == 0)
      flags = MDB_NOOVERWRITE;
    else if (choice == 1 && dups)
      flags = MDB_NODUPDATA;
    else if (choice == 2 && dups)
      flags = MDB_APPENDDUP;
    else if (choice == 3 && !(s.flags & MDB_REVERSEKEY))
      flags = MDB_APPEND;
    else if (choice == 4 && !dups)
      flags = MDB_RESERVE;
    // The last key with a letter added sorts just after it, as "k99z" after "k99". Otherwise the
    // random key often falls short of the end and must be refused.
    if (flags == MDB_APPEND && !c.empty() && chance(70))
      k = c.rbegin()->first + "z"; /* mostly a true append */
    // The expected code is worked out from the model before anything changes. An append must go
    // strictly past the last key, so even a new value for that last key is refused.
    auto it = c.find(k);
    int want = 0;
    if ((flags & MDB_NOOVERWRITE) && it != c.end())
      want = MDB_KEYEXIST;
    else if ((flags & MDB_NODUPDATA) && it != c.end() && it->second.count(v))
      want = MDB_KEYEXIST;
    else if ((flags & MDB_APPENDDUP) && it != c.end() && v <= *it->second.rbegin())
      want = MDB_KEYEXIST;
    else if ((flags & MDB_APPEND) && !c.empty() && k <= c.rbegin()->first)
      want = MDB_KEYEXIST;
    // Logged before the call, so that a failure message ends with the operation that failed.
    log_ << "put " << s.name << " " << k << " (" << v.size() << ") " << flags << "\n";
    MDB_val key = val(k), data = val(v);
    int rc = mdb_put(top(), dbis_[db], &key, &data, flags);
    ASSERT_EQ(rc, want) << log_.str();
    if (rc)
      return;
    // With MDB_RESERVE the engine only makes room and points data at it; the bytes must be filled
    // in before the next write.
    if (flags & MDB_RESERVE)
      std::memcpy(data.mv_data, v.data(), v.size());
    if (dups)
      c[k].insert(v);
    else
      c[k] = Values{v};
  }

  void op_multiple() {
    unsigned db;
    // Draws again until it hits one of the three fixed-size databases, whatever database one_op
    // picked.
    do
      db = pick(kNumDbs);
    while (!kDbs[db].fixed);
    const unsigned fixed = kDbs[db].fixed;
    std::string k = key_for(db);
    const unsigned n = 1 + pick(chance(10) ? 700 : 20);
    std::string buf;
    for (unsigned i = 0; i < n; i++)
      buf += value_for(db);
    // The first element holds the size of one value and the start of the run, the second the
    // number of values.
    MDB_val data[2] = {{fixed, buf.data()}, {n, nullptr}};
    MDB_val key = val(k);
    log_ << "multiple " << kDbs[db].name << " " << k << " " << n << "\n";
    MDB_cursor *mc;
    ASSERT_EQ(mdb_cursor_open(top(), dbis_[db], &mc), 0);
    ASSERT_EQ(mdb_cursor_put(mc, &key, data, MDB_MULTIPLE), 0) << log_.str();
    // Values repeated in the run, or stored already, count as handled too, so the count comes back
    // as n even when fewer pairs are added.
    ASSERT_EQ(data[1].mv_size, n);
    mdb_cursor_close(mc);
    for (unsigned i = 0; i < n; i++)
      view(db)[k].insert(buf.substr(size_t(i) * fixed, fixed));
  }

  void op_del(unsigned db) {
    Content &c = view(db);
    std::string k = (!c.empty() && chance(80)) ? std::next(c.begin(), pick(unsigned(c.size())))->first : key_for(db);
    auto it = c.find(k);
    const bool dups = kDbs[db].flags & MDB_DUPSORT;
    MDB_val key = val(k);
    if (dups && it != c.end() && chance(60)) {
      std::string v = chance(85) ? *std::next(it->second.begin(), pick(unsigned(it->second.size()))) : value_for(db);
      MDB_val data = val(v);
      log_ << "del pair " << kDbs[db].name << " " << k << "\n";
      const int want = it->second.count(v) ? 0 : MDB_NOTFOUND;
      ASSERT_EQ(mdb_del(top(), dbis_[db], &key, &data), want) << log_.str();
      // A key goes with its last value. The model must not keep an empty set, because op_put reads
      // the largest value and op_current picks one without testing for that.
      if (!want && (it->second.erase(v), it->second.empty()))
        c.erase(it);
      return;
    }
    log_ << "del " << kDbs[db].name << " " << k << "\n";
    // Without a value the key is deleted with all its duplicates.
    ASSERT_EQ(mdb_del(top(), dbis_[db], &key, nullptr), it == c.end() ? MDB_NOTFOUND : 0) << log_.str();
    if (it != c.end())
      c.erase(it);
  }

  /* Replaces the pair under a cursor with MDB_CURRENT. */
  void op_current(unsigned db) {
    Content &c = view(db);
    if (c.empty())
      return;
    auto it = std::next(c.begin(), pick(unsigned(c.size())));
    const std::string k = it->first;
    const std::string old = *std::next(it->second.begin(), pick(unsigned(it->second.size())));
    std::string v = value_for(db);
    MDB_cursor *mc;
    ASSERT_EQ(mdb_cursor_open(top(), dbis_[db], &mc), 0);
    MDB_val key = val(k), data = val(old);
    const bool dups = kDbs[db].flags & MDB_DUPSORT;
    ASSERT_EQ(mdb_cursor_get(mc, &key, &data, dups ? MDB_GET_BOTH : MDB_SET), 0);
    // The lookup left data pointing at the stored value, so both are set again from the test's own
    // strings.
    key = val(k);
    data = val(v);
    log_ << "current " << kDbs[db].name << " " << k << " (" << v.size() << ")\n";
    ASSERT_EQ(mdb_cursor_put(mc, &key, &data, MDB_CURRENT), 0) << log_.str();
    MDB_val k2, v2;
    // The cursor must follow the pair to its new place, even when the new value sorts elsewhere
    // among the duplicates.
    ASSERT_EQ(mdb_cursor_get(mc, &k2, &v2, MDB_GET_CURRENT), 0);
    EXPECT_EQ(str(k2), k);
    EXPECT_EQ(str(v2), v);
    mdb_cursor_close(mc);
    // Erase first: if v equals old, the other order would lose the pair. If v is already another
    // duplicate the two merge, so replacing a with b in {a, b} leaves {b}.
    it->second.erase(old);
    it->second.insert(v);
  }

  /* Walks the database deleting some pairs through the cursor as it goes. */
  void op_walk_delete(unsigned db) {
    Content &c = view(db);
    MDB_cursor *mc;
    ASSERT_EQ(mdb_cursor_open(top(), dbis_[db], &mc), 0);
    const unsigned percent = 1 + pick(chance(20) ? 100 : 30);
    log_ << "walk-delete " << kDbs[db].name << " " << percent << "\n";
    MDB_val k, v;
    int rc;
    std::vector<std::pair<std::string, std::string>> seen;
    for (rc = mdb_cursor_get(mc, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(mc, &k, &v, MDB_NEXT)) {
      // Copied before the delete, which may change the page that k and v point into.
      seen.emplace_back(str(k), str(v));
      if (pick(100) < percent) {
        ASSERT_EQ(mdb_cursor_del(mc, 0), 0) << log_.str();
        auto it = c.find(seen.back().first);
        ASSERT_NE(it, c.end());
        it->second.erase(seen.back().second);
        if (it->second.empty())
          c.erase(it);
      }
    }
    ASSERT_EQ(rc, MDB_NOTFOUND);
    mdb_cursor_close(mc);
  }

  void op_drop(unsigned db) {
    log_ << "drop " << kDbs[db].name << "\n";
    // The last argument 0 empties the database but keeps it, so its handle in dbis_ stays usable.
    ASSERT_EQ(mdb_drop(top(), dbis_[db], 0), 0);
    view(db).clear();
  }

  void one_op() {
    const unsigned db = pick(kNumDbs);
    // In all 59% puts, 25% deletes, 8% replacements, 5% runs, 2% walks and 1% drops.
    const unsigned r = pick(100);
    if (r < 50)
      op_put(db);
    else if (r < 75)
      op_del(db);
    else if (r < 83)
      op_current(db);
    else if (r < 88)
      op_multiple();
    else if (r < 90)
      op_walk_delete(db);
    else if (r < 91)
      op_drop(db);
    else
      op_put(db);
  }
};

TEST_P(ModelTest, MatchesModelAcrossCommitsAbortsAndReopens) {
  const Config &cfg = GetParam();
  /* W8_MODEL_SEED=n runs another sequence of operations. */
  const char *extra = std::getenv("W8_MODEL_SEED");
  rng_.seed(cfg.seed + (extra ? unsigned(std::strtoul(extra, nullptr, 10)) : 0u));
  EnvOptions o;
  o.psize = cfg.psize;
  o.flags = cfg.envflags;
  o.maxdbs = 8;
  ASSERT_EQ(open(o), 0);
  {
    MDB_txn *txn = begin();
    open_dbs(txn);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  }
  // LMDB does not allow nested transactions with MDB_WRITEMAP.
  const bool nested = !(cfg.envflags & MDB_WRITEMAP);
  unsigned done = 0;
  while (done < cfg.ops) {
    begin_txn();
    const unsigned n = 1 + pick(chance(10) ? 400 : 40);
    for (unsigned i = 0; i < n && !HasFatalFailure(); i++, done++) {
      // The chain is at most three transactions deep, and the operation below runs in whichever is
      // innermost after this step.
      if (nested && chance(2) && txns_.size() < 3) {
        log_ << "child\n";
        begin_txn();
      } else if (txns_.size() > 1 && chance(3)) {
        if (chance(60)) {
          log_ << "child commit\n";
          commit_txn();
        } else {
          log_ << "child abort\n";
          abort_txn();
        }
      }
      one_op();
    }
    // A fatal assertion in a helper ends only that helper, so the test has to look for it itself.
    if (HasFatalFailure())
      return;
    /* Nested views must hold too before the chain ends. */
    expect_equal(top(), stack_.back(), "in the transaction");
    while (txns_.size() > 1)
      commit_txn();
    if (chance(15)) {
      log_ << "abort\n";
      abort_txn();
    } else {
      commit_txn();
    }
    if (HasFatalFailure())
      return;
    // The log covers one top-level transaction, which keeps failure messages short.
    log_.str("");
    if (chance(8)) {
      ASSERT_EQ(reopen(), 0);
      MDB_txn *txn = begin();
      // Handles belong to the environment that was just closed, so dbis_ must be filled again
      // before the check.
      open_dbs(txn);
      ASSERT_EQ(mdb_txn_commit(txn), 0);
      check_committed("after reopen");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PageSizes, ModelTest,
                         ::testing::Values(Config{4096, 0, 12000, 1, 20000, 600}, Config{512, 0, 12000, 2, 3000, 5000},
                                           Config{1024, 0, 8000, 3, 6000, 400}, Config{256, 0, 4000, 4, 600, 300},
                                           Config{4096, MDB_WRITEMAP, 8000, 5, 20000, 600},
                                           Config{512, MDB_WRITEMAP, 6000, 6, 3000, 3000}),
                         [](const ::testing::TestParamInfo<Config> &p) {
                           // Names must be unique, so two configurations may share a page size
                           // only if they differ in MDB_WRITEMAP.
                           return "psize" + std::to_string(p.param.psize) +
                                  ((p.param.envflags & MDB_WRITEMAP) ? "_writemap" : "");
                         });

}  // namespace
