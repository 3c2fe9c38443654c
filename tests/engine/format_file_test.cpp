// The bytes that the write path leaves in a real data file (4096-byte
// pages), one table of cases: each builds a small database through the
// public calls, commits, and checks the file itself, finding pages through
// the newest meta's roots rather than assuming page numbers.
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "test_env.h"

namespace {

using Bytes = std::vector<unsigned char>;

/* The data file as it lies on disk. */
class FileImage {
 public:
  // Reads the whole file once into bytes_, so later writes to the file don't show. The pointers
  // that page() and node() return point into this copy and hold only while the image lives.
  explicit FileImage(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string all = s.str();
    bytes_.assign(all.begin(), all.end());
  }
  static constexpr unsigned psize = 4096;
  // Page n starts at byte n * 4096, with no range check: n has to lie within the file that was
  // read.
  const unsigned char *page(pgno_t n) const { return bytes_.data() + size_t(n) * psize; }
  uint16_t u16(pgno_t n, unsigned off) const { return mdb_load<uint16_t>(page(n) + off); }
  uint32_t u32(pgno_t n, unsigned off) const { return mdb_load<uint32_t>(page(n) + off); }
  Bytes at(const unsigned char *p, size_t n) const { return Bytes(p, p + n); }
  MDB_meta meta(unsigned i) const { return mdb_load<MDB_meta>(page(i) + PAGEHDRSZ); }
  // The meta with the higher transaction number wins; on a tie page 0's is taken.
  MDB_meta newest() const {
    MDB_meta a = meta(0), b = meta(1);
    return b.mm_txnid > a.mm_txnid ? b : a;
  }
  /* The leaf node of key in the tree under root, or null. */
  const unsigned char *node(pgno_t root, const std::string &key) const {
    // An empty tree has no root page to read, so this test must come before page().
    if (root == P_INVALID)
      return nullptr;
    const unsigned char *p = page(root);
    // The field at byte 12 is the end of the offset table, counted from the end of the header.
    // Each entry takes two bytes, so half of it is the number of nodes.
    const unsigned n = mdb_load<uint16_t>(p + 12) / 2;
    for (unsigned i = 0; i < n; i++) {
      // Stored node offsets also count from the end of the header, hence PAGEHDRSZ is added twice:
      // once to reach the table, once to reach the node.
      const unsigned char *nd = p + PAGEHDRSZ + mdb_load<uint16_t>(p + PAGEHDRSZ + 2 * i);
      if (mdb_load<uint16_t>(p + 10) & P_BRANCH) {
        // Every child is searched in turn rather than picked by comparing keys, so the lookup
        // doesn't depend on the key order or separators that the engine wrote.
        if (const unsigned char *found = node(mdb_node_lohi(reinterpret_cast<const MDB_node *>(nd)), key))
          return found;
      } else if (std::string(reinterpret_cast<const char *>(nd) + 8, mdb_load<uint16_t>(nd + 6)) == key) {
        return nd;
      }
    }
    return nullptr;
  }
  /* The record of a named database, from its node in the main tree. */
  MDB_db named(const std::string &name) const {
    // Names are stored in the main tree with a trailing zero byte that counts as part of the key.
    // For "db" the key is 3 bytes, and the record starts at 8 + 3 = 11 bytes into the node.
    const unsigned char *nd = node(newest().mm_dbs[MAIN_DBI].md_root, name + std::string(1, '\0'));
    EXPECT_NE(nd, nullptr) << name;
    return nd ? mdb_load<MDB_db>(nd + 8 + name.size() + 1) : MDB_db{};
  }

