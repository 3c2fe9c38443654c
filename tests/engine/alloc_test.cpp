// Page allocation: the map-growth arithmetic at its edges, reuse of free
// pages only below the oldest snapshot, runs taken from the reclaimed list,
// free pages past the maximum file size kept from insertions, loose pages
// first and their links kept out of the file, page buffers that come back
// zeroed, and failures that change nothing.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "test_env.h"

namespace {

class Alloc : public EngineEnv {
 protected:
  /* Ids of a reclaimed-page list, highest first. */
  static MDB_IDL idl(std::initializer_list<MDB_ID> ids) {
    MDB_IDL l = mdb_midl_alloc(MDB_ID(ids.size()));
    for (MDB_ID id : ids)
      mdb_midl_xappend(l, id);
    return l;
  }
  static std::vector<MDB_ID> ids(MDB_IDL l) { return std::vector<MDB_ID>(l + 1, l + 1 + l[0]); }
};

constexpr uint32_t KiB = 1024, MiB = 1024 * KiB;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct GrowthCase {
  const char *what;
  uint32_t mapsize, maxfile;
  double ratio;
  pgno_t next_pgno; /* where the allocation happens */
  MDB_alloc_kind kind;
  int rc;
  uint64_t mapsize_after;
  bool wide_only; /* needs a 64-bit address space */
};

// 4096-byte pages throughout: a page at next_pgno is allocated with the map
// just reaching it (255 in a 1 MiB map) or already full (256). MDB_MAP_FULL
// never marks the transaction failed.
const GrowthCase kGrowth[] = {
    {"ratio 2 from 1 MiB: 9 units", 1 * MiB, 0, 2.0, 255, MDB_ALLOC_INSERT, 0, 2359296, false},
    {"capped at the maximum, not a unit multiple", 1 * MiB, 1536 * KiB, 2.0, 255, MDB_ALLOC_INSERT, 0,
     1572864, false},
    {"at the maximum an insert is refused", 1536 * KiB, 1536 * KiB, 2.0, 383, MDB_ALLOC_INSERT, MDB_MAP_FULL,
     1572864, false},
    {"at the maximum a deletion gets four pages", 1536 * KiB, 1536 * KiB, 2.0, 383, MDB_ALLOC_DELETE, 0,
     1589248, false},
    {"room past the maximum is not for an insert", 2 * MiB, 1536 * KiB, 2.0, 383, MDB_ALLOC_INSERT,
     MDB_MAP_FULL, 2 * MiB, false},
    {"nor for a page touched on the way down", 2 * MiB, 1536 * KiB, 2.0, 383, MDB_ALLOC_DESCENT,
     MDB_MAP_FULL, 2 * MiB, false},
    {"below it an insert still gets a page", 2 * MiB, 1536 * KiB, 2.0, 382, MDB_ALLOC_INSERT, 0, 2 * MiB,
     false},
    {"a deletion uses the room past it", 2 * MiB, 1536 * KiB, 2.0, 383, MDB_ALLOC_DELETE, 0, 2 * MiB, false},
    {"ratio below one never shrinks the map", 1 * MiB, 0, 0.5, 256, MDB_ALLOC_INSERT, MDB_MAP_FULL, 1 * MiB,
     false},
    {"NaN ratio", 1 * MiB, 0, kNaN, 256, MDB_ALLOC_INSERT, MDB_MAP_FULL, 1 * MiB, false},
    {"negative ratio", 1 * MiB, 0, -1.0, 256, MDB_ALLOC_INSERT, MDB_MAP_FULL, 1 * MiB, false},
    {"infinite ratio", 1 * MiB, 0, kInf, 256, MDB_ALLOC_INSERT, MDB_MAP_FULL, 1 * MiB, false},
    {"huge ratio saturates, then the maximum caps", 1 * MiB, 3 * MiB, 1e30, 255, MDB_ALLOC_INSERT, 0,
     3 * MiB, false},
    {"5 GiB asked from 2.5 GiB saturates at 0xFFFC0000", 2560 * MiB, 0, 2.0, 655359, MDB_ALLOC_INSERT, 0,
     0xFFFC0000u, true},
    {"a deletion allowance past 32 bits is not applied", 0xFFFFC000u, 0xFFFFC000u, 2.0, 1048572,
     MDB_ALLOC_DELETE, MDB_MAP_FULL, 0xFFFFC000u, true},
};

TEST_F(Alloc, GrowthTable) {
  for (const GrowthCase &c : kGrowth) {
    SCOPED_TRACE(c.what);
    if (c.wide_only && sizeof(void *) < 8)
      continue;
    EnvOptions o;
    o.mapsize = c.mapsize;
    o.maxfilesize = c.maxfile;
    o.growratio = c.ratio;
    ASSERT_EQ(open(o), 0);
    MDB_txn *txn = begin();
    ASSERT_TRUE(txn);
    txn->mt_next_pgno = c.next_pgno;
    MDB_page *mp = nullptr;
    EXPECT_EQ(mdb_page_alloc(txn, 1, &mp, c.kind), c.rc);
    EXPECT_EQ(env_->me_mapsize, c.mapsize_after);
    EXPECT_EQ(txn->mt_flags & MDB_TXN_ERROR, 0u);
    if (!c.rc) {
      ASSERT_TRUE(mp);
      EXPECT_EQ(mp->mp_pgno, c.next_pgno);
      EXPECT_EQ(txn->mt_next_pgno, c.next_pgno + 1);
    } else {
      EXPECT_EQ(mp, nullptr);
      EXPECT_EQ(txn->mt_next_pgno, c.next_pgno);
    }
    mdb_txn_abort(txn);
    close();
    std::filesystem::remove(data_path());
  }
}

// Runs come from the tail of the descending reclaimed list; a list without
// one leaves the pages to the end of the file and the list as it was.
TEST_F(Alloc, RunsFromTheReclaimedList) {
  struct Case {
    std::initializer_list<MDB_ID> list;
    int n;
    pgno_t first; /* 0: from the end of the file */
    std::vector<MDB_ID> left;
  } cases[] = {
      {{12, 11, 10, 7}, 3, 10, {7}},
      {{9, 7, 5}, 2, 0, {9, 7, 5}},
      {{12, 11, 10, 7}, 1, 7, {12, 11, 10}},
      {{30, 21, 20, 19, 18, 4}, 4, 18, {30, 4}},
  };
  ASSERT_EQ(open(), 0);
  for (const Case &c : cases) {
    MDB_txn *txn = begin();
    txn->mt_next_pgno = 40;
    env_->me_pghead = idl(c.list);
    MDB_page *mp;
    ASSERT_EQ(mdb_page_alloc(txn, c.n, &mp, MDB_ALLOC_INSERT), 0);
    EXPECT_EQ(mp->mp_pgno, c.first ? c.first : 40u);
    EXPECT_EQ(txn->mt_next_pgno, c.first ? 40u : 40u + c.n);
    EXPECT_EQ(ids(env_->me_pghead), c.left);
    mdb_txn_abort(txn);
  }
}

// With a reader on an old snapshot, no record it can see is reclaimed and
// the file grows; once it ends, a steady workload reuses pages and the file
// stays as it is.
TEST_F(Alloc, ReuseOnlyBelowTheOldestSnapshot) {
  ASSERT_EQ(open(EnvOptions{MDB_NOSYNC}), 0);
  const std::string big(600, 'v');
  auto update = [&](int round) {
    MDB_txn *txn = begin();
    MDB_dbi d = dbi(txn);
    for (int i = 0; i < 400; i += 7)
      ASSERT_EQ(put(txn, d, "key" + std::to_string(i), big + std::to_string(round)), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  };
  {
    MDB_txn *txn = begin();
    MDB_dbi d = dbi(txn);
    for (int i = 0; i < 400; i++)
      ASSERT_EQ(put(txn, d, "key" + std::to_string(i), big), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  }
  update(1);
  {
    // Only the previous commit's record exists, and it is not yet usable.
    MDB_txn *txn = begin();
    const pgno_t end = txn->mt_next_pgno;
    ASSERT_EQ(put(txn, dbi(txn), "key0", "x"), 0);
    EXPECT_GT(txn->mt_next_pgno, end);
    EXPECT_EQ(env_->me_pglast, 0u);
    mdb_txn_abort(txn);
  }
  for (int r = 2; r < 30; r++)
    update(r);
  const uint32_t steady = info().mi_last_pgno;
  for (int r = 30; r < 60; r++)
    update(r);
  EXPECT_EQ(info().mi_last_pgno, steady);

  MDB_txn *reader = begin(MDB_RDONLY);
  const txnid_t snap = reader->mt_txnid;
  for (int r = 60; r < 90; r++) {
    update(r);
    EXPECT_LT(env_->me_pgoldest, snap + 1);
  }
  EXPECT_GT(info().mi_last_pgno, steady + 30);
  EXPECT_EQ(get(reader, MAIN_DBI, "key0"), big + "59");
  mdb_txn_abort(reader);

  for (int r = 90; r < 100; r++)
    update(r);
  const uint32_t grown = info().mi_last_pgno;
  for (int r = 100; r < 140; r++)
    update(r);
  EXPECT_EQ(info().mi_last_pgno, grown);
}

// Free pages past the maximum file size (left there by deletions and
// free-list saves) serve deletions only: an insertion passes over them, in
// the loose list and in the reclaimed list alike, and takes one below the
// maximum or none.
TEST_F(Alloc, FreePagesPastTheMaximumServeOnlyDeletions) {
  EnvOptions o;
  o.mapsize = 2 * MiB;
  o.maxfilesize = 1536 * KiB; /* 384 pages */
  ASSERT_EQ(open(o), 0);
  MDB_txn *txn = begin();
  MDB_cursor mc;
  MDB_xcursor mx;
  mdb_cursor_init(&mc, txn, MAIN_DBI, &mx);
  /* Loose pages 410 (the head) and 300. */
  MDB_page *loose[2];
  for (int i = 0; i < 2; i++) {
    txn->mt_next_pgno = i ? 410 : 300;
    ASSERT_EQ(mdb_page_alloc(txn, 1, &loose[i], MDB_ALLOC_DELETE), 0);
  }
  for (MDB_page *mp : loose)
    ASSERT_EQ(mdb_page_loose(&mc, mp), 0);
  txn->mt_next_pgno = 420;
  env_->me_pghead = idl({400, 390, 12, 11});

  MDB_page *mp;
  ASSERT_EQ(mdb_page_alloc(txn, 1, &mp, MDB_ALLOC_INSERT), 0);
  EXPECT_EQ(mp, loose[0]);
  EXPECT_EQ(mdb_loose_next(txn->mt_loose_pgs), nullptr);
  ASSERT_EQ(mdb_page_alloc(txn, 2, &mp, MDB_ALLOC_INSERT), 0);
  EXPECT_EQ(mp->mp_pgno, 11u);
  EXPECT_EQ(mdb_page_alloc(txn, 1, &mp, MDB_ALLOC_INSERT), MDB_MAP_FULL);
  EXPECT_EQ(txn->mt_flags & MDB_TXN_ERROR, 0u);
  EXPECT_EQ(ids(env_->me_pghead), (std::vector<MDB_ID>{400, 390}));
  EXPECT_EQ(txn->mt_loose_count, 1);
  EXPECT_EQ(txn->mt_next_pgno, 420u);

  ASSERT_EQ(mdb_page_alloc(txn, 1, &mp, MDB_ALLOC_DELETE), 0);
  EXPECT_EQ(mp, loose[1]);
  ASSERT_EQ(mdb_page_alloc(txn, 1, &mp, MDB_ALLOC_DELETE), 0);
  EXPECT_EQ(mp->mp_pgno, 390u);
  mdb_txn_abort(txn);
}

// A loose page comes back first, its number and stamp kept and its flags
// cleared; page buffers come back from the spare list zeroed after the
// header and in the flags word.
TEST_F(Alloc, LoosePagesAndSpareBuffers) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  MDB_page *mp;
  ASSERT_EQ(mdb_page_alloc(txn, 1, &mp, MDB_ALLOC_INSERT), 0);
  const pgno_t pgno = mp->mp_pgno, next = txn->mt_next_pgno;
  MDB_cursor mc;
  MDB_xcursor mx;
  mdb_cursor_init(&mc, txn, MAIN_DBI, &mx);
  ASSERT_EQ(mdb_page_loose(&mc, mp), 0);
  EXPECT_EQ(txn->mt_loose_count, 1);
  MDB_page *again;
  ASSERT_EQ(mdb_page_alloc(txn, 1, &again, MDB_ALLOC_INSERT), 0);
  EXPECT_EQ(again, mp);
  EXPECT_EQ(again->mp_pgno, pgno);
  EXPECT_EQ(again->mp_txnid, txn->mt_workid);
  EXPECT_EQ(MP_FLAGS(again), 0);
  EXPECT_EQ(txn->mt_loose_count, 0);
  EXPECT_EQ(txn->mt_next_pgno, next);

  const unsigned psize = env_->me_psize;
  MDB_page *buf = mdb_page_malloc(txn, 1);
  std::memset(buf, 0xAB, psize);
  mdb_dpage_free(env_, buf, 1);
  MDB_page *reused = mdb_page_malloc(txn, 1);
  EXPECT_EQ(reused, buf);
  EXPECT_EQ(mdb_load<uint32_t>(mdb_bytes(reused) + 8), 0u);
  for (unsigned i = PAGEHDRSZ; i < psize; i++)
    ASSERT_EQ(mdb_bytes(reused)[i], 0) << i;
  mdb_dpage_free(env_, reused, 1);
  mdb_txn_abort(txn);
}

// Pages freed and taken again within one transaction, or left loose by a
// transaction that ended, keep nothing of the loose list's links, which are
// process addresses: the same operations in two environments open at once
// (their page buffers and maps at different addresses) give the same file,
// and no page holds the address of a page buffer or of the map where the
// link lies. Without zeroed buffers the rest of a reused buffer is the
// caller's to have; the link is not.
TEST_F(Alloc, LooseLinksNeverReachTheFile) {
  struct Run {
    MDB_env *env = nullptr;
    std::string dir;
    std::vector<uintptr_t> buffers;
  };
  /* Many keys, most deleted again: their pages become loose. */
  auto thin_out = [](MDB_txn *txn) {
    for (int i = 0; i < 600; i++)
      ASSERT_EQ(put(txn, MAIN_DBI, key_of(i), std::string(100, 'a')), 0);
    for (int i = 0; i < 600; i++)
      ASSERT_EQ(i % 40 ? del(txn, MAIN_DBI, key_of(i)) : 0, 0) << i;
    ASSERT_GT(txn->mt_loose_count, 4);
  };
  /* Large values, a few to a page: most of every page they take stays as
   * the page buffer or map page held it. */
  auto large = [](MDB_txn *txn, int from, int step, int count) {
    for (int i = 0; i < count; i++)
      ASSERT_EQ(put(txn, MAIN_DBI, key_of(from + i * step), std::string(900, 'b')), 0);
  };
  /* A transaction that leaves loose pages behind is aborted: the next one
   * takes its buffers (or map pages) again for large values, then frees
   * pages and takes them again within itself, and commits. */
  auto run = [&](Run &r, unsigned flags, const char *name) {
    r.dir = dir_ + "/" + std::to_string(flags) + name;
    ASSERT_TRUE(std::filesystem::create_directory(r.dir));
    ASSERT_EQ(mdb_env_create(&r.env), 0);
    ASSERT_EQ(mdb_env_set_mapsize(r.env, 4 * MiB), 0);
    ASSERT_EQ(mdb_env_open(r.env, r.dir.c_str(), flags, 0644), 0);
    for (bool commit : {false, true}) {
      MDB_txn *txn;
      ASSERT_EQ(mdb_txn_begin(r.env, nullptr, 0, &txn), 0);
      if (commit)
        large(txn, 1000, 1, 200);
      thin_out(txn);
      if (commit)
        large(txn, 1, 40, 15);
      for (unsigned i = 1; !(flags & MDB_WRITEMAP) && i <= txn->mt_dirty_list[0].mid; i++)
        r.buffers.push_back(reinterpret_cast<uintptr_t>(txn->mt_dirty_list[i].mptr));
      if (commit)
        ASSERT_EQ(mdb_txn_commit(txn), 0);
      else
        mdb_txn_abort(txn);
    }
  };
  auto holds_an_address = [](const Run &r, const std::string &file) {
    const uintptr_t map = reinterpret_cast<uintptr_t>(r.env->me_map.load());
    const unsigned psize = r.env->me_psize;
    for (size_t at = 0; at + psize <= file.size(); at += psize) {
      uintptr_t link;
      std::memcpy(&link, file.data() + at + MDB_LOOSE_LINK, sizeof link);
      if (!link)
        continue;
      if ((link >= map && link < map + r.env->me_mapsize) ||
          std::find(r.buffers.begin(), r.buffers.end(), link) != r.buffers.end())
        return true;
    }
    return false;
  };
  for (unsigned flags : {0u, unsigned(MDB_WRITEMAP), unsigned(MDB_NOMEMINIT)}) {
    SCOPED_TRACE(flags);
    Run a, b;
    run(a, flags, "a");
    run(b, flags, "b");
    const std::string fa = read_file(a.dir + "/data.mdb"), fb = read_file(b.dir + "/data.mdb");
    EXPECT_FALSE(holds_an_address(a, fa));
    EXPECT_FALSE(holds_an_address(b, fb));
    if (!(flags & MDB_NOMEMINIT)) {
      EXPECT_TRUE(fa == fb);
    }
    mdb_env_close(a.env);
    mdb_env_close(b.env);
  }
}

// Failures that stop an allocation: no buffer (ENOMEM) and no dirty room
// (MDB_TXN_FULL) fail the transaction without taking a page number.
TEST_F(Alloc, FailuresTakeNothing) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  const pgno_t next = txn->mt_next_pgno;
  MDB_page *mp;
  mdb_test_fail_alloc_after(0);
  EXPECT_EQ(mdb_page_alloc(txn, 3, &mp, MDB_ALLOC_INSERT), ENOMEM);
  mdb_test_fail_alloc_after(-1);
  EXPECT_EQ(mp, nullptr);
  EXPECT_EQ(txn->mt_next_pgno, next);
  EXPECT_TRUE(txn->mt_flags & MDB_TXN_ERROR);
  mdb_txn_abort(txn);

  txn = begin();
  txn->mt_dirty_room = 0;
  MDB_dbi d = dbi(txn);
  EXPECT_EQ(put(txn, d, "a", "b"), MDB_TXN_FULL);
  EXPECT_EQ(put(txn, d, "a", "b"), MDB_BAD_TXN);
  mdb_txn_abort(txn);
}

}  // namespace
