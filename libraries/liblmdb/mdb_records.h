/* The in-memory records of the engine, the layer above the file records and
 * the ID lists: the environment, the transaction and the cursor, with the
 * inlines that need only them. Every .cpp file sits above this layer; the
 * per-file headers declare only functions over these records. */
#ifndef W8_MDB_RECORDS_H
#define W8_MDB_RECORDS_H

#include "mdb_errors.h"
#include "mdb_file_records.h"
#include "mdb_idl.h"

#include <atomic>
#include <mutex>
#include <pthread.h>

/* ========================================================================
 * Environment
 * ====================================================================== */

/* An environment owns every descriptor, mapping, list and table below and
 * releases them in env_release. me_map, me_mapsize, me_maxpg and me_metas
 * change only in a remap, serialised by me_remap_lock, while other threads
 * read them: each is an atomic word, and every mapping ever published stays
 * mapped until close, so a thread that loaded an older me_map (or meta
 * pointer) keeps valid memory. Load me_metas[i] once into a local. */

/* Internal environment flags (the public ones are in lmdb.h). */
#define MDB_FSYNCONLY 0x8000000u    /* flush with fsync: fdatasync is unsafe on this kernel */
#define MDB_ENV_TXKEY 0x10000000u   /* the per-thread reader key exists */
#define MDB_ENV_ACTIVE 0x20000000u  /* open has allocated the resources */
#define MDB_RAWDEV 0x40000000u      /* the path is a block or character device */
#define MDB_FATAL_ERROR 0x80000000u /* a meta write failed: transactions answer MDB_PANIC */

/* Flags mdb_env_set_flags may change at any time, and the rest open takes. */
#define CHANGEABLE (MDB_NOSYNC | MDB_NOMETASYNC | MDB_MAPASYNC | MDB_NOMEMINIT)
#define CHANGELESS                                                                        \
  (MDB_FIXEDMAP | MDB_STEADYMETA | MDB_NOSUBDIR | MDB_RDONLY | MDB_WRITEMAP | MDB_NOTLS | \
   MDB_NOLOCK | MDB_NORDAHEAD | MDB_PREVSNAPSHOT | MDB_REMAP_CHUNKS)
/* What mdb_env_get_flags reports. */
#define MDB_ENV_PUBLIC_FLAGS (CHANGEABLE | CHANGELESS | MDB_ENCRYPT)

inline constexpr uint32_t MDB_DEFAULT_MAPSIZE = 1048576;
inline constexpr uint32_t MDB_DEFAULT_READERS = 126;
inline constexpr uint64_t MDB_MAX_MAPSIZE = 0xFFFFFFFFu; /* mm_mapsize is 32-bit */
/* Remap cache list sizes: the environment's, a transaction's, and their
 * initial purge thresholds. */
inline constexpr uint32_t MDB_ERPAGE_SIZE = 16384;
inline constexpr uint32_t MDB_TRPAGE_SIZE = 4096;
inline constexpr uint32_t MDB_ERPAGE_CHECK = 8192;
inline constexpr uint32_t MDB_TRPAGE_CHECK = 2048;

/* Per handle: the name and the comparators. */
struct MDB_dbx {
  MDB_val md_name;       /* owned copy with its NUL; size 0: the slot is free */
  MDB_cmp_func *md_cmp;  /* key comparator */
  MDB_cmp_func *md_dcmp; /* duplicate comparator; null without MDB_DUPSORT */
};

/* Handle flag in me_dbflags: the handle is in use. */
#define MDB_VALID 0x8000u

/* A mapping replaced by a remap, kept until close because running
 * transactions may still point into it. */
struct MDB_retired_map {
  MDB_retired_map *rm_next;
  void *rm_addr;
  size_t rm_len;
};

/* One open lock file of this process, shared by its environments on that
 * file (mdb_lock.h). */
