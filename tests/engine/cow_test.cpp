// Copy-on-write through real puts and deletes: a changed page gets a new
// number while older snapshots keep the old one, a page is copied once per
// transaction, other cursors follow the copy, overflow runs freed in the
// transaction that wrote them are reused at once, a copy that finds the map
// full leaves the transaction usable, and damaged pages and free-page
// records are refused with MDB_CORRUPTED.
#include <fcntl.h>
#include <algorithm>
#include <functional>
#include <unistd.h>

#include "test_env.h"

namespace {

class Cow : public EngineEnv {
 protected:
  static std::vector<MDB_ID> list(MDB_IDL l) { return l ? std::vector<MDB_ID>(l + 1, l + 1 + l[0]) : std::vector<MDB_ID>(); }
  static bool descending(const std::vector<MDB_ID> &v) {
    for (size_t i = 1; i < v.size(); i++)
      if (v[i - 1] <= v[i])
        return false;
    return true;
  }
  /* Reads page pgno of the data file, lets damage change it, writes it back
   * (the environment is closed meanwhile). */
  template <class Damage>
  void damage_page(pgno_t pgno, Damage damage) {
    const size_t psize = env_->me_psize;
    std::vector<char> page(psize);
    int fd = ::open(data_path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, page.data(), psize, off_t(pgno) * off_t(psize)), ssize_t(psize));
    ::close(fd);
    damage(reinterpret_cast<MDB_page *>(page.data()));
    patch(off_t(pgno) * off_t(psize), page.data(), psize);
  }
  /* Overwrites bytes of the data file at off (the environment is closed). */
  void patch(off_t off, const void *bytes, size_t n) {
    close();
    int fd = ::open(data_path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, n, off), ssize_t(n));
    ::close(fd);
    ASSERT_EQ(reopen(), 0);
  }
};

// A one-leaf tree: the put moves the root to a copy and frees the old
// number, which a reader of the old snapshot still reads and which the
// commit records under its id. A second put into the copy copies nothing.
TEST_F(Cow, CopyOnceAndKeepTheOldSnapshot) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(put(txn, MAIN_DBI, key_of(i), "old"), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  MDB_txn *reader = begin(MDB_RDONLY);

  txn = begin();
  const pgno_t root = txn->mt_dbs[MAIN_DBI].md_root;
  ASSERT_EQ(put(txn, MAIN_DBI, key_of(3), "new"), 0);
  EXPECT_NE(txn->mt_dbs[MAIN_DBI].md_root, root);
  EXPECT_EQ(list(txn->mt_free_pgs), std::vector<MDB_ID>{root});
  const pgno_t next = txn->mt_next_pgno;
  const unsigned dirty = txn->mt_dirty_list[0].mid;
  ASSERT_EQ(put(txn, MAIN_DBI, key_of(4), "new"), 0);
  EXPECT_EQ(txn->mt_next_pgno, next);
  EXPECT_EQ(txn->mt_dirty_list[0].mid, dirty);
  const txnid_t id = txn->mt_txnid;
  ASSERT_EQ(mdb_txn_commit(txn), 0);

  EXPECT_EQ(get(reader, MAIN_DBI, key_of(3)), "old");
  mdb_txn_abort(reader);
  txn = begin(MDB_RDONLY);
  EXPECT_EQ(get(txn, MAIN_DBI, key_of(3)), "new");
  MDB_val k{sizeof id, const_cast<txnid_t *>(&id)}, d{};
  MDB_cursor *mc;
  ASSERT_EQ(mdb_cursor_open(txn, FREE_DBI, &mc), 0);
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_SET), 0) << "no free-page record for " << id;
  mdb_cursor_close(mc);
  EXPECT_EQ(mdb_load<MDB_ID>(d.mv_data), 1u);
  EXPECT_EQ(mdb_load<MDB_ID>(static_cast<char *>(d.mv_data) + 4), root);
  mdb_txn_abort(txn);
}

