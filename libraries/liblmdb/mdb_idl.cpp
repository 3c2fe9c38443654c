// ID lists: sorted arrays of page numbers.
//
// An MDB_IDL handle points at the count word; the capacity word stands right
// before it and the ids after it, largest first. Growing a list reallocates
// the whole block (capacity word included), so a failed reallocation leaves
// the old block, and with it the list, exactly as it was. Sizes are computed
// in 64 bits and refused when they do not fit a size_t, which on 32-bit
// builds is reachable with large capacities.
//
// ID2 and ID3 lists keep their count in entry 0's mid and their entries in
// ascending order of mid; they have no capacity word and never grow.
#include "mdb_idl.h"
#include "mdb_errors.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// Bytes of a block holding capacity ids plus the capacity and count words;
// false when that does not fit a capacity word or a size_t.
bool midl_block_size(uint64_t capacity, size_t *bytes) {
  if (capacity > UINT32_MAX || capacity + 2 > SIZE_MAX / sizeof(MDB_ID))
    return false;
  *bytes = static_cast<size_t>(capacity + 2) * sizeof(MDB_ID);
  return true;
}

// Moves the list into a block for capacity ids: 0, or ENOMEM with the list
// untouched.
int midl_resize(MDB_IDL *idp, uint64_t capacity) {
  size_t bytes;
  if (!midl_block_size(capacity, &bytes))
    return ENOMEM;
  auto *block = static_cast<MDB_ID *>(mdb_realloc(*idp - 1, bytes));
  if (!block)
    return ENOMEM;
  block[0] = static_cast<MDB_ID>(capacity);
  *idp = block + 1;
  return 0;
}

// The binary search of an ID list. cmp(k) tells where the sought id lies
// relative to entry k: negative before it, positive after it, zero at it.
// Returns the id's position or its insertion position.
template <class Cmp>
unsigned list_search(unsigned count, Cmp cmp) {
  unsigned base = 0, cursor = 1, n = count;
  int val = 0;
  while (n > 0) {
    unsigned pivot = n >> 1;
    cursor = base + pivot + 1;
    val = cmp(cursor);
    if (val < 0) {
      n = pivot;
    } else if (val > 0) {
      base = cursor;
      n -= pivot + 1;
    } else {
      return cursor;
    }
  }
  // After a step to the right the id belongs behind the last entry compared.
  return val > 0 ? cursor + 1 : cursor;
}

int ascending_cmp(MDB_ID id, MDB_ID mid) { return id < mid ? -1 : id > mid ? 1 : 0; }

// Search of an ID2 or ID3 list by mid: the position of the first entry not
// below id, count + 1 when there is none. A writer looks up every page of a
// descent in its dirty list, so the halving step is a select, not a branch
// the processor would mispredict half the time.
template <class Entry>
unsigned entry_search(const Entry *ids, MDB_ID id) {
  unsigned n = unsigned(ids[0].mid);
  if (!n)
    return 1;
  const Entry *base = ids + 1;
  while (n > 1) {
    const unsigned half = n >> 1;
    base = base[half].mid < id ? base + half : base;
    n -= half;
  }
  return unsigned(base - ids) + (base->mid < id);
}

// Ordered insert into an ID2 or ID3 list; limit 0 means no size limit.
template <class Entry>
int list_insert(Entry *ids, const Entry *entry, unsigned limit) {
  unsigned pos = entry_search(ids, entry->mid);
  unsigned count = ids[0].mid;
  if (pos <= count && ids[pos].mid == entry->mid)
    return -1;
  if (limit && count >= limit)
    return -2;
  for (unsigned i = count + 1; i > pos; i--)
    ids[i] = ids[i - 1];
  ids[pos] = *entry;
  ids[0].mid = count + 1;
  return 0;
}

}  // namespace

unsigned mdb_midl_search(MDB_IDL ids, MDB_ID id) {
  // Descending: an id larger than the entry belongs before it.
  return list_search(ids[0], [&](unsigned k) { return ascending_cmp(ids[k], id); });
}

MDB_IDL mdb_midl_alloc(MDB_ID num) {
  size_t bytes;
  if (!midl_block_size(num, &bytes))
    return nullptr;
  auto *block = static_cast<MDB_ID *>(mdb_malloc(bytes));
  if (!block)
    return nullptr;
  block[0] = num;
  block[1] = 0;
  return block + 1;
}

void mdb_midl_free(MDB_IDL ids) {
  if (ids)
    mdb_free(ids - 1);
}

void mdb_midl_shrink(MDB_IDL *idp) {
  MDB_IDL ids = *idp;
  // Never cut ids off: a list still holding more keeps its room.
  if (ids[-1] > MDB_IDL_UM_MAX && ids[0] <= MDB_IDL_UM_MAX)
    midl_resize(idp, MDB_IDL_UM_MAX);
}

int mdb_midl_need(MDB_IDL *idp, MDB_ID num) {
  MDB_IDL ids = *idp;
  uint64_t wanted = static_cast<uint64_t>(ids[0]) + num;
  if (wanted <= ids[-1])
    return 0;
  // Grow by a quarter, in whole blocks of 256 words (capacity word included).
  uint64_t words = (wanted + wanted / 4 + 258) & ~static_cast<uint64_t>(255);
  return midl_resize(idp, words - 2);
}