struct MDB_lockfile;
struct MDB_env {
  int me_fd;  /* data file; -1 until opened */
  int me_mfd; /* data file opened O_DSYNC for meta writes; -1 when none */
  /* lock file: kept by mdb_lock.cpp */
  int me_lfd;                /* lock-file descriptor (the registry entry's); -1 when none */
  MDB_txninfo *me_txns;      /* lock-file mapping; null without a lock file */
  MDB_lockfile *me_lockfile; /* registry entry; null without a lock file */
  int me_close_readers;      /* slots to scan at close: mti_numreaders at this env's last claim */
  pthread_key_t me_txkey;    /* each thread's reader slot, while MDB_ENV_TXKEY is set */
  /* end of lock file block */
  std::atomic<uint32_t> me_flags;
  uint32_t me_psize;      /* page size of the data file */
  uint32_t me_os_psize;   /* page size of a file this environment creates */
  uint32_t me_maxreaders; /* reader-table size */
  /* Handles in use, from 2. Read by readers beginning on other threads: it
   * grows only, stored with release order after the me_dbflags entries it
   * covers, and a reader takes it with acquire order. */
  std::atomic<uint32_t> me_numdbs;
  uint32_t me_maxdbs;         /* size of the handle tables: 2 + named databases */
  char *me_path;              /* copy of the path given to open */
  std::atomic<char *> me_map; /* current mapping; null until mapped */
  MDB_retired_map *me_retired;
  std::atomic<MDB_meta *> me_metas[2]; /* the records of pages 0 and 1 in the map */
  void *me_pbuf;                       /* scratch page */
  MDB_txn *me_txn;                     /* the write transaction in progress */
  MDB_txn *me_txn0;                    /* the preallocated top-level write transaction */
  std::atomic<uint32_t> me_mapsize;
  uint32_t me_maxfilesize; /* map growth stops here; 0: no limit */
  double me_growratio;
  std::atomic<pgno_t> me_maxpg;    /* pages covered by the map */
  std::atomic<uint32_t> me_mapgen; /* odd while a remap publishes (see mdb_env_mapping) */
  MDB_dbx *me_dbxs;                /* me_maxdbs entries */
  uint16_t *me_dbflags;   /* persistent flags per handle, MDB_VALID when in use (mdb_dbflags_*) */
  uint32_t *me_dbiseqs;   /* bumped when a handle is closed */
  txnid_t me_pgoldest;    /* oldest snapshot seen by page allocation */
  MDB_IDL me_pghead;      /* reclaimed free pages */
  txnid_t me_pglast;      /* last free-page record reclaimed */
  MDB_page *me_dpages;    /* spare page buffers, linked by mdb_dpage_next */
  MDB_IDL me_free_pgs;    /* pages freed by the write transaction */
  MDB_ID2L me_dirty_list; /* dirty list of the write transaction */
  uint32_t *me_flush_counts; /* page flush scratch, one per dirty-list entry */
  int me_maxfree_1pg;
  uint32_t me_nodemax;
  txnid_t me_synced_txnid;    /* last meta written after a flush (steady mode) */
  MDB_ID3L me_rpages;         /* remap cache chunks */
  pthread_mutex_t me_rpmutex; /* guards me_rpages */
  MDB_sum_func *me_sumfunc;
  uint16_t me_sumsize;  /* checksum bytes at the end of a page */
  uint16_t me_esumsize; /* authentication bytes of the encryption hook */
  uint32_t me_rpcheck;  /* remap cache purge threshold */
  MDB_enc_func *me_encfunc;
  MDB_val me_enckey; /* owned copy, zeroed before it is freed */
  void *me_userctx;
  MDB_assert_func *me_assert_func; /* called before an assertion aborts */
  uint64_t me_bootid;              /* boot id read at open */
  std::mutex me_remap_lock;        /* serialises remaps */
  /* MDB_NOLOCK: the process's writer entry of the data file (mdb_lock.cpp),
   * joined at the first write; null before. */
  MDB_lockfile *me_wfile;
  /* Pages the data file is known to hold: looked up (fstat) when a reader's
   * snapshot or a writer's page reaches past the figure, raised by each
   * flush. A read of a map page beyond the file would fault. */
  std::atomic<uint64_t> me_file_pages;
  bool me_open_tried; /* open got past its checks: only close is left */
};

/* A reader beginning on another thread reads me_dbflags entries while a
 * commit or a handle's close writes them, so each is a relaxed atomic: a
 * reader that takes me_numdbs with acquire order sees every entry stored
 * before the commit raised the count to cover it. */
inline uint16_t mdb_dbflags_load(const MDB_env *env, MDB_dbi dbi) {
  return std::atomic_ref<uint16_t>(env->me_dbflags[dbi]).load(std::memory_order_relaxed);
}
inline void mdb_dbflags_store(MDB_env *env, MDB_dbi dbi, uint16_t flags) {
  std::atomic_ref<uint16_t>(env->me_dbflags[dbi]).store(flags, std::memory_order_relaxed);
}

