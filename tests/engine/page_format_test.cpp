// Byte layout of pages, nodes, overflow runs, sub-pages and tree records as
// the accessors build them, and the limits that follow from the page size.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine_internals.h"

namespace {

using Bytes = std::vector<unsigned>;

// An 8-byte aligned page buffer, as the map and dirty page buffers are.
class PageBuf {
 public:
  explicit PageBuf(unsigned psize) : words_(psize / 8, 0) {}
  MDB_page *page() { return reinterpret_cast<MDB_page *>(words_.data()); }
  const unsigned char *base() const { return reinterpret_cast<const unsigned char *>(words_.data()); }

 private:
  std::vector<uint64_t> words_;
};

Bytes bytes_at(const void *at, size_t n) {
  const unsigned char *b = static_cast<const unsigned char *>(at);
  return Bytes(b, b + n);
}

// Lays out a node of node_size bytes as the last entry of p, the way an
// insert does: the node goes below mp_upper, its offset into the next
// pointer slot. Sets the key; the caller sets the rest.
MDB_node *append_node(MDB_page *p, std::string_view key, uint64_t node_size) {
  unsigned i = NUMKEYS(p);
  SET_MP_UPPER(p, indx_t(MP_UPPER(p) - node_size));
  SET_MP_PTR(p, i, MP_UPPER(p));
  SET_MP_LOWER(p, indx_t(MP_LOWER(p) + 2));
  MDB_node *n = NODEPTR(p, i);
  SET_NODEFLAGS(n, 0);
  SET_NODEKSZ(n, uint16_t(key.size()));
  std::memcpy(NODEKEY(n), key.data(), key.size());
  return n;
}

MDB_node *append_leaf(MDB_page *p, std::string_view key, std::string_view data) {
  MDB_node *n = append_node(p, key, mdb_leaf_node_size(key.size(), data.size()));
  SET_NODEDSZ(n, uint32_t(data.size()));
  std::memcpy(NODEDATA(n), data.data(), data.size());
  return n;
}

size_t offset_in(const PageBuf &buf, const void *at) {
  return size_t(static_cast<const unsigned char *>(at) - buf.base());
}

TEST(PageFormat, FreshPageAndSingleSmallPair) {
  PageBuf buf(4096);
  MDB_page *p = buf.page();
  mdb_page_init(p, P_LEAF, 4096, 32);
  EXPECT_EQ(MP_UPPER(p), 4096 - 16 - 32);  // room kept for a page trailer
  mdb_page_init(p, P_LEAF, 4096, 0);
  EXPECT_EQ(MP_LOWER(p), 0);
  EXPECT_EQ(MP_UPPER(p), 4080);
  EXPECT_EQ(NUMKEYS(p), 0u);

  p->mp_pgno = 3;
  p->mp_txnid = 1;
  append_leaf(p, "k", "v");

  EXPECT_EQ(bytes_at(buf.base(), 18),
            (Bytes{3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x02, 0x00, 0x02, 0x00, 0xE6, 0x0F, 0xE6, 0x0F}));
  EXPECT_EQ(bytes_at(buf.base() + 4086, 10), (Bytes{1, 0, 0, 0, 0, 0, 1, 0, 0x6B, 0x76}));

  EXPECT_TRUE(IS_LEAF(p));
  EXPECT_FALSE(IS_BRANCH(p));
  EXPECT_EQ(NUMKEYS(p), 1u);
  EXPECT_EQ(SIZELEFT(p), 4070 - 2);
  MDB_node *n = NODEPTR(p, 0);
  EXPECT_EQ(offset_in(buf, n), 4086u);
  EXPECT_EQ(NODEKSZ(n), 1);
  EXPECT_EQ(NODEDSZ(n), 1u);
  EXPECT_EQ(offset_in(buf, NODEDATA(n)), 4095u);
}

TEST(PageFormat, BranchNodesKeepChildPageInBothHalves) {
  PageBuf buf(4096);
  MDB_page *p = buf.page();
  mdb_page_init(p, P_BRANCH, 4096, 0);
  // Node 0 of a branch page carries no key that is ever compared.
  SET_NODEPGNO(append_node(p, "", mdb_branch_node_size(0)), 0x00012345);
  SET_NODEPGNO(append_node(p, "m", mdb_branch_node_size(1)), 0xFFFFFFFE);

  EXPECT_EQ(bytes_at(buf.base() + 10, 10), (Bytes{0x01, 0, 4, 0, 0xDE, 0x0F, 0xE8, 0x0F, 0xDE, 0x0F}));
  EXPECT_EQ(bytes_at(buf.base() + 16 + 4072, 8), (Bytes{0x45, 0x23, 0x01, 0x00, 0, 0, 0, 0}));
  EXPECT_EQ(bytes_at(buf.base() + 16 + 4062, 9), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0, 0x6D}));
  EXPECT_TRUE(IS_BRANCH(p));
  EXPECT_EQ(NODEPGNO(NODEPTR(p, 0)), 0x00012345u);
  EXPECT_EQ(NODEPGNO(NODEPTR(p, 1)), 0xFFFFFFFEu);
}

