// A write transaction that spills while many cursors are open: the pages
// they stand on (down into the sub-databases of sorted duplicates, and the
// pages that splits have just made) stay in the dirty list, every other
// dirty page may go to the file, and the cursors go on reading, moving and
// writing as if nothing had happened. Untouched cursors, with empty stacks,
// sit among them in the cursor lists and change nothing.
#include <map>
#include <set>

#include "write_env.h"

namespace {

class SpillUnderCursors : public WriteEnv {
 protected:
  static std::string value(int i, int gen) {
    return "v" + std::to_string(gen) + "." + std::to_string(i) + std::string(90, 'v');
  }
  static std::string dup(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "dup%05d", i);
    return b;
  }
  /* A cursor and the pair it must show. */
  struct Spot {
    MDB_cursor *mc;
    std::string pair; /* "key=value", or "" for a cursor never positioned */
  };
  static std::string get_at(MDB_cursor *mc, MDB_cursor_op op = MDB_GET_CURRENT) {
    MDB_val k{}, v{};
    int rc = mdb_cursor_get(mc, &k, &v, op);
    return rc ? failed(rc) : str(k) + "=" + str(v);
  }
  MDB_cursor *open_cursor(MDB_dbi d) {
    MDB_cursor *mc = nullptr;
    EXPECT_EQ(mdb_cursor_open(txn_, d, &mc), 0);
    return mc;
  }
  Spot at(MDB_dbi d, const std::string &k, const std::string *v = nullptr) {
    MDB_cursor *mc = open_cursor(d);
    MDB_val key = val(k), data = v ? val(*v) : MDB_val{};
    EXPECT_EQ(mdb_cursor_get(mc, &key, &data, v ? MDB_GET_BOTH : MDB_SET), 0) << k;
    return Spot{mc, get_at(mc)};
  }
  /* The first page on mc's path (or its sub-database's) held in a buffer
   * that is not this transaction's dirty page of that number: a page the
   * spill wrote out and released under the cursor. -1 when there is none. */
  static long released_page(MDB_cursor *mc) {
    MDB_txn *txn = mc->mc_txn;
    const char *map = txn->mt_env->me_map;
    const size_t maplen = txn->mt_env->me_mapsize;
    MDB_ID2L dl = txn->mt_dirty_list;
    for (MDB_cursor *m = mc; m && (m->mc_flags & C_INITIALIZED);
         m = m->mc_xcursor ? &m->mc_xcursor->mx_cursor : nullptr) {
      for (unsigned i = 0; i < m->mc_snum; i++) {
        MDB_page *p = m->mc_pg[i];
        const char *cp = reinterpret_cast<const char *>(p);
        if (IS_SUBP(p) || (cp >= map && cp < map + maplen))
          continue;
        const unsigned x = mdb_mid2l_search(dl, p->mp_pgno);
        if (x > dl[0].mid || dl[x].mptr != p)
          return long(p->mp_pgno);
      }
    }
    return -1;
  }
};

