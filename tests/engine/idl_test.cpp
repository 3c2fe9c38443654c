// ID lists: layout, searches, growth rules, failure atomicity, merge, sort
// and the ordered ID2/ID3 inserts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "engine_internals.h"

namespace {

// Lets a unique_ptr own a list. A list pointer addresses the count word inside its block, so it
// has to go back through mdb_midl_free and not through delete or free.
struct IdlDeleter {
  void operator()(MDB_ID *ids) const { mdb_midl_free(ids); }
};
using Idl = std::unique_ptr<MDB_ID, IdlDeleter>;

// A list of the given capacity holding ids in the given order.
MDB_IDL make_idl(const std::vector<MDB_ID> &ids, MDB_ID capacity) {
  // The append below takes the list by value and so cannot move it to a bigger block. The capacity
  // must be at least ids.size(). Nothing here sorts, so the caller supplies the order.
  MDB_IDL l = mdb_midl_alloc(capacity);
  EXPECT_NE(l, nullptr);
  for (MDB_ID id : ids) mdb_midl_xappend(l, id);
  return l;
}

// Word 0 holds the count and the ids sit in words 1 to count, so an empty list gives an empty
// vector.
std::vector<MDB_ID> ids_of(MDB_IDL l) { return std::vector<MDB_ID>(l + 1, l + 1 + l[0]); }

// The whole block: capacity word, count word and every slot.
std::vector<MDB_ID> block_of(MDB_IDL l) {
  // The capacity word sits just before the count, which makes the copy capacity + 2 words long.
  // Comparing two copies also shows a changed header or a write to a slot beyond the count.
  return std::vector<MDB_ID>(l - 1, l + 1 + MDB_IDL_ALLOCLEN(l));
}

// ---- Searches ---------------------------------------------------------------

TEST(IdlSearch, PositionsInDescendingList) {
  Idl l(make_idl({50, 40, 30}, 3));
  const struct {
    MDB_ID id;
    unsigned pos;
  } cases[] = {{60, 1}, {50, 1}, {45, 2}, {40, 2}, {35, 3}, {30, 3}, {10, 4}};
  // Positions are 1-based because slot 0 is the count. 45 falls between 50 and 40 and gives 2, the
  // slot where it would be inserted; 10 is below every id and gives count + 1 = 4.
  for (const auto &c : cases) EXPECT_EQ(mdb_midl_search(l.get(), c.id), c.pos) << c.id;
  Idl empty(mdb_midl_alloc(4));
  EXPECT_EQ(mdb_midl_search(empty.get(), 7), 1u);
}

TEST(Id2Search, PositionsInAscendingList) {
  // The mid of entry 0 is the count, here 3, and not an id. The real entries start at index 1.
  MDB_ID2 l[4] = {{3, nullptr}, {10, nullptr}, {20, nullptr}, {30, nullptr}};
  const struct {
    MDB_ID id;
    unsigned pos;
  } cases[] = {{5, 1}, {10, 1}, {20, 2}, {25, 3}, {30, 3}, {40, 4}};
  for (const auto &c : cases) EXPECT_EQ(mdb_mid2l_search(l, c.id), c.pos) << c.id;
  MDB_ID2 empty[1] = {{0, nullptr}};
  EXPECT_EQ(mdb_mid2l_search(empty, 7), 1u);
}

// Every search must return the first position whose entry does not come
// before the id: a lower bound in the list's own order.
TEST(IdlSearch, AgreesWithLowerBoundOnRandomLists) {
  std::mt19937 rng(7);
  // n is the number drawn. Removing duplicates can leave fewer ids, so n is still enough capacity
  // for the list.
  for (unsigned n = 0; n <= 40; n++) {
    std::vector<MDB_ID> desc(n);
    // The ids run from 2 to 120. Probing 0 to 124 below therefore covers hits, gaps between
    // neighbours and misses beyond both ends.
    for (auto &v : desc) v = 2 + 2 * (rng() % 60);  // even ids, gaps for misses
    std::sort(desc.begin(), desc.end(), std::greater<>());
    desc.erase(std::unique(desc.begin(), desc.end()), desc.end());
    Idl l(make_idl(desc, n));
    std::vector<MDB_ID2> id2(desc.size() + 1);
    id2[0].mid = static_cast<MDB_ID>(desc.size());
    std::vector<MDB_ID> asc(desc.rbegin(), desc.rend());
    for (size_t i = 0; i < asc.size(); i++) id2[i + 1].mid = asc[i];
    for (MDB_ID id = 0; id <= 124; id++) {
      // The reference index is 0-based, so 1 is added to match the list's slots. The greater
      // comparison makes lower_bound follow descending order.
      unsigned want_desc =
          1 + std::lower_bound(desc.begin(), desc.end(), id, std::greater<>()) - desc.begin();
      unsigned want_asc = 1 + std::lower_bound(asc.begin(), asc.end(), id) - asc.begin();
      ASSERT_EQ(mdb_midl_search(l.get(), id), want_desc) << "n " << n << " id " << id;
      ASSERT_EQ(mdb_mid2l_search(id2.data(), id), want_asc) << "n " << n << " id " << id;
    }
  }
}

// ---- Allocation and growth --------------------------------------------------

TEST(Idl, AllocSetsCapacityAndCount) {
  Idl l(mdb_midl_alloc(100));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(MDB_IDL_ALLOCLEN(l.get()), 100u);
  EXPECT_EQ(l.get()[0], 0u);
  // Freeing a null list must be accepted as a no-op.
  mdb_midl_free(nullptr);

  // With 0 the very next allocation fails; -1 turns the failure off again. The setting outlasts
  // the call it was meant for, so it must be reset before anything else allocates.
  mdb_test_fail_alloc_after(0);
  EXPECT_EQ(mdb_midl_alloc(100), nullptr);
  mdb_test_fail_alloc_after(-1);
}

TEST(Idl, NeedGrowsByAQuarterInBlocksOf256Words) {
  std::vector<MDB_ID> ninety(90);
  for (MDB_ID i = 0; i < 90; i++) ninety[i] = 1000 - i;
  MDB_IDL l = make_idl(ninety, 100);
  MDB_IDL before = l;
  // 90 ids plus 10 fill the capacity of 100 exactly. That still counts as fitting, so neither the
  // pointer nor the capacity may change.
  ASSERT_EQ(mdb_midl_need(&l, 10), 0);
  EXPECT_EQ(l, before);
  EXPECT_EQ(MDB_IDL_ALLOCLEN(l), 100u);

  ASSERT_EQ(mdb_midl_need(&l, 20), 0);
  // 110 is the 90 ids held plus the 20 asked for, and 27 is a quarter of that, rounded down. The
  // sum 395 is cut to 256 words, and the two header words leave 254 slots.
  EXPECT_EQ(MDB_IDL_ALLOCLEN(l), 254u);  // (110 + 27 + 258) & ~255 = 256 words
  EXPECT_EQ(ids_of(l), ninety);
  l[254] = 1;  // the last slot is really there (ASan)
  mdb_midl_free(l);

  l = mdb_midl_alloc(0);
  // 204 is the smallest request on an empty list that reaches the second block: 204 + 51 + 258 =
  // 513 rounds down to 512, while 203 + 50 + 258 = 511 would stay at 256.
  ASSERT_EQ(mdb_midl_need(&l, 204), 0);
  EXPECT_EQ(MDB_IDL_ALLOCLEN(l), 510u);  // (204 + 51 + 258) & ~255 = 512 words
  mdb_midl_free(l);
}

TEST(Idl, AppendGrowsAFullListByTheFixedStep) {
  std::vector<MDB_ID> full(MDB_IDL_UM_MAX);
  for (MDB_ID i = 0; i < MDB_IDL_UM_MAX; i++) full[i] = MDB_IDL_UM_MAX - i;
  Idl owner(make_idl(full, MDB_IDL_UM_MAX));
  // Growth may move the block and store a new pointer in l. The owner lets go first and takes the
  // result back afterwards, so it never frees a stale address.
  MDB_IDL l = owner.release();
  ASSERT_EQ(mdb_midl_append(&l, 900000), 0);
  owner.reset(l);
  EXPECT_EQ(MDB_IDL_ALLOCLEN(l), 262142u);
  // 900000 is larger than every id before it and is still expected last: append does not keep the
  // list in order, that is left to a later sort.
  full.push_back(900000);
  EXPECT_EQ(ids_of(l), full);
}

TEST(Idl, AppendListGrowsByTheOtherCount) {
  Idl app(make_idl({7, 6, 5}, 3));
  MDB_IDL roomy = make_idl({9, 8}, 10);
  ASSERT_EQ(mdb_midl_append_list(&roomy, app.get()), 0);
  EXPECT_EQ(MDB_IDL_ALLOCLEN(roomy), 10u);
  EXPECT_EQ(ids_of(roomy), (std::vector<MDB_ID>{9, 8, 7, 6, 5}));
  mdb_midl_free(roomy);

  MDB_IDL tight = make_idl({9, 8}, 5);  // 2 + 3 fills it exactly: grows
  ASSERT_EQ(mdb_midl_append_list(&tight, app.get()), 0);
  // The growth is the other list's count, 5 + 3 = 8. Unlike mdb_midl_need and
  // mdb_midl_append_range, this call treats an exact fit as too small.
  EXPECT_EQ(MDB_IDL_ALLOCLEN(tight), 8u);
  EXPECT_EQ(ids_of(tight), (std::vector<MDB_ID>{9, 8, 7, 6, 5}));
  mdb_midl_free(tight);
}

TEST(Idl, AppendRangeAddsADescendingRun) {
  MDB_IDL l = mdb_midl_alloc(3);
  // The first number is the lowest id of the run and the second its length, so 10 and 3 give 12,
  // 11, 10. Three ids in three free slots need no growth.
  ASSERT_EQ(mdb_midl_append_range(&l, 10, 3), 0);
  EXPECT_EQ(ids_of(l), (std::vector<MDB_ID>{12, 11, 10}));
  EXPECT_EQ(MDB_IDL_ALLOCLEN(l), 3u);
  mdb_midl_free(l);

  l = make_idl({100, 90, 80}, 4);  // one free slot, five ids
  ASSERT_EQ(mdb_midl_append_range(&l, 20, 5), 0);
  // The step is the run length ORed with MDB_IDL_UM_MAX. It is therefore never smaller than
  // either, and a short run such as 5 grows the list by the full fixed step.
  EXPECT_EQ(MDB_IDL_ALLOCLEN(l), 4u + (5u | MDB_IDL_UM_MAX));
  EXPECT_EQ(ids_of(l), (std::vector<MDB_ID>{100, 90, 80, 24, 23, 22, 21, 20}));
  mdb_midl_free(l);
}

TEST(Idl, ShrinkCutsOnlySpareRoom) {
  MDB_IDL l = make_idl({5, 4, 3}, 200000);
  mdb_midl_shrink(&l);
  EXPECT_EQ(MDB_IDL_ALLOCLEN(l), MDB_IDL_UM_MAX);
  EXPECT_EQ(ids_of(l), (std::vector<MDB_ID>{5, 4, 3}));
  // A list already at the target capacity is left as it is, so a second shrink changes nothing.
  mdb_midl_shrink(&l);
  EXPECT_EQ(MDB_IDL_ALLOCLEN(l), MDB_IDL_UM_MAX);
  mdb_midl_free(l);

  // Shrinking a list that holds more ids than the smaller capacity would
  // drop ids and leave the count beyond the allocation.
  std::vector<MDB_ID> many(140000);
  for (MDB_ID i = 0; i < many.size(); i++) many[i] = 200000 - i;
  l = make_idl(many, 200000);
  mdb_midl_shrink(&l);
  EXPECT_EQ(MDB_IDL_ALLOCLEN(l), 200000u);
  EXPECT_EQ(ids_of(l), many);
  mdb_midl_free(l);
}

// A growing operation whose allocation fails returns ENOMEM and leaves the
// handle and every byte of the block as they were.
TEST(Idl, FailedGrowthLeavesTheListUntouched) {
  Idl app(make_idl({3, 2, 1}, 3));
  const struct {
    const char *name;
    std::function<int(MDB_IDL *)> grow;
  } ops[] = {
      {"need", [](MDB_IDL *l) { return mdb_midl_need(l, 5); }},
      {"append", [](MDB_IDL *l) { return mdb_midl_append(l, 1); }},
      {"append_list", [&](MDB_IDL *l) { return mdb_midl_append_list(l, app.get()); }},
      {"append_range", [](MDB_IDL *l) { return mdb_midl_append_range(l, 1, 2); }},
  };
  // Each round starts with a full list, 4 ids in 4 slots, so every operation has to allocate and
  // meets the forced failure.
  for (const auto &op : ops) {
    MDB_IDL l = make_idl({90, 70, 50, 30}, 4);
    // The copy is taken before the failing call and includes the capacity word, so a header
    // updated ahead of the allocation would show up as a difference.
    const std::vector<MDB_ID> before = block_of(l);
    MDB_IDL handle = l;
    mdb_test_fail_alloc_after(0);
    EXPECT_EQ(op.grow(&l), ENOMEM) << op.name;
    mdb_test_fail_alloc_after(-1);
    EXPECT_EQ(l, handle) << op.name;
    EXPECT_EQ(block_of(l), before) << op.name;
    EXPECT_EQ(op.grow(&l), 0) << op.name << " succeeds once memory is there";
    mdb_midl_free(l);
  }

  MDB_IDL big = make_idl({5, 4}, 200000);
  mdb_test_fail_alloc_after(0);
  // Shrinking is optional, so a failed allocation is not an error here: the list keeps its ids and
  // its larger capacity.
  mdb_midl_shrink(&big);
  mdb_test_fail_alloc_after(-1);
  EXPECT_EQ(MDB_IDL_ALLOCLEN(big), 200000u);
  EXPECT_EQ(ids_of(big), (std::vector<MDB_ID>{5, 4}));
  mdb_midl_free(big);
}

// Sizes beyond a 32-bit capacity word (or a 32-bit size_t) are refused
// before any allocation rather than wrapped into a small block.
TEST(Idl, OversizedGrowthIsRefused) {
  MDB_IDL l = make_idl({8, 7}, 2);
  const std::vector<MDB_ID> before = block_of(l);
  // In 32 bits, 2 + UINT32_MAX wraps to 1, which would seem to fit the capacity of 2 and report
  // success without any room.
  EXPECT_EQ(mdb_midl_need(&l, UINT32_MAX), ENOMEM);
  EXPECT_EQ(mdb_midl_need(&l, UINT32_MAX - 300), ENOMEM);  // wraps only after the quarter
  // Here the sum is 2 + 4294967294 = 2^32, which wraps to 0 and would also look like a fit.
  EXPECT_EQ(mdb_midl_append_range(&l, 1, UINT32_MAX - 1), ENOMEM);
  EXPECT_EQ(block_of(l), before);
  mdb_midl_free(l);
  // Only a 32-bit size_t can wrap on this request, so it is not tried on 64-bit builds, where it
  // would be a real allocation of about 4 GiB.
  if (sizeof(size_t) == 4) {
    // (2^30 + 2) words are 2^32 + 8 bytes: a wrapped size would give 8 bytes.
    EXPECT_EQ(mdb_midl_alloc(1u << 30), nullptr);
  }
}

// ---- Merge ------------------------------------------------------------------

TEST(Idl, XmergeKeepsDescendingOrderAndEveryId) {
  // An id present in both lists, like 5, must come out twice. The last case checks that the
  // extreme values 0 and UINT32_MAX are merged like ordinary ids.
  const struct {
    std::vector<MDB_ID> into, other, merged;
  } cases[] = {
      {{9, 5, 1}, {8, 5, 2}, {9, 8, 5, 5, 2, 1}},
      {{}, {8, 5, 2}, {8, 5, 2}},
      {{9, 5, 1}, {}, {9, 5, 1}},
      {{3, 2}, {100, 90}, {100, 90, 3, 2}},
      {{100, 90}, {3, 2}, {100, 90, 3, 2}},
      {{UINT32_MAX - 1, 1}, {UINT32_MAX, 0}, {UINT32_MAX, UINT32_MAX - 1, 1, 0}},
  };
  for (const auto &c : cases) {
    // The merge works in place and gets no handle it could replace, so the target needs room for
    // both lists up front. The largest result here is 6 ids in 8 slots.
    Idl into(make_idl(c.into, 8));
    Idl other(make_idl(c.other, 8));
    mdb_midl_xmerge(into.get(), other.get());
    EXPECT_EQ(ids_of(into.get()), c.merged);
  }
}

// ---- Sort -------------------------------------------------------------------

std::vector<MDB_ID> sort_input(const char *pattern, size_t n, std::mt19937 &rng) {
  std::vector<MDB_ID> v(n);
  for (size_t i = 0; i < n; i++) {
    const auto k = static_cast<MDB_ID>(i);
    // The first letter of the name picks the pattern, so a new pattern needs an unused initial.
    // The default rises and falls again: n = 8 gives 0 1 2 3 3 2 1 0.
    switch (pattern[0]) {
      case 'r': v[i] = static_cast<MDB_ID>(rng()); break;
      case 'a': v[i] = k; break;
      case 'd': v[i] = static_cast<MDB_ID>(n) - k; break;
      case 'e': v[i] = 42; break;
      default: v[i] = static_cast<MDB_ID>(std::min(i, n - 1 - i)); break;  // organ pipe
    }
  }
  return v;
}

TEST(IdlSort, MatchesReferenceOnEveryPattern) {
  std::mt19937 rng(11);
  for (size_t n : {0, 1, 2, 8, 9, 1000, 1000000}) {
    for (const char *pattern : {"random", "ascending", "descending", "equal", "organ-pipe"}) {
      std::vector<MDB_ID> input = sort_input(pattern, n, rng);
      MDB_IDL l = make_idl(input, static_cast<MDB_ID>(n));
      mdb_midl_sort(l);
      std::sort(input.begin(), input.end(), std::greater<>());
      // Comparing inside EXPECT_TRUE keeps a mismatch report to the pattern and size instead of
      // printing list contents.
      EXPECT_TRUE(ids_of(l) == input) << pattern << " n " << n;
      mdb_midl_free(l);
    }
  }
}

// ---- ID2 and ID3 inserts ----------------------------------------------------

TEST(Id2Insert, KeepsOrderAndRefusesDuplicates) {
  std::vector<MDB_ID2> l(1001);
  l[0].mid = 0;
  std::vector<MDB_ID> ids(1000);
  for (MDB_ID i = 0; i < ids.size(); i++) ids[i] = 3 * i + 1;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(5));
  for (MDB_ID id : ids) {
    // The non-null pointer matters later: the rejected duplicate carries nullptr, so overwriting
    // the stored entry would be noticed.
    MDB_ID2 e = {id, &l};
    ASSERT_EQ(mdb_mid2l_insert(l.data(), &e), 0);
  }
  ASSERT_EQ(l[0].mid, 1000u);
  for (MDB_ID i = 1; i <= 1000; i++) ASSERT_EQ(l[i].mid, 3 * (i - 1) + 1);