TEST(PageFormat, ValueStaysInPlaceUpToNodeMaximum) {
  const unsigned nodemax = mdb_nodemax(4096);
  struct Case {
    uint32_t dsize;
    bool overflow;
    uint64_t node_size;
  };
  for (Case c : {Case{2029, false, 2038}, Case{2030, true, 22}}) {
    SCOPED_TRACE(c.dsize);
    bool big = mdb_leaf_needs_overflow(1, c.dsize, nodemax);
    EXPECT_EQ(big, c.overflow);
    EXPECT_EQ(big ? mdb_bigdata_node_size(1) : mdb_leaf_node_size(1, c.dsize), c.node_size);
  }

  // The in-place node leaves upper at 4080 - 2038.
  PageBuf small(4096);
  mdb_page_init(small.page(), P_LEAF, 4096, 0);
  append_leaf(small.page(), "k", std::string(2029, 'v'));
  EXPECT_EQ(MP_UPPER(small.page()), 2042);

  // The big node keeps the full size and a reference to the run; the
  // reference follows a 1-byte key, at an odd address.
  PageBuf buf(4096);
  MDB_page *p = buf.page();
  mdb_page_init(p, P_LEAF, 4096, 0);
  MDB_node *n = append_node(p, "k", mdb_bigdata_node_size(1));
  SET_NODEFLAGS(n, F_BIGDATA);
  SET_NODEDSZ(n, 2030);
  mdb_store<MDB_bigref>(NODEDATA(n), MDB_bigref{7, 1, uint32_t(OVPAGES(2030, 4096))});

  EXPECT_EQ(MP_UPPER(p), 4080 - 22);
  EXPECT_EQ(bytes_at(n, 21), (Bytes{0xEE, 0x07, 0, 0, 0x01, 0, 0x01, 0, 0x6B, 7, 0, 0, 0,  //
                                    1, 0, 0, 0, 1, 0, 0, 0}));
  MDB_bigref ref = mdb_load<MDB_bigref>(NODEDATA(n));
  EXPECT_EQ(ref.op_pgno, 7u);
  EXPECT_EQ(ref.op_txnid, 1u);
  EXPECT_EQ(ref.op_pages, 1u);
}

TEST(PageFormat, OverflowPageHeaderOverlaysLowerAndUpper) {
  PageBuf buf(4096);
  MDB_page *p = buf.page();
  SET_MP_FLAGS(p, P_OVERFLOW);
  SET_MP_PAGES(p, 2);
  EXPECT_EQ(bytes_at(buf.base() + 10, 6), (Bytes{0x04, 0, 0x02, 0, 0, 0}));
  EXPECT_TRUE(IS_OVERFLOW(p));
  EXPECT_EQ(offset_in(buf, METADATA(p)), 16u);

  SET_MP_PAGES(p, 0x00030001);
  EXPECT_EQ(MP_LOWER(p), 1);
  EXPECT_EQ(MP_UPPER(p), 3);
  SET_MP_UPPER(p, 0x0004);
  EXPECT_EQ(MP_PAGES(p), 0x00040001u);
}

TEST(PageFormat, OverflowPageCountsDoNotWrap) {
  struct Case {
    uint64_t dsize;
    unsigned psize;
    uint64_t pages;
  };
  const Case cases[] = {
      {0, 4096, 1},
      {4080, 4096, 1},
      {4081, 4096, 2},
      {8176, 4096, 2},
      {8177, 4096, 3},
      {65520, 65536, 1},
      {65521, 65536, 2},
      // (d + 15) in 32 bits would wrap to a 1-page run here.
      {UINT32_MAX, 4096, 1048577},
      // A run longer than any pgno_t can count: the caller refuses it.
      {uint64_t(1) << 40, 256, (uint64_t(1) << 32) + 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.dsize << " bytes at " << c.psize);
    EXPECT_EQ(OVPAGES(c.dsize, c.psize), c.pages);
  }
}

