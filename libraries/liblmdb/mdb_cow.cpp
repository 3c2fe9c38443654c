// Copy-on-write touch, spill and unspill.
//
// A write transaction never changes a page that a snapshot can still reach.
// Its stamp tells a page's state to the transaction (txnid t, work stamp w):
//   mp_txnid >= w       dirty here: may be changed in place;
//   mp_txnid <  t       committed: copied to a new page number before a
//                       change, the old number going to mt_free_pgs;
//   mp_txnid == t       spilled (written early by this transaction or an
//                       ancestor): copied back into a dirty buffer;
//   t < mp_txnid < w    dirty in an ancestor: copied privately under the
//                       same number.
// Every page in the dirty list is either there or listed in the spill list
// (page number << 1; the low bit marks an entry unspilled again), never both.
// After a touch every cursor of the transaction that showed the old page
// shows the copy.
#include "mdb_cow.h"
#include "mdb_pagebuf.h"
#include "mdb_hooks.h"
#include "mdb_search.h"
#include "mdb_cursor_read.h"
#include "mdb_alloc.h"
#include "mdb_flush.h"

#include <algorithm>
#include <cerrno>

namespace {

/* Points every other cursor of the transaction that shows mp at the top
 * level of mc at np instead (the sub-cursors when mc is one), refreshing
 * their sub-cursors' sub-pages, which now lie inside np. */
void mdb_cursors_follow(MDB_cursor *mc, MDB_page *mp, MDB_page *np) {
  const unsigned top = mc->mc_top;
  for (MDB_cursor *m2 = mc->mc_txn->mt_cursors[mc->mc_dbi]; m2; m2 = m2->mc_next) {
    if ((mc->mc_flags & C_SUB) && !m2->mc_xcursor)
      continue;
    MDB_cursor *m3 = (mc->mc_flags & C_SUB) ? &m2->mc_xcursor->mx_cursor : m2;
    if (m3 == mc || m3->mc_snum <= top || m3->mc_pg[top] != mp)
      continue;
    m3->mc_pg[top] = np;
    if (!(mc->mc_flags & C_SUB) && IS_LEAF(np))
      mdb_xcursor_refresh(m3, top, np);
  }
}

/* Removes the overflow run at dirty-list position x, closing the gap. */
void mdb_dirty_remove(MDB_txn *txn, unsigned x) {
  MDB_ID2L dl = txn->mt_dirty_list;
  std::memmove(dl + x, dl + x + 1, (dl[0].mid - x) * sizeof(MDB_ID2));
  dl[0].mid--;
  txn->mt_dirty_room++;
}

/* Drops entry x of the spill list: the last one is cut off, any other is
 * marked unspilled and purged by the next spill. */
void mdb_spill_drop(MDB_IDL sl, unsigned x) {
  if (x == sl[0])
    sl[0]--;
  else
    sl[x] |= 1;
}

/* Toggles P_KEEP on the dirty pages on mc's stack (and its held overflow
 * page) whose marks equal pflags, then on those of its sub-cursor when that
 * walks a sub-database of real pages. */
void mdb_cursor_xkeep(MDB_cursor *mc, unsigned pflags) {
  constexpr unsigned mask = P_SUBP | P_LOOSE | P_KEEP;
  const txnid_t workid = mc->mc_txn->mt_workid;
  auto toggle = [&](MDB_page *mp) {
    /* Flags first: a sub-page's header fields are not to be trusted. */
    if ((MP_FLAGS(mp) & mask) == pflags && mp->mp_txnid >= workid)
      SET_MP_FLAGS(mp, MP_FLAGS(mp) ^ P_KEEP);
  };
  for (MDB_cursor *m3 = mc; m3->mc_flags & C_INITIALIZED;) {
    MDB_page *mp = nullptr;
    for (unsigned j = 0; j < m3->mc_snum; j++)
      toggle(mp = m3->mc_pg[j]);
    if (m3->mc_ovpg)
      toggle(m3->mc_ovpg);
    MDB_xcursor *mx = m3->mc_xcursor;
    if (!mx || !(mx->mx_cursor.mc_flags & C_INITIALIZED) || !mp || !IS_LEAF(mp))
      break;
    const unsigned ki = m3->mc_ki[m3->mc_snum - 1];
    if (ki >= NUMKEYS(mp) || !(NODEFLAGS(NODEPTR(mp, ki)) & F_SUBDATA))
      break;
    m3 = &mx->mx_cursor;
  }
}

}  // namespace

