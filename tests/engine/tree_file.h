// Writes data files page by page, so that the read path can be tested on
// trees of any shape and depth, and on deliberately damaged ones, without
// going through the write path. Leaves are packed full in key order, and
// branch levels are built over them up to one root; the caller hands the
// entries in the order of the database's comparator.
#ifndef W8_TREE_FILE_H
#define W8_TREE_FILE_H

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine_internals.h"

namespace tree_file {

using Bytes = std::string;

/* One leaf node as stored: its key, node flags and in-node data (a value, a
 * sub-page, an MDB_db record or a big-data reference). */
struct Item {
  Bytes key;
  uint16_t flags = 0;
  Bytes data;
  uint32_t dsize = 0; /* the node's data size: data.size(), or the value size of F_BIGDATA */
};

inline Item plain(const Bytes &key, const Bytes &value) {
  return Item{key, 0, value, uint32_t(value.size())};
}

/* A little-endian integer key of size bytes. */
inline Bytes le(uint64_t v, unsigned size) {
  Bytes b(size, '\0');
  for (unsigned i = 0; i < size && i < 8; i++)
    b[i] = char(v >> (8 * i));
  return b;
}

template <class T>
Bytes bytes_of(const T &v) {
  return Bytes(reinterpret_cast<const char *>(&v), sizeof v);
}

class File {
 public:
  explicit File(unsigned psize) : psize_(psize), pages_(2, Bytes(psize, '\0')) {}

  unsigned psize() const { return psize_; }
  pgno_t next_pgno() const { return pgno_t(pages_.size()); }
  /* Page n's bytes, for inspection and for damaging. */
  Bytes &page(pgno_t n) { return pages_.at(n); }
  MDB_page *header(pgno_t n) { return reinterpret_cast<MDB_page *>(&pages_.at(n)[0]); }

  /* A tree of the items, leaves packed in order: its record (md_entries
   * counts the items). */
  MDB_db tree(const std::vector<Item> &items, uint16_t dbflags = 0) {
    MDB_db db = empty(dbflags);
    std::vector<Child> level;
    size_t i = 0;
    while (i < items.size()) {
      pgno_t pg = new_page();
      MDB_page *mp = header(pg);
      mdb_page_init(mp, P_LEAF, psize_, 0);
      level.push_back(Child{items[i].key, pg});
      while (i < items.size() && room(mp) >= leaf_size(items[i]))
        add_node(mp, items[i].key, items[i].flags, items[i].data, items[i].dsize), i++;
      db.md_leaf_pages++;
    }
    db.md_entries = uint32_t(items.size());
    return finish(db, level);
  }

  /* A tree of fixed-size keys in P_LEAF2 leaves (a sub-database of
   * MDB_DUPFIXED values). */
  MDB_db leaf2_tree(const std::vector<Bytes> &keys, unsigned pad, uint16_t dbflags) {
    MDB_db db = empty(dbflags);
    db.md_pad = pad;
    std::vector<Child> level;
    size_t i = 0;
    while (i < keys.size()) {
      pgno_t pg = new_page();
      MDB_page *mp = header(pg);
      mdb_page_init(mp, P_LEAF | P_LEAF2, psize_, 0);
      SET_MP_PAD(mp, uint16_t(pad));
      level.push_back(Child{keys[i], pg});
      for (; i < keys.size() && mdb_leaf2_has_room(mp, pad); i++) {
        const unsigned n = NUMKEYS(mp);
        std::memcpy(LEAF2KEY(mp, n, pad), keys[i].data(), pad);
        SET_MP_LOWER(mp, indx_t(MP_LOWER(mp) + 2));
        SET_MP_UPPER(mp, indx_t(MP_UPPER(mp) + 2 - pad));
      }
      db.md_leaf_pages++;
    }
    db.md_entries = uint32_t(keys.size());
    return finish(db, level);
  }

  /* A value in an overflow run. */
  Item big(const Bytes &key, const Bytes &value) {
    const pgno_t n = pgno_t(OVPAGES(value.size(), psize_));
    const pgno_t first = new_page();
    for (pgno_t i = 1; i < n; i++)
      new_page();
    MDB_page *mp = header(first);
    mp->mp_pgno = first;
    SET_MP_FLAGS(mp, P_OVERFLOW);
    SET_MP_PAGES(mp, n);
    Bytes run(size_t(n) * psize_, '\0');
    std::memcpy(&run[0], &pages_[first][0], PAGEHDRSZ);
    std::memcpy(&run[PAGEHDRSZ], value.data(), value.size());
    for (pgno_t i = 0; i < n; i++)
      pages_[first + i] = run.substr(size_t(i) * psize_, psize_);
    overflow_pages_ += n;
    MDB_bigref ref{first, 1, n};
    return Item{key, F_BIGDATA, bytes_of(ref), uint32_t(value.size())};
  }

