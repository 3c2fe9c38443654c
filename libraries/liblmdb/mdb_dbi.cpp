// Database handles, the put and delete entry points, cursor open and close.
//
// A handle indexes the environment's tables (name, comparators, persistent
// flags, sequence number) and each transaction's (record, flag byte, the
// sequence number it saw, cursor list). Invariants kept:
// - A slot's sequence number rises every time it is opened or closed, so a
//   transaction that saw another use of the slot answers MDB_BAD_DBI.
// - One name has at most one slot in the environment. A transaction takes
//   the slot another one opened only once that one has committed it (its
//   abort would close the slot); until then the name answers EBUSY.
// - A named database is one node of the main database: its name with the
//   terminating NUL as key, F_SUBDATA, and its 28-byte record as data. Its
//   stored flags win over the flags a caller asks for.
// - Comparators follow the flags in force: a named database's from its
//   record (set in the environment's table at open), the main database's
//   from the record of the transaction at hand, in that transaction's own
//   table entry, so that snapshots that see other flags never share them.
//   Its stored flags change only in a write transaction and only while it is
//   empty, and an aborted change leaves the stored flags in force.
// - Every cursor of a write transaction is on its handle's list, so that
//   page changes fix it up; the stack cursors of the entry points are linked
//   for the length of the call.
// - Under the remap cache a cursor on a list of its transaction lets go of
//   its page references at close; the end of the transaction lets go of
//   every other. A read-only transaction's cursors are listed for that: they
//   lose their positions when it ends, and leave the list when its record is
//   freed.
#include "mdb_dbi.h"
#include "mdb_hooks.h"
#include "mdb_search.h"
#include "mdb_cursor_read.h"
#include "mdb_delete.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr unsigned DBI_OPEN_FLAGS = MDB_REVERSEKEY | MDB_DUPSORT | MDB_INTEGERKEY | MDB_DUPFIXED |
                                    MDB_INTEGERDUP | MDB_REVERSEDUP | MDB_CREATE;
constexpr unsigned PERSISTENT_FLAGS = 0x7fff;
constexpr unsigned PUT_FLAGS =
    MDB_NOOVERWRITE | MDB_NODUPDATA | MDB_RESERVE | MDB_APPEND | MDB_APPENDDUP;

/* The list of txn that an open cursor of dbi joins, or null: a write
 * transaction's per handle, a read-only one's only under the remap cache,
 * whose references its end must find. */
MDB_cursor **cursor_list(MDB_txn *txn, MDB_dbi dbi) {
  if (txn->mt_cursors)
    return &txn->mt_cursors[dbi];
  return txn->mt_rpages ? &txn->mt_rocursors : nullptr;
}

/* EACCES for a read-only transaction, MDB_BAD_TXN for one that is finished,
 * failed or has a child, else 0. */
int write_state(const MDB_txn *txn) {
  if (txn->mt_flags & MDB_RDONLY)
    return EACCES;
  return (txn->mt_flags & MDB_TXN_BLOCKED) ? MDB_BAD_TXN : MDB_SUCCESS;
}

/* The checks of mdb_put and mdb_del: a key that can be read, a handle the
 * caller opened, and a transaction that may write. */
int write_entry(MDB_txn *txn, MDB_dbi dbi, MDB_val *key) {
  if (!key || !mdb_val_readable(key) || !TXN_DBI_EXIST(txn, dbi, DB_USRVALID))
    return EINVAL;
  return write_state(txn);
}

/* The main database: the stored flags are in force. A write transaction
 * may add flags only while the database is empty, since they change the
 * order of its keys. */
int open_main(MDB_txn *txn, unsigned flags, MDB_dbi *dbi) {
  MDB_db *db = &txn->mt_dbs[MAIN_DBI];
  const uint16_t add = uint16_t(flags & PERSISTENT_FLAGS & ~db->md_flags);
  if (add && !(txn->mt_flags & MDB_RDONLY)) {
    if (db->md_root != P_INVALID || db->md_entries)
      return MDB_INCOMPATIBLE;
    db->md_flags = uint16_t(db->md_flags | add);
    txn->mt_flags |= MDB_TXN_DIRTY;
    mdb_main_flags_changed(txn);
  }
  *dbi = MAIN_DBI;
  return MDB_SUCCESS;
}