void mdb_page_copy(MDB_page *dst, MDB_page *src, unsigned psize) {
  const unsigned lower = MP_LOWER(src), upper = MP_UPPER(src);
  const unsigned gap = (upper - lower) & ~3u;
  unsigned char *d = mdb_bytes(dst);
  const unsigned char *s = mdb_bytes(src);
  if (gap && !IS_LEAF2(src)) {
    /* The free gap between the pointers and the nodes is not copied. */
    const unsigned nodes = (upper + PAGEHDRSZ) & ~3u;
    std::memcpy(d, s, (lower + PAGEHDRSZ + 3) & ~3u);
    std::memcpy(d + nodes, s + nodes, psize - nodes);
  } else {
    std::memcpy(d, s, psize - gap);
  }
}

int mdb_page_touch(MDB_cursor *mc, MDB_alloc_kind kind) {
  MDB_txn *txn = mc->mc_txn;
  MDB_env *env = txn->mt_env;
  MDB_page *mp = mc->mc_pg[mc->mc_top], *np;
  pgno_t pgno;
  int rc;

  if (IS_SUBP(mp) || mp->mp_txnid >= txn->mt_workid)
    return MDB_SUCCESS;
  const bool from_file = mp->mp_txnid < txn->mt_txnid;
  if (from_file) {
    /* The header first: the copy below trusts its pointer bounds. */
    if (!mdb_page_sane(mp, env->me_psize, mc->mc_db)) {
      rc = mdb_corrupted(txn);
      goto fail;
    }
    /* The page is freed under the number in its header: mdb_page_get
     * refused it unless that is the number it was reached by. */
    if ((rc = mdb_midl_need(&txn->mt_free_pgs, 1)))
      goto fail;
    if ((rc = mdb_page_alloc(txn, 1, &np, kind))) {
      /* Nothing has changed: the map being full leaves the transaction
       * usable, as a failed allocation does anywhere else. */
      if (rc == MDB_MAP_FULL)
        return rc;
      goto fail;
    }
    pgno = np->mp_pgno;
    if (pgno == mp->mp_pgno) {
      /* The page was free: a damaged tree reached it. */
      rc = mdb_corrupted(txn); /* np stays listed dirty: the failed transaction frees it */
      goto fail;
    }
    mdb_midl_xappend(txn->mt_free_pgs, mp->mp_pgno);
    if (mc->mc_top) {
      MDB_page *parent = mc->mc_pg[mc->mc_top - 1];
      SET_NODEPGNO(NODEPTR(parent, mc->mc_ki[mc->mc_top - 1]), pgno);
    } else {
      mc->mc_db->md_root = pgno;
    }
  } else if (mp->mp_txnid == txn->mt_txnid) {
    if ((rc = mdb_page_unspill(txn, mp, &np)))
      goto fail;
    goto done;
  } else {
    /* An ancestor's dirty page: this transaction's changes go to a copy
     * under the same number, the ancestor's page stays as it is. The
     * ancestor already counted the page, so the dirty room stays. */
    if (!txn->mt_parent) {
      mdb_problem_set("mdb_page_touch no parent");
      rc = MDB_PROBLEM;
      goto fail;
    }
    MDB_ID2L dl = txn->mt_dirty_list;
    mdb_eassert(env, dl[0].mid < MDB_IDL_UM_MAX);
    if (!(np = mdb_page_malloc(txn, 1))) {
      rc = ENOMEM;
      goto fail;
    }
    pgno = mp->mp_pgno;
    MDB_ID2 entry = {pgno, np};
    rc = mdb_mid2l_insert(dl, &entry);
    mdb_eassert(env, rc == 0);
  }
  /* The copy takes mp's header, flags included: a reused buffer's stale
   * flags never survive. */
  mdb_page_copy(np, mp, env->me_psize);
  np->mp_pgno = pgno;
  np->mp_txnid = txn->mt_workid;
  if (from_file && !mdb_page_nodes_in(np, env->me_psize)) {
    rc = mdb_corrupted(txn); /* np stays listed dirty: the failed transaction frees it */
    goto fail;
  }

done:
  mc->mc_pg[mc->mc_top] = np;
  mdb_cursors_follow(mc, mp, np);
  mdb_page_unref(txn, mp); /* the remap cache's hold on the old page */
  return MDB_SUCCESS;

fail:
  txn->mt_flags |= MDB_TXN_ERROR;
  return rc;
}

int mdb_cursor_touch(MDB_cursor *mc, MDB_alloc_kind kind) {
  int rc = MDB_SUCCESS;
  /* A named database's record lives in a leaf of the main database: that
   * leaf and the path to it become writable first. */
  if (mc->mc_dbi >= CORE_DBS && !(*mc->mc_dbflag & (DB_DIRTY | DB_DUPDATA))) {
    if (TXN_DBI_CHANGED(mc->mc_txn, mc->mc_dbi))
      return MDB_BAD_DBI;
    MDB_cursor mc2;
    MDB_xcursor mcx;
    mdb_cursor_init(&mc2, mc->mc_txn, MAIN_DBI, &mcx);
    if ((rc = mdb_page_search(&mc2, &mc->mc_dbx->md_name, MDB_PS_MODIFY)))
      return rc;
    *mc->mc_dbflag |= DB_DIRTY;
  }
  mc->mc_top = 0;
  if (mc->mc_snum) {
    do {
      rc = mdb_page_touch(mc, kind);
    } while (!rc && ++mc->mc_top < mc->mc_snum);
    mc->mc_top = uint16_t(mc->mc_snum - 1);
  }
  return rc;
}

