// Map growth as a user meets it: a small map keeps growing while readers
// work across the remaps and older snapshots keep their mappings; only the
// maximum file size stops insertions, which leaves the transaction usable,
// and deletions still find room beyond it.
#include <filesystem>
#include <thread>

#include "test_env.h"

namespace {

class Growth : public EngineEnv {};

/* Values of three sizes, the largest in overflow pages. */
std::string value(int i) {
  static const size_t sizes[] = {100, 1500, 9000};
  return std::string(sizes[i % 3], char('a' + i % 26)) + std::to_string(i);
}

TEST_F(Growth, SmallMapGrowsToHundredsOfMegabytesUnderReaders) {
  EnvOptions o;
  o.flags = MDB_NOSYNC;
  o.mapsize = 64 * 1024;
  ASSERT_EQ(open(o), 0);
  MDB_txn *txn = begin();
  MDB_dbi d = dbi(txn);
  ASSERT_EQ(put(txn, d, "anchor", std::string(3000, 'A')), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);

  // A reader holds the first snapshot and a value pointing into its map
  // for the whole run; another thread keeps reading the newest snapshot.
  MDB_txn *old_reader = begin(MDB_RDONLY);
  MDB_val anchor{};
  MDB_val akey = val("anchor");
  ASSERT_EQ(mdb_get(old_reader, d, &akey, &anchor), 0);
  const char *anchor_at = static_cast<const char *>(anchor.mv_data);

  std::atomic<int> committed{0};
  std::atomic<bool> done{false}, reader_ok{true};
  std::thread reader([&] {
    while (!done) {
      const int upto = committed; /* read first: the snapshot holds at least these */
      MDB_txn *r = nullptr;
      if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &r)) {
        reader_ok = false;
        return;
      }
      for (int i = upto > 50 ? upto - 50 : 0; i < upto; i++)
        if (get(r, d, key_of(i)) != value(i))
          reader_ok = false;
      mdb_txn_abort(r);
    }
  });

  const uint64_t target = 300ull * 1024 * 1024;
  uint64_t written = 0;
  int n = 0;
  unsigned remaps = 0;
  uint32_t last_map = env_->me_mapsize;
  while (written < target) {
    txn = begin();
    for (int j = 0; j < 200; j++, n++) {
      const std::string v = value(n);
      ASSERT_EQ(put(txn, d, key_of(n), v), 0) << n;
      written += v.size();
    }
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    committed = n;
    if (env_->me_mapsize != last_map) {
      remaps++;
      last_map = env_->me_mapsize;
      ASSERT_EQ(std::string(anchor_at, 3000), std::string(3000, 'A'));
    }
  }
  done = true;
  reader.join();
  EXPECT_TRUE(reader_ok);
  EXPECT_GE(remaps, 8u);
  EXPECT_GE(uint64_t(env_->me_mapsize), uint64_t(info().mi_last_pgno + 1) * env_->me_psize);
  EXPECT_EQ(get(old_reader, d, "anchor"), std::string(3000, 'A'));
  EXPECT_EQ(get(old_reader, d, key_of(0)), kNotFound);
  mdb_txn_abort(old_reader);

  ASSERT_EQ(reopen(), 0);
  txn = begin(MDB_RDONLY);
  for (int i = 0; i < n; i += 97)
    ASSERT_EQ(get(txn, MAIN_DBI, key_of(i)), value(i));
  mdb_txn_abort(txn);
}