TEST(PageFormat, SortedDuplicateSubPages) {
  PageBuf buf(4096);
  MDB_page *p = buf.page();
  mdb_page_init(p, P_LEAF, 4096, 0);

  // Two values "x" and "y" under key "a": a sub-page of two data-less nodes.
  const unsigned sub_size = 16 + 2 * 2 + 2 * unsigned(mdb_leaf_node_size(1, 0));
  MDB_node *n = append_node(p, "a", mdb_leaf_node_size(1, sub_size));
  SET_NODEFLAGS(n, F_DUPDATA);
  SET_NODEDSZ(n, sub_size);
  MDB_page *sp = static_cast<MDB_page *>(NODEDATA(n));
  ASSERT_EQ(reinterpret_cast<uintptr_t>(sp) & 1, 1u);  // accessors must cope
  mdb_page_init(sp, P_LEAF | P_SUBP, sub_size, 0);
  append_leaf(sp, "x", "");
  append_leaf(sp, "y", "");

  EXPECT_EQ(bytes_at(n, 6), (Bytes{40, 0, 0, 0, 0x04, 0}));
  EXPECT_EQ(bytes_at(sp, 28), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42, 0, 0x04, 0, 0x04, 0,  //
                                     14, 0, 4, 0,                                              //
                                     0, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(bytes_at(mdb_bytes(sp) + 16 + 14, 9), (Bytes{0, 0, 0, 0, 0, 0, 1, 0, 0x78}));
  EXPECT_TRUE(IS_SUBP(sp));
  EXPECT_FALSE(IS_LEAF2(sp));
  EXPECT_EQ(NUMKEYS(sp), 2u);
  EXPECT_EQ(*static_cast<char *>(NODEKEY(NODEPTR(sp, 1))), 'y');

  // Fixed-size values: a P_LEAF2 sub-page with the value size in mp_pad.
  const unsigned fixed_size = 16 + 2 * 8;
  MDB_node *f = append_node(p, "b", mdb_leaf_node_size(1, fixed_size));
  SET_NODEFLAGS(f, F_DUPDATA);
  SET_NODEDSZ(f, fixed_size);
  MDB_page *fp = static_cast<MDB_page *>(NODEDATA(f));
  mdb_page_init(fp, P_LEAF | P_LEAF2 | P_SUBP, fixed_size, 0);
  SET_MP_PAD(fp, 8);
  for (unsigned i = 0; i < 2; i++) {
    ASSERT_TRUE(mdb_leaf2_has_room(fp, 8));
    std::memcpy(LEAF2KEY(fp, i, 8), i ? "22222222" : "11111111", 8);
    SET_MP_LOWER(fp, indx_t(MP_LOWER(fp) + 2));
    SET_MP_UPPER(fp, indx_t(MP_UPPER(fp) - 6));
  }
  EXPECT_FALSE(mdb_leaf2_has_room(fp, 8));
  EXPECT_EQ(bytes_at(mdb_bytes(fp) + 8, 8), (Bytes{0x08, 0, 0x62, 0, 0x04, 0, 0x04, 0}));
  EXPECT_EQ(bytes_at(mdb_bytes(fp) + 24, 2), (Bytes{'2', '2'}));
  EXPECT_TRUE(IS_LEAF2(fp));
}

TEST(PageFormat, Leaf2CapacityStaysInSixteenBits) {
  struct Case {
    unsigned psize, ksize, capacity;
  };
  const Case cases[] = {
      {4096, 8, 510},
      {4096, 1, 4080},
      {256, 3, 80},
      {65536, 8, 8190},
      {65536, 2, 32760},
      // Each 1-byte key raises mp_upper from 65520: the page is full before
      // it passes 0xFFFF.
      {65536, 1, 15},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.ksize << "-byte keys at " << c.psize);
    PageBuf buf(c.psize);
    MDB_page *p = buf.page();
    mdb_page_init(p, P_LEAF | P_LEAF2, c.psize, 0);
    SET_MP_PAD(p, uint16_t(c.ksize));
    unsigned n = 0;
    for (; mdb_leaf2_has_room(p, c.ksize); n++) {
      ASSERT_EQ(offset_in(buf, LEAF2KEY(p, n, c.ksize)), 16 + size_t(n) * c.ksize);
      std::memset(LEAF2KEY(p, n, c.ksize), int(n & 0xFF), c.ksize);
      int room = SIZELEFT(p);
      SET_MP_LOWER(p, indx_t(MP_LOWER(p) + 2));
      SET_MP_UPPER(p, indx_t(MP_UPPER(p) + 2 - c.ksize));
      ASSERT_EQ(SIZELEFT(p), room - int(c.ksize));
    }
    EXPECT_EQ(n, c.capacity);
    EXPECT_EQ(NUMKEYS(p), c.capacity);
    EXPECT_EQ(buf.base()[16 + size_t(n - 1) * c.ksize], (n - 1) & 0xFF);
  }
}