/* The meta of the last commit, whatever the snapshot mode prefers: the one
 * of the greater id. mti_txnid must name it, or the next writer would reuse
 * a committed id and overwrite that commit's meta. */
inline MDB_meta *mdb_env_newest_meta(const MDB_env *env) {
  MDB_meta *a = env->me_metas[0], *b = env->me_metas[1];
  return meta_txnid(b) > meta_txnid(a) ? b : a;
}

/* Whether open got as far as mapping the data file. */
inline bool env_is_open(const MDB_env *env) { return env->me_map != nullptr; }

/* The bytes mapped at me_map: two pages under MDB_REMAP_CHUNKS, whose
 * remap cache maps the rest on demand. */
inline size_t mapped_length(const MDB_env *env) {
  return (env->me_flags & MDB_REMAP_CHUNKS) ? size_t(env->me_psize) * 2 : size_t(env->me_mapsize);
}

/* The current map with its size and page count, all of one remap. Loading
 * me_maxpg and then me_map directly is safe while the map grows (me_maxpg is
 * published last), but not across a remap to a smaller size. */
struct MDB_mapping {
  char *map;
  uint32_t mapsize;
  pgno_t maxpg;
};
inline MDB_mapping mdb_env_mapping(const MDB_env *env) {
  for (;;) {
    uint32_t gen = env->me_mapgen;
    if (gen & 1)
      continue;
    MDB_mapping m = {env->me_map, env->me_mapsize, env->me_maxpg};
    if (env->me_mapgen == gen)
      return m;
  }
}

/* ========================================================================
 * Transactions
 * ====================================================================== */

/* A transaction is one zeroed block: the record, then per handle an MDB_db,
 * then (write transactions) a cursor-list pointer, then (top-level write
 * only) a sequence number, then a flag byte. me_txn0 is the environment's
 * preallocated top-level write transaction and is freed only at close.
 * A page is dirty for a write transaction when its mp_txnid is at least
 * mt_workid; a child's stamp is above every stamp of its parent chain. */

struct MDB_reader;
struct MDB_cursor;
struct MDB_xcursor;

/* Transaction flags (mt_flags); MDB_NOSYNC, MDB_RDONLY, MDB_NOMETASYNC and
 * MDB_WRITEMAP share the environment flags' values. */
#define MDB_TXN_FINISHED 0x01u  /* ended, or me_txn0 between write transactions */
#define MDB_TXN_ERROR 0x02u     /* an operation failed; only abort is allowed */
#define MDB_TXN_DIRTY 0x04u     /* a write-map transaction changed pages */
#define MDB_TXN_SPILLS 0x08u    /* pages were spilled */
#define MDB_TXN_HAS_CHILD 0x10u /* a nested child is active */
#define MDB_TXN_FLUSHING 0x20u  /* page flush running: counts are in me_flush_counts */
#define MDB_TXN_SAVING 0x40u    /* free-list save running: it may use the room made for it */
#define MDB_TXN_BLOCKED (MDB_TXN_FINISHED | MDB_TXN_ERROR | MDB_TXN_HAS_CHILD)
/* The begin flags a transaction accepts (0x1000 is kept and never read). */
#define MDB_TXN_BEGIN_FLAGS (MDB_RDONLY | MDB_NOSYNC | MDB_NOMETASYNC | 0x1000u)

/* Per-handle flags of a transaction (mt_dbflags). */
#define DB_DIRTY 0x01u    /* the record changed in this transaction */
#define DB_STALE 0x02u    /* a named database's record must be reloaded */
#define DB_NEW 0x04u      /* the handle was opened in this transaction */
#define DB_VALID 0x08u    /* the handle is valid in this transaction */
#define DB_USRVALID 0x10u /* the handle may be used by the caller */
#define DB_DUPDATA 0x20u  /* a sub-cursor's tree of sorted duplicates */