  /* The sorted duplicates of key in a sub-page held by the node. */
  static Item sub_page(const Bytes &key, const std::vector<Bytes> &values, bool fixed) {
    Bytes sp(PAGEHDRSZ, '\0');
    MDB_page hdr{};
    const unsigned n = unsigned(values.size());
    if (fixed) {
      const unsigned pad = unsigned(values[0].size());
      SET_MP_FLAGS(&hdr, P_LEAF | P_LEAF2 | P_SUBP);
      SET_MP_PAD(&hdr, uint16_t(pad));
      SET_MP_LOWER(&hdr, indx_t(2 * n));
      SET_MP_UPPER(&hdr, indx_t(2 * n));
      for (const Bytes &v : values)
        sp += v;
    } else {
      Bytes nodes;
      std::vector<indx_t> ptrs;
      unsigned nodes_size = 0;
      for (const Bytes &v : values)
        nodes_size += unsigned(mdb_leaf_node_size(v.size(), 0));
      unsigned at = 2 * n + nodes_size; /* offsets count from the end of the header */
      for (const Bytes &v : values) {
        const unsigned size = unsigned(mdb_leaf_node_size(v.size(), 0));
        at -= size;
        ptrs.push_back(indx_t(at));
      }
      // Nodes lie in reverse order from the end, as pages pack them.
      for (size_t i = values.size(); i-- > 0;) {
        Bytes node(mdb_leaf_node_size(values[i].size(), 0), '\0');
        MDB_node *nd = reinterpret_cast<MDB_node *>(&node[0]);
        SET_NODEKSZ(nd, uint16_t(values[i].size()));
        std::memcpy(NODEKEY(nd), values[i].data(), values[i].size());
        nodes += node;
      }
      SET_MP_FLAGS(&hdr, P_LEAF | P_SUBP);
      SET_MP_LOWER(&hdr, indx_t(2 * n));
      SET_MP_UPPER(&hdr, indx_t(2 * n));
      for (indx_t p : ptrs)
        sp += bytes_of(p);
      sp += nodes;
    }
    std::memcpy(&sp[0], &hdr, PAGEHDRSZ);
    return Item{key, F_DUPDATA, sp, uint32_t(sp.size())};
  }

  /* The sorted duplicates of key in a sub-database. */
  Item sub_db(const Bytes &key, const std::vector<Bytes> &values, bool fixed, bool integer) {
    MDB_db db;
    if (fixed) {
      db = leaf2_tree(values, unsigned(values[0].size()),
                      uint16_t(MDB_DUPFIXED | (integer ? MDB_INTEGERKEY : 0)));
    } else {
      std::vector<Item> items;
      for (const Bytes &v : values)
        items.push_back(plain(v, ""));
      db = tree(items, integer ? MDB_INTEGERKEY : 0);
    }
    return Item{key, F_DUPDATA | F_SUBDATA, bytes_of(db), uint32_t(sizeof db)};
  }

  /* Writes the file: the meta of id txnid (with main) in page txnid mod 2,
   * the meta before it (prev, with the pages it used) in the other. */
  struct Meta {
    MDB_db main;
    txnid_t txnid;
    pgno_t last_pg;
  };
  Meta meta(const MDB_db &main, txnid_t txnid = 1) { return Meta{main, txnid, next_pgno() - 1}; }
  static Meta no_meta(txnid_t txnid = 0) { return Meta{empty(0), txnid, 1}; }

  void write(const std::string &path, const Meta &cur, const Meta &prev, uint32_t mapsize = 1 << 20) {
    put_meta(cur, mapsize);
    put_meta(prev, mapsize);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    for (pgno_t i = 0; i < pages_.size(); i++)
      ASSERT_EQ(pwrite(fd, pages_[i].data(), psize_, off_t(i) * psize_), ssize_t(psize_));
    ::close(fd);
  }
  void write(const std::string &path, const MDB_db &main, txnid_t txnid = 1) {
    write(path, meta(main, txnid), no_meta(txnid - 1));
  }