/* A cursor on the caller's stack with its sub-cursor, linked in the
 * transaction's list for its handle while it exists; it lets go of its
 * remap-cache references when it goes (nothing it reads is handed out).
 * The records are not zeroed: mdb_cursor_init sets what a cursor reads
 * before it is positioned, and zeroing both cost every put and delete
 * about 900 bytes of stores. */
struct StackCursor {
  MDB_cursor mc;
  MDB_xcursor mx;
  MDB_tracking track;
  MDB_cursor_refs refs;

  StackCursor(MDB_txn *txn, MDB_dbi dbi) : track(init(txn, dbi)), refs(&mc) {}
  MDB_cursor *init(MDB_txn *txn, MDB_dbi dbi) {
    mdb_cursor_init(&mc, txn, dbi, &mx);
    return &mc;
  }
};

}  // namespace

/* The cursors a parent handed to a nested transaction keep the parent's
 * comparators until the child changes the flags, and get the parent's
 * back when it commits. */
void mdb_main_flags_changed(MDB_txn *txn) {
  mdb_default_cmp(txn, MAIN_DBI);
  for (MDB_cursor *mc = txn->mt_cursors[MAIN_DBI]; mc; mc = mc->mc_next)
    mc->mc_dbx = &txn->mt_maindbx;
}

int mdb_dbi_open(MDB_txn *txn, const char *name, unsigned int flags, MDB_dbi *dbi) {
  if (!txn || !dbi || (flags & ~DBI_OPEN_FLAGS))
    return EINVAL;
  if (txn->mt_flags & MDB_TXN_BLOCKED)
    return MDB_BAD_TXN;
  if (!name)
    return open_main(txn, flags, dbi);

  MDB_env *env = txn->mt_env;
  const size_t namelen = std::strlen(name);
  if (namelen + 1 > mdb_env_maxkey(env))
    return MDB_BAD_VALSIZE;
  const uint32_t len = uint32_t(namelen + 1);

  /* One name has at most one slot in the environment, whichever transaction
   * opened it, so the whole table is searched; a slot without a name is
   * free. */
  MDB_dbi named = 0, unused = 0;
  for (MDB_dbi i = CORE_DBS; i < env->me_maxdbs && !named; i++) {
    const MDB_val &slot = env->me_dbxs[i].md_name;
    if (!slot.mv_size) {
      if (!unused)
        unused = i;
    } else if (slot.mv_size == len && !std::memcmp(name, slot.mv_data, len)) {
      named = i;
    }
  }
  if (named) {
    /* A slot this transaction holds answers, whatever the flags. */
    if (const unsigned seen = named < txn->mt_numdbs ? txn->mt_dbflags[named] : 0u) {
      if (!(seen & DB_VALID) || TXN_DBI_CHANGED(txn, named))
        return MDB_BAD_DBI; /* closed, or reused, since this transaction saw it */
      *dbi = named;
      return MDB_SUCCESS;
    }
    /* Another transaction opened it. Once that one has committed, the slot
     * is the environment's and this transaction takes it too; while it is
     * live, its end decides whether the slot lives on. */
    if (!(mdb_dbflags_load(env, named) & MDB_VALID))
      return EBUSY;
  } else if (!unused) {
    return MDB_DBS_FULL;
  }
  /* Named databases live only among plain keys. */
  if (txn->mt_dbs[MAIN_DBI].md_flags & (MDB_DUPSORT | MDB_INTEGERKEY))
    return (flags & MDB_CREATE) ? MDB_INCOMPATIBLE : MDB_NOTFOUND;

  MDB_val key = {len, const_cast<char *>(name)};
  MDB_val data;
  MDB_db record;
  unsigned char dbflag = DB_NEW | DB_VALID | DB_USRVALID;
  MDB_cursor mc;
  mdb_cursor_init(&mc, txn, MAIN_DBI, nullptr);
  MDB_cursor_refs refs(&mc); /* the record is copied out before they go */
  int exact = 0;
  int rc = mdb_cursor_set(&mc, &key, &data, MDB_SET, &exact);
  if (rc == MDB_SUCCESS) {
    MDB_node *node = mdb_node_get(mc.mc_pg[mc.mc_top], mc.mc_ki[mc.mc_top], env->me_psize);
    if (!node)
      return mdb_corrupted(txn);
    /* The name must be a database, not an ordinary key. */
    if ((NODEFLAGS(node) & (F_DUPDATA | F_SUBDATA)) != F_SUBDATA)
      return MDB_INCOMPATIBLE;
    if (data.mv_size != sizeof(MDB_db))
      return mdb_corrupted(txn);
    record = mdb_load<MDB_db>(data.mv_data);
  } else {
    if (rc != MDB_NOTFOUND || !(flags & MDB_CREATE))
      return rc;
    if (txn->mt_flags & MDB_RDONLY)
      return EACCES;
    record = MDB_db{};
    record.md_root = P_INVALID;
    record.md_flags = uint16_t(flags & PERSISTENT_FLAGS);
  }
  /* The slot's comparators follow the flags it was opened with: a database
   * of that name with other flags (a snapshot from before it was deleted
   * and made anew) cannot share it. */
  if (named && record.md_flags != uint16_t(mdb_dbflags_load(env, named) & ~MDB_VALID))
    return MDB_INCOMPATIBLE;

  /* Copied before anything is stored, so that nothing can fail after. */
  char *namedup = nullptr;
  if (!named) {
    if (!(namedup = static_cast<char *>(mdb_malloc(len))))
      return ENOMEM;
    std::memcpy(namedup, name, len);
  }
  if (rc) {
    data.mv_size = sizeof(MDB_db);
    data.mv_data = &record;
    {
      MDB_tracking track(&mc);
      rc = mdb_cursor_put(&mc, &key, &data, F_SUBDATA);
    }
    if (rc) {
      mdb_free(namedup);
      return rc;
    }
    dbflag |= DB_DIRTY;
  }

  const MDB_dbi slot = named ? named : unused;
  for (MDB_dbi i = txn->mt_numdbs; i < slot; i++)
    txn->mt_dbflags[i] = 0; /* taken by others: not valid here */
  txn->mt_dbs[slot] = record;
  /* A read-only transaction shares the environment's sequence numbers. */
  if (named) {
    /* The environment's slot: not this transaction's to close at its end,
     * and its comparators are set. */
    txn->mt_dbflags[slot] = uint8_t(dbflag & ~DB_NEW);
    txn->mt_dbiseqs[slot] = env->me_dbiseqs[slot];
  } else {
    txn->mt_dbxs[slot].md_name.mv_data = namedup;
    txn->mt_dbxs[slot].md_name.mv_size = len;
    txn->mt_dbflags[slot] = dbflag;
    txn->mt_dbiseqs[slot] = ++env->me_dbiseqs[slot];
    mdb_default_cmp(txn, slot);
  }
  if (slot >= txn->mt_numdbs)
    txn->mt_numdbs = slot + 1;
  *dbi = slot;
  return MDB_SUCCESS;
}

