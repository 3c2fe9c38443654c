// Cursor delete, rebalance and merge, and freeing whole trees.
//
// mdb_cursor_del removes the pair at a cursor (or every value of its key)
// and mdb_rebalance brings the tree back into shape. Invariants kept:
// - Every page but the root holds at least one node and is at least a
//   quarter full (leaves), or at least two nodes (branches); a page that
//   falls below borrows one node from a neighbour that can spare it, or is
//   merged into it, which takes a separator from the parent and may
//   rebalance the parent in turn. A root branch with one child collapses;
//   an empty root leaves an empty tree (md_root P_INVALID, depth 0).
// - The separator of a page is a lower bound of its keys; it changes only
//   when nodes move between pages or pages merge. Node 0 of a branch page
//   has no key.
// - Every cursor keeps naming the entry it stood on; a cursor whose entry
//   was deleted gets C_DEL and stands on the entry that followed (on the
//   next page, or with C_EOF at the end), so that MDB_NEXT returns it.
// - Pages that leave a tree become loose (reused by this transaction) or go
//   to the transaction's freed list; none is lost and none is listed twice.
// Every page made writable or allocated here uses the deletion kind, which
// may grow the map past the maximum file size.
#include "mdb_delete.h"
#include "mdb_hooks.h"
#include "mdb_search.h"
#include "mdb_cursor_read.h"
#include "mdb_alloc.h"
#include "mdb_cow.h"
#include "mdb_node.h"

#include <cerrno>

namespace {

constexpr unsigned LEAF_FILL_THRESHOLD = 250; /* tenths of a percent */

/* The used part of a page in tenths of a percent (0 empty, 1000 full). */
unsigned page_fill(const MDB_env *env, const MDB_page *mp) {
  const uint32_t psize = env->me_psize;
  return (1000u * (psize - uint32_t(SIZELEFT(mp))) - 16000u) / (psize - PAGEHDRSZ);
}

struct Thresholds {
  unsigned fill;
  unsigned minkeys;
};
Thresholds thresholds(const MDB_page *mp) {
  return IS_BRANCH(mp) ? Thresholds{1, 2} : Thresholds{LEAF_FILL_THRESHOLD, 1};
}

/* The pages a descent pushed onto a cursor that is cut back afterwards:
 * under the remap cache they stay held while a key found in them is in
 * use, and are let go when this goes. */
class DescentPages {
 public:
  explicit DescentPages(MDB_txn *txn) : txn_(txn) {}
  ~DescentPages() {
    for (unsigned i = 0; i < n_; i++)
      mdb_page_unref(txn_, pg_[i]);
  }
  DescentPages(const DescentPages &) = delete;
  DescentPages &operator=(const DescentPages &) = delete;
  /* Takes over mc's pages from level from up. */
  void take(const MDB_cursor *mc, unsigned from) {
    for (unsigned i = from; i < mc->mc_snum && n_ < CURSOR_STACK; i++)
      pg_[n_++] = mc->mc_pg[i];
  }

