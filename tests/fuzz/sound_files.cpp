// The sound files of the search and their maps. A file holds one named
// database of each kind, filled through the engine over several commits
// (inserts in shuffled order, then deletions and rewrites), so its trees,
// sub-pages, sub-databases, overflow runs and free-page records are those
// the engine itself writes. The plain tree is deep enough for four levels
// at the small page sizes and three at 4096 bytes.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "search.h"

namespace damage_search {

// The order must match enum DbKind, since a kind number indexes this table everywhere. The names
// are what the builder opens and what leaf_node looks for in the main tree, and the walk also
// reads MDB_DUPFIXED from the flags to tell packed leaves apart. plain and big share flags 0 and
// differ only in the values Content gives them.
const DbKindInfo kKinds[KIND_COUNT] = {
    {"plain", 0},
    {"big", 0},
    {"dup", MDB_DUPSORT},
    {"dupfix", MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERDUP},
    {"intkey", MDB_INTEGERKEY},
    {"rev", MDB_REVERSEKEY | MDB_DUPSORT | MDB_REVERSEDUP},
};

// In the order of the rows of counts in Content's constructor, where a size other than 256 or 512
// takes the last row.
const unsigned kPageSizes[3] = {256, 512, 4096};

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// n times an odd constant, then steps that can each be undone: for one run seed and part, two case
// numbers never give the same seed. part sits in the top byte, so only its low eight bits count.
uint64_t case_seed(uint64_t run_seed, uint64_t n, unsigned part) {
  uint64_t z = run_seed ^ (n * 0xD1B54A32D192ED03ull) ^ (uint64_t(part) << 56);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

namespace {

// The zero padding makes byte order equal number order while i fits in width: prefix "p", i 42 and
// width 7 give "p0000042".
std::string digits(const char *prefix, uint32_t i, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%0*u", prefix, width, i);
  return buf;
}

/* n bytes of a pattern that depends on i. */
std::string filler(uint32_t i, size_t n) {
  std::string s(n, '\0');
  // 7 shares no factor with 26, so 26 letters pass before the pattern repeats; i = 0 starts
  // "ahovc". i and i + 26 give the same text, but i and i + 1 always differ.
  for (size_t j = 0; j < n; j++)
    s[j] = char('a' + (i + j * 7) % 26);
  return s;
}

// Integer keys and integer duplicates compare as native integers, so these keep the machine's byte
// order and exact width.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }

/* The keys that the last commits delete and rewrite. */
bool deleted(int kind, uint32_t i) { return kind != BIG && kind != DUPFIX && i % 11 == 5; }
// May overlap with deleted: plain key 82 is in both sets (82 % 11 is 5, 82 % 9 is 1), and build
// then deletes it.
bool rewritten(int kind, uint32_t i) { return (kind == PLAIN || kind == BIG) && i % 9 == 1; }

}  // namespace

Content::Content(unsigned ps) : psize(ps) {
  static const uint32_t counts[3][KIND_COUNT] = {
      {1500, 150, 200, 150, 800, 300},
      {5000, 150, 250, 200, 1500, 400},
      {22000, 200, 600, 400, 5000, 800},
  };
  const int at = ps == 256 ? 0 : ps == 512 ? 1 : 2;
  for (int k = 0; k < KIND_COUNT; k++)
    count[k] = counts[at][k];
}

std::string Content::key(int kind, uint32_t i) const {
  switch (kind) {
  case PLAIN: return digits("p", i, 7);
  case BIG: return digits("b", i, 6);
  case DUP: return digits("d", i, 6);
  case DUPFIX: return digits("f", i, 6);
  // The stride leaves gaps between stored keys: 3, 7922, 15841 and so on.
  case INTKEY: return u64(uint64_t(i) * 7919 + 3);
  // Compared from the last byte because of MDB_REVERSEKEY, so the shared "-r" ties and the last
  // digit decides first: "21-r" sorts before "12-r".
  default: return std::to_string(i) + "-r";
  }
}

std::vector<std::string> Content::values(int kind, uint32_t i) const {
  std::vector<std::string> v;
  switch (kind) {
  case PLAIN:
    v.push_back(filler(i, 6 + (i * 7) % 45));
    break;
  case BIG:
    // Every fourth value is one to just under three pages long, too big for a leaf, so it goes to
    // an overflow run; at 256-byte pages i = 4 gives 256 + 524 % 512 = 268 bytes. The others stay
    // in the leaf with 8 to 47 bytes.
    v.push_back(i % 4 == 0 ? filler(i, psize + (i * 131) % (2 * psize)) : filler(i, 8 + i % 40));
    break;
  case DUP:
  case REV: {
    const bool many = kind == DUP ? i % 16 == 0 : i % 20 == 0;
    // The large count cannot fit on one page, which forces a sub-database: at 256 bytes it is 21 +
    // 8 = 29 values, each at least 3 bytes plus a node header and offset. The other keys have one
    // to five values.
    const unsigned n = many ? psize / 12 + 8 : 1 + i % (kind == DUP ? 5 : 4);
    for (unsigned j = 0; j < n; j++)
      v.push_back(kind == DUP ? digits("v", j, 4) + filler(i, (j * 3 + i) % 7)
                              : std::to_string(j * 13 + i) + ".w");
    break;
  }
  case DUPFIX: {
    // Every twelfth key gets more bytes of duplicates than half a page: 85 values of 4 bytes at
    // 256, 682 at 4096. j * 7 rises, so the values of one key are distinct and already in order.
    const unsigned n = i % 12 == 0 ? (psize < 4096 ? psize / 3 : psize / 6) : 1 + i % 9;
    for (unsigned j = 0; j < n; j++)
      v.push_back(u32(i * 1000 + j * 7 + 1));
    break;
  }
  default:
    v.push_back(filler(i, 4 + i % 24));
    break;
  }
  return v;
}

std::string Content::new_value(int kind, Rng &rng) const {
  switch (kind) {
  case BIG:
    // Half the values run from one page to just under five pages, the rest from empty to 59 bytes,
    // so puts move a key between leaf and overflow storage.
    return rng.chance(50) ? filler(rng.below(1000), psize * (1 + rng.below(4)) + rng.below(psize))
                          : filler(rng.below(1000), rng.below(60));
  case DUP:
  case REV:
    // Never empty and at most 12 bytes: a duplicate is stored like a key, and the engine limits
    // its size.
    return filler(rng.below(1000), 1 + rng.below(12));
  case DUPFIX:
    // MDB_DUPFIXED needs every duplicate of a key to have the same size, here the 4 bytes that
    // values() also uses.
    return u32(uint32_t(rng.next()));
  default:
    return filler(rng.below(1000), rng.below(60));
  }
}

namespace {

// Fills one environment and keeps the first failure in failed. It does not close env;
// build_sound_file does that on every path.
struct Builder {
  const Content &c;
  MDB_env *env = nullptr;
  MDB_dbi dbi[KIND_COUNT] = {};
  std::string failed;

  // Returns whether this call succeeded, not whether all have so far; loops that must stop after
  // an earlier failure test failed as well.
  bool check(int rc, const char *what) {
    if (rc && failed.empty())
      failed = std::string(what) + ": " + mdb_strerror(rc);
    return rc == 0;
  }
  // Points into s without copying, so s must outlive each engine call that uses the result.
  static MDB_val val(const std::string &s) { return MDB_val{uint32_t(s.size()), const_cast<char *>(s.data())}; }
  static MDB_val val(std::string &&) = delete; /* would point into a temporary */

  void put_all(MDB_txn *txn, int kind, uint32_t i, bool first_version) {
    const std::string key = c.key(kind, i);
    MDB_val k = val(key);
    std::vector<std::string> vs = c.values(kind, i);
    // Only kinds without duplicates are rewritten, so the later put replaces this value rather
    // than adding one. For big the two versions differ in storage: key 1 starts at one and a half
    // pages and ends at 9 bytes, freeing an overflow run, while key 28 starts at 30 bytes and ends
    // on overflow pages.
    if (first_version && rewritten(kind, i))
      vs = {kind == BIG && vs[0].size() < c.psize ? filler(i, c.psize * 3 / 2) : filler(i + 1, 30)};
    for (const std::string &s : vs) {
      MDB_val d = val(s);
      if (!check(mdb_put(txn, dbi[kind], &k, &d, 0), "put"))
        return;
    }
  }

  void build(const std::string &path) {
    // The limits and page size must be set before the open. The chain stops at the first failure
    // and leaves env for the caller to close.
    if (!check(mdb_env_create(&env), "create") || !check(mdb_env_set_pagesize(env, c.psize), "pagesize") ||
        !check(mdb_env_set_maxdbs(env, 16), "maxdbs") || !check(mdb_env_set_mapsize(env, 64u << 20), "mapsize") ||
        !check(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644), "open"))
      return;
    MDB_txn *txn;
    if (!check(mdb_txn_begin(env, nullptr, 0, &txn), "begin"))
      return;
    // A handle opened in a transaction is usable by later ones only once that transaction commits,
    // hence the separate commit before any data goes in.
    for (int k = 0; k < KIND_COUNT; k++)
      check(mdb_dbi_open(txn, kKinds[k].name, kKinds[k].flags | MDB_CREATE, &dbi[k]), "dbi_open");
    if (!check(mdb_txn_commit(txn), "commit"))
      return;

    std::vector<std::pair<int, uint32_t>> order;
    for (int k = 0; k < KIND_COUNT; k++)
      for (uint32_t i = 0; i < c.count[k]; i++)
        order.push_back({k, i});
    // Seeded by the page size alone, so the same page size always gives the same insertion order.
    // Below is a Fisher-Yates shuffle over the keys of all kinds together.
    Rng rng(c.psize);
    for (size_t i = order.size(); i > 1; i--)
      std::swap(order[i - 1], order[rng.below(i)]);
    // Splits the load over several commits: 3100 keys make two at 256 bytes, 7500 make three at
    // 512, and 29000 make three at 4096.
    const size_t batch = c.psize < 4096 ? 2500 : 10000;
    for (size_t at = 0; at < order.size() && failed.empty(); at += batch) {
      if (!check(mdb_txn_begin(env, nullptr, 0, &txn), "begin"))
        return;
      for (size_t j = at; j < order.size() && j < at + batch && failed.empty(); j++)
        put_all(txn, order[j].first, order[j].second, true);
      // Reached after a failed put too, so that the transaction is ended before the environment is
      // closed.
      check(mdb_txn_commit(txn), "commit");
    }
    // Deletions and rewrites in three commits: the free-page database then
    // holds records of several transactions.
    for (unsigned part = 0; part < 3 && failed.empty(); part++) {
      if (!check(mdb_txn_begin(env, nullptr, 0, &txn), "begin"))
        return;
      for (const auto &[kind, i] : order) {
        // Each key falls in exactly one of the three commits, as i % 3 does not change between
        // passes.
        if (i % 3 != part)
          continue;
        const std::string key = c.key(kind, i);
        MDB_val k = val(key);
        // Deletion is tested first, so a key in both sets is gone from the final file. The null
        // data argument removes all duplicates of the key.
        if (deleted(kind, i))
          check(mdb_del(txn, dbi[kind], &k, nullptr), "del");
        else if (rewritten(kind, i))
          put_all(txn, kind, i, false);
      }
      check(mdb_txn_commit(txn), "commit");
    }
  }
};

}  // namespace

std::string build_sound_file(const Content &c, const std::string &path) {
  // A file left from an earlier build would be opened and added to, so both it and its lock file
  // go first. A missing file is no error here.
  unlink(path.c_str());
  unlink((path + "-lock").c_str());
  Builder b{c, nullptr, {}, {}};
  b.build(path);
  // Must come before the lock file is removed, and runs after a failed build as well.
  mdb_env_close(b.env);
  unlink((path + "-lock").c_str());
  return b.failed;
}

/* ---- The map ------------------------------------------------------------ */

namespace {

// Walks the trees depth first, noting damageable fields as it goes. It holds pointers into file's
// buffer, so file must not be resized meanwhile. A false return stops the walk of the current
// tree, and error keeps the first reason.
struct Walker {
  FileMap &m;
  std::string &file;
  std::string error;