 private:
  Bytes bytes_;
};

Bytes B(std::initializer_list<unsigned> v) { return Bytes(v.begin(), v.end()); }

// One row of the table: build fills the open write transaction, and check sees only the file,
// after the commit and close.
struct Case {
  const char *name;
  std::function<void(MDB_txn *, MDB_dbi)> build; /* in the first write transaction */
  std::function<void(const FileImage &)> check;
  unsigned dbflags = 0; /* of the named database "db" */
  bool named = true;    /* false: only the main database */
};

class FormatFileTest : public EngineEnv {};

TEST_F(FormatFileTest, WrittenBytesMatchTheFormat) {
  const std::vector<Case> cases = {
      {"a single small pair",
       [](MDB_txn *txn, MDB_dbi) {
         MDB_dbi main = 1;
         ASSERT_EQ(put(txn, main, "k", "v"), 0);
       },
       [](const FileImage &f) {
         const MDB_meta m = f.meta(1); /* txnid 1 writes page 1 */
         EXPECT_EQ(m.mm_txnid, 1u);
         EXPECT_EQ(m.mm_dbs[MAIN_DBI].md_depth, 1u);
         EXPECT_EQ(m.mm_dbs[MAIN_DBI].md_leaf_pages, 1u);
         EXPECT_EQ(m.mm_dbs[MAIN_DBI].md_entries, 1u);
         const pgno_t root = m.mm_dbs[MAIN_DBI].md_root;
         EXPECT_EQ(f.u32(root, 4), 1u); /* mp_txnid */
         // Bytes 10 to 17 are the leaf flag, the table's end (2, one entry), the lowest node
         // offset and the single entry. The node takes 8 + 1 + 1 = 10 bytes, so it starts at 4080
         // - 10 = 4070, or 0x0FE6.
         EXPECT_EQ(f.at(f.page(root) + 10, 8), B({0x02, 0, 0x02, 0, 0xE6, 0x0F, 0xE6, 0x0F}));
         // The node at 16 + 4070 = 4086: a 4-byte value size, 2 bytes of flags, a 2-byte key size,
         // then "k" and "v" with no gap.
         EXPECT_EQ(f.at(f.page(root) + 4086, 10), B({1, 0, 0, 0, 0, 0, 1, 0, 0x6B, 0x76}));
       },
       0, false},
      {"in place up to 2038 node bytes, then overflow",
       [](MDB_txn *txn, MDB_dbi d) {
         MDB_dbi other;
         ASSERT_EQ(mdb_dbi_open(txn, "over", MDB_CREATE, &other), 0);
         // An 8-byte node header, a 1-byte key and 2029 value bytes make 2038, the largest node
         // kept in the page. The next put is one byte longer and moves out.
         ASSERT_EQ(put(txn, d, "a", std::string(2029, 'x')), 0);
         ASSERT_EQ(put(txn, other, "b", std::string(2030, 'y')), 0);
       },
       [](const FileImage &f) {
         const pgno_t in = f.named("db").md_root, over = f.named("over").md_root;
         EXPECT_EQ(f.u16(in, 14), 4080 - 2038);
         const unsigned char *n = f.page(in) + PAGEHDRSZ + 2042;
         EXPECT_EQ(mdb_load<uint16_t>(n + 4), 0);
         EXPECT_EQ(mdb_load<uint32_t>(n), 2029u);
         // The node left behind holds just the header, the key and a reference to the overflow
         // page, 22 bytes with padding, so it starts at 4080 - 22 = 4058.
         EXPECT_EQ(f.u16(over, 14), 4080 - 22);
         n = f.page(over) + PAGEHDRSZ + 4058;
         EXPECT_EQ(mdb_load<uint16_t>(n + 4), F_BIGDATA);
         // The size field still gives the value's own length, not that of the reference stored in
         // its place.
         EXPECT_EQ(mdb_load<uint32_t>(n), 2030u);
         const MDB_bigref ref = mdb_load<MDB_bigref>(n + 9);
         EXPECT_EQ(ref.op_txnid, 1u);
         EXPECT_EQ(ref.op_pages, 1u);
         EXPECT_EQ(f.u16(ref.op_pgno, 10), P_OVERFLOW);
         EXPECT_EQ(f.at(f.page(ref.op_pgno) + 16, 3), B({'y', 'y', 'y'}));
       }},
      {"overflow runs of 4080 and 4081 bytes",
       [](MDB_txn *txn, MDB_dbi d) {
         MDB_dbi two;
         ASSERT_EQ(mdb_dbi_open(txn, "two", MDB_CREATE, &two), 0);
         // With the 16-byte header, 4080 bytes fill one page exactly; one byte more needs a second
         // page.
         ASSERT_EQ(put(txn, d, "k", std::string(4080, '1')), 0);
         ASSERT_EQ(put(txn, two, "k", std::string(4081, '2')), 0);
       },
       [](const FileImage &f) {
         for (auto [name, pages] : {std::pair<const char *, unsigned>{"db", 1}, {"two", 2}}) {
           SCOPED_TRACE(name);
           const MDB_db db = f.named(name);
           EXPECT_EQ(db.md_overflow_pages, pages);
           const unsigned char *n = f.node(db.md_root, "k");
           ASSERT_NE(n, nullptr);
           const MDB_bigref ref = mdb_load<MDB_bigref>(n + 9);
           EXPECT_EQ(ref.op_pages, pages);
           // In an overflow page the four bytes after the flags hold the run's page count instead
           // of the two free-space offsets.
           EXPECT_EQ(f.at(f.page(ref.op_pgno) + 10, 6), B({0x04, 0, pages, 0, 0, 0}));
           EXPECT_EQ(f.page(ref.op_pgno)[16], pages == 1 ? '1' : '2');
         }
       }},
      {"an emptied database",
       [](MDB_txn *txn, MDB_dbi) {
         // 500 pairs need more than one page, so the deletions have to take down a tree with a
         // branch level, all within one transaction.
         for (int i = 0; i < 500; i++)
           ASSERT_EQ(put(txn, 1, "key" + std::to_string(i), "v"), 0);
         for (int i = 0; i < 500; i++)
           ASSERT_EQ(del(txn, 1, "key" + std::to_string(i)), 0);
       },
       [](const FileImage &f) {
         const MDB_meta m = f.newest();
         EXPECT_EQ(m.mm_dbs[MAIN_DBI].md_root, P_INVALID);
         EXPECT_EQ(m.mm_dbs[MAIN_DBI].md_depth, 0u);
       },
       0, false},
      {"two values make a sub-page",
       [](MDB_txn *txn, MDB_dbi d) {
         ASSERT_EQ(put(txn, d, "a", "x"), 0);
         ASSERT_EQ(put(txn, d, "a", "y"), 0);
       },
       [](const FileImage &f) {
         const unsigned char *n = f.node(f.named("db").md_root, "a");
         ASSERT_NE(n, nullptr);
         // F_DUPDATA without F_SUBDATA means the values still sit inside the node; once they move
         // to a tree of their own both flags are set, as in the 510-value case.
         EXPECT_EQ(mdb_load<uint16_t>(n + 4), F_DUPDATA);
         // The sub-page starts after the 8-byte node header and the 1-byte key, and has a page
         // header of its own. Its flags are leaf plus sub-page (0x42), and an end of 4 means two
         // entries.
         EXPECT_EQ(f.at(n + 9 + 10, 4), B({0x42, 0, 0x04, 0}));
       },
       MDB_DUPSORT},
      {"two fixed-size values make a packed sub-page",
       [](MDB_txn *txn, MDB_dbi d) {
         ASSERT_EQ(put(txn, d, "a", "12345678"), 0);
         ASSERT_EQ(put(txn, d, "a", "abcdefgh"), 0);
       },
       [](const FileImage &f) {
         const unsigned char *n = f.node(f.named("db").md_root, "a");
         ASSERT_NE(n, nullptr);
         // The header's bytes 8 and 9 hold the value size, and 0x20 joins the flags to mark the
         // packed form.
         EXPECT_EQ(f.at(n + 9 + 8, 4), B({8, 0, 0x62, 0}));
         // Packed values follow the header directly, without an offset table or node headers.
         EXPECT_EQ(f.at(n + 9 + 16, 8), Bytes({'1', '2', '3', '4', '5', '6', '7', '8'}));
       },
       MDB_DUPSORT | MDB_DUPFIXED},
      {"a packed page holds 510 eight-byte values",
       [](MDB_txn *txn, MDB_dbi d) {
         MDB_dbi more;
         ASSERT_EQ(mdb_dbi_open(txn, "more", MDB_CREATE | MDB_DUPSORT | MDB_DUPFIXED, &more), 0);
         for (uint64_t i = 0; i < 511; i++) {
           MDB_val k = val("k"), v = {8, &i};
           // "db" stops at 510 values, which is 4080 / 8, while "more" gets one further and has to
           // split.
           if (i < 510) {
             ASSERT_EQ(mdb_put(txn, d, &k, &v, 0), 0);
           }
           ASSERT_EQ(mdb_put(txn, more, &k, &v, 0), 0);
         }
       },
       [](const FileImage &f) {
         for (auto [name, n] : {std::pair<const char *, unsigned>{"db", 510}, {"more", 511}}) {
           SCOPED_TRACE(name);
           const unsigned char *nd = f.node(f.named(name).md_root, "k");
           ASSERT_NE(nd, nullptr);
           EXPECT_EQ(mdb_load<uint16_t>(nd + 4), F_DUPDATA | F_SUBDATA);
           const MDB_db sub = mdb_load<MDB_db>(nd + 9);
           EXPECT_EQ(sub.md_entries, n);
           EXPECT_EQ(sub.md_pad, 8u);
           EXPECT_EQ(sub.md_depth, n == 510 ? 1u : 2u);
           if (n == 510) {
             EXPECT_EQ(f.u16(sub.md_root, 10), P_LEAF | P_LEAF2);
             // Packed pages have no offset table, yet the field still grows by 2 for each value so
             // that the key count is read in the same way.
             EXPECT_EQ(f.u16(sub.md_root, 12), 1020); /* 510 keys */
             // Each value takes 8 bytes: 2 counted in the lower field and 6 off the upper one.
             // After 510 values the upper is 4080 - 3060 = 1020, so the two meet.
             EXPECT_EQ(f.u16(sub.md_root, 14), f.u16(sub.md_root, 12)); /* full */
           }
         }
       },
       MDB_DUPSORT | MDB_DUPFIXED},
      {"a named database's node",
       [](MDB_txn *txn, MDB_dbi) {
         MDB_dbi d1;
         ASSERT_EQ(mdb_dbi_open(txn, "db1", MDB_CREATE, &d1), 0);
         ASSERT_EQ(put(txn, d1, "k", "v"), 0);
       },
       [](const FileImage &f) {
         // The explicit length keeps the trailing zero, which a plain literal would lose.
         const unsigned char *n = f.node(f.newest().mm_dbs[MAIN_DBI].md_root, std::string("db1\0", 4));
         ASSERT_NE(n, nullptr);
         // In order: a 28-byte record as the value, F_SUBDATA marking it as a database, a key size
         // of 4, and the name with its zero. The record follows at 8 + 4 = 12.
         EXPECT_EQ(f.at(n, 12), B({28, 0, 0, 0, F_SUBDATA, 0, 4, 0, 'd', 'b', '1', 0}));
         const MDB_db rec = mdb_load<MDB_db>(n + 12);
         EXPECT_EQ(rec.md_entries, 1u);
         EXPECT_EQ(rec.md_depth, 1u);
       }},
  };

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(open(), 0);
    MDB_txn *txn = begin();
    MDB_dbi d = MAIN_DBI;
    if (c.named) {
      ASSERT_EQ(mdb_dbi_open(txn, "db", MDB_CREATE | c.dbflags, &d), 0);
    }
    c.build(txn, d);
    // An ASSERT inside build leaves only that lambda, so the failure has to be picked up here
    // before the commit.
    if (HasFatalFailure())
      return;
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    close();
    c.check(FileImage(data_path()));
    // Each case needs an empty directory, as several checks expect its only commit to be
    // transaction 1.
    empty_dir(dir_);
  }
}