 private:
  MDB_txn *txn_;
  MDB_page *pg_[CURSOR_STACK];
  unsigned n_ = 0;
};

/* The first key of the lowest leaf below the branch node at mc's index:
 * the key node 0 of a branch page stands for. mc's stack is extended down
 * to that leaf; callers use a copy or restore it, and held keeps the pages
 * pushed (the key points into the last). */
int lowest_key(MDB_cursor *mc, MDB_val *key, DescentPages *held) {
  MDB_txn *txn = mc->mc_txn;
  MDB_page *mp = mc->mc_pg[mc->mc_top];
  MDB_node *node = mdb_node_get(mp, mc->mc_ki[mc->mc_top], txn->mt_env->me_psize);
  if (!node)
    return mdb_corrupted(txn);
  MDB_page *child;
  int rc = mdb_page_get(txn, mc->mc_flags, NODEPGNO(node), 1, &child);
  if (rc)
    return rc;
  if ((rc = mdb_cursor_push(mc, child))) {
    mdb_page_unref(txn, child);
    txn->mt_flags |= MDB_TXN_ERROR;
    return rc;
  }
  const unsigned from = mc->mc_top;
  rc = mdb_page_search_root(mc, nullptr, MDB_PS_FIRST);
  held->take(mc, from);
  if (rc)
    return rc;
  MDB_page *leaf = mc->mc_pg[mc->mc_top];
  if (!NUMKEYS(leaf))
    return mdb_corrupted(txn);
  if (IS_LEAF2(leaf)) {
    key->mv_size = mc->mc_db->md_pad;
    key->mv_data = LEAF2KEY(leaf, 0, key->mv_size);
    return MDB_SUCCESS;
  }
  MDB_node *first = mdb_node_get(leaf, 0, txn->mt_env->me_psize);
  if (!first)
    return mdb_corrupted(txn);
  key->mv_size = NODEKSZ(first);
  key->mv_data = NODEKEY(first);
  return MDB_SUCCESS;
}

/* The key of the entry at index i of mp (a P_LEAF2 key or a node's key). */
MDB_val entry_key(MDB_cursor *mc, MDB_page *mp, unsigned i) {
  MDB_val key;
  if (IS_LEAF2(mp)) {
    key.mv_size = mc->mc_db->md_pad;
    key.mv_data = LEAF2KEY(mp, i, key.mv_size);
  } else {
    MDB_node *node = NODEPTR(mp, i);
    key.mv_size = NODEKSZ(node);
    key.mv_data = NODEKEY(node);
  }
  return key;
}

/* After the first entry of mc's page changed: the parent's separator for
 * the page becomes its new first key (unless the page is its parent's
 * first child, whose separator is never compared), and on a branch page
 * node 0 loses its key again. */
int update_separators(MDB_cursor *mc) {
  MDB_page *mp = mc->mc_pg[mc->mc_top];
  int rc;
  if (mc->mc_ki[mc->mc_top - 1] != 0) {
    MDB_val key = entry_key(mc, mp, 0);
    MDB_cursor_scratch scratch(mc);
    MDB_cursor &mn = scratch.cursor();
    mn.mc_snum--;
    mn.mc_top--;
    MDB_tracking track(&mn);
    if ((rc = mdb_update_key(&mn, &key, MDB_ALLOC_DELETE)))
      return rc;
  }
  if (IS_BRANCH(mp)) {
    MDB_val nullkey = {0, nullptr};
    const indx_t ix = mc->mc_ki[mc->mc_top];
    mc->mc_ki[mc->mc_top] = 0;
    rc = mdb_update_key(mc, &nullkey, MDB_ALLOC_DELETE);
    mc->mc_ki[mc->mc_top] = ix;
    /* A shorter key always fits. */
    mdb_eassert(mc->mc_txn->mt_env, rc == MDB_SUCCESS);
  }
  return MDB_SUCCESS;
}

/* Whether two pages may exchange nodes: the same kind in the same tree. */
bool same_kind(const MDB_page *a, const MDB_page *b) {
  const unsigned kind = P_BRANCH | P_LEAF | P_LEAF2;
  return (MP_FLAGS(a) & kind) == (MP_FLAGS(b) & kind);
}

/* The root lost its last node, or is a branch with a single child. */
int rebalance_root(MDB_cursor *mc) {
  MDB_txn *txn = mc->mc_txn;
  MDB_db *db = mc->mc_db;
  MDB_page *mp = mc->mc_pg[0];
  int rc;
  if (IS_SUBP(mp))
    return MDB_SUCCESS; /* a sub-page shrinks with its node instead */
  if (NUMKEYS(mp) == 0) {
    db->md_root = P_INVALID;
    db->md_depth = 0;
    db->md_leaf_pages = 0;
    if ((rc = mdb_page_loose(mc, mp)))
      return rc;
    mc->mc_snum = mc->mc_top = 0;
    mc->mc_flags &= ~C_INITIALIZED;
    for (MDB_cursor *m2 = txn->mt_cursors[mc->mc_dbi]; m2; m2 = m2->mc_next) {
      MDB_cursor *m3 = mdb_cursor_peer(m2, mc);
      if (!m3 || !(m3->mc_flags & C_INITIALIZED) || !m3->mc_snum || m3->mc_pg[0] != mp)
        continue;
      m3->mc_snum = m3->mc_top = 0;
      m3->mc_flags &= ~C_INITIALIZED;
    }
    return MDB_SUCCESS;
  }
  if (!IS_BRANCH(mp) || NUMKEYS(mp) != 1)
    return MDB_SUCCESS;
  MDB_node *node = mdb_node_get(mp, 0, txn->mt_env->me_psize);
  if (!node)
    return mdb_corrupted(txn);
  if ((rc = mdb_page_loose(mc, mp)))
    return rc;
  db->md_root = NODEPGNO(node);
  if ((rc = mdb_page_get(txn, mc->mc_flags, db->md_root, 1, &mc->mc_pg[0])))
    return rc;
  db->md_depth--;
  db->md_branch_pages--;
  /* The levels below move up one; the caller adjusts mc_snum. */
  mc->mc_ki[0] = mc->mc_ki[1];
  for (unsigned i = 1; i < db->md_depth; i++) {
    mc->mc_pg[i] = mc->mc_pg[i + 1];
    mc->mc_ki[i] = mc->mc_ki[i + 1];
  }
  for (MDB_cursor *m2 = txn->mt_cursors[mc->mc_dbi]; m2; m2 = m2->mc_next) {
    MDB_cursor *m3 = mdb_cursor_peer(m2, mc);
    if (!m3 || m3 == mc || !(m3->mc_flags & C_INITIALIZED) || m3->mc_snum < 2 || m3->mc_pg[0] != mp)
      continue;
    for (unsigned i = 0; i < db->md_depth; i++) {
      m3->mc_pg[i] = m3->mc_pg[i + 1];
      m3->mc_ki[i] = m3->mc_ki[i + 1];
    }
    m3->mc_snum--;
    m3->mc_top--;
  }
  return MDB_SUCCESS;
}

/* A cursor whose entry was removed from its page (level t, now nkeys
 * entries): past the end it moves to the next page, or gets C_EOF at the end
 * of the tree; its sub-cursor is set on the duplicates of the entry now
 * under it and marked C_DEL, so that MDB_NEXT returns that entry. */
int follow_deletion(MDB_cursor *m3, unsigned t, unsigned nkeys) {
  if (m3->mc_ki[t] >= nkeys) {
    int rc = mdb_cursor_sibling(m3, true);
    if (rc == MDB_NOTFOUND) {
      m3->mc_flags |= C_EOF;
      return MDB_SUCCESS;
    }
    if (rc)
      return rc;
  }
  if (!m3->mc_xcursor || (m3->mc_flags & C_EOF))
    return MDB_SUCCESS;
  MDB_node *node =
      mdb_node_get(m3->mc_pg[m3->mc_top], m3->mc_ki[m3->mc_top], m3->mc_txn->mt_env->me_psize);
  if (!node)
    return mdb_corrupted(m3->mc_txn);
  if (!(NODEFLAGS(node) & F_DUPDATA))
    return MDB_SUCCESS;
  MDB_cursor *sub = &m3->mc_xcursor->mx_cursor;
  if (sub->mc_flags & C_INITIALIZED) {
    if (!(NODEFLAGS(node) & F_SUBDATA))
      sub->mc_pg[0] = static_cast<MDB_page *>(NODEDATA(node));
  } else {
    int rc = mdb_xcursor_enter(m3, node);
    if (rc || (rc = mdb_cursor_first(sub, nullptr, nullptr)))
      return rc;
  }
  sub->mc_flags |= C_DEL;
  return MDB_SUCCESS;
}

/* The delete's tail once every path has reached the entry itself: remove
 * it, fix the other cursors, rebalance, and leave every cursor on the entry
 * that followed. */
int delete_at_cursor(MDB_cursor *mc) {
  MDB_txn *txn = mc->mc_txn;
  const unsigned top = mc->mc_top;
  const indx_t ki = mc->mc_ki[top];
  MDB_page *mp = mc->mc_pg[top];
  const bool dupsort = (mc->mc_db->md_flags & MDB_DUPSORT) != 0;
  mdb_node_del(mc, int(mc->mc_db->md_pad));
  mc->mc_db->md_entries--;

  for (MDB_cursor *m2 = txn->mt_cursors[mc->mc_dbi]; m2; m2 = m2->mc_next) {
    MDB_cursor *m3 = mdb_cursor_peer(m2, mc);
    if (!m3 || m3 == mc || !(m2->mc_flags & m3->mc_flags & C_INITIALIZED) ||
        m3->mc_snum < mc->mc_snum || m3->mc_pg[top] != mp)
      continue;
    if (m3->mc_ki[top] == ki) {
      m3->mc_flags |= C_DEL;
      if (dupsort && m3->mc_xcursor)
        m3->mc_xcursor->mx_cursor.mc_flags &= ~(C_INITIALIZED | C_EOF);
      continue;
    }
    if (m3->mc_ki[top] > ki)
      m3->mc_ki[top]--;
    mdb_xcursor_refresh(m3, top, mp);
  }

  int rc = mdb_rebalance(mc);
  if (rc)
    goto fail;
  if (!mc->mc_snum) {
    /* The tree is empty; rebalancing has reset the other cursors. */
    mc->mc_flags |= C_EOF;
    return MDB_SUCCESS;
  }

  {
    /* The cursor itself first, then every other one whose entry was the
     * removed one (C_DEL): an index past the page moves on to the next
     * page. A cursor on another entry already names it and keeps its
     * sub-cursor's position, so its next step is a normal one. */
    mp = mc->mc_pg[mc->mc_top];
    const unsigned t = mc->mc_top;
    const unsigned nkeys = NUMKEYS(mp);
    const indx_t at = mc->mc_ki[t];
    /* Whatever the cursor's own sub-cursor described went with the entry
     * (it may even be left from an earlier key). */
    if (dupsort && mc->mc_xcursor)
      mc->mc_xcursor->mx_cursor.mc_flags &= ~(C_INITIALIZED | C_EOF);
    if ((rc = follow_deletion(mc, t, nkeys)))
      goto fail;
    for (MDB_cursor *m2 = txn->mt_cursors[mc->mc_dbi]; m2; m2 = m2->mc_next) {
      MDB_cursor *m3 = mdb_cursor_peer(m2, mc);
      if (!m3 || m3 == mc || !(m2->mc_flags & m3->mc_flags & C_INITIALIZED) ||
          m3->mc_snum < mc->mc_snum || !(m3->mc_flags & C_DEL) || m3->mc_pg[t] != mp ||
          m3->mc_ki[t] < at)
        continue;
      if ((rc = follow_deletion(m3, t, nkeys)))
        goto fail;
    }
  }
  mc->mc_flags |= C_DEL;
  return MDB_SUCCESS;

fail:
  txn->mt_flags |= MDB_TXN_ERROR;
  return rc;
}

/* Whether the sub-cursor stands on a value of the key in leaf: it must
 * describe that key's values, or a delete through it would count or remove
 * the wrong ones. */
bool sub_cursor_on(const MDB_xcursor *mx, MDB_node *leaf) {
  const MDB_cursor *sub = &mx->mx_cursor;
  if (!(sub->mc_flags & C_INITIALIZED) || !sub->mc_snum)
    return false;
  if (NODEFLAGS(leaf) & F_SUBDATA)
    return mdb_load<MDB_db>(NODEDATA(leaf)).md_root == mx->mx_db.md_root;
  return mx->mx_db.md_entries == NUMKEYS(static_cast<MDB_page *>(NODEDATA(leaf)));
}

/* A delete of one value of a key with duplicates: through the sub-cursor.
 * Sets *done when values remain (the key stays). */
int del_dup(MDB_cursor *mc, MDB_node *leaf, bool *done) {
  MDB_xcursor *mx = mc->mc_xcursor;
  MDB_page *mp = mc->mc_pg[mc->mc_top];
  const bool subdb = (NODEFLAGS(leaf) & F_SUBDATA) != 0;
  *done = false;
  if (!sub_cursor_on(mx, leaf))
    return EINVAL;
  if (!subdb)
    mx->mx_cursor.mc_pg[0] = static_cast<MDB_page *>(NODEDATA(leaf));
  int rc = mdb_cursor_del(&mx->mx_cursor, MDB_NOSPILL);
  if (rc)
    return rc;
  if (!mx->mx_db.md_entries) {
    mx->mx_cursor.mc_flags &= ~C_INITIALIZED;
    return MDB_SUCCESS;
  }
  if (subdb) {
    mdb_store<MDB_db>(NODEDATA(leaf), mx->mx_db);
    mdb_xcursors_share(mc);
  } else {
    /* The sub-page gives its free room back to the leaf. */
    mdb_node_shrink(mp, mc->mc_ki[mc->mc_top]);
    leaf = NODEPTR(mp, mc->mc_ki[mc->mc_top]);
    mx->mx_cursor.mc_pg[0] = static_cast<MDB_page *>(NODEDATA(leaf));
    mdb_cursors_refresh(mc, false);
  }
  mc->mc_db->md_entries--;
  *done = true;
  return MDB_SUCCESS;
}

/* Appends the pages of an overflow run named by a node to the freed list,
 * from its reference alone. */
int free_run_of(MDB_cursor *mc, MDB_node *node) {
  MDB_txn *txn = mc->mc_txn;
  const MDB_bigref ref = mdb_load<MDB_bigref>(NODEDATA(node));
  if (ref.op_pgno < CORE_DBS || !ref.op_pages ||
      uint64_t(ref.op_pgno) + ref.op_pages > txn->mt_next_pgno ||
      ref.op_pages > mc->mc_db->md_overflow_pages)
    return mdb_corrupted(txn);
  int rc = mdb_midl_append_range(&txn->mt_free_pgs, ref.op_pgno, ref.op_pages);
  if (rc)
    return rc;
  mc->mc_db->md_overflow_pages -= ref.op_pages;
  return MDB_SUCCESS;
}

/* Frees what the leaf page mp names beyond itself: overflow runs and, with
 * subs, sub-databases. */
int drop_leaf(MDB_cursor *mc, MDB_page *mp, bool subs) {
  const unsigned psize = mc->mc_txn->mt_env->me_psize;
  for (unsigned i = 0, n = NUMKEYS(mp); i < n; i++) {
    MDB_node *node = mdb_node_get(mp, i, psize);
    if (!node)
      return mdb_corrupted(mc->mc_txn);
    int rc;
    if (NODEFLAGS(node) & F_BIGDATA) {
      if ((rc = free_run_of(mc, node)))
        return rc;
      if (!subs && !mc->mc_db->md_overflow_pages)
        break;
    } else if (subs && (NODEFLAGS(node) & F_SUBDATA)) {
      if (!mc->mc_xcursor)
        return mdb_corrupted(mc->mc_txn);
      if ((rc = mdb_xcursor_enter(mc, node)) ||
          (rc = mdb_tree_free_pages(&mc->mc_xcursor->mx_cursor, false)))
        return rc;
    }
  }
  return MDB_SUCCESS;
}

/* Appends the children of the branch page mp to the freed list. */
int drop_branch(MDB_txn *txn, MDB_page *mp) {
  const unsigned n = NUMKEYS(mp);
  int rc = mdb_midl_need(&txn->mt_free_pgs, n);
  if (rc)
    return rc;
  for (unsigned i = 0; i < n; i++) {
    MDB_node *node = mdb_node_get(mp, i, txn->mt_env->me_psize);
    if (!node)
      return mdb_corrupted(txn);
    const pgno_t pg = NODEPGNO(node);
    if (pg < CORE_DBS || pg >= txn->mt_next_pgno)
      return mdb_corrupted(txn);
    mdb_midl_xappend(txn->mt_free_pgs, pg);
  }
  return MDB_SUCCESS;
}

}  // namespace