  // Does not check n; callers must have compared it with m.pages first.
  MDB_page *page(pgno_t n) { return reinterpret_cast<MDB_page *>(&file[size_t(n) * m.psize]); }
  uint64_t at(pgno_t n) const { return uint64_t(n) * m.psize; }
  void field(uint64_t off, unsigned width, FieldKind kind, Values values, const char *name, pgno_t pg) {
    m.fields.push_back(Field{off, uint8_t(width), kind, values, name, pg});
  }
  bool fail(const std::string &what) {
    if (error.empty())
      error = what;
    return false;
  }
  // Unused doubles as "not yet reached", so a page shared by two trees, or a loop in one, fails
  // here instead of being walked twice.
  bool claim(pgno_t pg, Role r, int tree) {
    if (pg >= m.pages)
      return fail("page " + std::to_string(pg) + " past the end");
    if (m.role[pg] != Role::Unused)
      return fail("page " + std::to_string(pg) + " reached twice");
    m.role[pg] = r;
    m.tree[pg] = int8_t(tree);
    return true;
  }

  // The offsets spell out the layout of MDB_db by hand and must change with it. The same layout
  // serves the metas, named databases and sub-databases.
  void record(uint64_t off, FieldKind kind, pgno_t pg) {
    field(off + 0, 4, kind, Values::Pad, "md_pad", pg);
    field(off + 4, 2, kind, Values::DbFlags, "md_flags", pg);
    field(off + 6, 2, kind, Values::Depth, "md_depth", pg);
    field(off + 8, 4, kind, Values::Count, "md_branch_pages", pg);
    field(off + 12, 4, kind, Values::Count, "md_leaf_pages", pg);
    field(off + 16, 4, kind, Values::Count, "md_overflow_pages", pg);
    field(off + 20, 4, kind, Values::Count, "md_entries", pg);
    field(off + 24, 4, kind, Values::Pgno, "md_root", pg);
  }