// Cursor A on a key, cursor B writes into A's leaf: A stands on the copy
// and sees B's change.
TEST_F(Cow, OtherCursorsFollowTheCopy) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  for (int i = 0; i < 300; i++)
    ASSERT_EQ(put(txn, MAIN_DBI, key_of(i), "v" + std::to_string(i)), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);

  txn = begin();
  MDB_cursor *a, *b;
  ASSERT_EQ(mdb_cursor_open(txn, MAIN_DBI, &a), 0);
  ASSERT_EQ(mdb_cursor_open(txn, MAIN_DBI, &b), 0);
  const std::string k150 = key_of(150), v = "changed";
  MDB_val k = val(k150), d{};
  ASSERT_EQ(mdb_cursor_get(a, &k, &d, MDB_SET), 0);
  MDB_page *before = a->mc_pg[a->mc_top];
  k = val(k150);
  d = val(v);
  ASSERT_EQ(mdb_cursor_put(b, &k, &d, 0), 0);
  EXPECT_NE(a->mc_pg[a->mc_top], before);
  EXPECT_EQ(a->mc_pg[a->mc_top], b->mc_pg[b->mc_top]);
  for (unsigned i = 0; i < a->mc_snum; i++)
    EXPECT_EQ(a->mc_pg[i], b->mc_pg[i]) << i;
  ASSERT_EQ(mdb_cursor_get(a, &k, &d, MDB_GET_CURRENT), 0);
  EXPECT_EQ(str(k), k150);
  EXPECT_EQ(str(d), v);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
}

// With reclaimed pages in use, a big value written and deleted in the same
// transaction gives its run back at once (the list stays descending) and
// the next value of that size takes it; a big value of an older commit goes
// to the transaction's free list as a descending run.
TEST_F(Cow, OverflowRunsFreedInTheirTransactionAreReused) {
  ASSERT_EQ(open(), 0);
  const std::string big(10000, 'B'); /* three 4096-byte pages */
  for (int round = 0; round < 4; round++) {
    MDB_txn *txn = begin();
    for (int i = 0; i < 200; i++)
      ASSERT_EQ(put(txn, MAIN_DBI, key_of(i), std::string(100, char('a' + round))), 0);
    if (round == 0) {
      ASSERT_EQ(put(txn, MAIN_DBI, "00000150-old-big", big), 0);
    }
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  }
  MDB_txn *txn = begin();
  ASSERT_EQ(put(txn, MAIN_DBI, key_of(0), "x"), 0);
  ASSERT_TRUE(env_->me_pghead) << "no reclaimed pages";
  ASSERT_EQ(put(txn, MAIN_DBI, "00000100-big", big), 0);
  MDB_val k = val("00000100-big"), d{};
  ASSERT_EQ(mdb_get(txn, MAIN_DBI, &k, &d), 0);
  const pgno_t run = reinterpret_cast<MDB_page *>(static_cast<char *>(d.mv_data) - PAGEHDRSZ)->mp_pgno;
  const size_t have = env_->me_pghead[0];
  const pgno_t next = txn->mt_next_pgno;
  ASSERT_EQ(del(txn, MAIN_DBI, "00000100-big"), 0);
  std::vector<MDB_ID> head = list(env_->me_pghead);
  EXPECT_TRUE(descending(head));
  ASSERT_GE(head.size(), have + 3);
  for (pgno_t p = run; p < run + 3; p++) {
    EXPECT_TRUE(std::count(head.begin(), head.end(), p)) << p;
  }
  ASSERT_EQ(put(txn, MAIN_DBI, "00000100-big2", big), 0);
  EXPECT_EQ(txn->mt_next_pgno, next);

  k = val("00000150-old-big");
  ASSERT_EQ(mdb_get(txn, MAIN_DBI, &k, &d), 0);
  const pgno_t old_run = reinterpret_cast<MDB_page *>(static_cast<char *>(d.mv_data) - PAGEHDRSZ)->mp_pgno;
  const size_t freed = txn->mt_free_pgs[0];
  ASSERT_EQ(del(txn, MAIN_DBI, "00000150-old-big"), 0);
  std::vector<MDB_ID> fl = list(txn->mt_free_pgs);
  const std::vector<MDB_ID> run_ids = {old_run + 2, old_run + 1, old_run};
  EXPECT_NE(std::search(fl.begin() + freed, fl.end(), run_ids.begin(), run_ids.end()), fl.end());
  ASSERT_EQ(mdb_txn_commit(txn), 0);
}

// At the maximum file size, a put whose leaf must be copied fails with
// MDB_MAP_FULL and leaves the transaction usable.
TEST_F(Cow, CopyThatFindsTheMapFullKeepsTheTransaction) {
  EnvOptions o;
  o.mapsize = 256 * 1024;
  o.maxfilesize = 256 * 1024;
  ASSERT_EQ(open(o), 0);
  MDB_txn *txn = begin();
  int n = 0;
  while (put(txn, MAIN_DBI, key_of(n), std::string(200, 'f')) == 0)
    n++;
  ASSERT_EQ(mdb_txn_commit(txn), 0);

  txn = begin();
  EXPECT_EQ(put(txn, MAIN_DBI, key_of(0), "changed"), MDB_MAP_FULL);
  EXPECT_FALSE(txn->mt_flags & MDB_TXN_ERROR);
  EXPECT_EQ(get(txn, MAIN_DBI, key_of(0)), std::string(200, 'f'));
  EXPECT_EQ(mdb_txn_commit(txn), 0);
}

