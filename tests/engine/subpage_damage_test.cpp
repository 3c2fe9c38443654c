// Damaged sub-pages reached by writes: a key's duplicates in a sub-page whose
// node pointers or free room were changed in the file. Every write that sets
// a sub-cursor on the sub-page (the follow-up of a deletion that leaves a
// cursor on it, the deletion of one of its values, a put of another value)
// answers MDB_CORRUPTED and fails the transaction, with nothing read or
// written outside the sub-page.
#include <functional>

#include "test_env.h"
#include "tree_file.h"

namespace {

using tree_file::Bytes;
using tree_file::File;
using tree_file::Item;

class SubPageDamage : public EngineEnv {
 protected:
  static constexpr unsigned kPsize = 1024;
  static constexpr int kKeys = 6;
  static constexpr int kDamaged = 3; /* the key whose sub-page is damaged */

  static std::vector<Bytes> values_of(int i) {
    return {key_of(i) + "-a", key_of(i) + "-b", key_of(i) + "-c"};
  }

  /* Writes a one-leaf sorted-duplicate main tree whose keys each hold their
   * values in a sub-page, lets damage change the sub-page of kDamaged (given
   * with its size), and opens it. */
  void load(const std::function<void(MDB_page *, uint32_t)> &damage) {
    close();
    std::remove(data_path().c_str());
    std::remove((dir_ + "/lock.mdb").c_str());
    File f(kPsize);
    std::vector<Item> items;
    for (int i = 0; i < kKeys; i++)
      items.push_back(File::sub_page(key_of(i), values_of(i), false));
    MDB_db main = f.tree(items, MDB_DUPSORT);
    main.md_entries = kKeys * 3;
    ASSERT_EQ(main.md_depth, 1u);
    MDB_node *node = NODEPTR(f.header(main.md_root), kDamaged);
    ASSERT_EQ(NODEKSZ(node), key_of(kDamaged).size());
    damage(static_cast<MDB_page *>(NODEDATA(node)), NODEDSZ(node));
    f.write(data_path(), main);
    ASSERT_EQ(open({MDB_NOTLS, kPsize}), 0);
  }
};

TEST_F(SubPageDamage, WritesThatEnterTheSubPageRefuseIt) {
  struct Damage {
    const char *what;
    std::function<void(MDB_page *, uint32_t)> apply;
  } damages[] = {
      {"a node pointer far past the sub-page", [](MDB_page *fp, uint32_t) { SET_MP_PTR(fp, 0, 0x7FF0); }},
      {"a node running past the end of the sub-page",
       [](MDB_page *fp, uint32_t size) { SET_MP_PTR(fp, 0, indx_t(size - PAGEHDRSZ - 4)); }},
      {"free room over the lowest node", [](MDB_page *fp, uint32_t) { SET_MP_UPPER(fp, indx_t(MP_UPPER(fp) + 2)); }},
      {"two pointers to one node", [](MDB_page *fp, uint32_t) { SET_MP_PTR(fp, 1, MP_PTR(fp, 2)); }},
  };
  const std::string damaged = key_of(kDamaged), before = key_of(kDamaged - 1);
  const std::string last = values_of(kDamaged).back(), other = damaged + "-x";
  struct Write {
    const char *what;
    std::function<int(MDB_txn *)> run;
  } writes[] = {
      {"deleting the key before it (the cursor moves onto it)",
       [&](MDB_txn *txn) {
         MDB_cursor *mc;
         EXPECT_EQ(mdb_cursor_open(txn, MAIN_DBI, &mc), 0);
         MDB_val k = val(before), d;
         int rc = mdb_cursor_get(mc, &k, &d, MDB_SET);
         if (rc == 0)
           rc = mdb_cursor_del(mc, MDB_NODUPDATA);
         mdb_cursor_close(mc);
         return rc;
       }},
      {"deleting its lowest node's value",
       [&](MDB_txn *txn) {
         MDB_val k = val(damaged), d = val(last);
         return mdb_del(txn, MAIN_DBI, &k, &d);
       }},
      {"putting another value", [&](MDB_txn *txn) { return put(txn, MAIN_DBI, damaged, other); }},
  };

  // The same writes on the sound file succeed: the damage alone is refused.
  ASSERT_NO_FATAL_FAILURE(load([](MDB_page *, uint32_t) {}));
  for (const Write &w : writes) {
    SCOPED_TRACE(w.what);
    MDB_txn *txn = begin();
    EXPECT_EQ(w.run(txn), 0);
    mdb_txn_abort(txn);
  }
  for (const Damage &dmg : damages) {
    SCOPED_TRACE(dmg.what);
    ASSERT_NO_FATAL_FAILURE(load(dmg.apply));
    for (const Write &w : writes) {
      SCOPED_TRACE(w.what);
      MDB_txn *txn = begin();
      EXPECT_EQ(w.run(txn), MDB_CORRUPTED);
      EXPECT_TRUE(txn->mt_flags & MDB_TXN_ERROR);
      mdb_txn_abort(txn);
    }
  }
}

}  // namespace