  // For tree pages only: an overflow head uses the last four bytes as one page count, so leaf_node
  // lists its fields itself.
  void header(pgno_t pg) {
    const uint64_t o = at(pg);
    field(o + 0, 4, FieldKind::PageHeader, Values::Pgno, "mp_pgno", pg);
    field(o + 4, 4, FieldKind::PageHeader, Values::Txnid, "mp_txnid", pg);
    field(o + 8, 2, FieldKind::PageHeader, Values::Pad, "mp_pad", pg);
    field(o + 10, 2, FieldKind::PageHeader, Values::PageFlags, "mp_flags", pg);
    field(o + 12, 2, FieldKind::PageHeader, Values::Offset, "mp_lower", pg);
    field(o + 14, 2, FieldKind::PageHeader, Values::Offset, "mp_upper", pg);
  }

  /* The unused room of a page or sub-page of size bytes at base. */
  void clear_room(unsigned char *base, unsigned size, bool leaf2, unsigned pad) {
    const MDB_page *mp = reinterpret_cast<const MDB_page *>(base);
    const unsigned n = NUMKEYS(mp);
    // mp_lower and mp_upper count from the end of the page header, so it is added back. A packed
    // leaf has no node offsets; its items follow the header directly, and ten 4-byte items put the
    // free room 40 bytes past it.
    const unsigned from = PAGEHDRSZ + (leaf2 ? n * pad : MP_LOWER(mp));
    const unsigned to = leaf2 ? size : PAGEHDRSZ + MP_UPPER(mp);
    // A full page has nothing to clear, and an end past size is skipped so that the memset stays
    // inside the page.
    if (from < to && to <= size)
      std::memset(base + from, 0, to - from);
  }