int mdb_cursor_del(MDB_cursor *mc, unsigned int flags) {
  if (!mc)
    return EINVAL;
  MDB_txn *txn = mc->mc_txn;
  if (txn->mt_flags & (MDB_RDONLY | MDB_TXN_BLOCKED))
    return (txn->mt_flags & MDB_RDONLY) ? EACCES : MDB_BAD_TXN;
  if (!(mc->mc_flags & C_INITIALIZED) || !mc->mc_snum)
    return EINVAL;
  if (mc->mc_ki[mc->mc_top] >= NUMKEYS(mc->mc_pg[mc->mc_top]))
    return MDB_NOTFOUND;
  int rc;
  if (!(flags & MDB_NOSPILL) && (rc = mdb_page_spill(mc, nullptr, nullptr)))
    return rc;
  if ((rc = mdb_cursor_touch(mc, MDB_ALLOC_DELETE)))
    return rc;

  MDB_page *mp = mc->mc_pg[mc->mc_top];
  if (!IS_LEAF(mp))
    return MDB_CORRUPT_HERE; /* answered without failing txn, unlike the checks below */
  if (IS_LEAF2(mp))
    return delete_at_cursor(mc);
  MDB_node *leaf = mdb_node_get(mp, mc->mc_ki[mc->mc_top], txn->mt_env->me_psize);
  if (!leaf) {
    rc = mdb_corrupted(txn);
    goto fail;
  }

  if (NODEFLAGS(leaf) & F_DUPDATA) {
    if (!mc->mc_xcursor) {
      rc = mdb_corrupted(txn);
      goto fail;
    }
    if (flags & MDB_NODUPDATA) {
      /* All values go: counted from the node itself; the tail takes the
       * last one. */
      if ((rc = mdb_xcursor_enter(mc, leaf)))
        goto fail;
      const uint32_t n = mc->mc_xcursor->mx_db.md_entries;
      if (!n || n - 1 > mc->mc_db->md_entries) {
        rc = mdb_corrupted(txn);
        goto fail;
      }
      mc->mc_db->md_entries -= n - 1;
      mc->mc_xcursor->mx_cursor.mc_flags &= ~C_INITIALIZED;
    } else {
      bool done;
      if ((rc = del_dup(mc, leaf, &done)) || done)
        return rc;
    }
    if (NODEFLAGS(leaf) & F_SUBDATA) {
      if ((rc = mdb_tree_free_pages(&mc->mc_xcursor->mx_cursor, false)))
        goto fail;
    }
  } else if ((NODEFLAGS(leaf) ^ flags) & F_SUBDATA) {
    /* A named database's record is removed only by dropping it. */
    rc = MDB_INCOMPATIBLE;
    goto fail;
  }

  if (NODEFLAGS(leaf) & F_BIGDATA) {
    const MDB_bigref ref = mdb_load<MDB_bigref>(NODEDATA(leaf));
    MDB_page *omp;
    if ((rc = mdb_page_get(txn, mc->mc_flags, ref.op_pgno, int(ref.op_pages), &omp)))
      goto fail;
    /* The lookup's own reference: the freeing lets go of the cursors'. */
    mdb_page_unref(txn, omp);
    if (!IS_OVERFLOW(omp) || MP_PAGES(omp) != ref.op_pages) {
      rc = mdb_corrupted(txn);
      goto fail;
    }
    if ((rc = mdb_ovpage_free(mc, omp)))
      goto fail;
  }
  return delete_at_cursor(mc);

fail:
  txn->mt_flags |= MDB_TXN_ERROR;
  return rc;
}

