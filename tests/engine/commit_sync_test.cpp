// What a commit asks the system to flush under the durability flags: the
// data pages, then the meta page, unless MDB_NOSYNC drops both or
// MDB_NOMETASYNC drops the meta flush alone; the flags may come from the
// environment, from mdb_env_set_flags or from the transaction, with or
// without MDB_WRITEMAP. A forced mdb_env_sync flushes whatever the flags say.
#include "write_env.h"

namespace {

/* Flushes counted by the test seams. */
struct Syncs {
  unsigned data, meta;
  bool operator==(const Syncs &o) const { return data == o.data && meta == o.meta; }
};
std::ostream &operator<<(std::ostream &os, const Syncs &s) {
  return os << "{data " << s.data << ", meta " << s.meta << "}";
}

class CommitSync : public WriteEnv {
 protected:
  static Syncs now() { return Syncs{mdb_test_data_syncs.load(), mdb_test_meta_syncs.load()}; }
  static Syncs since(const Syncs &t0) {
    const Syncs t = now();
    return Syncs{t.data - t0.data, t.meta - t0.meta};
  }
  /* The flushes of one committed put in a transaction begun with txn_flags. */
  Syncs commit_one(unsigned txn_flags, int i) {
    const Syncs t0 = now();
    MDB_txn *txn = begin(txn_flags);
    EXPECT_EQ(put(txn, MAIN_DBI, key(i), "v"), 0);
    EXPECT_EQ(mdb_txn_commit(txn), 0);
    return since(t0);
  }
};

TEST_F(CommitSync, FlagsDecideWhatACommitFlushes) {
  struct Case {
    unsigned env_flags, txn_flags;
    Syncs expect;
  } cases[] = {
      {0, 0, {1, 1}},
      {MDB_NOMETASYNC, 0, {1, 0}},
      {MDB_NOSYNC, 0, {0, 0}},
      {MDB_NOSYNC | MDB_NOMETASYNC, 0, {0, 0}},
      {0, MDB_NOSYNC, {0, 0}},
      {0, MDB_NOMETASYNC, {1, 0}},
      {MDB_WRITEMAP, 0, {1, 1}},
      {MDB_WRITEMAP | MDB_NOMETASYNC, 0, {1, 0}},
      {MDB_WRITEMAP | MDB_NOSYNC, 0, {0, 0}},
      {MDB_WRITEMAP, MDB_NOSYNC, {0, 0}},
      {MDB_WRITEMAP | MDB_MAPASYNC | MDB_NOSYNC, 0, {0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "env " << std::hex << c.env_flags << ", txn " << c.txn_flags);
    EnvOptions o;
    o.flags = c.env_flags;
    ASSERT_EQ(open(o), 0);
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(commit_one(c.txn_flags, i), c.expect) << "commit " << i;
    /* Whatever the commits skipped, they committed. */
    EXPECT_EQ(committed_entries(), 3u);
    EXPECT_EQ(env_fault(), "");
    close();
    remove_files(dir_);
  }
}

/* The flags can be changed on an open environment; an explicit sync
 * flushes the data without force only when MDB_NOSYNC is off, and with
 * force always. */
TEST_F(CommitSync, SetFlagsAndExplicitSync) {
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(commit_one(0, 0), (Syncs{1, 1}));
  ASSERT_EQ(mdb_env_set_flags(env_, MDB_NOSYNC, 1), 0);
  EXPECT_EQ(commit_one(0, 1), (Syncs{0, 0}));
  Syncs t0 = now();
  ASSERT_EQ(mdb_env_sync(env_, 0), 0);
  EXPECT_EQ(since(t0), (Syncs{0, 0}));
  ASSERT_EQ(mdb_env_sync(env_, 1), 0);
  EXPECT_EQ(since(t0), (Syncs{1, 0}));
  ASSERT_EQ(mdb_env_set_flags(env_, MDB_NOSYNC, 0), 0);
  ASSERT_EQ(mdb_env_set_flags(env_, MDB_NOMETASYNC, 1), 0);
  EXPECT_EQ(commit_one(0, 2), (Syncs{1, 0}));
  ASSERT_EQ(mdb_env_set_flags(env_, MDB_NOMETASYNC, 0), 0);
  EXPECT_EQ(commit_one(0, 3), (Syncs{1, 1}));
  /* A read-only transaction and an empty write commit flush nothing. */
  t0 = now();
  MDB_txn *txn = begin(MDB_RDONLY);
  EXPECT_EQ(mdb_txn_commit(txn), 0);
  txn = begin();
  EXPECT_EQ(mdb_txn_commit(txn), 0);
  EXPECT_EQ(since(t0), (Syncs{0, 0}));
  EXPECT_EQ(committed_entries(), 4u);
}

}  // namespace