  static MDB_db empty(uint16_t dbflags) {
    MDB_db db{};
    db.md_flags = dbflags;
    db.md_root = P_INVALID;
    return db;
  }

 private:
  struct Child {
    Bytes first_key;
    pgno_t pgno;
  };

  pgno_t new_page() {
    pages_.emplace_back(psize_, '\0');
    const pgno_t pg = pgno_t(pages_.size() - 1);
    header(pg)->mp_pgno = pg;
    return pg;
  }
  static unsigned room(const MDB_page *mp) { return unsigned(SIZELEFT(mp)); }
  static unsigned leaf_size(const Item &it) {
    return unsigned(mdb_leaf_node_size(it.key.size(), it.data.size())) + 2;
  }

  /* Appends a node after the page's last one (nodes pack down from the end). */
  static void add_node(MDB_page *mp, const Bytes &key, uint16_t flags, const Bytes &data,
                       uint32_t lohi) {
    const unsigned size = unsigned(mdb_leaf_node_size(key.size(), data.size()));
    const unsigned n = NUMKEYS(mp);
    const indx_t upper = indx_t(MP_UPPER(mp) - size);
    SET_MP_UPPER(mp, upper);
    SET_MP_PTR(mp, n, upper);
    SET_MP_LOWER(mp, indx_t(MP_LOWER(mp) + 2));
    MDB_node *node = NODEPTR(mp, n);
    mdb_node_set_lohi(node, lohi);
    SET_NODEFLAGS(node, flags);
    SET_NODEKSZ(node, uint16_t(key.size()));
    std::memcpy(NODEKEY(node), key.data(), key.size());
    std::memcpy(NODEDATA(node), data.data(), data.size());
  }

  /* Builds branch levels over the pages of one level up to a single root. */
  MDB_db finish(MDB_db db, std::vector<Child> level) {
    db.md_overflow_pages = overflow_pages_;
    overflow_pages_ = 0;
    if (level.empty())
      return db;
    db.md_depth = 1;
    while (level.size() > 1) {
      // Children per branch page, packed full; a branch needs two children,
      // so a lone last one takes a child from the page before it.
      std::vector<size_t> groups;
      unsigned used = PAGEHDRSZ;
      for (size_t i = 0; i < level.size(); i++) {
        const unsigned size = unsigned(mdb_branch_node_size(level[i].first_key.size())) + 2;
        if (groups.empty() || used + size > psize_) {
          groups.push_back(0);
          used = PAGEHDRSZ + unsigned(mdb_branch_node_size(0)) + 2;
        } else {
          used += size;
        }
        groups.back()++;
      }
      if (groups.size() > 1 && groups.back() == 1) {
        groups[groups.size() - 2]--;
        groups.back()++;
      }
      std::vector<Child> up;
      size_t i = 0;
      for (size_t count : groups) {
        pgno_t pg = new_page();
        MDB_page *mp = header(pg);
        mdb_page_init(mp, P_BRANCH, psize_, 0);
        up.push_back(Child{level[i].first_key, pg});
        // The first child's key is never compared: it is stored empty.
        add_node(mp, "", 0, "", level[i].pgno);
        for (size_t j = 1; j < count; j++)
          add_node(mp, level[i + j].first_key, 0, "", level[i + j].pgno);
        i += count;
        db.md_branch_pages++;
      }
      level = std::move(up);
      db.md_depth++;
    }
    db.md_root = level[0].pgno;
    return db;
  }

  void put_meta(const Meta &m, uint32_t mapsize) {
    Bytes &pg = pages_[m.txnid & 1];
    std::fill(pg.begin(), pg.end(), '\0');
    MDB_page *mp = header(m.txnid & 1);
    mp->mp_pgno = m.txnid & 1;
    SET_MP_FLAGS(mp, P_META);
    MDB_meta meta{};
    meta.mm_magic = MDB_MAGIC;
    meta.mm_version = MDB_DATA_VERSION;
    meta.mm_mapsize = mapsize;
    meta.mm_dbs[FREE_DBI] = empty(MDB_META_INTEGERKEY);
    mdb_meta_set_psize(&meta, psize_);
    meta.mm_dbs[MAIN_DBI] = m.main;
    meta.mm_last_pg = m.last_pg;
    meta.mm_txnid = m.txnid;
    std::memcpy(&pg[PAGEHDRSZ], &meta, sizeof meta);
  }

  unsigned psize_;
  std::vector<Bytes> pages_;
  pgno_t overflow_pages_ = 0;
};

}  // namespace tree_file

#endif
