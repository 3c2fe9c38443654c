// A checker of the invariants of every tree in a snapshot, reading the pages
// themselves: each page sorted and within its bounds, separators bounding
// their children, all leaves at the tree's depth, the record's page counts,
// depth and entries equal to a walk, no page reachable twice, and (for a
// whole environment) every page of the file either reachable, listed once
// in a free-page record, or a meta page.
#ifndef W8_TREE_CHECK_H
#define W8_TREE_CHECK_H

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine_internals.h"

class TreeChecker {
 public:
  explicit TreeChecker(MDB_txn *txn)
      : txn_(txn), psize_(txn->mt_env->me_psize), cflags_(txn->mt_flags & (MDB_RDONLY | MDB_WRITEMAP)) {}

  /* Checks the tree of handle dbi as txn sees it: "" or the first fault. */
  std::string check_dbi(MDB_dbi dbi) {
    MDB_dbx &x = txn_->mt_dbxs[dbi];
    // With no list for named databases, a named-database node met in this tree is reported as a
    // fault, so a main tree that holds some has to go through check_env.
    return check_tree(txn_->mt_dbs[dbi], x.md_cmp ? x.md_cmp : mdb_cmp_memn,
                      x.md_dcmp ? x.md_dcmp : mdb_cmp_memn, dbi == FREE_DBI, nullptr);
  }

  /* Checks the free-page, main and every named tree, then that each page of
   * the file below mt_next_pgno is reachable, free or a meta page, exactly
   * once. Meant for a read transaction (a committed snapshot). */
  std::string check_env() {
    std::vector<MDB_db> named;
    std::string err = check_tree(txn_->mt_dbs[FREE_DBI], mdb_cmp_long, mdb_cmp_memn, true, nullptr);
    if (err.empty())
      err = check_tree(txn_->mt_dbs[MAIN_DBI], key_cmp(txn_->mt_dbs[MAIN_DBI].md_flags),
                       dup_cmp(txn_->mt_dbs[MAIN_DBI].md_flags), false, &named);
    // The records were gathered while the main tree was walked. Once err is set, the remaining
    // trees are skipped.
    for (const MDB_db &db : named)
      if (err.empty())
        err = check_tree(db, key_cmp(db.md_flags), dup_cmp(db.md_flags), false, nullptr);
    // Needs pages_ complete: after a walk that stopped early, unvisited pages would look
    // unaccounted for.
    if (err.empty())
      err = check_free_pages();
    return err;
  }

  const std::set<pgno_t> &pages() const { return pages_; }

 private:
  // Tallies for a single tree. A sub-database gets its own, and only its entries are added to the
  // tree that holds it.
  struct Count {
    uint64_t branch = 0, leaf = 0, overflow = 0, entries = 0;
  };
  using Bound = std::optional<std::string>;

