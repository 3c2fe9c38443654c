// The damage of a case: one to four changes to a copy of a sound file. Most
// aim at the fields the map lists (a page header, a node, a big-value
// reference, a database or meta record, a sub-page, a free-page record) and
// give them a boundary value of their kind; the others flip a bit, write
// random bytes, copy a page over another, swap two pages, zero a page or cut
// the file.
#include <cstdio>
#include <cstring>

#include "search.h"

namespace damage_search {

namespace {

const char *role_name(Role r) {
  static const char *const names[] = {"unused", "meta", "branch", "leaf", "leaf2", "overflow head", "overflow"};
  return names[int(r)];
}

std::string page_name(const FileMap &m, pgno_t pg) {
  std::string s = "page " + std::to_string(pg) + " (" + role_name(m.role[pg]);
  const int t = m.tree[pg];
  if (t >= 0)
    s += std::string(" of ") + kKinds[t].name;
  else if (t == -1)
    s += " of main";
  else if (t == -2)
    s += " of free";
  return s + ")";
}

/* A page the trees reach, now and then any page. */
pgno_t any_page(const FileMap &m, Rng &rng) {
  if (rng.chance(85)) {
    const int r = 2 + int(rng.below(5));
    if (!m.by_role[r].empty())
      return rng.pick(m.by_role[r]);
  }
  return rng.below(m.pages);
}

uint64_t read_field(const std::string &f, const Field &fd) {
  uint64_t v = 0;
  std::memcpy(&v, &f[fd.offset], fd.width);
  return v;
}

/* A value of the field's kind at a boundary the engine has to check. */
uint64_t boundary(const Field &fd, uint64_t v, const FileMap &m, Rng &rng) {
  const uint64_t ps = m.psize, pages = m.pages;
  const uint64_t ones = fd.width == 2 ? 0xFFFF : 0xFFFFFFFF;
  std::vector<uint64_t> c = {0, 1, v - 1, v + 1, ones, ones - 1, v ^ (uint64_t(1) << rng.below(fd.width * 8))};
  switch (fd.values) {
  case Values::Pgno:
    c.insert(c.end(), {2, pages - 1, pages, pages + 1, pages + rng.below(2 * pages), 2 * pages + 16,
                       0x7FFFFFFF, pgno_t(any_page(m, rng)), pgno_t(any_page(m, rng))});
    break;
  case Values::Txnid:
    c.insert(c.end(), {m.txnid, m.txnid + 1, m.txnid + 2, 0x7FFFFFFF});
    break;
  case Values::Offset:
    c.insert(c.end(), {v + 2, v - 2, ps - 16, ps - 17, ps - 15, ps, ps + 1, (ps - 16) / 2, 0x7FFF, 0x8000});
    break;
  case Values::KeySize:
    c.insert(c.end(), {mdb_maxkey(m.psize), mdb_maxkey(m.psize) + 1u, ps / 2, ps, 0x8000, v + 8});
    break;
  case Values::DataSize:
    c.insert(c.end(), {mdb_nodemax(m.psize), mdb_nodemax(m.psize) + 1u, ps, ps + 1, 2 * ps, 0x10000,
                       0x7FFFFFFF, v * 2, v + ps});
    break;
  case Values::Count:
    c.insert(c.end(), {v * 2, 0xFFFF, 0x10000, 0x7FFFFFFF, pages, pages + 1});
    break;
  case Values::PageFlags: {
    static const uint64_t bits[] = {P_BRANCH, P_LEAF, P_OVERFLOW, P_META, P_LEAF2, P_SUBP, P_LOOSE, P_KEEP, 0x10};
    c.insert(c.end(), {v ^ bits[rng.below(9)], v ^ bits[rng.below(9)], P_BRANCH, P_LEAF, P_LEAF | P_LEAF2,
                       P_OVERFLOW, P_META, P_LEAF | P_SUBP, P_LEAF | P_LEAF2 | P_SUBP, P_BRANCH | P_LEAF,
                       v | P_LEAF2});
    break;
  }
  case Values::NodeFlags: {
    static const uint64_t bits[] = {F_BIGDATA, F_SUBDATA, F_DUPDATA};
    c.insert(c.end(), {v ^ bits[rng.below(3)], v ^ bits[rng.below(3)], F_BIGDATA, F_SUBDATA, F_DUPDATA,
                       F_DUPDATA | F_SUBDATA, F_BIGDATA | F_DUPDATA, 8});
    break;
  }
  case Values::DbFlags: {
    static const uint64_t bits[] = {MDB_REVERSEKEY, MDB_DUPSORT, MDB_INTEGERKEY, MDB_DUPFIXED, MDB_INTEGERDUP,
                                    MDB_REVERSEDUP, 0x80, 0x8000};
    c.insert(c.end(), {v ^ bits[rng.below(8)], v ^ bits[rng.below(8)], v ^ bits[rng.below(8)],
                       MDB_DUPSORT | MDB_DUPFIXED, MDB_INTEGERKEY});
    break;
  }
  case Values::Depth:
    // Past the cursor stack's 32 entries, and far enough past that a
    // tree shrinking by a level or two still claims more.
    c.insert(c.end(), {v + 2, 2, 3, 4, 31, 32, 33, 34, 40, 76, 255, 0x8000});
    break;
  case Values::Pad:
    c.insert(c.end(), {2, 3, 4, 8, 255, 511, 512, ps, ps - 16, 0x8000});
    break;
  case Values::Any:
    c.insert(c.end(), {0x80000000, 0x80});
    break;
  }
  return c[rng.below(c.size())] & ones;
}

struct Damager {
  std::string &f;
  const FileMap &m;
  Rng &rng;
  std::vector<Damage> out;