void mdb_dbi_close(MDB_env *env, MDB_dbi dbi) {
  if (!env || !env->me_dbxs || dbi < CORE_DBS || dbi >= env->me_maxdbs)
    return;
  MDB_val &name = env->me_dbxs[dbi].md_name;
  if (!name.mv_data)
    return;
  void *ptr = name.mv_data;
  name.mv_data = nullptr;
  name.mv_size = 0;
  mdb_dbflags_store(env, dbi, 0);
  env->me_dbiseqs[dbi]++;
  mdb_free(ptr);
}

int mdb_drop(MDB_txn *txn, MDB_dbi dbi, int del) {
  if (unsigned(del) > 1 || !TXN_DBI_EXIST(txn, dbi, DB_USRVALID))
    return EINVAL;
  if (txn->mt_flags & MDB_RDONLY)
    return EACCES;
  if (TXN_DBI_CHANGED(txn, dbi))
    return MDB_BAD_DBI;
  MDB_cursor *mc;
  int rc = mdb_cursor_open(txn, dbi, &mc);
  if (rc)
    return rc;
  rc = mdb_tree_free_pages(mc, (mc->mc_db->md_flags & MDB_DUPSORT) != 0);
  /* The tree is gone under every cursor on it. */
  for (MDB_cursor *m2 = txn->mt_cursors[dbi]; m2; m2 = m2->mc_next)
    m2->mc_flags &= ~(C_INITIALIZED | C_EOF);
  if (rc == MDB_SUCCESS) {
    if (del && dbi >= CORE_DBS) {
      /* The record goes; the handle is closed, and stale in this
       * transaction (neither dirty nor new, so nothing restores it). */
      rc = mdb_del_flags(txn, MAIN_DBI, &mc->mc_dbx->md_name, nullptr, F_SUBDATA);
      if (rc == MDB_SUCCESS) {
        txn->mt_dbflags[dbi] = DB_STALE;
        mdb_dbi_close(txn->mt_env, dbi);
      } else {
        txn->mt_flags |= MDB_TXN_ERROR;
      }
    } else {
      /* Emptied: the same flags and fixed size, no pages. The main
       * database keeps its named databases' trees (their records went with
       * its pages' nodes), as documented for mdb_drop. */
      MDB_db *db = &txn->mt_dbs[dbi];
      const MDB_db emptied = {db->md_pad, db->md_flags, 0, 0, 0, 0, 0, P_INVALID};
      *db = emptied;
      txn->mt_dbflags[dbi] |= DB_DIRTY;
      txn->mt_flags |= MDB_TXN_DIRTY;
    }
  }
  mdb_cursor_close(mc);
  return rc;
}