  void sub_page(unsigned char *sp, uint32_t size, uint64_t off, pgno_t pg) {
    if (size < PAGEHDRSZ)
      return (void)fail("short sub-page");
    const MDB_page *mp = reinterpret_cast<const MDB_page *>(sp);
    field(off + 8, 2, FieldKind::SubPageHeader, Values::Pad, "sub-page mp_pad", pg);
    field(off + 10, 2, FieldKind::SubPageHeader, Values::PageFlags, "sub-page mp_flags", pg);
    field(off + 12, 2, FieldKind::SubPageHeader, Values::Offset, "sub-page mp_lower", pg);
    field(off + 14, 2, FieldKind::SubPageHeader, Values::Offset, "sub-page mp_upper", pg);
    // A packed sub-page has neither node offsets nor node headers, so its page header gives its
    // only fields.
    const bool leaf2 = IS_LEAF2(mp);
    if (!leaf2) {
      for (unsigned i = 0; i < NUMKEYS(mp); i++) {
        const uint64_t p = off + PAGEHDRSZ + 2 * i;
        field(p, 2, FieldKind::SubPageNode, Values::Offset, "sub-page node offset", pg);
        const uint64_t n = off + PAGEHDRSZ + MP_PTR(mp, i);
        field(n + 0, 4, FieldKind::SubPageNode, Values::DataSize, "sub-page node mn_dsize", pg);
        field(n + 4, 2, FieldKind::SubPageNode, Values::NodeFlags, "sub-page node mn_flags", pg);
        field(n + 6, 2, FieldKind::SubPageNode, Values::KeySize, "sub-page node mn_ksize", pg);
      }
      clear_room(sp, size, false, 0);
    }
  }