/* End modes of mdb_txn_end: an operation in the low 4 bits plus options. */
enum {
  MDB_END_COMMITTED,
  MDB_END_EMPTY_COMMIT,
  MDB_END_ABORT,
  MDB_END_RESET,
  MDB_END_RESET_TMP,
  MDB_END_FAIL_BEGIN,
  MDB_END_FAIL_BEGINCHILD
};
#define MDB_END_OPMASK 0x0Fu
#define MDB_END_UPDATE 0x10u   /* keep the handles opened in the transaction */
#define MDB_END_FREE 0x20u     /* free the record (never me_txn0) */
#define MDB_END_SLOT MDB_NOTLS /* also release a MDB_NOTLS transaction's slot */

struct MDB_txn {
  MDB_txn *mt_parent;
  MDB_txn *mt_child;
  pgno_t mt_next_pgno; /* first page never used: the file end */
  pgno_t mt_last_pgno; /* highest page in use, kept only with MDB_REMAP_CHUNKS */
  /* Pages below this one are committed pages that the data file is known to
   * hold: mdb_page_get reads them from the map after one compare. Others are
   * a writer's own (dirty or spilled), or past the end of the file, where a
   * read of the map faults. */
  pgno_t mt_held_pgno;
  txnid_t mt_txnid;       /* snapshot id (read); last committed id + 1 (write) */
  txnid_t mt_workid;      /* stamp written into the pages this transaction dirties */
  txnid_t mt_last_workid; /* highest stamp used here and in committed children */
  MDB_env *mt_env;
  MDB_IDL mt_free_pgs;    /* pages freed by this transaction */
  MDB_page *mt_loose_pgs; /* freed and reusable within the transaction */
  int mt_loose_count;
  MDB_IDL mt_spill_pgs; /* spilled pages (ids shifted left by one), or null */
  union {
    MDB_ID2L mt_dirty_list; /* write transaction: its dirty pages */
    MDB_reader *mt_reader;  /* read transaction: its slot, or null */
  };
  MDB_dbx *mt_dbxs; /* the environment's me_dbxs */
  /* The main database's comparators, this transaction's own: they follow
   * the flags it sees, which another snapshot may see otherwise. */
  MDB_dbx mt_maindbx;
  MDB_db *mt_dbs;          /* this transaction's records, by handle */
  uint32_t *mt_dbiseqs;    /* handle sequence numbers as this transaction sees them */
  MDB_cursor **mt_cursors; /* per handle, the cursors of a write transaction */
  /* Under the remap cache, the open cursors of a read-only transaction
   * (linked by mc_next); its end lets go of their positions. */
  MDB_cursor *mt_rocursors;
  unsigned char *mt_dbflags;
  MDB_ID3L mt_rpages; /* remap cache references */
  uint32_t mt_rpcheck;
  uint32_t mt_numdbs; /* handles valid here; 0 once ended */
  uint32_t mt_flags;
  uint32_t mt_dirty_room; /* how many more pages may become dirty */
};

/* The parent's reclaimed-page state, saved while a child works on a copy. */
struct MDB_pgstate {
  MDB_IDL mf_pghead;
  txnid_t mf_pglast;
};

/* A nested transaction: the record plus the saved parent state. */
struct MDB_ntxn {
  MDB_txn mnt_txn;
  MDB_pgstate mnt_pgstate;
};

/* ========================================================================
 * Cursors
 * ====================================================================== */

#define CURSOR_STACK 32

/* Cursor flags (mc_flags). */
#define C_INITIALIZED 0x01u /* the stack describes a valid position */
#define C_EOF 0x02u         /* on the last entry after a move found nothing further */
#define C_SUB 0x04u         /* a sub-cursor */
#define C_DEL 0x08u         /* the entry under the cursor was just deleted */
/* A sub-cursor set on a sub-page, which holds no page of the remap cache.
 * The sub-page moves with its node whenever the leaf changes, so what the
 * sub-cursor holds is told by this mark, never by reading its old page. */
#define C_SUBPAGE 0x10u
#define C_UNTRACK 0x40u /* linked in a cursor list of its transaction, which is live */
/* Transaction bits copied into mc_flags: skip dirty and spilled lookups. */
#define C_ORIG_RDONLY MDB_RDONLY
#define C_WRITEMAP MDB_WRITEMAP