int mdb_rebalance(MDB_cursor *mc) {
  MDB_txn *txn = mc->mc_txn;
  MDB_env *env = txn->mt_env;
  MDB_page *mp = mc->mc_pg[mc->mc_top];
  const Thresholds th = thresholds(mp);
  if (page_fill(env, mp) >= th.fill && NUMKEYS(mp) >= th.minkeys)
    return MDB_SUCCESS;
  if (mc->mc_snum < 2)
    return rebalance_root(mc);

  const unsigned ptop = mc->mc_top - 1;
  MDB_page *parent = mc->mc_pg[ptop];
  /* Every branch below the root keeps two children. */
  if (NUMKEYS(parent) < 2)
    return mdb_corrupted(txn);

  MDB_cursor_scratch scratch(mc); /* tracked during a merge */
  MDB_cursor &mn = scratch.cursor();
  indx_t oldki = mc->mc_ki[mc->mc_top];
  bool fromleft;
  if (mc->mc_ki[ptop] == 0) {
    /* The leftmost child takes from its right neighbour. */
    mn.mc_ki[ptop]++;
    fromleft = false;
  } else {
    mn.mc_ki[ptop]--;
    fromleft = true;
  }
  MDB_node *node = mdb_node_get(parent, mn.mc_ki[ptop], env->me_psize);
  if (!node)
    return mdb_corrupted(txn);
  int rc = mdb_page_get(txn, mc->mc_flags, NODEPGNO(node), 1, &mn.mc_pg[mn.mc_top]);
  if (rc)
    return rc;
  MDB_page *np = mn.mc_pg[mn.mc_top];
  if (!same_kind(np, mp) || !mdb_page_sane(np, env->me_psize, mc->mc_db))
    return mdb_corrupted(txn);
  if (fromleft) {
    mn.mc_ki[mn.mc_top] = indx_t(NUMKEYS(np) - 1);
    mc->mc_ki[mc->mc_top] = 0;
  } else {
    mn.mc_ki[mn.mc_top] = 0;
    mc->mc_ki[mc->mc_top] = indx_t(NUMKEYS(mp));
  }

  if (page_fill(env, np) >= th.fill && NUMKEYS(np) > th.minkeys) {
    rc = mdb_node_move(&mn, mc, fromleft);
    if (fromleft)
      oldki++;
  } else {
    if (!fromleft) {
      /* The sibling goes into mc's page untouched: with the lookup's
       * reference. */
      MDB_page *held = np->mp_txnid <= txn->mt_txnid ? np : nullptr;
      rc = mdb_page_merge(&mn, mc);
      mdb_page_unref(txn, held);
    } else {
      oldki = indx_t(oldki + NUMKEYS(np));
      mn.mc_ki[mn.mc_top] = indx_t(mn.mc_ki[mn.mc_top] + mc->mc_ki[mn.mc_top] + 1);
      {
        /* The merge's fix-ups must find mn, which becomes the cursor. */
        MDB_tracking track(&mn);
        rc = mdb_page_merge(mc, &mn);
      }
      mdb_cursor_copy(&mn, mc);
    }
    mc->mc_flags &= ~C_EOF;
  }
  mc->mc_ki[mc->mc_top] = oldki;
  return rc;
}