  bool tree(pgno_t root, int kind, int tree_id, bool leaf2, unsigned depth);

  bool leaf_node(MDB_page *mp, pgno_t pg, unsigned i, int kind, int tree_id) {
    MDB_node *node = NODEPTR(mp, i);
    // The node's distance from its page start, turned into a file offset; the same holds for every
    // field position below.
    const uint64_t n = at(pg) + (mdb_bytes(node) - mdb_bytes(mp));
    field(n + 0, 4, FieldKind::NodeHeader, Values::DataSize, "mn_dsize", pg);
    field(n + 4, 2, FieldKind::NodeHeader, Values::NodeFlags, "mn_flags", pg);
    field(n + 6, 2, FieldKind::NodeHeader, Values::KeySize, "mn_ksize", pg);
    const uint64_t d = n + NODESIZE + NODEKSZ(node);
    unsigned char *data = mdb_bytes(NODEDATA(node));
    const uint16_t flags = NODEFLAGS(node);
    // A free-page record is a count followed by page numbers of 4 bytes each, so number j, counted
    // from 1, lies at d + 4 * j. Its flags need no look.
    if (tree_id == -2) {
      field(d, 4, FieldKind::FreeRecord, Values::Count, "free-page count", pg);
      const uint32_t count = mdb_load<uint32_t>(data);
      for (uint32_t j : {1u, 2u, 3u, count})
        if (j >= 1 && j <= count && (j != count || count > 3))
          field(d + 4 * j, 4, FieldKind::FreeRecord, Values::Pgno, "free page number", pg);
      return true;
    }
    if (flags & F_BIGDATA) {
      field(d + 0, 4, FieldKind::BigRef, Values::Pgno, "op_pgno", pg);
      field(d + 4, 4, FieldKind::BigRef, Values::Txnid, "op_txnid", pg);
      field(d + 8, 4, FieldKind::BigRef, Values::Count, "op_pages", pg);
      const MDB_bigref ref = mdb_load<MDB_bigref>(data);
      // Claimed before its fields are listed, which also proves that the head lies within the
      // file.
      if (!claim(ref.op_pgno, Role::OverflowHead, tree_id))
        return false;
      const uint64_t o = at(ref.op_pgno);
      field(o + 0, 4, FieldKind::PageHeader, Values::Pgno, "overflow mp_pgno", ref.op_pgno);
      field(o + 4, 4, FieldKind::PageHeader, Values::Txnid, "overflow mp_txnid", ref.op_pgno);
      field(o + 10, 2, FieldKind::PageHeader, Values::PageFlags, "overflow mp_flags", ref.op_pgno);
      field(o + 12, 4, FieldKind::PageHeader, Values::Count, "overflow mp_pages", ref.op_pgno);
      // The rest of the run holds only data, with no headers to list. A run of 3 pages at page 40
      // claims 41 and 42 here.
      for (pgno_t j = 1; j < ref.op_pages; j++)
        if (!claim(ref.op_pgno + j, Role::OverflowRest, tree_id))
          return false;
      return true;
    }
    // F_SUBDATA alone marks a named database; together with F_DUPDATA it marks the sub-database of
    // one key's duplicates, handled further down.
    if ((flags & (F_SUBDATA | F_DUPDATA)) == F_SUBDATA) {
      /* A named database's record in the main tree. */
      record(d, FieldKind::NamedRecord, pg);
      const std::string name(reinterpret_cast<char *>(NODEKEY(node)), NODEKSZ(node));
      for (int k = 0; k < KIND_COUNT; k++)
        if (name == std::string(kKinds[k].name) + '\0') {
          m.records.push_back({d, k});
          const MDB_db db = mdb_load<MDB_db>(data);
          // P_INVALID as root means an empty database, with no page to visit. From here pages
          // belong to tree k, and depth starts again at 1.
          return db.md_root == P_INVALID || tree(db.md_root, k, k, false, 1);
        }
      return fail("unknown database " + name);
    }
    if (flags & F_SUBDATA) {
      record(d, FieldKind::SubDbRecord, pg);
      const MDB_db db = mdb_load<MDB_db>(data);
      // The pages stay with the kind that owns the key. With MDB_DUPFIXED the leaves of this tree
      // are packed.
      return tree(db.md_root, kind, tree_id, (kKinds[kind].flags & MDB_DUPFIXED) != 0, 1);
    }
    // Duplicates few enough to stay inside the node: data is then a small page of its own rather
    // than a record.
    if (flags & F_DUPDATA)
      sub_page(data, NODEDSZ(node), d, pg);
    return true;
  }
};

// Visits one page and all below it. depth is 1 at a root; leaf2 says how to read the leaves and
// has no effect on branch pages.
bool Walker::tree(pgno_t pg, int kind, int tree_id, bool leaf2, unsigned depth) {
  if (depth > CURSOR_STACK)
    return fail("tree deeper than the cursor stack");
  // claim checks this too, but IS_BRANCH reads the page before claim is called.
  if (pg >= m.pages)
    return fail("page " + std::to_string(pg) + " past the end");
  const Role r = IS_BRANCH(page(pg)) ? Role::Branch : leaf2 ? Role::Leaf2 : Role::Leaf;
  if (!claim(pg, r, tree_id))
    return false;
  MDB_page *mp = page(pg);
  header(pg);
  const unsigned n = NUMKEYS(mp);
  for (unsigned i = 0; i < n && r != Role::Leaf2; i++)
    field(at(pg) + PAGEHDRSZ + 2 * i, 2, FieldKind::NodePointer, Values::Offset, "node offset", pg);
  // For a packed leaf MP_PAD is the item size, from which the end of the used part is worked out.
  clear_room(mdb_bytes(mp), m.psize, r == Role::Leaf2, MP_PAD(mp));
  if (r == Role::Leaf2)
    return true;
  for (unsigned i = 0; i < n; i++) {
    if (r == Role::Leaf) {
      if (!leaf_node(mp, pg, i, kind, tree_id))
        return false;
      continue;
    }
    MDB_node *node = NODEPTR(mp, i);
    const uint64_t at_node = at(pg) + (mdb_bytes(node) - mdb_bytes(mp));
    // In a branch node the first four bytes are the child's page number, where a leaf node has its
    // data size.
    field(at_node + 0, 4, FieldKind::NodeHeader, Values::Pgno, "branch mn_pgno", pg);
    field(at_node + 4, 2, FieldKind::NodeHeader, Values::NodeFlags, "branch mn_flags", pg);
    field(at_node + 6, 2, FieldKind::NodeHeader, Values::KeySize, "branch mn_ksize", pg);
    if (!tree(NODEPGNO(node), kind, tree_id, leaf2, depth + 1))
      return false;
  }
  return true;
}

}  // namespace

std::string FileMap::read(std::string &file, unsigned ps) {
  psize = ps;
  // Rounds down, so a partial page at the end is not counted.
  pages = pgno_t(file.size() / ps);
  role.assign(pages, Role::Unused);
  tree.assign(pages, -3);
  fields.clear();
  records.clear();
  Walker w{*this, file, {}};
  if (pages < 2)
    return "no meta pages";
  MDB_meta metas[2];
  for (pgno_t m = 0; m < 2; m++) {
    w.claim(m, Role::Meta, -3);
    const uint64_t o = w.at(m);
    w.field(o + 0, 4, FieldKind::PageHeader, Values::Pgno, "meta mp_pgno", m);
    w.field(o + 10, 2, FieldKind::PageHeader, Values::PageFlags, "meta mp_flags", m);
    const uint64_t r = o + PAGEHDRSZ;
    w.field(r + offsetof(MDB_meta, mm_magic), 4, FieldKind::MetaRecord, Values::Any, "mm_magic", m);
    w.field(r + offsetof(MDB_meta, mm_version), 4, FieldKind::MetaRecord, Values::Any, "mm_version", m);
    w.field(r + offsetof(MDB_meta, mm_mapsize), 4, FieldKind::MetaRecord, Values::DataSize, "mm_mapsize", m);
    w.record(r + offsetof(MDB_meta, mm_dbs), FieldKind::MetaRecord, m);
    w.record(r + offsetof(MDB_meta, mm_dbs) + sizeof(MDB_db), FieldKind::MetaRecord, m);
    w.field(r + offsetof(MDB_meta, mm_last_pg), 4, FieldKind::MetaRecord, Values::Pgno, "mm_last_pg", m);
    w.field(r + offsetof(MDB_meta, mm_txnid), 4, FieldKind::MetaRecord, Values::Txnid, "mm_txnid", m);
    // Cleared in the file before the copy below, so metas and file agree.
    std::memset(&file[r + offsetof(MDB_meta, mm_bootid)], 0, sizeof(uint64_t));
    std::memcpy(&metas[m], &file[r], sizeof(MDB_meta));
  }
  // The meta with the higher transaction number describes the current trees; on a tie the first is
  // used.
  const MDB_meta &cur = metas[metas[1].mm_txnid > metas[0].mm_txnid ? 1 : 0];
  txnid = cur.mm_txnid;
  // The results of both walks can be dropped because w.error keeps the first failure, and the main
  // tree is walked even when this one fails.
  if (cur.mm_dbs[FREE_DBI].md_root != P_INVALID)
    w.tree(cur.mm_dbs[FREE_DBI].md_root, -1, -2, false, 1);
  if (cur.mm_dbs[MAIN_DBI].md_root != P_INVALID)
    w.tree(cur.mm_dbs[MAIN_DBI].md_root, -1, -1, false, 1);
  for (auto &list : by_role)
    list.clear();
  // Must follow the walks, which set the roles. Each list comes out in rising page order, and
  // pages no tree reached land under Unused.
  for (pgno_t p = 0; p < pages; p++)
    by_role[int(role[p])].push_back(p);
  return w.error;
}

}  // namespace damage_search
