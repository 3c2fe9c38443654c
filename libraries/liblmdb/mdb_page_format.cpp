// The page format's one check that does not fit an inline: the node walk
// of a page or sub-page, which copy-on-write runs on every page it reads
// from the file and the cursor moves on every sub-page they enter. It reads
// only the page, so it sits at the bottom of the layers with the format.
#include "mdb_page_format.h"

#include <algorithm>

/* The pointer array holds 2-byte entries, so mp_lower is even; nodes have
 * even sizes, and an odd mp_upper would place the next node added at an odd
 * offset. A page read from the file is checked on its copy: the copy's
 * sequential read brings the page into the cache faster than the node
 * walk's scattered loads would, and the free room, which is not copied, is
 * never read. Nodes may not overlap either: a deletion moves the nodes below
 * the one it removes by that node's size, which would leave a node
 * overlapping it in the free room. One bit marks each 2-byte slot in use. */
bool mdb_page_nodes_in(const MDB_page *mp, unsigned limit) {
  if (MP_LOWER(mp) & 1)
    return false;
  if (IS_LEAF2(mp))
    return true;
  if (MP_UPPER(mp) & 1)
    return false;
  uint64_t used[MDB_MAX_PAGESIZE / 128];
  std::memset(used, 0, (limit + 127) / 128 * sizeof used[0]);
  for (unsigned i = 0, n = NUMKEYS(mp); i < n; i++) {
    if (!mdb_node_placed(mp, i, limit))
      return false;
    const unsigned ofs = MP_PTR(mp, i);
    const auto *node = reinterpret_cast<const MDB_node *>(mdb_bytes(mp) + PAGEHDRSZ + ofs);
    const uint64_t size = NODESIZE + mdb_node_payload(mp, node);
    for (unsigned s = ofs / 2, end = unsigned((ofs + mdb_even(size)) / 2); s < end;) {
      const unsigned bits = std::min(64 - s % 64, end - s);
      const uint64_t mask = (bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1) << (s % 64);
      if (used[s / 64] & mask)
        return false;
      used[s / 64] |= mask;
      s += bits;
    }
  }
  return true;
}