  std::vector<std::pair<uint64_t, std::string>> writes;

  /* Writes bytes at off, remembered for the change being made. */
  void put(uint64_t off, const std::string &bytes) {
    std::memcpy(&f[off], bytes.data(), bytes.size());
    writes.push_back({off, bytes});
  }
  void add(Damage::Kind k, const std::string &what, uint64_t cut_to = 0) {
    out.push_back(Damage{k, what, std::move(writes), cut_to});
    writes.clear();
  }
  size_t pages_now() const { return f.size() / m.psize; }

  void bit_flip() {
    uint64_t off;
    std::string where;
    if (rng.chance(80)) {
      const pgno_t pg = any_page(m, rng);
      const unsigned in = rng.chance(40) ? rng.below(64) : rng.below(m.psize);
      off = uint64_t(pg) * m.psize + in;
      where = page_name(m, pg) + " byte " + std::to_string(in);
    } else {
      off = rng.below(f.size());
      where = "file byte " + std::to_string(off);
    }
    if (off >= f.size())
      return;
    const unsigned bit = rng.below(8);
    put(off, std::string(1, char(f[off] ^ (1 << bit))));
    add(Damage::BitFlip, "bit " + std::to_string(bit) + " flipped at " + where);
  }

  void field_value() {
    // A kind first, so that the few records weigh as much as the many nodes.
    std::vector<const Field *> of_kind;
    for (int tries = 0; tries < 8 && of_kind.empty(); tries++) {
      const FieldKind k = FieldKind(rng.below(unsigned(FieldKind::Count)));
      for (const Field &fd : m.fields)
        if (fd.kind == k)
          of_kind.push_back(&fd);
    }
    if (of_kind.empty())
      return bit_flip();
    const Field &fd = *rng.pick(of_kind);
    if (fd.offset + fd.width > f.size())
      return;
    const uint64_t old = read_field(f, fd);
    uint64_t v = boundary(fd, old, m, rng);
    if (v == old)
      v = (old + 1) & (fd.width == 2 ? 0xFFFF : 0xFFFFFFFF);
    put(fd.offset, std::string(reinterpret_cast<const char *>(&v), fd.width));
    add(Damage::FieldValue, std::string(fd.name) + " of " + page_name(m, fd.page) + " at byte " +
                                std::to_string(fd.offset) + ": " + hex(old) + " -> " + hex(v));
  }