// A damaged node in a committed leaf (a data size past the page) is refused
// when the leaf is to be copied, before any node is moved; a free-page
// record whose count passes its data, or whose ids are not free pages, is
// refused when it is to be reclaimed.
TEST_F(Cow, DamagedPagesAndRecordsAreRefused) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  for (int i = 0; i < 400; i++)
    ASSERT_EQ(put(txn, MAIN_DBI, key_of(i), std::string(40, 'd')), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  const off_t psize = env_->me_psize;

  // Node 0 of the last leaf: only the last node is read by an append.
  txn = begin(MDB_RDONLY);
  MDB_cursor *mc;
  ASSERT_EQ(mdb_cursor_open(txn, MAIN_DBI, &mc), 0);
  MDB_val k, d;
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_LAST), 0);
  MDB_page *leaf = mc->mc_pg[mc->mc_top];
  const off_t node0 = off_t(leaf->mp_pgno) * psize + PAGEHDRSZ + MP_PTR(leaf, 0);
  mdb_cursor_close(mc);
  mdb_txn_abort(txn);
  const uint16_t huge[2] = {0xFFFF, 0x00FF};
  patch(node0, huge, sizeof huge);
  txn = begin();
  EXPECT_EQ(put(txn, MAIN_DBI, key_of(1000), "appended", MDB_APPEND), MDB_CORRUPTED);
  EXPECT_TRUE(txn->mt_flags & MDB_TXN_ERROR);
  mdb_txn_abort(txn);
  const uint16_t fine[2] = {40, 0};
  patch(node0, fine, sizeof fine);

  // Free-page records: two updates leave one that the next writer reclaims.
  for (int round = 0; round < 3; round++) {
    txn = begin();
    for (int i = 0; i < 400; i += 3)
      ASSERT_EQ(put(txn, MAIN_DBI, key_of(i), std::string(40, char('e' + round))), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  }
  txn = begin(MDB_RDONLY);
  ASSERT_EQ(mdb_cursor_open(txn, FREE_DBI, &mc), 0);
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_FIRST), 0);
  MDB_page *fleaf = mc->mc_pg[mc->mc_top];
  const off_t rec = off_t(fleaf->mp_pgno) * psize + (static_cast<char *>(d.mv_data) - reinterpret_cast<char *>(fleaf));
  const MDB_ID count = mdb_load<MDB_ID>(d.mv_data);
  const MDB_ID next_pgno = txn->mt_next_pgno;
  ASSERT_GE(count, 2u);
  mdb_cursor_close(mc);
  mdb_txn_abort(txn);

  struct Case {
    const char *what;
    off_t at; /* word of the record */
    MDB_ID word;
  } cases[] = {
      {"count past the data", 0, count + 1},
      {"id past the end of the file", 1, next_pgno + 5},
      {"a meta page", MDB_ID(count), 1},
      {"ids not descending", 2, next_pgno - 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MDB_ID saved;
    {
      int fd = ::open(data_path().c_str(), O_RDONLY);
      ASSERT_EQ(pread(fd, &saved, sizeof saved, rec + c.at * 4), ssize_t(sizeof saved));
      ::close(fd);
    }
    patch(rec + c.at * 4, &c.word, sizeof c.word);
    txn = begin();
    EXPECT_EQ(put(txn, MAIN_DBI, key_of(7), "reclaims a page"), MDB_CORRUPTED);
    EXPECT_TRUE(txn->mt_flags & MDB_TXN_ERROR);
    mdb_txn_abort(txn);
    patch(rec + c.at * 4, &saved, sizeof saved);
  }
  txn = begin();
  EXPECT_EQ(put(txn, MAIN_DBI, key_of(7), "reclaims a page"), 0);
  EXPECT_EQ(mdb_txn_commit(txn), 0);
}

