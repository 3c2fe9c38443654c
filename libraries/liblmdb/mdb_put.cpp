// Cursor put: the one path that stores a pair in a tree.
//
// Every write goes through mdb_cursor_put: mdb_put, the records of named
// databases, the free-page records of a commit and, recursively, the puts of
// a sorted-duplicate database into the sub-cursor that keeps one key's
// values. It positions the cursor, makes the path writable, and then either
// rewrites the value in place or removes the old node and adds a new one,
// splitting pages as needed.
//
// Invariants kept here:
// - A failure found before the tree changed (arguments, transaction state,
//   sizes, existence, positioning, spill, touch, a first allocation) leaves
//   everything as it was and the transaction usable; a failure after the
//   tree changed marks the transaction failed, so half a put is never
//   committed.
// - A key's values change representation only upward: one value is a plain
//   node; several are a sub-page (F_DUPDATA) that grows in steps; once the
//   node would pass me_nodemax they move to a sub-database (F_DUPDATA |
//   F_SUBDATA), whose record the node keeps. Sorted-duplicate values never
//   go to overflow pages.
// - In a database with both MDB_DUPSORT and MDB_DUPFIXED all values of one
//   key have one size; P_LEAF2 pages exist only inside such sub-databases.
// - Every other cursor on a page that changed keeps standing on its entry.
#include "mdb_pagebuf.h"
#include "mdb_hooks.h"
#include "mdb_search.h"
#include "mdb_cursor_read.h"
#include "mdb_alloc.h"
#include "mdb_cow.h"
#include "mdb_node.h"
#include "mdb_delete.h"

#include <algorithm>
#include <cerrno>

namespace {

/* The put flags that mdb_node_add and mdb_page_split take. */
constexpr unsigned PUT_NODE_FLAGS = F_DUPDATA | F_SUBDATA | MDB_RESERVE | MDB_APPEND;

/* The data of every entry of a duplicate tree: the value is the key. */
char empty_value[1];

bool is_dupsort(const MDB_cursor *mc) { return (mc->mc_db->md_flags & MDB_DUPSORT) != 0; }

/* Where a put goes, as positioning found it. */
enum class Place { Exists, NewKey, EmptyTree };

/* What the steps for an existing key leave to do. */
enum class Next { AddNode, Replace, PutSub, Done };

/* One value being stored. */
struct Put {
  MDB_cursor *mc;
  MDB_env *env;
  MDB_val *key;
  MDB_val *data;
  unsigned flags;
  bool insert_key;  /* the key is new */
  bool insert_data; /* a pair was added (new key, or a new duplicate) */
  MDB_val *rdata;   /* the node's data: the value, or xdata */
  MDB_val xdata;    /* a new or grown sub-page, or a new sub-database's record */
  MDB_val dkey;     /* a single value set aside to become the first duplicate */
  MDB_db subdb;     /* the record of a sub-database being made */
  MDB_page *sub_root;
  bool do_sub; /* the value still goes into the sub-cursor */
};

/* The allocator state: it moves with every page handed out, so a failing
 * call that left it unchanged allocated nothing. */
struct AllocMark {
  pgno_t next_pgno;
  uint32_t dirty_room;
  int loose_count;
  MDB_ID pghead_count;