TEST_F(SpillUnderCursors, OpenCursorsKeepTheirPagesAcrossSpills) {
  start();
  MDB_dbi dd = dbi(txn_, "dups", MDB_DUPSORT);
  std::map<std::string, std::string> plain;
  std::map<std::string, std::set<std::string>> dups;
  auto put_plain = [&](const std::string &k, const std::string &v) {
    ASSERT_EQ(put(txn_, d_, k, v), 0) << k;
    plain[k] = v;
  };
  auto put_dup = [&](const std::string &k, const std::string &v) {
    ASSERT_EQ(put(txn_, dd, k, v), 0) << k;
    dups[k].insert(v);
  };
  for (int i = 0; i < 4000; i += 2)
    put_plain(key(i), value(i, 0));
  for (int i = 0; i < 3000; i++)
    put_dup("big", dup(i));
  for (int i = 0; i < 5; i++)
    put_dup("small", dup(i));

  std::vector<Spot> spots;
  spots.push_back(Spot{open_cursor(d_), ""}); /* untouched, at the end of the list */
  for (int i = 0; i < 4000; i += 400)
    spots.push_back(at(d_, key(i)));
  const std::string d1500 = dup(1500), d2 = dup(2);
  spots.push_back(at(dd, "big", &d1500));
  spots.push_back(at(dd, "small", &d2));
  {
    Spot last = at(dd, "big");
    ASSERT_EQ(get_at(last.mc, MDB_LAST_DUP), "=" + dup(2999));
    last.pair = "big=" + dup(2999);
    spots.push_back(last);
  }
  spots.push_back(Spot{open_cursor(dd), ""});
  /* Odd keys fill the gaps: the splits make new pages, and cursors stand
   * on some of them. */
  for (int i = 1; i < 4000; i += 2)
    put_plain(key(i), value(i, 0));
  for (int i = 1; i < 4000; i += 500)
    spots.push_back(at(d_, key(i)));
  spots.push_back(Spot{open_cursor(d_), ""}); /* untouched, at the head */

  for (int round = 1; round <= 3; round++) {
    SCOPED_TRACE(round);
    /* Pages no cursor stands on become dirty again (back from the file
     * after the first round)... */
    for (int i = 3; i < 4000; i += 10)
      put_plain(key(i), value(i, round));
    /* ... and with room for nothing the next put spills. */
    const unsigned dirty = txn_->mt_dirty_list[0].mid;
    txn_->mt_dirty_room = 2;
    put_plain(key(10000 + round), value(round, round));
    ASSERT_TRUE(txn_->mt_flags & MDB_TXN_SPILLS);
    ASSERT_LT(txn_->mt_dirty_list[0].mid, dirty);

    for (size_t i = 0; i < spots.size(); i++) {
      Spot &s = spots[i];
      SCOPED_TRACE(testing::Message() << "cursor " << i << " on " << s.pair.substr(0, 20));
      EXPECT_EQ(released_page(s.mc), -1);
      if (s.pair.empty()) {
        EXPECT_EQ(get_at(s.mc), failed(EINVAL));
        continue;
      }
      ASSERT_EQ(get_at(s.mc), s.pair);
      /* One step on and back. */
      const std::string next = get_at(s.mc, MDB_NEXT);
      EXPECT_NE(next, s.pair);
      if (next[0] != '<')
        EXPECT_EQ(get_at(s.mc, MDB_PREV), s.pair);
      else
        ASSERT_EQ(get_at(s.mc, MDB_LAST), s.pair);
    }
    /* Writes through the cursors: values of the plain database in place,
     * duplicates of "big" next to the ones the cursors stand on. */
    for (Spot &s : spots) {
      if (s.pair.empty())
        continue;
      const std::string k = s.pair.substr(0, s.pair.find('='));
      if (s.mc->mc_dbi == d_) {
        const std::string v = value(std::stoi(k.substr(3)), round);
        MDB_val key = val(k), data = val(v);
        ASSERT_EQ(mdb_cursor_put(s.mc, &key, &data, MDB_CURRENT), 0) << k;
        plain[k] = v;
        s.pair = k + "=" + v;
      } else {
        put_dup(k, s.pair.substr(k.size() + 1) + "+" + std::to_string(round));
      }
      EXPECT_EQ(get_at(s.mc), s.pair);
    }
  }
  ASSERT_EQ(commit(), 0);
  EXPECT_EQ(env_fault(), "");

  MDB_txn *rt = begin(MDB_RDONLY);
  MDB_cursor *mc;
  MDB_val k, v;
  std::map<std::string, std::string> read_plain;
  ASSERT_EQ(mdb_cursor_open(rt, dbi(rt, "db"), &mc), 0);
  for (int rc = mdb_cursor_get(mc, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(mc, &k, &v, MDB_NEXT))
    read_plain[str(k)] = str(v);
  mdb_cursor_close(mc);
  EXPECT_TRUE(read_plain == plain);
  std::map<std::string, std::set<std::string>> read_dups;
  ASSERT_EQ(mdb_cursor_open(rt, dbi(rt, "dups"), &mc), 0);
  for (int rc = mdb_cursor_get(mc, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(mc, &k, &v, MDB_NEXT))
    read_dups[str(k)].insert(str(v));
  mdb_cursor_close(mc);
  EXPECT_TRUE(read_dups == dups);
  mdb_txn_abort(rt);
}

}  // namespace