  void random_bytes() {
    const unsigned n = 1 + rng.below(8);
    uint64_t off = m.fields.empty() || rng.chance(30) ? rng.below(f.size()) : rng.pick(m.fields).offset;
    if (off + n > f.size())
      return;
    std::string bytes(n, '\0');
    for (char &ch : bytes)
      ch = char(rng.next());
    put(off, bytes);
    add(Damage::RandomBytes, std::to_string(n) + " random bytes at file byte " + std::to_string(off) + " (" +
                                 page_name(m, pgno_t(off / m.psize)) + ")");
  }

  /* A page for src: mostly one of the same role, so that it passes for it. */
  pgno_t like(pgno_t dst) {
    const auto &same = m.by_role[int(m.role[dst])];
    if (rng.chance(70) && same.size() > 1) {
      pgno_t p = rng.pick(same);
      return p == dst ? rng.pick(same) : p;
    }
    return rng.below(m.pages);
  }

  void page_copy(bool swap) {
    const pgno_t dst = rng.chance(5) ? rng.below(2) : any_page(m, rng);
    const pgno_t src = like(dst);
    if (src == dst || dst >= pages_now() || src >= pages_now())
      return;
    const uint64_t d = uint64_t(dst) * m.psize, s = uint64_t(src) * m.psize;
    const std::string was_dst = f.substr(d, m.psize), was_src = f.substr(s, m.psize);
    put(d, was_src);
    if (swap) {
      put(s, was_dst);
      add(Damage::PageSwap, page_name(m, dst) + " and " + page_name(m, src) + " swapped");
    } else {
      add(Damage::PageCopy, page_name(m, src) + " copied over " + page_name(m, dst));
    }
  }

  void page_zero() {
    const pgno_t pg = rng.chance(5) ? rng.below(2) : any_page(m, rng);
    if (pg >= pages_now())
      return;
    put(uint64_t(pg) * m.psize, std::string(m.psize, '\0'));
    add(Damage::PageZero, page_name(m, pg) + " zeroed");
  }

  void cut() {
    const uint64_t size = f.size();
    const uint64_t choices[] = {uint64_t(m.psize) * 2,
                                uint64_t(m.psize) * (2 + rng.below(pages_now() - 1)),
                                size - m.psize,
                                size - 1 - rng.below(m.psize),
                                rng.below(size),
                                uint64_t(m.psize) * (pages_now() - 1 - rng.below(pages_now() / 10 + 1)) + m.psize / 2};
    const uint64_t to = choices[rng.below(6)];
    if (to >= size)
      return;
    f.resize(to);
    add(Damage::Cut, "file cut from " + std::to_string(size) + " to " + std::to_string(to) + " bytes", to);
  }

  void one() {
    const unsigned r = rng.below(100);
    if (r < 20)
      bit_flip();
    else if (r < 62)
      field_value();
    else if (r < 67)
      random_bytes();
    else if (r < 79)
      page_copy(false);
    else if (r < 83)
      page_copy(true);
    else if (r < 91)
      page_zero();
    else
      cut();
  }
};

}  // namespace

std::vector<Damage> damage_file(std::string &file, const FileMap &map, Rng &rng) {
  Damager d{file, map, rng, {}, {}};
  const unsigned r = rng.below(100);
  const unsigned n = r < 70 ? 1 : r < 90 ? 2 : 3 + rng.below(2);
  for (unsigned i = 0; i < n; i++)
    d.one();
  if (d.out.empty())
    d.bit_flip();
  return d.out;
}

void apply(std::string &file, const Damage &d) {
  for (const auto &[at, bytes] : d.writes)
    if (at + bytes.size() <= file.size())
      file.replace(at, bytes.size(), bytes);
  if (d.kind == Damage::Cut && d.cut_to < file.size())
    file.resize(d.cut_to);
}

bool pages_whole(const std::vector<Damage> &damage) {
  for (const Damage &d : damage)
    if (d.kind != Damage::PageCopy && d.kind != Damage::PageSwap && d.kind != Damage::PageZero)
      return false;
  return true;
}

}  // namespace damage_search