int mdb_node_move(MDB_cursor *csrc, MDB_cursor *cdst, bool fromleft) {
  MDB_txn *txn = csrc->mc_txn;
  int rc;
  if ((rc = mdb_page_touch(csrc, MDB_ALLOC_DELETE)) ||
      (rc = mdb_page_touch(cdst, MDB_ALLOC_DELETE)))
    return rc;
  const unsigned t = csrc->mc_top;
  MDB_page *mps = csrc->mc_pg[t];
  MDB_val key, data = {0, nullptr};
  DescentPages key_pages(txn);
  pgno_t srcpg = 0;
  unsigned flags = 0;
  if (IS_LEAF2(mps)) {
    key = entry_key(csrc, mps, csrc->mc_ki[t]);
  } else {
    MDB_node *srcnode = NODEPTR(mps, csrc->mc_ki[t]);
    mdb_eassert(txn->mt_env, !(reinterpret_cast<size_t>(srcnode) & 1));
    srcpg = NODEPGNO(srcnode);
    flags = NODEFLAGS(srcnode);
    if (csrc->mc_ki[t] == 0 && IS_BRANCH(mps)) {
      const uint16_t snum = csrc->mc_snum;
      rc = lowest_key(csrc, &key, &key_pages);
      csrc->mc_snum = snum;
      csrc->mc_top = uint16_t(snum - 1);
      if (rc)
        return rc;
    } else {
      key.mv_size = NODEKSZ(srcnode);
      key.mv_data = NODEKEY(srcnode);
    }
    if (IS_LEAF(mps)) {
      data.mv_size = NODEDSZ(srcnode);
      data.mv_data = NODEDATA(srcnode);
    }
  }

  MDB_page *mpd = cdst->mc_pg[cdst->mc_top];
  if (IS_BRANCH(mpd) && cdst->mc_ki[cdst->mc_top] == 0) {
    /* Node 0 of the destination is about to become node 1: it needs its key. */
    MDB_cursor mn{};
    mdb_cursor_copy(cdst, &mn);
    MDB_val bkey;
    DescentPages bkey_pages(txn);
    if ((rc = lowest_key(&mn, &bkey, &bkey_pages)))
      return rc;
    mn.mc_snum = cdst->mc_snum;
    mn.mc_top = cdst->mc_top;
    mn.mc_ki[mn.mc_top] = 0;
    if ((rc = mdb_update_key(&mn, &bkey, MDB_ALLOC_DELETE)))
      return rc;
    mpd = cdst->mc_pg[cdst->mc_top];
  }

  if ((rc = mdb_node_add(cdst, cdst->mc_ki[cdst->mc_top], &key, IS_LEAF(mps) ? &data : nullptr,
                         srcpg, flags, MDB_ALLOC_DELETE)))
    return rc;
  mdb_node_del(csrc, int(key.mv_size));
  mpd = cdst->mc_pg[cdst->mc_top];

  for (MDB_cursor *m2 = txn->mt_cursors[csrc->mc_dbi]; m2; m2 = m2->mc_next) {
    MDB_cursor *m3 = mdb_cursor_peer(m2, csrc);
    if (!m3 || !(m3->mc_flags & C_INITIALIZED) || m3->mc_top < t)
      continue;
    if (fromleft) {
      if (m3 != cdst && m3->mc_pg[t] == mpd && m3->mc_ki[t] >= cdst->mc_ki[t])
        m3->mc_ki[t]++;
      if (m3 != csrc && m3->mc_pg[t] == mps && m3->mc_ki[t] == csrc->mc_ki[t]) {
        m3->mc_pg[t] = mpd;
        m3->mc_ki[t] = cdst->mc_ki[t];
        m3->mc_ki[t - 1]++;
      }
    } else {
      if (m3 == csrc || m3->mc_pg[t] != mps)
        continue;
      if (!m3->mc_ki[t]) {
        m3->mc_pg[t] = mpd;
        m3->mc_ki[t] = cdst->mc_ki[t];
        m3->mc_ki[t - 1]--;
      } else {
        m3->mc_ki[t]--;
      }
    }
    if (IS_LEAF(mps))
      mdb_xcursor_refresh(m3, t, m3->mc_pg[t]);
  }

  if (csrc->mc_ki[t] == 0 && (rc = update_separators(csrc)))
    return rc;
  if (cdst->mc_ki[cdst->mc_top] == 0 && (rc = update_separators(cdst)))
    return rc;
  return MDB_SUCCESS;
}