  const std::vector<MDB_ID2> before = l;
  // 301 = 3 * 100 + 1 is already stored at position 101. The refusal must leave the count, the
  // order and every pointer alone.
  MDB_ID2 dup = {301, nullptr};
  EXPECT_EQ(mdb_mid2l_insert(l.data(), &dup), -1);
  for (size_t i = 0; i < l.size(); i++) {
    ASSERT_EQ(l[i].mid, before[i].mid) << i;
    ASSERT_EQ(l[i].mptr, before[i].mptr) << i;
  }
}

TEST(Id2Insert, StopsAtTheDirtyListLimit) {
  std::vector<MDB_ID2> l(MDB_IDL_UM_SIZE + 1);
  l[0].mid = 0;
  for (MDB_ID id = 1; id <= MDB_IDL_UM_MAX; id++) {
    // Only even ids go in, so 1 is new and 2 is a duplicate once the list is full.
    MDB_ID2 e = {2 * id, nullptr};
    ASSERT_EQ(mdb_mid2l_insert(l.data(), &e), 0) << id;
  }
  MDB_ID2 more = {1, nullptr};
  EXPECT_EQ(mdb_mid2l_insert(l.data(), &more), -2);
  // On a full list a duplicate still gives -1 and not -2, so the duplicate check comes before the
  // limit check.
  MDB_ID2 dup = {2, nullptr};
  EXPECT_EQ(mdb_mid2l_insert(l.data(), &dup), -1);
  EXPECT_EQ(l[0].mid, MDB_IDL_UM_MAX);
  EXPECT_EQ(l[1].mid, 2u);
}