  static MDB_cmp_func *key_cmp(unsigned flags) {
    return (flags & MDB_REVERSEKEY) ? mdb_cmp_memnr : (flags & MDB_INTEGERKEY) ? mdb_cmp_cint : mdb_cmp_memn;
  }
  // MDB_REVERSEDUP matters only when MDB_INTEGERDUP is not set.
  static MDB_cmp_func *dup_cmp(unsigned flags) {
    if (flags & MDB_INTEGERDUP)
      return (flags & MDB_DUPFIXED) ? mdb_cmp_int : mdb_cmp_cint;
    return (flags & MDB_REVERSEDUP) ? mdb_cmp_memnr : mdb_cmp_memn;
  }
  static int cmp(MDB_cmp_func *f, const std::string &a, const std::string &b) {
    MDB_val va{uint32_t(a.size()), const_cast<char *>(a.data())};
    MDB_val vb{uint32_t(b.size()), const_cast<char *>(b.data())};
    return f(&va, &vb);
  }
  static std::string bytes(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

  // Streams the parts one after another: fault("page ", 7, " reached twice") gives "page 7 reached
  // twice".
  template <class... T>
  static std::string fault(T &&...parts) {
    std::ostringstream os;
    (os << ... << parts);
    return os.str();
  }

  // Runs before a tree page is looked up, so a cycle in the tree ends at its second visit instead
  // of recursing forever.
  std::string claim(pgno_t pgno) {
    if (pgno < CORE_DBS || pgno >= txn_->mt_next_pgno)
      return fault("page ", pgno, " out of range");
    if (!pages_.insert(pgno).second)
      return fault("page ", pgno, " reached twice");
    return "";
  }

  std::string check_tree(const MDB_db &db, MDB_cmp_func *kcmp, MDB_cmp_func *dcmp, bool freedb,
                         std::vector<MDB_db> *named) {
    // An empty tree has no root page to walk, so its record must be all zeros, depth included.
    if (db.md_root == P_INVALID) {
      if (db.md_depth || db.md_entries || db.md_branch_pages || db.md_leaf_pages || db.md_overflow_pages)
        return "empty tree with non-zero counts";
      return "";
    }
    Count c;
    Walk w{db, kcmp, dcmp, freedb, named, &c};
    std::string err = walk(w, db.md_root, 1, Bound(), Bound());
    if (!err.empty())
      return err;
    if (c.branch != db.md_branch_pages || c.leaf != db.md_leaf_pages || c.overflow != db.md_overflow_pages ||
        c.entries != db.md_entries)
      return fault("counts: walk ", c.branch, "/", c.leaf, "/", c.overflow, "/", c.entries, ", record ",
                   db.md_branch_pages, "/", db.md_leaf_pages, "/", db.md_overflow_pages, "/", db.md_entries);
    return "";
  }

  // What stays the same through one tree's recursion. It refers to the record and the tally
  // without owning them, so both must outlive the walk.
  struct Walk {
    const MDB_db &db;
    MDB_cmp_func *kcmp, *dcmp;
    bool freedb;
    std::vector<MDB_db> *named;
    Count *c;
  };

  /* The bytes from the end of the header to the end of the free room. A
   * P_LEAF2 page packs its keys from the header and counts mp_upper as
   * mp_lower plus the free room, so there mp_upper is not that end (with
   * keys shorter than 2 bytes it lies beyond it). */
  static uint64_t used_to_upper(const MDB_page *mp, unsigned pad) {
    if (IS_LEAF2(mp))
      return uint64_t(NUMKEYS(mp)) * pad + (MP_UPPER(mp) - MP_LOWER(mp));
    return MP_UPPER(mp);
  }

  // The range is half-open and an absent bound sets no limit. Between separators "d" and "m", key
  // "d" passes and "m" fails, because "m" belongs to the next child.
  std::string in_bounds(const Walk &w, const std::string &key, const Bound &lo, const Bound &hi, pgno_t pgno) {
    if ((lo && cmp(w.kcmp, key, *lo) < 0) || (hi && cmp(w.kcmp, key, *hi) >= 0))
      return fault("page ", pgno, ": key outside its separators");
    return "";
  }

  std::string walk(const Walk &w, pgno_t pgno, unsigned level, const Bound &lo, const Bound &hi) {
    std::string err = claim(pgno);
    if (!err.empty())
      return err;
    MDB_page *mp;
    if (int rc = mdb_page_get(txn_, cflags_, pgno, 1, &mp))
      return fault("page ", pgno, ": lookup ", rc);
    if (mp->mp_pgno != pgno)
      return fault("page ", pgno, " says it is ", mp->mp_pgno);
    if (MP_LOWER(mp) > MP_UPPER(mp) || PAGEHDRSZ + used_to_upper(mp, w.db.md_pad) > psize_)
      return fault("page ", pgno, " over-full");
    const unsigned n = NUMKEYS(mp);
    if (IS_BRANCH(mp)) {
      w.c->branch++;
      if (n < (w.freedb ? 1u : 2u))
        return fault("branch ", pgno, " has ", n, " nodes");
      std::vector<std::string> keys(n);
      for (unsigned i = 1; i < n; i++) {
        MDB_node *node = NODEPTR(mp, i);
        keys[i] = bytes(NODEKEY(node), NODEKSZ(node));
        if (!(err = in_bounds(w, keys[i], lo, hi, pgno)).empty())
          return err;
        if (i > 1 && cmp(w.kcmp, keys[i - 1], keys[i]) >= 0)
          return fault("branch ", pgno, " unsorted at ", i);
      }
      for (unsigned i = 0; i < n; i++) {
        Bound clo = i ? Bound(keys[i]) : lo, chi = i + 1 < n ? Bound(keys[i + 1]) : hi;
        if (!(err = walk(w, NODEPGNO(NODEPTR(mp, i)), level + 1, clo, chi)).empty())
          return err;
      }
      return "";
    }
    if (!IS_LEAF(mp))
      return fault("page ", pgno, " is neither branch nor leaf");
    if (level != w.db.md_depth)
      return fault("leaf ", pgno, " at level ", level, " of ", w.db.md_depth);
    w.c->leaf++;
    std::string prev;
    for (unsigned i = 0; i < n; i++) {
      std::string key;
      MDB_node *node = nullptr;
      if (IS_LEAF2(mp)) {
        key = bytes(LEAF2KEY(mp, i, w.db.md_pad), w.db.md_pad);
      } else {
        node = NODEPTR(mp, i);
        key = bytes(NODEKEY(node), NODEKSZ(node));
      }
      if (!(err = in_bounds(w, key, lo, hi, pgno)).empty())
        return err;
      if (i && cmp(w.kcmp, prev, key) >= 0)
        return fault("leaf ", pgno, " unsorted at ", i);
      prev = key;
      if (!node) {
        w.c->entries++;
        continue;
      }
      if (!(err = check_leaf_node(w, node, pgno)).empty())
        return err;
    }
    return "";
  }

  std::string check_leaf_node(const Walk &w, MDB_node *node, pgno_t pgno) {
    const unsigned f = NODEFLAGS(node);
    void *data = NODEDATA(node);
    if (f & F_BIGDATA) {
      const MDB_bigref ref = mdb_load<MDB_bigref>(data);
      /* A value rewritten in place may leave its run longer than it needs. */
      if (ref.op_pages < OVPAGES(NODEDSZ(node), psize_))
        return fault("leaf ", pgno, ": overflow run of ", ref.op_pages, " pages for ", NODEDSZ(node), " bytes");
      MDB_page *op;
      if (int rc = mdb_page_get(txn_, cflags_, ref.op_pgno, int(ref.op_pages), &op))
        return fault("overflow ", ref.op_pgno, ": lookup ", rc);
      if (!IS_OVERFLOW(op) || MP_PAGES(op) != ref.op_pages)
        return fault("overflow ", ref.op_pgno, " header");
      for (pgno_t p = 0; p < ref.op_pages; p++) {
        std::string err = claim(ref.op_pgno + p);
        if (!err.empty())
          return err;
      }
      w.c->overflow += ref.op_pages;
      w.c->entries++;
      return "";
    }
    if ((f & (F_DUPDATA | F_SUBDATA)) == (F_DUPDATA | F_SUBDATA)) {
      MDB_db sub = mdb_load<MDB_db>(data);
      std::string err = check_tree(sub, w.dcmp, mdb_cmp_memn, false, nullptr);
      if (!err.empty())
        return "sub-database: " + err;
      w.c->entries += sub.md_entries;
      return "";
    }
    if (f & F_DUPDATA) {
      MDB_page *sp = static_cast<MDB_page *>(data);
      const unsigned n = NUMKEYS(sp);
      if (!n)
        return fault("leaf ", pgno, ": empty sub-page");
      if (MP_LOWER(sp) > MP_UPPER(sp) || PAGEHDRSZ + used_to_upper(sp, MP_PAD(sp)) > NODEDSZ(node))
        return fault("leaf ", pgno, ": sub-page larger than its node");
      std::string prev;
      for (unsigned i = 0; i < n; i++) {
        std::string v;
        if (IS_LEAF2(sp)) {
          v = bytes(LEAF2KEY(sp, i, MP_PAD(sp)), MP_PAD(sp));
        } else {
          MDB_node *sn = NODEPTR(sp, i);
          v = bytes(NODEKEY(sn), NODEKSZ(sn));
        }
        if (i && cmp(w.dcmp, prev, v) >= 0)
          return fault("leaf ", pgno, ": sub-page unsorted at ", i);
        prev = v;
      }
      w.c->entries += n;
      return "";
    }
    if (f & F_SUBDATA) {
      if (!w.named)
        return fault("leaf ", pgno, ": named database outside the main tree");
      w.named->push_back(mdb_load<MDB_db>(data));
    }
    w.c->entries++;
    return "";
  }

  /* Every free-page record's ids, against the reachable pages: together
   * with the two meta pages they must cover the file exactly once. */
  std::string check_free_pages() {
    std::set<pgno_t> free;
    MDB_cursor mc;
    mdb_cursor_init(&mc, txn_, FREE_DBI, nullptr);
    MDB_val key, data;
    // Only MDB_NOTFOUND ends the loop, so another error is reported rather than taken for the end
    // of the records.
    for (int rc = mdb_cursor_get(&mc, &key, &data, MDB_FIRST); rc != MDB_NOTFOUND;
         rc = mdb_cursor_get(&mc, &key, &data, MDB_NEXT)) {
      if (rc)
        return fault("free-page walk: ", rc);
      const MDB_ID count = mdb_load<MDB_ID>(data.mv_data);
      // Slot 0 holds the count and the ids follow: a count of 2 means ids in slots 1 and 2.
      for (MDB_ID i = 1; i <= count; i++) {
        const pgno_t p = mdb_load<MDB_ID>(static_cast<char *>(data.mv_data) + i * sizeof(MDB_ID));
        if (pages_.count(p) || !free.insert(p).second)
          return fault("free page ", p, " also reachable or listed twice");
      }
    }
    // With 10 pages in the file, 5 reachable and 3 free plus the 2 meta pages add up; a page that
    // is neither reachable nor listed leaves the total short.
    const uint64_t total = pages_.size() + free.size() + CORE_DBS;
    if (total != txn_->mt_next_pgno)
      return fault("accounting: ", pages_.size(), " reachable + ", free.size(), " free + 2 != ",
                   txn_->mt_next_pgno, " pages");
    return "";
  }

  MDB_txn *txn_;
  unsigned psize_;
  uint32_t cflags_;
  std::set<pgno_t> pages_;
};

#endif