  explicit AllocMark(const MDB_txn *txn)
      : next_pgno(txn->mt_next_pgno),
        dirty_room(txn->mt_dirty_room),
        loose_count(txn->mt_loose_count),
        pghead_count(txn->mt_env->me_pghead ? txn->mt_env->me_pghead[0] : 0) {}
  bool operator==(const AllocMark &o) const {
    return next_pgno == o.next_pgno && dirty_room == o.dirty_room && loose_count == o.loose_count &&
           pghead_count == o.pghead_count;
  }
};

/* The key of the entry at the cursor; the index is below NUMKEYS. False when
 * the page is damaged there. */
bool key_at(MDB_cursor *mc, MDB_val *key) {
  MDB_page *mp = mc->mc_pg[mc->mc_top];
  const unsigned ki = mc->mc_ki[mc->mc_top];
  if (IS_LEAF2(mp)) {
    key->mv_size = mc->mc_db->md_pad;
    key->mv_data = LEAF2KEY(mp, ki, key->mv_size);
    return true;
  }
  MDB_node *node = mdb_node_get(mp, ki, mc->mc_txn->mt_env->me_psize);
  if (!node)
    return false;
  key->mv_size = NODEKSZ(node);
  key->mv_data = NODEKEY(node);
  return true;
}

/* The node of an existing key in a sorted-duplicate database must hold one
 * of the three representations, intact. */
bool dup_node_sane(const MDB_cursor *mc, MDB_node *leaf) {
  const uint16_t nf = NODEFLAGS(leaf);
  return (nf & F_DUPDATA) ? mdb_dups_sound(mc, leaf) : !(nf & F_BIGDATA);
}

/* With MDB_DUPFIXED a new value must have the size of the key's values. */
int check_fixed_size(const MDB_cursor *mc, MDB_node *leaf, uint32_t size) {
  if (!(mc->mc_db->md_flags & MDB_DUPFIXED))
    return MDB_SUCCESS;
  uint32_t fixed;
  const uint16_t nf = NODEFLAGS(leaf);
  if (!(nf & F_DUPDATA))
    fixed = NODEDSZ(leaf);
  else if (nf & F_SUBDATA)
    fixed = mdb_load<MDB_db>(NODEDATA(leaf)).md_pad;
  else
    fixed = MP_PAD(static_cast<MDB_page *>(NODEDATA(leaf)));
  return fixed == size ? MDB_SUCCESS : MDB_BAD_VALSIZE;
}

/* The key of the entry the cursor stands on: EINVAL when it is not
 * positioned, MDB_NOTFOUND when it is past the end of its page (after a
 * search or a delete that found nothing there). */
int current_key(MDB_cursor *mc, MDB_val *cur) {
  if (!(mc->mc_flags & C_INITIALIZED) || !mc->mc_snum)
    return EINVAL;
  if (mc->mc_ki[mc->mc_top] >= NUMKEYS(mc->mc_pg[mc->mc_top]))
    return MDB_NOTFOUND;
  return key_at(mc, cur) ? MDB_SUCCESS : mdb_corrupted(mc->mc_txn);
}

/* MDB_CURRENT: the cursor stands on an entry, and key is its key. */
int check_current(MDB_cursor *mc, MDB_val *key) {
  MDB_val cur;
  int rc = current_key(mc, &cur);
  if (rc)
    return rc;
  return mc->mc_dbx->md_cmp(key, &cur) == 0 ? MDB_SUCCESS : EINVAL;
}

/* The record of a named database, loaded when it is stale, and its handle
 * unchanged since the transaction saw it: what a search checks, for the
 * empty tree that is not searched. */
int record_in_force(MDB_cursor *mc) {
  MDB_txn *txn = mc->mc_txn;
  if (mc->mc_dbi < CORE_DBS || (*mc->mc_dbflag & (DB_DIRTY | DB_DUPDATA)))
    return MDB_SUCCESS;
  if (TXN_DBI_CHANGED(txn, mc->mc_dbi))
    return MDB_BAD_DBI;
  if (!(*mc->mc_dbflag & DB_STALE))
    return MDB_SUCCESS;
  int rc = mdb_page_search(mc, nullptr, MDB_PS_ROOTONLY);
  if (rc == MDB_NOTFOUND && !(*mc->mc_dbflag & DB_STALE))
    rc = MDB_SUCCESS; /* reloaded: the tree is empty */
  return rc;
}

/* Finds where key goes. With MDB_NOOVERWRITE an existing key answers
 * MDB_KEYEXIST and its value is handed back in *data. */
int position(MDB_cursor *mc, MDB_val *key, MDB_val *data, unsigned flags, Place *place) {
  int rc = record_in_force(mc);
  if (rc)
    return rc;
  if (mc->mc_db->md_root == P_INVALID) {
    mc->mc_snum = mc->mc_top = 0;
    mc->mc_flags &= ~C_INITIALIZED;
    *place = Place::EmptyTree;
    return MDB_SUCCESS;
  }
  MDB_val k2, d2;
  if (flags & MDB_APPEND) {
    rc = mdb_cursor_last(mc, &k2, &d2);
    if (rc == MDB_SUCCESS) {
      if (mc->mc_dbx->md_cmp(key, &k2) <= 0)
        return MDB_KEYEXIST;
      mc->mc_ki[mc->mc_top]++;
      rc = MDB_NOTFOUND;
    }
  } else {
    int exact = 0;
    rc = mdb_cursor_set(mc, key, &d2, MDB_SET, &exact);
    if (rc == MDB_SUCCESS && (flags & MDB_NOOVERWRITE)) {
      *data = d2;
      return MDB_KEYEXIST;
    }
  }
  if (rc == MDB_NOTFOUND) {
    *place = Place::NewKey;
    return MDB_SUCCESS;
  }
  *place = Place::Exists;
  return rc;
}

/* MDB_CURRENT in a sorted-duplicate database: the value may be rewritten in
 * place only when it is the current duplicate's size and sorts where it
 * does (a single value only needs the size). */
int current_in_place(MDB_cursor *mc, MDB_node *leaf, MDB_val *data, bool *in_place) {
  if (!(NODEFLAGS(leaf) & F_DUPDATA)) {
    *in_place = NODEDSZ(leaf) == data->mv_size;
    return MDB_SUCCESS;
  }
  MDB_val cur;
  int rc = current_key(&mc->mc_xcursor->mx_cursor, &cur);
  if (rc)
    return rc;
  *in_place = cur.mv_size == data->mv_size && mc->mc_dbx->md_dcmp(data, &cur) == 0;
  return MDB_SUCCESS;
}

/* MDB_CURRENT with a duplicate that would sort elsewhere or change size:
 * the current duplicate is deleted and the value stored by the normal path.
 * The key and value are copied first, since they may point into the pages
 * the delete changes. A failure of the second half fails the transaction. */
int replace_by_reinsert(MDB_cursor *mc, MDB_val *key, MDB_val *data) {
  unsigned char kbuf[MDB_MAXKEYSIZE], vbuf[MDB_MAXKEYSIZE];
  std::memcpy(kbuf, key->mv_data, key->mv_size);
  std::memcpy(vbuf, data->mv_data, data->mv_size);
  MDB_val k = {key->mv_size, kbuf}, d = {data->mv_size, vbuf};
  int rc = mdb_cursor_del(mc, 0);
  if (rc)
    return rc;
  rc = mdb_cursor_put(mc, &k, &d, 0);
  if (rc)
    mc->mc_txn->mt_flags |= MDB_TXN_ERROR;
  return rc;
}

/* A new root leaf for an empty tree. */
int make_root(MDB_cursor *mc) {
  MDB_txn *txn = mc->mc_txn;
  MDB_env *env = txn->mt_env;
  MDB_page *np;
  int rc = mdb_page_alloc(txn, 1, &np, MDB_ALLOC_INSERT);
  if (rc)
    return rc;
  uint16_t flags = P_LEAF;
  /* Fixed-size keys without nodes only in the value trees of
   * MDB_DUPFIXED databases: anywhere else they would drop the data. */
  if ((mc->mc_flags & C_SUB) && (mc->mc_db->md_flags & MDB_DUPFIXED)) {
    flags |= P_LEAF2;
    SET_MP_PAD(np, uint16_t(mc->mc_db->md_pad));
  }
  mdb_page_init(np, flags, env->me_psize, mdb_page_trailer(env));
  mc->mc_snum = mc->mc_top = 0;
  if ((rc = mdb_cursor_push(mc, np)))
    return rc;
  mc->mc_ki[0] = 0;
  mc->mc_db->md_root = np->mp_pgno;
  mc->mc_db->md_depth++;
  mc->mc_db->md_leaf_pages++;
  *mc->mc_dbflag |= DB_DIRTY;
  mc->mc_flags |= C_INITIALIZED;
  return MDB_SUCCESS;
}

/* After a key rewrite on the first slot of a page: the nearest level above
 * whose index is not 0 holds the separator naming this key. */
int fix_parent(MDB_cursor *mc, MDB_val *key) {
  if (!mc->mc_top || mc->mc_ki[mc->mc_top])
    return MDB_SUCCESS;
  unsigned dtop = 1;
  mc->mc_top--;
  while (mc->mc_top && !mc->mc_ki[mc->mc_top]) {
    mc->mc_top--;
    dtop++;
  }
  int rc = MDB_SUCCESS;
  if (mc->mc_ki[mc->mc_top] && (rc = mdb_update_key(mc, key, MDB_ALLOC_INSERT)))
    mc->mc_txn->mt_flags |= MDB_TXN_ERROR; /* the separator may be half moved */
  /* Relative: a root split in the update has raised the whole stack. */
  mc->mc_top += dtop;
  return rc;
}

/* Replaces an overflow value. The run is kept when it is long enough and
 * belongs to this transaction (dirty here, dirty in an ancestor: a private
 * copy, or spilled: brought back); otherwise it is released and *done stays
 * false so that the node is added anew. */
int replace_overflow(MDB_cursor *mc, MDB_node *leaf, MDB_val *data, unsigned flags, bool *done) {
  MDB_txn *txn = mc->mc_txn;
  MDB_env *env = txn->mt_env;
  const unsigned psize = env->me_psize;
  const MDB_bigref ref = mdb_load<MDB_bigref>(NODEDATA(leaf));
  MDB_page *omp;
  int rc = mdb_page_get(txn, mc->mc_flags, ref.op_pgno, int(ref.op_pages), &omp);
  if (rc)
    return rc;
  if (!IS_OVERFLOW(omp) || MP_PAGES(omp) != ref.op_pages || !ref.op_pages ||
      uint64_t(ref.op_pgno) + ref.op_pages > txn->mt_next_pgno)
    return mdb_corrupted(txn);
  if (mdb_run_pages(env, data->mv_size) > ref.op_pages || omp->mp_txnid < txn->mt_txnid) {
    mdb_page_unref(txn, omp); /* the lookup's own: the freeing lets go of the cursors' */
    return mdb_ovpage_free(mc, omp);
  }

  if (omp->mp_txnid < txn->mt_workid) {
    MDB_page *np;
    if (omp->mp_txnid > txn->mt_txnid) {
      /* Dirty in an ancestor: change a copy of our own under the same
       * number. Without MDB_RESERVE only what the new value leaves of the
       * run needs copying. */
      if (!(np = mdb_page_malloc(txn, ref.op_pages))) {
        txn->mt_flags |= MDB_TXN_ERROR;
        return ENOMEM;
      }
      MDB_ID2 id2 = {ref.op_pgno, np};
      int rc2 = mdb_mid2l_insert(txn->mt_dirty_list, &id2);
      mdb_eassert(env, rc2 == 0);
      const uint64_t total = uint64_t(ref.op_pages) * psize;
      uint64_t head = total;
      if (!(flags & MDB_RESERVE)) {
        const uint64_t off = (PAGEHDRSZ + uint64_t(data->mv_size)) & ~uint64_t(3);
        std::memcpy(mdb_bytes(np) + off, mdb_bytes(omp) + off, size_t(total - off));
        head = PAGEHDRSZ;
      }
      std::memcpy(np, omp, size_t(head));
      np->mp_txnid = txn->mt_workid;
    } else if ((rc = mdb_page_unspill(txn, omp, &np))) {
      return rc;
    }
    omp = np;
  }
  SET_NODEDSZ(leaf, data->mv_size);
  if (flags & MDB_RESERVE)
    data->mv_data = METADATA(omp);
  else if (data->mv_size)
    std::memcpy(METADATA(omp), data->mv_data, data->mv_size);
  *done = true;
  return MDB_SUCCESS;
}

/* Replaces the value of the existing node at the cursor: in place (*done),
 * or by removing the node so that the caller adds it anew. */
int replace_value(Put &p, MDB_node *leaf, bool *done) {
  MDB_cursor *mc = p.mc;
  *done = false;
  const uint16_t nf = NODEFLAGS(leaf);
  /* A plain put never overwrites a named database's record, nor the
   * reverse. */
  if ((nf ^ p.flags) & F_SUBDATA)
    return MDB_INCOMPATIBLE;
  if (nf & F_BIGDATA) {
    int rc = replace_overflow(mc, leaf, p.data, p.flags, done);
    if (rc || *done)
      return rc;
  } else if (p.data->mv_size == NODEDSZ(leaf)) {
    void *old = NODEDATA(leaf);
    if (p.flags & MDB_RESERVE) {
      p.data->mv_data = old;
      *done = true;
      return MDB_SUCCESS;
    }
    if (!(mc->mc_flags & C_SUB)) {
      if (p.data->mv_size)
        std::memmove(old, p.data->mv_data, p.data->mv_size);
      *done = true;
      return MDB_SUCCESS;
    }
    /* In a value tree the value is the key. */
    if (p.key->mv_size == NODEKSZ(leaf)) {
      std::memmove(NODEKEY(leaf), p.key->mv_data, p.key->mv_size);
      *done = true;
      return fix_parent(mc, p.key);
    }
  }
  mdb_node_del(mc, 0);
  return MDB_SUCCESS;
}

/* Copies the sub-page fp (old_size bytes) into mp, which is offset bytes
 * larger: header with the given flags, pointer array, and the nodes (or
 * fixed-size keys) kept at the same distance from the end. */
void copy_subpage(MDB_page *mp, MDB_page *fp, uint16_t flags, uint32_t old_size, uint32_t offset) {
  const unsigned n = NUMKEYS(fp);
  SET_MP_FLAGS(mp, flags);
  SET_MP_PAD(mp, MP_PAD(fp));
  SET_MP_LOWER(mp, MP_LOWER(fp));
  SET_MP_UPPER(mp, indx_t(MP_UPPER(fp) + offset));
  if (flags & P_LEAF2) {
    std::memcpy(METADATA(mp), METADATA(fp), size_t(n) * MP_PAD(fp));
    return;
  }
  std::memcpy(mdb_bytes(mp) + PAGEHDRSZ + MP_UPPER(mp), mdb_bytes(fp) + PAGEHDRSZ + MP_UPPER(fp),
              old_size - PAGEHDRSZ - MP_UPPER(fp));
  for (unsigned i = 0; i < n; i++)
    SET_MP_PTR(mp, i, indx_t(MP_PTR(fp, i) + offset));
}

/* A sub-database for the values of a sub-page: its record, and one new page
 * as its root. */
int make_subdb(Put &p, MDB_page *fp, uint16_t *fp_flags, MDB_page **root) {
  MDB_cursor *mc = p.mc;
  MDB_db &db = p.subdb;
  db = MDB_db{};
  if (mc->mc_db->md_flags & MDB_DUPFIXED) {
    *fp_flags |= P_LEAF2;
    db.md_pad = MP_PAD(fp);
    db.md_flags =
        uint16_t(MDB_DUPFIXED | ((mc->mc_db->md_flags & MDB_INTEGERDUP) ? MDB_INTEGERKEY : 0));
  }
  db.md_depth = 1;
  db.md_leaf_pages = 1;
  db.md_entries = NUMKEYS(fp);
  int rc = mdb_page_alloc(mc->mc_txn, 1, root, MDB_ALLOC_INSERT);
  if (rc)
    return rc;
  db.md_root = (*root)->mp_pgno;
  p.sub_root = *root;
  p.xdata.mv_size = sizeof(MDB_db);
  p.xdata.mv_data = &db;
  p.flags |= F_DUPDATA | F_SUBDATA;
  return MDB_SUCCESS;
}

/* The node data for a key's duplicates after growth: the sub-page fp
 * (old_size bytes; a header in the scratch page for a single value or a new
 * key) becomes a sub-page of new_size bytes in the scratch page, or, when
 * the node would pass me_nodemax (or to_subdb), a sub-database. The old node
 * of an existing key is removed; the caller adds the new one. */
int build_dups(Put &p, MDB_page *fp, uint32_t old_size, uint32_t new_size, bool to_subdb) {
  MDB_env *env = p.env;
  MDB_page *mp = static_cast<MDB_page *>(env->me_pbuf);
  uint16_t fp_flags = MP_FLAGS(fp);
  uint32_t offset = new_size - old_size;
  if (to_subdb || NODESIZE + uint64_t(p.key->mv_size) + new_size > env->me_nodemax) {
    fp_flags &= ~P_SUBP;
    int rc = make_subdb(p, fp, &fp_flags, &mp);
    if (rc)
      return rc;
    offset = env->me_psize - mdb_page_trailer(env) - old_size;
  } else {
    p.xdata.mv_size = new_size;
    p.xdata.mv_data = mp;
  }
  if (mp != fp)
    copy_subpage(mp, fp, fp_flags, old_size, offset);
  p.rdata = &p.xdata;
  p.flags |= F_DUPDATA;
  p.do_sub = true;
  if (!p.insert_key)
    mdb_node_del(p.mc, 0);
  return MDB_SUCCESS;
}

/* A new key of a sorted-duplicate database whose node would pass
 * me_nodemax (small pages only): its value starts a sub-database. */
int new_key_subdb(Put &p) {
  MDB_page *fp = static_cast<MDB_page *>(p.env->me_pbuf);
  SET_MP_FLAGS(fp, P_LEAF);
  SET_MP_PAD(fp, uint16_t(p.data->mv_size));
  SET_MP_LOWER(fp, 0);
  SET_MP_UPPER(fp, 0);
  return build_dups(p, fp, PAGEHDRSZ, PAGEHDRSZ, true);
}

/* An existing key of a sorted-duplicate database: prepares its node for
 * one more value. */
int prepare_dups(Put &p, MDB_node *leaf, Next *next) {
  MDB_cursor *mc = p.mc;
  MDB_txn *txn = mc->mc_txn;
  MDB_page *leafpage = mc->mc_pg[mc->mc_top];
  MDB_page *pbuf = static_cast<MDB_page *>(p.env->me_pbuf);
  const bool dupfixed = (mc->mc_db->md_flags & MDB_DUPFIXED) != 0;
  const uint16_t nf = NODEFLAGS(leaf);
  pbuf->mp_pgno = leafpage->mp_pgno;
  pbuf->mp_txnid = txn->mt_txnid;

  if (!(nf & F_DUPDATA)) {
    MDB_val old = {NODEDSZ(leaf), NODEDATA(leaf)};
    if (p.flags == MDB_CURRENT) {
      *next = Next::Replace;
      return MDB_SUCCESS;
    }
    if (mc->mc_dbx->md_dcmp(p.data, &old) == 0) {
      if (p.flags & (MDB_NODUPDATA | MDB_APPENDDUP))
        return MDB_KEYEXIST;
      *next = Next::Replace;
      return MDB_SUCCESS;
    }
    /* The single value becomes the first duplicate: set it aside in the
     * scratch page behind a sub-page header sized for both values (with
     * MDB_DUPFIXED, for two more). */
    p.dkey.mv_size = old.mv_size;
    p.dkey.mv_data = std::memcpy(mdb_bytes(pbuf) + PAGEHDRSZ, old.mv_data, old.mv_size);
    const uint32_t dsize = p.data->mv_size;
    uint32_t size = PAGEHDRSZ + old.mv_size + dsize;
    uint16_t flags = P_LEAF | P_SUBP;
    if (dupfixed) {
      flags |= P_LEAF2;
      SET_MP_PAD(pbuf, uint16_t(dsize));
      size += 2 * dsize;
    } else {
      size += 2 * (sizeof(indx_t) + NODESIZE) + (old.mv_size & 1) + (dsize & 1);
    }
    SET_MP_FLAGS(pbuf, flags);
    SET_MP_LOWER(pbuf, 0);
    SET_MP_UPPER(pbuf, indx_t(size - PAGEHDRSZ));
    *next = Next::AddNode;
    return build_dups(p, pbuf, size, size, false);
  }

  if (nf & F_SUBDATA) {
    p.flags |= F_DUPDATA | F_SUBDATA;
    *next = Next::PutSub;
    return MDB_SUCCESS;
  }

  MDB_page *fp = static_cast<MDB_page *>(NODEDATA(leaf));
  const uint32_t old_size = NODEDSZ(leaf);
  if (p.flags == MDB_CURRENT || (dupfixed && mdb_leaf2_has_room(fp, MP_PAD(fp)))) {
    /* The sub-page takes the value where it is. */
    mdb_store<pgno_t>(fp, leafpage->mp_pgno);
    mc->mc_xcursor->mx_cursor.mc_pg[0] = fp;
    mc->mc_xcursor->mx_db.md_root = leafpage->mp_pgno;
    p.flags |= F_DUPDATA;
    *next = Next::PutSub;
    return MDB_SUCCESS;
  }
  /* A value already there needs no room: growing for it would only waste
   * the node's space. */
  MDB_cursor *sub = &mc->mc_xcursor->mx_cursor;
  int rc = mdb_xcursor_enter(mc, leaf);
  if (rc)
    return rc;
  MDB_val probe = *p.data;
  int exact = 0;
  rc = mdb_cursor_set(sub, &probe, nullptr, MDB_SET, &exact);
  if (rc == MDB_SUCCESS) {
    *next = Next::Done;
    return (p.flags & (MDB_NODUPDATA | MDB_APPENDDUP)) ? MDB_KEYEXIST : MDB_SUCCESS;
  }
  if (rc != MDB_NOTFOUND)
    return rc;
  const uint32_t grow =
      dupfixed ? 4u * MP_PAD(fp) : uint32_t(mdb_even(NODESIZE + sizeof(indx_t) + p.data->mv_size));
  *next = Next::AddNode;
  return build_dups(p, fp, old_size, old_size + grow, false);
}

/* Adds the node at the cursor, splitting the page when it is full. A failure
 * fails the transaction, unless the key was new and nothing was allocated
 * (then nothing changed, as when a full map refuses the first page). */
int add_node(Put &p, const AllocMark &before) {
  MDB_cursor *mc = p.mc;
  MDB_page *mp = mc->mc_pg[mc->mc_top];
  unsigned nflags = p.flags & PUT_NODE_FLAGS;
  bool room;
  if (IS_LEAF2(mp)) {
    if (p.key->mv_size != mc->mc_db->md_pad)
      return MDB_BAD_VALSIZE;
    room = mdb_leaf2_has_room(mp, p.key->mv_size);
  } else {
    uint64_t s = NODESIZE + uint64_t(p.key->mv_size) + p.rdata->mv_size;
    if (s > p.env->me_nodemax)
      s = NODESIZE + uint64_t(p.key->mv_size) + sizeof(MDB_bigref);
    room = SIZELEFT(mp) >= 0 && uint64_t(SIZELEFT(mp)) >= mdb_even(s) + sizeof(indx_t);
  }
  int rc;
  if (!room) {
    /* A sub-page may have to grow later: no append split for it. */
    if ((p.flags & (F_DUPDATA | F_SUBDATA)) == F_DUPDATA)
      nflags &= ~MDB_APPEND;
    if (!p.insert_key)
      nflags |= MDB_SPLIT_REPLACE;
    rc = mdb_page_split(mc, p.key, p.rdata, P_INVALID, nflags, MDB_ALLOC_INSERT);
  } else {
    rc = mdb_node_add(mc, mc->mc_ki[mc->mc_top], p.key, p.rdata, 0, nflags, MDB_ALLOC_INSERT);
    if (rc == MDB_SUCCESS)
      mdb_cursors_refresh(mc, p.insert_key);
  }
  if (rc && !(rc == MDB_MAP_FULL && p.insert_key && AllocMark(mc->mc_txn) == before))
    mc->mc_txn->mt_flags |= MDB_TXN_ERROR;
  return rc;
}

/* An error after the key's new node exists (or its old node is gone). */
int fail_tail(MDB_cursor *mc, int rc) {
  if (rc == MDB_KEYEXIST) {
    mdb_problem_set("should not happen, we deleted that item");
    rc = MDB_PROBLEM;
  }
  mc->mc_txn->mt_flags |= MDB_TXN_ERROR;
  return rc;
}

/* Stores the value in the key's duplicate tree: the set-aside first value,
 * then the new one. */
int put_sub(Put &p) {
  MDB_cursor *mc = p.mc;
  MDB_xcursor *mx = mc->mc_xcursor;
  const unsigned top = mc->mc_top;
  MDB_page *mp = mc->mc_pg[top];
  MDB_node *leaf = NODEPTR(mp, mc->mc_ki[top]);
  MDB_val empty = {0, empty_value};
  unsigned xflags;
  int rc;
  if ((p.flags & (MDB_CURRENT | MDB_APPENDDUP)) == MDB_CURRENT) {
    xflags = MDB_CURRENT | MDB_NOSPILL;
  } else {
    if ((rc = mdb_xcursor_enter(mc, leaf)))
      return fail_tail(mc, rc);
    xflags = MDB_NOSPILL | ((p.flags & MDB_NODUPDATA) ? MDB_NOOVERWRITE : 0u);
  }
  if (p.sub_root)
    mx->mx_cursor.mc_pg[0] = p.sub_root;
  const bool converted = p.dkey.mv_size != 0;
  if (converted && (rc = mdb_cursor_put(&mx->mx_cursor, &p.dkey, &empty, xflags)))
    return fail_tail(mc, rc);
  if (!(NODEFLAGS(leaf) & F_SUBDATA) || p.sub_root) {
    /* Other cursors on this key take the new sub-page or sub-database. */
    for (MDB_cursor *m2 = mc->mc_txn->mt_cursors[mc->mc_dbi]; m2; m2 = m2->mc_next) {
      if (m2 == mc || m2->mc_snum < mc->mc_snum || !(m2->mc_flags & C_INITIALIZED) ||
          m2->mc_pg[top] != mp)
        continue;
      if (m2->mc_ki[top] == mc->mc_ki[top])
        mdb_xcursor_follow(m2, mx, converted);
      else if (!p.insert_key)
        mdb_xcursor_refresh(m2, top, mp);
    }
  }
  const uint32_t ecount = mx->mx_db.md_entries;
  if (p.flags & MDB_APPENDDUP)
    xflags |= MDB_APPEND;
  rc = mdb_cursor_put(&mx->mx_cursor, p.data, &empty, xflags);
  if (p.flags & F_SUBDATA) {
    mdb_store<MDB_db>(NODEDATA(leaf), mx->mx_db);
    mdb_xcursors_share(mc);
  }
  p.insert_data = mx->mx_db.md_entries != ecount;
  return rc;
}

/* Stores one value; the cursor is positioned and its path writable. */
int put_one(Put &p) {
  MDB_cursor *mc = p.mc;
  MDB_txn *txn = mc->mc_txn;
  const AllocMark before(txn);
  Next next = Next::AddNode;
  int rc;
  p.rdata = p.data;
  p.insert_data = p.insert_key;
  if (p.insert_key) {
    if (is_dupsort(mc) &&
        NODESIZE + uint64_t(p.key->mv_size) + p.data->mv_size > p.env->me_nodemax &&
        (rc = new_key_subdb(p)))
      return rc;
  } else {
    MDB_page *mp = mc->mc_pg[mc->mc_top];
    if (IS_LEAF2(mp)) {
      /* A value tree of fixed-size values: the value is the slot. */
      if (p.key->mv_size != mc->mc_db->md_pad)
        return MDB_BAD_VALSIZE;
      std::memcpy(LEAF2KEY(mp, mc->mc_ki[mc->mc_top], p.key->mv_size), p.key->mv_data,
                  p.key->mv_size);
      return fix_parent(mc, p.key);
    }
    MDB_node *leaf = mdb_node_get(mp, mc->mc_ki[mc->mc_top], p.env->me_psize);
    if (!leaf)
      return mdb_corrupted(txn);
    next = Next::Replace;
    if (is_dupsort(mc) && ((rc = prepare_dups(p, leaf, &next)) || next == Next::Done))
      return rc;
    if (next == Next::Replace) {
      bool done;
      if ((rc = replace_value(p, leaf, &done)) || done)
        return rc;
      next = Next::AddNode;
    }
  }
  rc = MDB_SUCCESS;
  if (next == Next::AddNode && (rc = add_node(p, before)))
    return rc;
  if (p.do_sub || next == Next::PutSub)
    rc = put_sub(p);
  if (p.insert_data)
    mc->mc_db->md_entries++;
  if (p.insert_key) {
    if (rc)
      return fail_tail(mc, rc);
    mc->mc_flags |= C_INITIALIZED;
  }
  return rc;
}

}  // namespace