int mdb_midl_append(MDB_IDL *idp, MDB_ID id) {
  MDB_IDL ids = *idp;
  if (ids[0] >= ids[-1]) {
    int rc = midl_resize(idp, static_cast<uint64_t>(ids[-1]) + MDB_IDL_UM_MAX);
    if (rc)
      return rc;
    ids = *idp;
  }
  mdb_midl_xappend(ids, id);
  return 0;
}

int mdb_midl_append_list(MDB_IDL *idp, MDB_IDL app) {
  MDB_IDL ids = *idp;
  if (static_cast<uint64_t>(ids[0]) + app[0] >= ids[-1]) {
    int rc = midl_resize(idp, static_cast<uint64_t>(ids[-1]) + app[0]);
    if (rc)
      return rc;
    ids = *idp;
  }
  std::memcpy(&ids[ids[0] + 1], &app[1], app[0] * sizeof(MDB_ID));
  ids[0] += app[0];
  return 0;
}

int mdb_midl_append_range(MDB_IDL *idp, MDB_ID id, MDB_ID n) {
  MDB_IDL ids = *idp;
  if (static_cast<uint64_t>(ids[0]) + n > ids[-1]) {
    int rc = midl_resize(idp, static_cast<uint64_t>(ids[-1]) + (n | MDB_IDL_UM_MAX));
    if (rc)
      return rc;
    ids = *idp;
  }
  MDB_ID *run = ids + ids[0];  // run[1..n] receives id+n-1 down to id
  ids[0] += n;
  for (MDB_ID k = n; k > 0; k--)
    run[k] = id++;
  return 0;
}

void mdb_midl_xmerge(MDB_IDL idl, MDB_IDL merge) {
  MDB_ID i = merge[0], j = idl[0], k = i + j;
  const MDB_ID total = k;
  // Fill from the high end. The all-ones word at idl[0] is never smaller
  // than an id, so the inner loop stops there once idl's own ids are used up.
  idl[0] = ~static_cast<MDB_ID>(0);
  MDB_ID old_id = idl[j];
  while (i) {
    MDB_ID merge_id = merge[i--];
    for (; old_id < merge_id; old_id = idl[--j])
      idl[k--] = old_id;
    idl[k--] = merge_id;
  }
  idl[0] = total;
}

void mdb_midl_sort(MDB_IDL ids) {
  constexpr int64_t kInsertionMax = 8;  // ranges shorter than this: insertion sort
  // Pending ranges as (low, high) pairs. The larger part is always the one
  // pushed, so each pending range is at most half of the one below it and
  // 32 ranges suffice for any 32-bit count.
  int64_t stack[64];
  int top = 0;
  int64_t l = 1, ir = ids[0];
  for (;;) {
    if (ir - l < kInsertionMax) {
      for (int64_t j = l + 1; j <= ir; j++) {
        MDB_ID a = ids[j];
        int64_t i = j - 1;
        for (; i >= l && ids[i] < a; i--)
          ids[i + 1] = ids[i];
        ids[i + 1] = a;
      }
      if (top == 0)
        break;
      ir = stack[--top];
      l = stack[--top];
      continue;
    }
    // Median of three: afterwards ids[l] >= ids[l+1] >= ids[ir], so both
    // scans below stop inside [l+1, ir].
    std::swap(ids[(l + ir) >> 1], ids[l + 1]);
    if (ids[l] < ids[ir])
      std::swap(ids[l], ids[ir]);
    if (ids[l + 1] < ids[ir])
      std::swap(ids[l + 1], ids[ir]);
    if (ids[l] < ids[l + 1])
      std::swap(ids[l], ids[l + 1]);
    const MDB_ID a = ids[l + 1];
    int64_t i = l + 1, j = ir;
    for (;;) {
      do
        i++;
      while (ids[i] > a);
      do
        j--;
      while (ids[j] < a);
      if (j < i)
        break;
      std::swap(ids[i], ids[j]);
    }
    ids[l + 1] = ids[j];
    ids[j] = a;
    mdb_eassert(nullptr, top + 2 <= static_cast<int>(sizeof stack / sizeof stack[0]));
    if (ir - i + 1 >= j - l) {
      stack[top++] = i;
      stack[top++] = ir;
      ir = j - 1;
    } else {
      stack[top++] = l;
      stack[top++] = j - 1;
      l = i;
    }
  }
}

unsigned mdb_mid2l_search(MDB_ID2L ids, MDB_ID id) { return entry_search(ids, id); }

int mdb_mid2l_insert(MDB_ID2L ids, MDB_ID2 *id) { return list_insert(ids, id, MDB_IDL_UM_MAX); }

unsigned mdb_mid3l_search(MDB_ID3L ids, MDB_ID id) { return entry_search(ids, id); }

int mdb_mid3l_insert(MDB_ID3L ids, MDB_ID3 *id) { return list_insert(ids, id, 0); }