int mdb_page_merge(MDB_cursor *csrc, MDB_cursor *cdst) {
  MDB_txn *txn = csrc->mc_txn;
  MDB_env *env = txn->mt_env;
  mdb_eassert(env, csrc->mc_snum > 1);
  mdb_eassert(env, cdst->mc_snum > 1);
  int rc = mdb_page_touch(cdst, MDB_ALLOC_DELETE);
  if (rc)
    return rc;
  MDB_page *psrc = csrc->mc_pg[csrc->mc_top];
  MDB_page *pdst = cdst->mc_pg[cdst->mc_top];
  const unsigned nkeys = NUMKEYS(pdst);

  unsigned j = nkeys;
  for (unsigned i = 0, n = NUMKEYS(psrc); i < n; i++, j++) {
    MDB_val key, data = {0, nullptr};
    DescentPages key_pages(txn);
    pgno_t pgno = 0;
    unsigned flags = 0;
    if (IS_LEAF2(psrc)) {
      key = entry_key(csrc, psrc, i);
    } else {
      /* The source page was not copied, so its nodes were not checked. */
      if (!mdb_node_placed(psrc, i, env->me_psize))
        return mdb_corrupted(txn);
      MDB_node *srcnode = NODEPTR(psrc, i);
      if (i == 0 && IS_BRANCH(psrc)) {
        MDB_cursor mn{};
        mdb_cursor_copy(csrc, &mn);
        mn.mc_ki[mn.mc_top] = 0;
        if ((rc = lowest_key(&mn, &key, &key_pages)))
          return rc;
      } else {
        key.mv_size = NODEKSZ(srcnode);
        key.mv_data = NODEKEY(srcnode);
      }
      pgno = NODEPGNO(srcnode);
      flags = NODEFLAGS(srcnode);
      data.mv_size = NODEDSZ(srcnode);
      data.mv_data = NODEDATA(srcnode);
    }
    if ((rc = mdb_node_add(cdst, indx_t(j), &key, IS_LEAF(psrc) ? &data : nullptr, pgno, flags,
                           MDB_ALLOC_DELETE)))
      return rc;
  }

  /* The source page leaves its parent. */
  csrc->mc_top--;
  mdb_node_del(csrc, 0);
  if (csrc->mc_ki[csrc->mc_top] == 0) {
    MDB_val nullkey = {0, nullptr};
    if ((rc = mdb_update_key(csrc, &nullkey, MDB_ALLOC_DELETE))) {
      csrc->mc_top++;
      return rc;
    }
  }
  csrc->mc_top++;

  if ((rc = mdb_page_loose(csrc, psrc)))
    return rc;
  if (IS_LEAF(psrc))
    csrc->mc_db->md_leaf_pages--;
  else
    csrc->mc_db->md_branch_pages--;

  const unsigned top = csrc->mc_top;
  for (MDB_cursor *m2 = txn->mt_cursors[csrc->mc_dbi]; m2; m2 = m2->mc_next) {
    MDB_cursor *m3 = mdb_cursor_peer(m2, csrc);
    if (!m3 || m3 == csrc || !(m3->mc_flags & C_INITIALIZED) || m3->mc_snum < csrc->mc_snum)
      continue;
    if (m3->mc_pg[top] == psrc) {
      m3->mc_pg[top] = pdst;
      m3->mc_ki[top] = indx_t(m3->mc_ki[top] + nkeys);
      m3->mc_ki[top - 1] = cdst->mc_ki[top - 1];
    } else if (m3->mc_pg[top - 1] == csrc->mc_pg[top - 1] &&
               m3->mc_ki[top - 1] > csrc->mc_ki[top - 1]) {
      m3->mc_ki[top - 1]--;
    }
    if (IS_LEAF(psrc))
      mdb_xcursor_refresh(m3, top, m3->mc_pg[top]);
  }

  /* The parent lost a node: it may need rebalancing in turn, and the tree
   * may lose its root level meanwhile. */
  const uint16_t snum = cdst->mc_snum;
  const uint16_t depth = cdst->mc_db->md_depth;
  mdb_cursor_pop(cdst);
  rc = mdb_rebalance(cdst);
  cdst->mc_snum = uint16_t(snum + cdst->mc_db->md_depth - depth);
  cdst->mc_top = uint16_t(cdst->mc_snum - 1);
  return rc;
}