/* A fresh file's main record, and the saved record of freed pages. */
TEST_F(FormatFileTest, FreshFileAndFreedPageRecord) {
  ASSERT_EQ(open(), 0);
  {
    FileImage f(data_path());
    // Fixed byte offsets are used here instead of MDB_meta, so a change in the structure's layout
    // fails the test even if reader and writer still agree.
    EXPECT_EQ(f.at(f.page(0) + 84, 4), B({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(f.u16(0, 66), 0);
  }
  MDB_txn *txn = begin();
  for (int i = 0; i < 3000; i++)
    ASSERT_EQ(put(txn, 1, "key" + std::to_string(i), std::string(100, 'v')), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  txn = begin();
  // Taken before the commit, which ends the transaction; the record of freed pages is looked up by
  // this number.
  const txnid_t t = txn->mt_txnid;
  // Deleting every second key touches leaves throughout the tree, and the committed pages they
  // replace are what fills the record.
  for (int i = 0; i < 3000; i += 2)
    ASSERT_EQ(del(txn, 1, "key" + std::to_string(i)), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  close();
  FileImage f(data_path());
  const MDB_db fdb = f.newest().mm_dbs[FREE_DBI];
  // The loop below reads the root as a leaf, which holds only for a tree of one level.
  ASSERT_EQ(fdb.md_depth, 1u);
  const pgno_t root = fdb.md_root;
  const unsigned n = f.u16(root, 12) / 2;
  bool found = false;
  for (unsigned i = 0; i < n; i++) {
    const unsigned char *nd = f.page(root) + PAGEHDRSZ + f.u16(root, PAGEHDRSZ + 2 * i);
    // Keys here are 4-byte transaction numbers; records of other transactions are passed over.
    if (mdb_load<uint16_t>(nd + 6) != 4 || mdb_load<txnid_t>(nd + 8) != t)
      continue;
    found = true;
    const uint32_t size = mdb_load<uint32_t>(nd);
    const unsigned char *ids = nd + 12;
    const uint32_t count = mdb_load<uint32_t>(ids);
    EXPECT_GT(count, 0u);
    // The list starts with its own count, so three page numbers take 4 * (3 + 1) = 16 bytes.
    EXPECT_EQ(size, 4 * (count + 1));
    // Page numbers run strictly downwards, which also rules out duplicates. Comparing starts at 2
    // because slot 0 is the count.
    for (uint32_t j = 2; j <= count; j++)
      EXPECT_GT(mdb_load<uint32_t>(ids + 4 * (j - 1)), mdb_load<uint32_t>(ids + 4 * j));
  }
  // Without this the test would pass when no record matched and the loop checked nothing.
  EXPECT_TRUE(found);
}

}  // namespace