// At the maximum file size a put fails with MDB_MAP_FULL and changes
// nothing: the transaction goes on, commits what it had, and it survives a
// reopen. Deleting from the main database afterwards takes room beyond the
// maximum; deleting from a named database whose record would have to be
// copied first does not.
TEST_F(Growth, MaximumFileSizeStopsInsertsNotDeletions) {
  EnvOptions o;
  o.mapsize = 64 * 1024;
  o.maxfilesize = 1024 * 1024;
  ASSERT_EQ(open(o), 0);
  MDB_txn *txn = begin();
  MDB_dbi d = dbi(txn), named = dbi(txn, "named");
  ASSERT_EQ(put(txn, named, "n0", "named value"), 0);
  int n = 0, rc;
  while ((rc = put(txn, d, key_of(n), std::string(700, 'x'))) == 0)
    n++;
  ASSERT_EQ(rc, MDB_MAP_FULL);
  EXPECT_GT(n, 500);
  EXPECT_EQ(txn->mt_flags & MDB_TXN_ERROR, 0u);
  EXPECT_EQ(env_->me_mapsize, o.maxfilesize);
  for (int i = 0; i < n; i += 50)
    EXPECT_EQ(get(txn, d, key_of(i)), std::string(700, 'x'));
  ASSERT_EQ(mdb_txn_commit(txn), 0);

  ASSERT_EQ(reopen(), 0);
  txn = begin();
  named = dbi(txn, "named");
  EXPECT_EQ(del(txn, named, "n0"), MDB_MAP_FULL);
  mdb_txn_abort(txn);

  txn = begin();
  for (int i = 0; i < n; i++)
    ASSERT_EQ(del(txn, MAIN_DBI, key_of(i)), 0) << i;
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  EXPECT_GT(env_->me_mapsize, o.maxfilesize);
  txn = begin(MDB_RDONLY);
  EXPECT_EQ(get(txn, MAIN_DBI, key_of(0)), kNotFound);
  mdb_txn_abort(txn);
}

// One small insertion per transaction: each commit makes room beyond the
// maximum for its own free-page save, and deletions take room beyond it
// too, but no insertion may place a page there. The run ends with
// MDB_MAP_FULL and a file and map within the maximum and those allowances;
// everything stored reads back, and deletions go on at the cap and give
// room that insertions reuse without growing the file.
TEST_F(Growth, SmallCommitsStopAtTheMaximumFileSize) {
  EnvOptions o;
  o.flags = MDB_NOSYNC;
  o.mapsize = 1 << 20;
  o.maxfilesize = 3 << 19;
  ASSERT_EQ(open(o), 0);
  /* What the save and the deletions below may take beyond the maximum. */
  const uint64_t bound = uint64_t(o.maxfilesize) + 64 * o.psize;
  auto within = [&](const char *when) {
    EXPECT_LE(std::filesystem::file_size(data_path()), bound) << when;
    EXPECT_LE(info().mi_mapsize, bound) << when;
  };
  const std::string v(1000, 'v');
  /* Three times as many as the maximum holds. */
  const int tries = int(3 * o.maxfilesize / v.size());
  int n = 0, rc = 0;
  for (; n < tries && rc == 0; n++) {
    MDB_txn *txn = begin();
    if ((rc = put(txn, MAIN_DBI, key_of(n), v))) {
      EXPECT_EQ(txn->mt_flags & MDB_TXN_ERROR, 0u);
      EXPECT_EQ(get(txn, MAIN_DBI, key_of(n - 1)), v);
    }
    ASSERT_EQ(mdb_txn_commit(txn), 0) << n;
  }
  ASSERT_EQ(rc, MDB_MAP_FULL) << n;
  const int stored = n - 1;
  EXPECT_GT(stored, 1000);
  within("full");

  MDB_txn *txn = begin(MDB_RDONLY);
  for (int i = 0; i < stored; i++)
    ASSERT_EQ(get(txn, MAIN_DBI, key_of(i)), v) << i;
  mdb_txn_abort(txn);

  /* Deleting a third, one key per transaction, at the cap. */
  for (int i = 0; i < stored; i += 3) {
    txn = begin();
    ASSERT_EQ(del(txn, MAIN_DBI, key_of(i)), 0) << i;
    ASSERT_EQ(mdb_txn_commit(txn), 0) << i;
  }
  within("after the deletions");
  /* The freed pages take new keys again. */
  for (int i = 0; i < stored / 6; i++) {
    txn = begin();
    ASSERT_EQ(put(txn, MAIN_DBI, key_of(i * 3), v), 0) << i;
    ASSERT_EQ(mdb_txn_commit(txn), 0) << i;
  }
  within("refilled");

  ASSERT_EQ(reopen(), 0);
  txn = begin(MDB_RDONLY);
  for (int i = 0; i < stored; i++)
    ASSERT_EQ(get(txn, MAIN_DBI, key_of(i)), i % 3 || i / 3 < stored / 6 ? v : kNotFound) << i;
  mdb_txn_abort(txn);
}

}  // namespace