int mdb_tree_free_pages(MDB_cursor *mc, bool subs) {
  int rc = mdb_page_search_first(mc);
  if (rc == MDB_NOTFOUND) {
    mc->mc_flags &= ~C_INITIALIZED;
    return MDB_SUCCESS;
  }
  if (rc) {
    mc->mc_flags &= ~C_INITIALIZED;
    return rc;
  }
  MDB_txn *txn = mc->mc_txn;
  /* Value trees hold no overflow runs or sub-databases (and P_LEAF2 leaves
   * have no nodes); nor do other trees without overflow pages unless subs:
   * then the leaf level is not visited at all. */
  if ((mc->mc_flags & C_SUB) || (!subs && !mc->mc_db->md_overflow_pages))
    mdb_cursor_pop(mc);

  /* The leftmost page of every level, to restart each level from. Under
   * the remap cache the copy holds them while mc moves on (and lets go of
   * them), and mc takes a reference of its own when it goes back. */
  MDB_cursor leftmost{};
  mdb_cursor_copy(mc, &leftmost);
  mdb_cursor_hold(&leftmost, 1);
  while (mc->mc_snum > 0) {
    MDB_page *mp = mc->mc_pg[mc->mc_top];
    const unsigned n = NUMKEYS(mp);
    bool pop = false;
    if (IS_LEAF(mp)) {
      if ((rc = drop_leaf(mc, mp, subs)))
        goto done;
      pop = !subs && !mc->mc_db->md_overflow_pages;
    } else if ((rc = drop_branch(txn, mp))) {
      goto done;
    }
    if (!pop) {
      if (!mc->mc_top)
        break;
      mc->mc_ki[mc->mc_top] = indx_t(n);
      rc = mdb_cursor_sibling(mc, true);
      if (rc == MDB_SUCCESS)
        continue;
      if (rc != MDB_NOTFOUND)
        goto done;
    }
    /* End of this level: on to the leftmost page of the one above. */
    mdb_cursor_pop(mc);
    mc->mc_ki[0] = 0;
    for (unsigned i = 1; i < mc->mc_snum; i++) {
      mc->mc_ki[i] = 0;
      mdb_page_unref(txn, mc->mc_pg[i]);
      mc->mc_pg[i] = leftmost.mc_pg[i];
      mdb_page_ref(txn, mc->mc_pg[i]);
    }
  }
  rc = mdb_midl_append(&txn->mt_free_pgs, mc->mc_db->md_root);
done:
  mdb_cursor_hold(&leftmost, -1);
  if (rc)
    txn->mt_flags |= MDB_TXN_ERROR;
  mc->mc_flags &= ~C_INITIALIZED;
  return rc;
}
