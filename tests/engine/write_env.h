// A write transaction on a real environment, with the checks that the tests
// of puts, deletes, handles and commits share: statistics, the keys in
// order, and the page-accounting check of the newest commit.
#ifndef W8_WRITE_ENV_H
#define W8_WRITE_ENV_H

#include <string>
#include <vector>

#include "test_env.h"
#include "tree_check.h"

class WriteEnv : public EngineEnv {
 protected:
  MDB_txn *txn_ = nullptr; /* aborted at the end unless committed */
  MDB_dbi d_ = 0;

  /* Opens the environment and a write transaction on database "db". */
  void start(unsigned dbflags = 0, EnvOptions o = EnvOptions()) {
    ASSERT_EQ(open(o), 0);
    txn_ = begin();
    d_ = dbi(txn_, "db", dbflags);
  }
  void TearDown() override {
    if (txn_)
      mdb_txn_abort(txn_);
    txn_ = nullptr;
    EngineEnv::TearDown();
  }
  int commit() {
    int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;
    return rc;
  }

  static MDB_stat stat(MDB_txn *txn, MDB_dbi d) {
    MDB_stat st{};
    EXPECT_EQ(mdb_stat(txn, d, &st), 0);
    return st;
  }
  MDB_stat stat(MDB_dbi d) { return stat(txn_, d); }
  MDB_stat stat() { return stat(txn_, d_); }

  /* Every key of d in the order of a cursor walk (a key once per value). */
  static std::vector<std::string> keys(MDB_txn *txn, MDB_dbi d) {
    std::vector<std::string> out;
    MDB_cursor *mc;
    EXPECT_EQ(mdb_cursor_open(txn, d, &mc), 0);
    MDB_val k, v;
    for (int rc = mdb_cursor_get(mc, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(mc, &k, &v, MDB_NEXT))
      out.push_back(str(k));
    mdb_cursor_close(mc);
    return out;
  }

  /* The entries of the main database at the newest commit. */
  uint32_t committed_entries() {
    MDB_txn *txn = begin(MDB_RDONLY);
    const uint32_t n = stat(txn, dbi(txn)).ms_entries;
    mdb_txn_abort(txn);
    return n;
  }

  /* The first fault of any tree or of the page accounting at the newest
   * commit, or "". */
  std::string env_fault() {
    MDB_txn *rt = begin(MDB_RDONLY);
    if (!rt)
      return "no read transaction";
    TreeChecker tc(rt);
    std::string err = tc.check_env();
    mdb_txn_abort(rt);
    return err;
  }

  /* Pages listed in the free-page records of the newest commit. */
  size_t free_pages() {
    MDB_txn *rt = begin(MDB_RDONLY);
    MDB_cursor *mc;
    EXPECT_EQ(mdb_cursor_open(rt, FREE_DBI, &mc), 0);
    size_t n = 0;
    MDB_val k, v;
    for (int rc = mdb_cursor_get(mc, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(mc, &k, &v, MDB_NEXT))
      n += mdb_load<MDB_ID>(v.mv_data);
    mdb_cursor_close(mc);
    mdb_txn_abort(rt);
    return n;
  }

  /* "key" and i in six digits: keys that sort by i. */
  static std::string key(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "key%06d", i);
    return b;
  }
};

#endif