int mdb_page_spill(MDB_cursor *m0, MDB_val *key, MDB_val *data) {
  MDB_txn *txn = m0->mc_txn;
  if ((m0->mc_flags & C_SUB) || (txn->mt_flags & MDB_WRITEMAP))
    return MDB_SUCCESS;

  /* Room for the pages this operation may dirty: its path in both trees
   * and its node, twice over for the splits. */
  const uint64_t psize = txn->mt_env->me_psize;
  uint64_t need = m0->mc_db->md_depth;
  if (m0->mc_dbi >= CORE_DBS)
    need += txn->mt_dbs[MAIN_DBI].md_depth;
  if (key)
    need += (NODESIZE + uint64_t(key->mv_size) + (data ? data->mv_size : 0) + psize) / psize;
  need += need;
  if (txn->mt_dirty_room > need)
    return MDB_SUCCESS;

  MDB_IDL sl = txn->mt_spill_pgs;
  if (!sl) {
    if (!(txn->mt_spill_pgs = sl = mdb_midl_alloc(MDB_IDL_UM_MAX)))
      return ENOMEM;
  } else {
    MDB_ID j = 0;
    for (MDB_ID i = 1; i <= sl[0]; i++)
      if (!(sl[i] & 1))
        sl[++j] = sl[i];
    sl[0] = j;
  }

  MDB_ID2L dl = txn->mt_dirty_list;
  unsigned i;
  int rc = mdb_pages_xkeep(m0, 0, true);
  if (rc)
    goto done;
  /* Spill a good share at once, so that spills stay rare. */
  if (need < MDB_IDL_UM_MAX / 8)
    need = MDB_IDL_UM_MAX / 8;

  /* From the end of the dirty list: i ends as the count of leading entries
   * not examined, which the flush leaves in place. */
  for (i = dl[0].mid; i && need; i--) {
    MDB_page *dp = static_cast<MDB_page *>(dl[i].mptr);
    if (MP_FLAGS(dp) & (P_LOOSE | P_KEEP))
      continue;
    /* A page an ancestor has spilled already stays dirty here; the flush
     * skips it for its keep mark. */
    const MDB_txn *tx2 = txn->mt_parent;
    for (; tx2; tx2 = tx2->mt_parent)
      if (mdb_spill_find(tx2->mt_spill_pgs, dl[i].mid))
        break;
    if (tx2) {
      SET_MP_FLAGS(dp, MP_FLAGS(dp) | P_KEEP);
      continue;
    }
    if ((rc = mdb_midl_append(&txn->mt_spill_pgs, dl[i].mid << 1)))
      goto done;
    need--;
  }
  mdb_midl_sort(txn->mt_spill_pgs);

  if ((rc = mdb_page_flush(txn, int(i))))
    goto done;
  rc = mdb_pages_xkeep(m0, P_KEEP, i != 0);

done:
  txn->mt_flags |= rc ? MDB_TXN_ERROR : MDB_TXN_SPILLS;
  return rc;
}

int mdb_pages_xkeep(MDB_cursor *mc, unsigned pflags, bool all) {
  MDB_txn *txn = mc->mc_txn;
  mdb_cursor_xkeep(mc, pflags);
  for (unsigned i = 0; i < txn->mt_numdbs; i++)
    for (MDB_cursor *m2 = txn->mt_cursors[i]; m2; m2 = m2->mc_next)
      if (m2 != mc)
        mdb_cursor_xkeep(m2, pflags);

  if (all) {
    /* Dirty roots: the commit and the next operation start from them. */
    constexpr unsigned mask = P_SUBP | P_LOOSE | P_KEEP;
    MDB_ID2L dl = txn->mt_dirty_list;
    for (unsigned i = 0; i < txn->mt_numdbs; i++) {
      const pgno_t root = txn->mt_dbs[i].md_root;
      if (!(txn->mt_dbflags[i] & DB_DIRTY) || root == P_INVALID)
        continue;
      const unsigned x = mdb_mid2l_search(dl, root);
      if (x > dl[0].mid || dl[x].mid != root)
        continue;
      MDB_page *dp = static_cast<MDB_page *>(dl[x].mptr);
      if ((MP_FLAGS(dp) & mask) == pflags)
        SET_MP_FLAGS(dp, MP_FLAGS(dp) ^ P_KEEP);
    }
  }
  return MDB_SUCCESS;
}