int mdb_cursor_put(MDB_cursor *mc, MDB_val *key, MDB_val *data, unsigned int flags) {
  if (!mc || !key || !data)
    return EINVAL;
  MDB_txn *txn = mc->mc_txn;
  MDB_env *env = txn->mt_env;
  uint32_t dcount = 0;
  if (flags & MDB_MULTIPLE) {
    dcount = data[1].mv_size;
    data[1].mv_size = 0;
    if ((mc->mc_db->md_flags & (MDB_DUPSORT | MDB_DUPFIXED)) != (MDB_DUPSORT | MDB_DUPFIXED))
      return MDB_INCOMPATIBLE;
    if (flags & MDB_CURRENT)
      return EINVAL;
  }
  if (txn->mt_flags & (MDB_RDONLY | MDB_TXN_BLOCKED))
    return (txn->mt_flags & MDB_RDONLY) ? EACCES : MDB_BAD_TXN;
  /* Keys are 1 to maxkey bytes; so are sorted-duplicate values, which are
   * the keys of their value tree. */
  const unsigned maxkey = mdb_env_maxkey(env);
  if (key->mv_size - 1u >= maxkey)
    return MDB_BAD_VALSIZE;
  if (is_dupsort(mc)) {
    if (data->mv_size - 1u >= maxkey)
      return MDB_BAD_VALSIZE;
    /* The value is copied into the tree's keys: there is nothing to reserve. */
    if (flags & MDB_RESERVE)
      return EINVAL;
  }
  if ((flags & MDB_MULTIPLE) && !dcount)
    return MDB_SUCCESS;

  Place place = Place::Exists;
  int rc = (flags & MDB_CURRENT) ? check_current(mc, key) : position(mc, key, data, flags, &place);
  if (rc)
    return rc;
  if (place == Place::Exists && is_dupsort(mc)) {
    MDB_node *leaf = mdb_node_get(mc->mc_pg[mc->mc_top], mc->mc_ki[mc->mc_top], env->me_psize);
    if (!leaf || !dup_node_sane(mc, leaf))
      return mdb_corrupted(txn);
    if ((rc = check_fixed_size(mc, leaf, data->mv_size)))
      return rc;
    if (flags & MDB_CURRENT) {
      bool in_place;
      if ((rc = current_in_place(mc, leaf, data, &in_place)))
        return rc;
      if (!in_place)
        return replace_by_reinsert(mc, key, data);
      flags = MDB_CURRENT;
    }
  }

  mc->mc_flags &= ~C_DEL;
  if (!(flags & MDB_NOSPILL)) {
    MDB_val estimate = *data;
    if (flags & MDB_MULTIPLE)
      estimate.mv_size =
          uint32_t(std::min<uint64_t>(uint64_t(data->mv_size) * dcount, 0xFFFFFFFFu));
    if ((rc = mdb_page_spill(mc, key, &estimate)))
      return rc;
  }
  rc = (place == Place::EmptyTree) ? make_root(mc) : mdb_cursor_touch(mc, MDB_ALLOC_INSERT);
  if (rc)
    return rc;

  /* A key or value read from the leaf about to change (a cursor's key handed
   * back with MDB_CURRENT) would move with the nodes the change shifts, so
   * the new node would take other bytes: such a key or value is copied
   * first. */
  unsigned char key_bytes[MDB_MAXKEYSIZE];
  MDB_val key_copy, data_copy;
  struct Owned {
    void *ptr = nullptr;
    ~Owned() { mdb_free(ptr); }
  } data_bytes;
  if (place == Place::Exists && !(mc->mc_flags & C_SUB)) {
    const unsigned char *leaf = mdb_bytes(mc->mc_pg[mc->mc_top]);
    auto in_leaf = [&](const MDB_val *v) {
      const unsigned char *at = mdb_bytes(v->mv_data);
      return v->mv_size && at >= leaf && at < leaf + env->me_psize;
    };
    if (in_leaf(key) && key->mv_size <= sizeof key_bytes) {
      std::memcpy(key_bytes, key->mv_data, key->mv_size);
      key_copy = {key->mv_size, key_bytes};
      key = &key_copy;
    }
    if (!(flags & (MDB_MULTIPLE | MDB_RESERVE)) && in_leaf(data)) {
      if (!(data_bytes.ptr = mdb_malloc(data->mv_size)))
        return ENOMEM;
      std::memcpy(data_bytes.ptr, data->mv_data, data->mv_size);
      data_copy = {data->mv_size, data_bytes.ptr};
      data = &data_copy;
    }
  }

  Put p{};
  p.mc = mc;
  p.env = env;
  p.key = key;
  p.data = data;
  p.flags = flags;
  p.insert_key = place != Place::Exists;
  for (uint32_t stored = 0;;) {
    rc = put_one(p);
    if (rc || !(flags & MDB_MULTIPLE))
      return rc;
    data[1].mv_size = ++stored;
    if (stored >= dcount)
      return MDB_SUCCESS;
    /* The next value of the run goes under the same key, which now exists. */
    data[0].mv_data = mdb_bytes(data[0].mv_data) + data[0].mv_size;
    p = Put{};
    p.mc = mc;
    p.env = env;
    p.key = key;
    p.data = data;
    p.flags = flags;
  }
}