// Damage that a copy or an edit of a committed page would trust is refused
// before either: the free room of a page of fixed-size duplicates (which the
// copy's length and the insert's room come from), and a node pointer into
// the free room of a leaf (which would give a deletion a negative length to
// move).
TEST_F(Cow, DamagedRoomAndNodePointersAreRefusedBeforeAnEdit) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  MDB_dbi dups = dbi(txn, "dups", MDB_CREATE | MDB_DUPSORT | MDB_DUPFIXED);
  for (int i = 0; i < 400; i++)
    ASSERT_EQ(put(txn, dups, "k", key_of(2 * i)), 0);
  for (int i = 0; i < 50; i++)
    ASSERT_EQ(put(txn, MAIN_DBI, key_of(i), std::string(20, 'v')), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);

  txn = begin(MDB_RDONLY);
  MDB_cursor *mc;
  ASSERT_EQ(mdb_cursor_open(txn, dups, &mc), 0);
  MDB_val k = val("k"), d;
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_SET), 0);
  const MDB_cursor *sub = &mc->mc_xcursor->mx_cursor;
  const MDB_page *fixed = sub->mc_pg[sub->mc_top];
  ASSERT_TRUE(IS_LEAF2(fixed) && !IS_SUBP(fixed));
  const pgno_t fixed_pgno = fixed->mp_pgno;
  mdb_cursor_close(mc);
  ASSERT_EQ(mdb_cursor_open(txn, MAIN_DBI, &mc), 0);
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_FIRST), 0);
  const pgno_t leaf_pgno = mc->mc_pg[mc->mc_top]->mp_pgno;
  mdb_cursor_close(mc);
  mdb_txn_abort(txn);

  for (indx_t upper : {indx_t(0xFFFF), indx_t(0)}) {
    SCOPED_TRACE(upper);
    indx_t saved = 0;
    damage_page(fixed_pgno, [&](MDB_page *mp) {
      saved = MP_UPPER(mp);
      SET_MP_UPPER(mp, upper);
    });
    txn = begin();
    EXPECT_EQ(put(txn, dbi(txn, "dups"), "k", key_of(1)), MDB_CORRUPTED);
    mdb_txn_abort(txn);
    damage_page(fixed_pgno, [&](MDB_page *mp) { SET_MP_UPPER(mp, saved); });
  }

  damage_page(leaf_pgno, [](MDB_page *mp) { SET_MP_PTR(mp, 0, indx_t(MP_LOWER(mp) + 16)); });
  txn = begin();
  ASSERT_EQ(mdb_cursor_open(txn, MAIN_DBI, &mc), 0);
  if (mdb_cursor_get(mc, &k, &d, MDB_FIRST) == 0) {
    EXPECT_EQ(mdb_cursor_del(mc, 0), MDB_CORRUPTED);
  }
  EXPECT_TRUE(txn->mt_flags & MDB_TXN_ERROR);
  mdb_cursor_close(mc);
  mdb_txn_abort(txn);
}