int mdb_page_unspill(MDB_txn *txn, MDB_page *mp, MDB_page **ret) {
  MDB_env *env = txn->mt_env;
  const pgno_t pgno = mp->mp_pgno;
  if (!txn->mt_dirty_room)
    return MDB_TXN_FULL;
  /* Not in the own list: an ancestor spilled it, and its list stays. */
  const unsigned x = mdb_spill_find(txn->mt_spill_pgs, pgno);
  if (!x && !txn->mt_parent) {
    mdb_problem_set("mdb_page_unspill no parent");
    txn->mt_flags |= MDB_TXN_ERROR;
    return MDB_PROBLEM;
  }
  const pgno_t num = IS_OVERFLOW(mp) ? MP_PAGES(mp) : 1;
  if (!num || uint64_t(pgno) + num > txn->mt_next_pgno)
    return mdb_corrupted(txn);
  MDB_page *np = mdb_page_malloc(txn, num);
  if (!np) {
    txn->mt_flags |= MDB_TXN_ERROR;
    return ENOMEM;
  }
  if (num > 1)
    std::memcpy(np, mp, size_t(num) * env->me_psize);
  else
    mdb_page_copy(np, mp, env->me_psize);
  if (x)
    mdb_spill_drop(txn->mt_spill_pgs, x);
  /* A spilled page is never listed dirty as well. */
  const bool listed = mdb_page_dirty(txn, np);
  mdb_eassert(env, listed);
  np->mp_txnid = txn->mt_workid;
  *ret = np;
  return MDB_SUCCESS;
}

int mdb_ovpage_free(MDB_cursor *mc, MDB_page *mp) {
  MDB_txn *txn = mc->mc_txn;
  MDB_env *env = txn->mt_env;
  const pgno_t pg = mp->mp_pgno;
  const pgno_t num = MP_PAGES(mp);
  bool release = false;
  int rc;

  /* A run written by this top-level transaction was never in a committed
   * snapshot: its pages are reused at once. */
  if (mp->mp_txnid >= txn->mt_txnid && env->me_pghead && !txn->mt_parent) {
    /* Dirty (above t; under MDB_WRITEMAP a dirty run is stamped t and
     * falls to the other branch, with no buffer to give back), or spilled. */
    const bool dirty = mp->mp_txnid > txn->mt_txnid;
    MDB_ID2L dl = txn->mt_dirty_list;
    unsigned x = 0;
    if (dirty) {
      x = mdb_mid2l_search(dl, pg);
      /* Stamped as dirty yet not dirty: a page of a damaged file. */
      if (x > dl[0].mid || dl[x].mptr != mp)
        return MDB_CORRUPT_HERE; /* the callers decide whether txn fails */
    } else if (txn->mt_spill_pgs && !(x = mdb_spill_find(txn->mt_spill_pgs, pg))) {
      mdb_problem_set("mdb_ovpage_free spilled dirty");
      return MDB_PROBLEM;
    }
    if ((rc = mdb_midl_need(&env->me_pghead, num)))
      return rc;
    if (dirty) {
      mdb_dirty_remove(txn, x);
      release = true;
    } else if (x) {
      mdb_spill_drop(txn->mt_spill_pgs, x);
    }
    /* Into the descending list: the smaller numbers move n places on and
     * the run fills the gap, highest first. */
    MDB_IDL mop = env->me_pghead;
    MDB_ID i = mop[0], j = i + num;
    for (; i && mop[i] < pg; i--)
      mop[j--] = mop[i];
    for (pgno_t p = pg; j > i;)
      mop[j--] = p++;
    mop[0] += num;
  } else if ((rc = mdb_midl_append_range(&txn->mt_free_pgs, pg, num))) {
    return rc;
  }

  mc->mc_db->md_overflow_pages -= num;
  if (env->me_flags & MDB_REMAP_CHUNKS) {
    /* Every cursor of the database that holds the run in the remap cache
     * lets go of it. */
    auto drop = [&](MDB_cursor *m) {
      if (m->mc_ovpg == mp) {
        mdb_page_unref(txn, mp);
        m->mc_ovpg = nullptr;
      }
    };
    drop(mc);
    for (MDB_cursor *m2 = txn->mt_cursors[mc->mc_dbi]; m2; m2 = m2->mc_next)
      if (m2 != mc)
        drop(m2);
  } else if (mc->mc_ovpg == mp) {
    mc->mc_ovpg = nullptr;
  }
  if (release)
    mdb_dpage_free(env, mp, num);
  return MDB_SUCCESS;
}