int mdb_put(MDB_txn *txn, MDB_dbi dbi, MDB_val *key, MDB_val *data, unsigned int flags) {
  /* With MDB_RESERVE the value's bytes are handed back, not read. */
  if (!data || (flags & ~PUT_FLAGS) || (!(flags & MDB_RESERVE) && !mdb_val_readable(data)))
    return EINVAL;
  int rc = write_entry(txn, dbi, key);
  if (rc)
    return rc;
  StackCursor c(txn, dbi);
  return mdb_cursor_put(&c.mc, key, data, flags);
}

int mdb_del(MDB_txn *txn, MDB_dbi dbi, MDB_val *key, MDB_val *data) {
  int rc = write_entry(txn, dbi, key);
  if (rc)
    return rc;
  if (!(txn->mt_dbs[dbi].md_flags & MDB_DUPSORT))
    data = nullptr; /* the key goes whatever its value */
  else if (data && !mdb_val_readable(data))
    return EINVAL;
  return mdb_del_flags(txn, dbi, key, data, 0);
}

int mdb_del_flags(MDB_txn *txn, MDB_dbi dbi, MDB_val *key, MDB_val *data, unsigned flags) {
  StackCursor c(txn, dbi);
  MDB_val copy;
  MDB_val *xdata = nullptr;
  MDB_cursor_op op = MDB_SET;
  if (data) {
    /* Positioning writes the stored value into its data argument: a copy
     * keeps the caller's. */
    copy = *data;
    xdata = &copy;
    op = MDB_GET_BOTH;
  } else {
    flags |= MDB_NODUPDATA; /* every value of the key */
  }
  int exact = 0;
  int rc = mdb_cursor_set(&c.mc, key, xdata, op, &exact);
  if (rc)
    return rc;
  return mdb_cursor_del(&c.mc, flags);
}

int mdb_cursor_open(MDB_txn *txn, MDB_dbi dbi, MDB_cursor **cursor) {
  if (!cursor || !TXN_DBI_EXIST(txn, dbi, DB_VALID))
    return EINVAL;
  if (txn->mt_flags & MDB_TXN_BLOCKED)
    return MDB_BAD_TXN;
  /* The free-page tree changes only through the commit. */
  if (dbi == FREE_DBI && !(txn->mt_flags & MDB_RDONLY))
    return EINVAL;
  const bool dups = (txn->mt_dbs[dbi].md_flags & MDB_DUPSORT) != 0;
  MDB_cursor_couple *cc =
      static_cast<MDB_cursor_couple *>(mdb_calloc(1, sizeof(MDB_cursor_couple)));
  if (!cc)
    return ENOMEM;
  MDB_cursor *mc = &cc->outer;
  mdb_cursor_init(mc, txn, dbi, dups ? &cc->inner : nullptr);
  if (MDB_cursor **list = cursor_list(txn, dbi)) {
    mc->mc_next = *list;
    *list = mc;
    mc->mc_flags |= C_UNTRACK;
  }
  *cursor = mc;
  return MDB_SUCCESS;
}

void mdb_cursor_close(MDB_cursor *mc) {
  /* A shadowed cursor belongs to its nested transaction's end. */
  if (!mc || mc->mc_backup)
    return;
  /* Only a listed cursor's transaction is known to be live: a read-only
   * one may be gone already and is not looked at. */
  if (mc->mc_flags & C_UNTRACK) {
    MDB_txn *txn = mc->mc_txn;
    MDB_cursor **prev = cursor_list(txn, mc->mc_dbi);
    while (*prev && *prev != mc)
      prev = &(*prev)->mc_next;
    if (*prev == mc)
      *prev = mc->mc_next;
    if (txn->mt_rpages)
      mdb_cursor_unref(mc);
  }
  mdb_free(mc);
}