struct MDB_cursor {
  MDB_cursor *mc_next;     /* next cursor on the same handle in the transaction */
  MDB_cursor *mc_backup;   /* saved copy while a nested transaction works on it */
  MDB_xcursor *mc_xcursor; /* sorted duplicates: the sub-cursor context */
  MDB_txn *mc_txn;
  MDB_dbi mc_dbi;
  MDB_db *mc_db; /* the transaction's copy of the record */
  MDB_dbx *mc_dbx;
  unsigned char *mc_dbflag; /* the transaction's flag byte for the handle */
  uint16_t mc_snum;         /* pages on the stack */
  uint16_t mc_top;          /* index of the top page: mc_snum - 1 */
  uint32_t mc_flags;
  MDB_page *mc_pg[CURSOR_STACK]; /* page stack from the root */
  indx_t mc_ki[CURSOR_STACK];    /* node index taken on each page */
  MDB_page *mc_ovpg;             /* overflow page held in the remap cache */
};

/* The sub-cursor of a sorted-duplicate database: walks the values of the
 * current key as the keys of a sub-page or a sub-database. */
struct MDB_xcursor {
  MDB_cursor mx_cursor;
  MDB_db mx_db;
  MDB_dbx mx_dbx;
  unsigned char mx_dbflag;
};

/* A cursor and its sub-cursor in one allocation. */
struct MDB_cursor_couple {
  MDB_cursor outer;
  MDB_xcursor inner;
};

/* Internal put flag: puts into a sub-cursor skip the spill check. */
#define MDB_NOSPILL 0x8000u

/* The comparators txn uses for dbi: its own for the main database (read
 * paths of concurrent snapshots never write shared state), the
 * environment's, set at open, for the others. */
inline MDB_dbx *mdb_txn_dbx(MDB_txn *txn, MDB_dbi dbi) {
  return dbi == MAIN_DBI ? &txn->mt_maindbx : &txn->mt_dbxs[dbi];
}

/* Marks txn failed and answers MDB_CORRUPTED, recording where the damage
 * was found (mdb_damage_at): for what a damaged file can produce. The code
 * stays a constant the callers' optimizer sees. */
[[gnu::cold]] inline int mdb_corrupted_at(MDB_txn *txn, const char *file, int line) {
  txn->mt_flags |= MDB_TXN_ERROR;
  mdb_damage_at(file, line);
  return MDB_CORRUPTED;
}
#define mdb_corrupted(txn) mdb_corrupted_at((txn), __FILE_NAME__, __LINE__)

/* Bytes the checksum and encryption hooks keep at the end of every page:
 * the node area of a branch or leaf page ends at psize - 16 - trailer. */
inline unsigned mdb_page_trailer(const MDB_env *env) { return env->me_sumsize + env->me_esumsize; }

/* The cursor of list entry m2 whose position mirrors mc's: m2 itself, or
 * its sub-cursor when mc is a sub-cursor (null when m2 has none). */
inline MDB_cursor *mdb_cursor_peer(MDB_cursor *m2, const MDB_cursor *mc) {
  if (!(mc->mc_flags & C_SUB))
    return m2;
  return m2->mc_xcursor ? &m2->mc_xcursor->mx_cursor : nullptr;
}

/* Whether dbi is open in txn with any of the validity flags (DB_VALID,
 * DB_USRVALID). */
inline bool TXN_DBI_EXIST(const MDB_txn *txn, MDB_dbi dbi, unsigned validity) {
  return txn && dbi < txn->mt_numdbs && (txn->mt_dbflags[dbi] & validity);
}
/* Whether dbi was closed or reopened since txn saw it. */
inline bool TXN_DBI_CHANGED(const MDB_txn *txn, MDB_dbi dbi) {
  return txn->mt_dbiseqs[dbi] != txn->mt_env->me_dbiseqs[dbi];
}

/* Sizes that leave room for the trailer: the pages of an overflow run
 * holding dsize bytes, and the largest node and longest key of a page whose
 * node area ends before the trailer. The trailer is checked at open. */
inline uint64_t mdb_run_pages(const MDB_env *env, uint64_t dsize) {
  return OVPAGES(dsize + mdb_page_trailer(env), env->me_psize);
}
inline unsigned mdb_env_nodemax(const MDB_env *env) {
  return mdb_nodemax(env->me_psize - mdb_page_trailer(env));
}
inline unsigned mdb_env_maxkey(const MDB_env *env) {
  return mdb_maxkey(env->me_psize - mdb_page_trailer(env));
}

#endif /* W8_MDB_RECORDS_H */