// Damage that an edit would act on, in pages that reads pass: a leaf whose
// header names another page (its copy would free that page), a leaf whose
// pointer array or free room ends at an odd offset (pointers would be read
// across entries, the next node would be misaligned), two node pointers to
// one node (deleting it leaves the other in the free room), a node running
// past the end of the untouched sibling that a merge moves into a leaf, and
// a sub-page that lost its sub-page flag (a deletion would copy it as a page
// of the file).
TEST_F(Cow, DamagedHeadersAndNodesThatAnEditWouldTrustAreRefused) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  MDB_dbi dups = dbi(txn, "dups", MDB_DUPSORT), tree = dbi(txn, "tree");
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(put(txn, dups, "k", key_of(i)), 0);
  /* Appends up to the first split: the last key alone on the right leaf. */
  MDB_stat st{};
  int keys = 0;
  while (st.ms_depth < 2) {
    ASSERT_EQ(put(txn, tree, key_of(keys++), std::string(40, 'v'), MDB_APPEND), 0);
    ASSERT_EQ(mdb_stat(txn, tree, &st), 0);
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);

  txn = begin(MDB_RDONLY);
  MDB_cursor *mc;
  MDB_val k = val("k"), d;
  ASSERT_EQ(mdb_cursor_open(txn, dups, &mc), 0);
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_SET), 0);
  const pgno_t dups_leaf = mc->mc_pg[0]->mp_pgno;
  const unsigned dups_ki = mc->mc_ki[0];
  ASSERT_TRUE(NODEFLAGS(NODEPTR(mc->mc_pg[0], dups_ki)) & F_DUPDATA);
  mdb_cursor_close(mc);
  ASSERT_EQ(mdb_cursor_open(txn, tree, &mc), 0);
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_FIRST), 0);
  const pgno_t left = mc->mc_pg[1]->mp_pgno;
  ASSERT_EQ(mdb_cursor_get(mc, &k, &d, MDB_LAST), 0);
  const pgno_t right = mc->mc_pg[1]->mp_pgno;
  ASSERT_EQ(NUMKEYS(mc->mc_pg[1]), 1u);
  mdb_cursor_close(mc);
  mdb_txn_abort(txn);

  struct Case {
    const char *what;
    pgno_t pgno;
    std::function<void(MDB_page *)> damage;
    std::function<int(MDB_txn *)> edit;
  } cases[] = {
      {"header names another page", left, [&](MDB_page *mp) { mp->mp_pgno = right; },
       [&](MDB_txn *t) { return put(t, dbi(t, "tree"), key_of(0), "w"); }},
      {"odd end of the pointer array", right, [](MDB_page *mp) { SET_MP_LOWER(mp, indx_t(MP_LOWER(mp) + 1)); },
       [&](MDB_txn *t) { return put(t, dbi(t, "tree"), key_of(keys), "w"); }},
      {"odd end of the free room", right, [](MDB_page *mp) { SET_MP_UPPER(mp, indx_t(MP_UPPER(mp) - 1)); },
       [&](MDB_txn *t) { return put(t, dbi(t, "tree"), key_of(keys), "w"); }},
      {"two pointers to one node", left, [](MDB_page *mp) { SET_MP_PTR(mp, 1, MP_PTR(mp, 0)); },
       [&](MDB_txn *t) {
         int rc = del(t, dbi(t, "tree"), key_of(0));
         return rc ? rc : del(t, dbi(t, "tree"), key_of(0));
       }},
      {"merged node past the page", right,
       [](MDB_page *mp) { SET_NODEDSZ(NODEPTR(mp, 0), NODEDSZ(NODEPTR(mp, 0)) + 200); },
       [&](MDB_txn *t) {
         int rc = 0;
         for (int i = 0; i < keys - 1 && rc == 0; i++)
           rc = del(t, dbi(t, "tree"), key_of(i));
         return rc;
       }},
      {"sub-page without its flag", dups_leaf,
       [&](MDB_page *mp) { SET_MP_FLAGS(static_cast<MDB_page *>(NODEDATA(NODEPTR(mp, dups_ki))), P_LEAF); },
       [&](MDB_txn *t) {
         const std::string one = key_of(1);
         MDB_val key = val("k"), value = val(one);
         return mdb_del(t, dbi(t, "dups", MDB_DUPSORT), &key, &value);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> saved;
    damage_page(c.pgno, [&](MDB_page *mp) {
      saved.assign(reinterpret_cast<char *>(mp), reinterpret_cast<char *>(mp) + env_->me_psize);
      c.damage(mp);
    });
    txn = begin();
    EXPECT_EQ(c.edit(txn), MDB_CORRUPTED);
    EXPECT_TRUE(txn->mt_flags & MDB_TXN_ERROR);
    mdb_txn_abort(txn);
    patch(off_t(c.pgno) * off_t(saved.size()), saved.data(), saved.size());
  }
  txn = begin();
  EXPECT_EQ(put(txn, dbi(txn, "tree"), key_of(0), "w"), 0);
  EXPECT_EQ(mdb_txn_commit(txn), 0);
}

// Free-page records that name one page twice (a damaged file) would hand
// out a page the transaction already holds dirty: the allocation answers
// MDB_CORRUPTED instead of listing the page twice. The reclaimed list is set
// here as two such records would leave it.
TEST_F(Cow, AReclaimedPageAlreadyDirtyIsRefused) {
  ASSERT_EQ(open(), 0);
  MDB_txn *txn = begin();
  ASSERT_EQ(put(txn, MAIN_DBI, key_of(1), "dirty"), 0);
  ASSERT_GE(txn->mt_dirty_list[0].mid, 1u);
  ASSERT_EQ(txn->mt_loose_pgs, nullptr);
  const MDB_ID dirty = txn->mt_dirty_list[1].mid;
  if (!env_->me_pghead) {
    ASSERT_NE(env_->me_pghead = mdb_midl_alloc(4), nullptr);
  }
  env_->me_pghead[0] = 0;
  ASSERT_EQ(mdb_midl_append(&env_->me_pghead, dirty), 0);
  MDB_page *mp = nullptr;
  EXPECT_EQ(mdb_page_alloc(txn, 1, &mp, MDB_ALLOC_INSERT), MDB_CORRUPTED);
  EXPECT_TRUE(txn->mt_flags & MDB_TXN_ERROR);
  mdb_txn_abort(txn);
}

}  // namespace