TEST(PageFormat, DatabaseRecordsAsNodeData) {
  PageBuf buf(4096);
  MDB_page *p = buf.page();
  mdb_page_init(p, P_LEAF, 4096, 0);
  const MDB_db named{0x11223344, 0x0008, 3, 5, 6, 7, 0x01020304, P_INVALID};

  // A named database: its name with a NUL, flag F_SUBDATA, a 28-byte record.
  MDB_node *n = append_node(p, std::string_view("db1", 4), mdb_leaf_node_size(4, sizeof(MDB_db)));
  SET_NODEFLAGS(n, F_SUBDATA);
  SET_NODEDSZ(n, sizeof(MDB_db));
  mdb_store<MDB_db>(NODEDATA(n), named);
  EXPECT_EQ(bytes_at(n, 12), (Bytes{28, 0, 0, 0, 0x02, 0, 4, 0, 0x64, 0x62, 0x31, 0x00}));
  EXPECT_EQ(bytes_at(NODEDATA(n), 28), (Bytes{0x44, 0x33, 0x22, 0x11, 0x08, 0, 3, 0,  //
                                              5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0,      //
                                              4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF}));

  // A sub-database under a 1-byte key: the record lies at an odd address.
  MDB_node *s = append_node(p, "a", mdb_leaf_node_size(1, sizeof(MDB_db)));
  SET_NODEFLAGS(s, F_DUPDATA | F_SUBDATA);
  SET_NODEDSZ(s, sizeof(MDB_db));
  mdb_store<MDB_db>(NODEDATA(s), named);
  MDB_db back = mdb_load<MDB_db>(NODEDATA(s));
  EXPECT_EQ(std::memcmp(&back, &named, sizeof back), 0);
  EXPECT_EQ(bytes_at(NODEDATA(s), 28), bytes_at(NODEDATA(n), 28));
}

TEST(PageFormat, LimitsPerPageSize) {
  struct Case {
    unsigned psize, nodemax, maxfree_1pg, maxkey;
  };
  const Case cases[] = {
      {256, 118, 59, 82},      {512, 246, 123, 210},     {1024, 502, 251, 466},
      {2048, 1014, 507, 511},  {4096, 2038, 1019, 511},  {65536, 32758, 16379, 511},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.psize);
    ASSERT_TRUE(mdb_psize_valid(c.psize));
    EXPECT_EQ(mdb_nodemax(c.psize), c.nodemax);
    EXPECT_EQ(mdb_maxfree_1pg(c.psize), c.maxfree_1pg);
    EXPECT_EQ(mdb_maxkey(c.psize), c.maxkey);
    EXPECT_EQ(2 * (c.nodemax + 2), c.psize - 16);

    // Two of the largest nodes of every form a key can head fit one page.
    const uint64_t k = c.maxkey;
    for (uint64_t size : {mdb_branch_node_size(k), mdb_bigdata_node_size(k),
                          mdb_leaf_node_size(k, sizeof(MDB_db))}) {
      EXPECT_LE(size, c.nodemax);
      EXPECT_LE(2 * (size + 2), c.psize - 16u);
    }
    // Where the limit is derived, it is the tightest one.
    if (c.maxkey < MDB_MAXKEYSIZE) {
      EXPECT_GT(mdb_leaf_node_size(k + 1, sizeof(MDB_db)), c.nodemax);
    }
  }
}

TEST(PageFormat, PageSizeValidity) {
  for (uint64_t psize : {256, 512, 4096, 65536})
    EXPECT_TRUE(mdb_psize_valid(psize)) << psize;
  const uint64_t invalid[] = {0, 1, 128, 255, 384, 4095, 65535, 131072, uint64_t(1) << 32};
  for (uint64_t psize : invalid)
    EXPECT_FALSE(mdb_psize_valid(psize)) << psize;
}

TEST(PageFormat, LengthsPastThirtyTwoBits) {
  // Node sizes hold a 32-bit data size plus the header and key.
  EXPECT_EQ(mdb_leaf_node_size(512, UINT32_MAX), uint64_t(UINT32_MAX) + 8 + 512 + 1);
  EXPECT_TRUE(mdb_leaf_needs_overflow(1, UINT32_MAX, mdb_nodemax(4096)));

  MDB_val v{7, nullptr};
  const char data[4] = "abc";
  EXPECT_EQ(mdb_val_set(&v, data, 3), MDB_SUCCESS);
  EXPECT_EQ(v.mv_size, 3u);
  EXPECT_EQ(v.mv_data, data);
  EXPECT_TRUE(mdb_val_size_fits(UINT32_MAX));
  if constexpr (sizeof(size_t) > 4) {
    const size_t too_long = size_t(UINT32_MAX) + 1;
    EXPECT_FALSE(mdb_val_size_fits(too_long));
    EXPECT_EQ(mdb_val_set(&v, data, too_long), MDB_BAD_VALSIZE);
    EXPECT_EQ(v.mv_size, 3u);  // never cut to the low 32 bits
  }
}

}  // namespace