TEST(Id3Insert, CopiesWholeEntriesWithoutALimit) {
  // One header entry, MDB_IDL_UM_SIZE entries from the loop and one more for the insert at the
  // front.
  std::vector<MDB_ID3> l(MDB_IDL_UM_SIZE + 2);
  l[0].mid = 0;
  for (MDB_ID id = 1; id <= MDB_IDL_UM_SIZE; id++) {  // one past the ID2 limit
    MDB_ID3 e = {16 * id, &l, nullptr, id, 1, static_cast<uint16_t>(id)};
    ASSERT_EQ(mdb_mid3l_insert(l.data(), &e), 0) << id;
  }
  MDB_ID3 front = {8, &front, &l, 99, 2, 0xABCD};
  // 8 is below the smallest id, 16, so every existing entry has to move up one slot. The distinct
  // field values show that each field is copied.
  ASSERT_EQ(mdb_mid3l_insert(l.data(), &front), 0);
  ASSERT_EQ(l[0].mid, MDB_IDL_UM_SIZE + 1);
  EXPECT_EQ(l[1].mid, 8u);
  EXPECT_EQ(l[1].mptr, &front);
  EXPECT_EQ(l[1].menc, &l);
  EXPECT_EQ(l[1].mcnt, 99u);
  EXPECT_EQ(l[1].mref, 2u);
  EXPECT_EQ(l[1].muse, 0xABCDu);
  EXPECT_EQ(l[2].mid, 16u);
  EXPECT_EQ(l[MDB_IDL_UM_SIZE + 1].mid, 16 * MDB_IDL_UM_SIZE);

  MDB_ID3 dup = {16 * 5, nullptr, nullptr, 0, 0, 0};
  EXPECT_EQ(mdb_mid3l_insert(l.data(), &dup), -1);
  EXPECT_EQ(l[0].mid, MDB_IDL_UM_SIZE + 1);
  // Id 80 was inserted with mcnt 5 and the duplicate carries 0, so reading 5 shows the stored
  // entry was not replaced. The search is needed because the front insert moved it from slot 5 to
  // 6.
  EXPECT_EQ(l[mdb_mid3l_search(l.data(), 16 * 5)].mcnt, 5u);
}

}  // namespace
