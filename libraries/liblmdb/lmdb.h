/* The storage engine's public interface.
 *
 * An embedded, memory-mapped, copy-on-write B+tree key-value store. Every
 * operation returns an int: 0 (MDB_SUCCESS), an engine code from -30799 to
 * -30776, or a positive errno value. Results come back through
 * out-parameters. Page numbers, transaction ids and value sizes are 32-bit on
 * every build, so data files are identical between 32-bit and 64-bit builds.
 */
#ifndef W8_LMDB_H
#define W8_LMDB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Values -------------------------------------------------------------- */

/* A byte string passed into or out of the engine. Values handed out by reads
 * are not copies: they point into the map, into a dirty page of the write
 * transaction, or into the first page of an overflow run, and stay valid
 * until the transaction ends or the next write through it. Under
 * MDB_REMAP_CHUNKS (and so with page hooks) they point into the remap
 * cache, and stay valid only until the next operation of the same
 * transaction, which may purge the cache: copy what must last longer. */
typedef struct MDB_val {
  uint32_t mv_size; /* byte count; a length that does not fit is refused */
  void *mv_data;
} MDB_val;

/* ---- Handles ------------------------------------------------------------- */

/* An environment: one data file and its lock file, opened once per process
 * user. */
typedef struct MDB_env MDB_env;

/* Called with the assertion line before the engine aborts the process on a
 * broken internal invariant. */
typedef void MDB_assert_func(MDB_env *env, const char *msg);

/* ---- Result codes -------------------------------------------------------- */

#define MDB_SUCCESS 0
#define MDB_KEYEXIST (-30799)         /* key/data pair already exists */
#define MDB_NOTFOUND (-30798)         /* no matching key/data pair */
#define MDB_PAGE_NOTFOUND (-30797)    /* requested page not found */
#define MDB_CORRUPTED (-30796)        /* located page was wrong type */
#define MDB_PANIC (-30795)            /* meta update failed, environment is dead */
#define MDB_VERSION_MISMATCH (-30794) /* environment version mismatch */
#define MDB_INVALID (-30793)          /* file is not a data file of this engine */
#define MDB_MAP_FULL (-30792)         /* map size limit reached */
#define MDB_DBS_FULL (-30791)         /* maxdbs limit reached */
#define MDB_READERS_FULL (-30790)     /* maxreaders limit reached */
#define MDB_TLS_FULL (-30789)         /* thread-local storage keys full */
#define MDB_TXN_FULL (-30788)         /* too many dirty pages */
#define MDB_CURSOR_FULL (-30787)      /* cursor stack limit reached */
#define MDB_PAGE_FULL (-30786)        /* page has no more space */
#define MDB_MAP_RESIZED (-30785)      /* contents grew beyond map size */
#define MDB_INCOMPATIBLE (-30784)     /* operation and database incompatible */
#define MDB_BAD_RSLOT (-30783)        /* invalid reuse of reader slot */
#define MDB_BAD_TXN (-30782)          /* transaction must abort, has a child, or is invalid */
#define MDB_BAD_VALSIZE (-30781)      /* unsupported size of key, name or data */
#define MDB_BAD_DBI (-30780)          /* database handle closed or changed */
#define MDB_PROBLEM (-30779)          /* unexpected internal problem: abort the txn */
#define MDB_BAD_CHECKSUM (-30778)     /* page checksum mismatch */
#define MDB_CRYPTO_FAIL (-30777)      /* page encryption or decryption failed */
#define MDB_ENV_ENCRYPTION (-30776)   /* environment encryption mismatch */
#define MDB_LAST_ERRCODE MDB_ENV_ENCRYPTION

/* Returns the text for a result code: the engine's own text for 0 and the
 * engine codes, the C library's for any other number. If a failure on this
 * thread left a problem detail pending, an engine code's text carries it
 * after ": " and the detail is consumed. The text belongs to the engine and
 * stays valid until this thread's next call. */
const char *mdb_strerror(int err);

/* Stores the version numbers through the pointers that are not null and
 * returns the version text. */
const char *mdb_version(int *major, int *minor, int *patch);

#define MDB_VERSION_MAJOR 0
#define MDB_VERSION_MINOR 9
#define MDB_VERSION_PATCH 90

/* ---- Environment --------------------------------------------------------- */

/* An environment is one data file and its lock file, mapped into the process.
 * It is created, configured with the setters, opened once, used by
 * transactions and closed. The setters are for the one thread that configures
 * it before open; once open, any thread may begin transactions, sync, query
 * and remap it (mdb_env_set_mapsize) concurrently. */

typedef struct MDB_txn MDB_txn;
typedef unsigned int MDB_dbi;
typedef int mdb_filehandle_t;
typedef unsigned int mdb_mode_t;

/* Environment flags. mdb_env_open accepts MDB_FIXEDMAP, MDB_STEADYMETA,
 * MDB_NOSUBDIR and MDB_NOSYNC through MDB_REMAP_CHUNKS; MDB_ENCRYPT comes only
 * from mdb_env_set_encrypt. */
#define MDB_FIXEDMAP 0x01     /* map at the address recorded in the file (32-bit builds only) */
#define MDB_STEADYMETA 0x1000 /* keep a third, steady meta copy (see mdb_env_sync) */
#define MDB_ENCRYPT 0x2000    /* pages are encrypted (mdb_env_set_encrypt) */
#define MDB_NOSUBDIR 0x4000   /* the path names the data file, not a directory */
/* MDB_NOSYNC: neither commits nor the creation of a new file flush the data
 * file. Without a barrier it promises neither durability nor a consistent
 * earlier state after power loss (a process that dies loses no commit). */
#define MDB_NOSYNC 0x10000         /* commits do not flush the data file */
#define MDB_RDONLY 0x20000         /* read-only environment */
#define MDB_NOMETASYNC 0x40000     /* commits write the meta without waiting for the disk */
#define MDB_WRITEMAP 0x80000       /* writable map: pages are changed in place */
#define MDB_MAPASYNC 0x100000      /* with MDB_WRITEMAP, flush the map asynchronously */
#define MDB_NOTLS 0x200000         /* reader slots belong to transactions, not threads */
#define MDB_NOLOCK 0x400000        /* no lock file: the caller serialises everything */
#define MDB_NORDAHEAD 0x800000     /* advise random access on the map */
#define MDB_NOMEMINIT 0x1000000    /* new page buffers are not zero-filled */
#define MDB_PREVSNAPSHOT 0x2000000 /* open on the previous snapshot, dropping the newest */
#define MDB_REMAP_CHUNKS 0x4000000 /* map the file in chunks on demand (remap cache) */

/* Statistics of one tree. */
typedef struct MDB_stat {
  uint32_t ms_psize; /* page size */
  uint32_t ms_depth; /* height of the tree; 0 when empty */
  uint32_t ms_branch_pages;
  uint32_t ms_leaf_pages;
  uint32_t ms_overflow_pages;
  uint32_t ms_entries; /* key/value pairs, duplicates counted one by one */
} MDB_stat;

/* What an open environment stands on. */
typedef struct MDB_envinfo {
  void *mi_mapaddr;       /* address recorded in the file: null unless MDB_FIXEDMAP */
  uint32_t mi_mapsize;    /* current map size in bytes */
  uint32_t mi_last_pgno;  /* last page in use */
  uint32_t mi_last_txnid; /* id of the last committed transaction */
  uint32_t mi_maxreaders; /* reader-table size */
  uint32_t mi_numreaders; /* reader slots ever used; 0 without a lock file */
} MDB_envinfo;

/* Page hooks (never installed by this system). The checksum hook writes the
 * checksum of src into dst; key is the encryption key or null. The encryption
 * hook transforms src into dst (encdec 0 decrypts) with key[0] the key,
 * key[1] the initialisation vector and key[2] the authentication data, and
 * returns 0 on success. */
typedef void MDB_sum_func(const MDB_val *src, MDB_val *dst, const MDB_val *key);
typedef int MDB_enc_func(const MDB_val *src, MDB_val *dst, const MDB_val *key, int encdec);

/* Allocates an environment with the defaults (126 readers, 2 handles, growth
 * ratio 2.0, the system page size for new files) and stores it in *env.
 * Returns 0 or ENOMEM. The caller owns it and must end it with
 * mdb_env_close, also after a failed mdb_env_open. */
int mdb_env_create(MDB_env **env);

/* Opens the environment at path: a directory holding data.mdb and lock.mdb,
 * or with MDB_NOSUBDIR the data file itself and path + "-lock". A missing or
 * empty data file becomes a new two-page file, flushed to the disk together
 * with the directory that names it before the call returns (unless
 * MDB_NOSYNC). A data file whose metas are not sound is refused and left as
 * it is, also one that a power loss cut while it was created. Returns 0,
 * EINVAL (opened before, refused flags, page hooks too large for the page),
 * ENOMEM, a system error (ENOENT, EACCES, EIO from a flush, ...),
 * MDB_INVALID, MDB_VERSION_MISMATCH, MDB_ENV_ENCRYPTION, MDB_BAD_CHECKSUM or
 * EBUSY. After a failure only mdb_env_close is allowed. */
int mdb_env_open(MDB_env *env, const char *path, unsigned int flags, mdb_mode_t mode);

/* Releases everything the environment holds (maps, descriptors, reader slots
 * of this environment, tables) and frees it. Ignores null. No transaction of
 * the environment may be used afterwards. */
void mdb_env_close(MDB_env *env);

/* Flushes the data file: always with force, else unless MDB_NOSYNC (with
 * MDB_MAPASYNC and no force the flush is only started). With MDB_STEADYMETA
 * it also writes the steady meta copy. Returns 0, EINVAL, EACCES for a
 * read-only environment, or the flush's error. */
int mdb_env_sync(MDB_env *env, int force);

/* Fills *stat with the main database's statistics at the newest commit.
 * Returns 0, or EINVAL for null arguments or an environment that is not
 * open. */
int mdb_env_stat(MDB_env *env, MDB_stat *stat);

/* Fills *info from the newest commit. Returns 0, or EINVAL for null
 * arguments or an environment that is not open. */
int mdb_env_info(MDB_env *env, MDB_envinfo *info);

/* Fills *stat with the statistics of database dbi as txn sees it. Returns 0,
 * EINVAL (null arguments, unknown handle), MDB_BAD_TXN (finished, failed or
 * with a child), or the error of reloading the database record. */
int mdb_stat(MDB_txn *txn, MDB_dbi dbi, MDB_stat *stat);

/* Sets (onoff non-zero) or clears any of MDB_NOSYNC, MDB_NOMETASYNC,
 * MDB_MAPASYNC and MDB_NOMEMINIT, also on an open environment. Returns 0, or
 * EINVAL for any other flag. */
int mdb_env_set_flags(MDB_env *env, unsigned int flags, int onoff);

/* Stores the environment's public flags in *flags. Returns 0 or EINVAL. */
int mdb_env_get_flags(MDB_env *env, unsigned int *flags);

/* Stores the path given to mdb_env_open in *path (owned by the environment,
 * null before open). Returns 0 or EINVAL. */
int mdb_env_get_path(MDB_env *env, const char **path);

/* Stores the data file's descriptor in *fd (-1 when not open). Returns 0 or
 * EINVAL. The descriptor stays the environment's. */
int mdb_env_get_fd(MDB_env *env, mdb_filehandle_t *fd);

/* Sets the map size in bytes: before open the size to map (0: the file's);
 * on an open environment remaps at once, keeping older mappings alive until
 * close, and never below the pages in use. Returns 0, EINVAL, ENOMEM or the
 * mapping's error; after a failure the old map stays in use. */
int mdb_env_set_mapsize(MDB_env *env, uint32_t size);

/* Sets the reader-table size of a lock file this environment creates.
 * Returns 0, or EINVAL when readers is 0, the table would not fit a lock file,
 * or the environment is open. */
int mdb_env_set_maxreaders(MDB_env *env, unsigned int readers);

/* Stores the reader-table size in *readers. Returns 0 or EINVAL. */
int mdb_env_get_maxreaders(MDB_env *env, unsigned int *readers);

/* Sets the number of named databases (the two core ones come on top).
 * Returns 0, or EINVAL when open or when dbs + 2 overflows. */
int mdb_env_set_maxdbs(MDB_env *env, MDB_dbi dbs);

/* Sets the ratio by which the map grows when full. Returns 0 or EINVAL when
 * open. */
int mdb_env_set_growratio(MDB_env *env, double ratio);

/* Sets the largest data-file size map growth may reach (0: no limit).
 * Returns 0 or EINVAL when open. */
int mdb_env_set_maxfilesize(MDB_env *env, uint32_t size);

/* Sets the page size of a data file this environment creates: a power of two
 * from 256 to 65536. Returns 0 or EINVAL (bad size, open). */
int mdb_env_set_pagesize(MDB_env *env, uint32_t size);

/* Longest key the environment accepts: 511 bytes for pages of 2048 bytes
 * and more, less for smaller pages. */
int mdb_env_get_maxkeysize(MDB_env *env);

/* Stores or returns an opaque pointer for the caller. set returns 0 or
 * EINVAL; get returns null for a null environment. */
int mdb_env_set_userctx(MDB_env *env, void *ctx);
void *mdb_env_get_userctx(MDB_env *env);

/* Installs the hook called with the assertion line before the engine stops
 * on a broken invariant. Returns 0 or EINVAL. */
int mdb_env_set_assert(MDB_env *env, MDB_assert_func *func);

/* Before open: encrypts pages with func under a private copy of key, keeping
 * extra bytes of authentication data per page (when not 0), and turns on
 * MDB_REMAP_CHUNKS. Returns 0, EINVAL (null arguments, extra above 65535,
 * open begun) or ENOMEM. */
int mdb_env_set_encrypt(MDB_env *env, MDB_enc_func *func, const MDB_val *key, unsigned int extra);

/* Before open: checksums pages with func into size bytes (1 to 256) at the
 * end of each page, and turns on MDB_REMAP_CHUNKS, which verifies every page
 * as it is mapped. Returns 0 or EINVAL. With both hooks a page ends in its
 * checksum and then the authentication bytes; open refuses (EINVAL) hooks
 * whose bytes take more than a quarter of a page. */
int mdb_env_set_checksum(MDB_env *env, MDB_sum_func *func, unsigned int size);

/* ---- Copy ---------------------------------------------------------------- */

/* A copy is one consistent snapshot, taken by the call as a read-only
 * transaction of the calling thread (which must hold no other read-only
 * transaction of env, unless MDB_NOTLS). Writers go on meanwhile; the plain
 * copy holds the writer lock only while it takes the snapshot and writes the
 * two meta pages, so a thread holding a write transaction of env gets EBUSY.
 * After a failure the partial target is left as it is. */

/* Copy flag: write only the pages in use, renumbered from page 2, with an
 * empty free-page database. */
#define MDB_CP_COMPACT 0x01

/* Copies env into a new file: path + "/data.mdb", or path itself when env
 * has MDB_NOSUBDIR. Returns 0, EINVAL (null arguments, env not open), EEXIST
 * (the file exists; it is left untouched), ENOMEM, the error of creating,
 * writing or closing the file, or an error of the snapshot. */
int mdb_env_copy(MDB_env *env, const char *path);

/* As mdb_env_copy, compacting with MDB_CP_COMPACT. The compacting copy also
 * answers MDB_INCOMPATIBLE for an environment with page checksums or
 * encryption, and when the file's pages do not add up (pages neither in a
 * tree nor free); MDB_CORRUPTED or MDB_PAGE_NOTFOUND for a damaged tree. */
int mdb_env_copy2(MDB_env *env, const char *path, unsigned int flags);

/* As mdb_env_copy and mdb_env_copy2, written to fd from its current position
 * (the descriptor stays the caller's). A pipe whose reader has gone gives
 * EPIPE; the SIGPIPE it raises is blocked and taken, so it does not end the
 * process. */
int mdb_env_copyfd(MDB_env *env, mdb_filehandle_t fd);
int mdb_env_copyfd2(MDB_env *env, mdb_filehandle_t fd, unsigned int flags);

/* ---- Reader table -------------------------------------------------------- */

/* Receives one line of text (with its newline) from mdb_reader_list; a
 * negative result stops the report. */
typedef int MDB_msg_func(const char *msg, void *ctx);

/* Writes the reader table through func: "(no reader locks)\n" without a lock
 * file, "(no active readers)\n" when no slot is in use, else a header line
 * and one line per used slot: pid, thread and snapshot id ("-" when idle).
 * Returns the last result of func (a negative one at once), or -1 for a null
 * environment or function. Reads the table without locking it. */
int mdb_reader_list(MDB_env *env, MDB_msg_func *func, void *ctx);

/* Frees the reader slots of processes that have died, storing their number
 * in *dead when dead is not null. Returns 0, EINVAL for a null environment,
 * ENOMEM, or a lock error. A live process's slots are never touched. */
int mdb_reader_check(MDB_env *env, int *dead);

/* ---- Transactions -------------------------------------------------------- */

/* A transaction sees one snapshot of the environment. Read-only transactions
 * (MDB_RDONLY) belong to the thread that began them (unless the environment
 * has MDB_NOTLS) and never block the writer; at most one is live per thread
 * and environment. One write transaction exists per environment at a time,
 * across processes; it is used by the thread that began it. */

/* Begins a transaction: read-only with MDB_RDONLY, else a write transaction,
 * or a nested child of the write transaction parent. Accepts MDB_RDONLY,
 * MDB_NOSYNC and MDB_NOMETASYNC. Returns 0 and *txn, EACCES (write in a
 * read-only environment), EINVAL or MDB_BAD_TXN (bad parent), EBUSY (this
 * thread already holds a write transaction on these files), MDB_PANIC,
 * MDB_READERS_FULL, MDB_BAD_RSLOT, EOVERFLOW (transaction ids used up),
 * ENOMEM or a mapping error. */
int mdb_txn_begin(MDB_env *env, MDB_txn *parent, unsigned int flags, MDB_txn **txn);

/* Commits the transaction (a child into its parent) and frees it, whatever
 * the result: on failure it is aborted. Returns 0, EINVAL, MDB_BAD_TXN,
 * MDB_BAD_DBI, MDB_MAP_FULL, ENOMEM, MDB_PROBLEM or an I/O error (then
 * nothing of it is visible). */
int mdb_txn_commit(MDB_txn *txn);

/* Abandons the transaction, its children first, and frees it. Ignores null.
 * Its cursors are closed and its values no longer valid. */
void mdb_txn_abort(MDB_txn *txn);

/* Ends a read-only transaction's snapshot but keeps the record for
 * mdb_txn_renew (its slot too, under MDB_NOTLS). Ignores null and write
 * transactions. Its values are no longer valid; only renew or abort may
 * follow. */
void mdb_txn_reset(MDB_txn *txn);

/* Begins a new snapshot on a record left by mdb_txn_reset. Returns 0,
 * EINVAL (not a reset read-only transaction), MDB_PANIC, MDB_READERS_FULL,
 * MDB_BAD_RSLOT or a mapping error; after a failure only abort may follow. */
int mdb_txn_renew(MDB_txn *txn);

/* ---- Databases ----------------------------------------------------------- */

/* Database flags (mdb_dbi_open). */
#define MDB_REVERSEKEY 0x02 /* keys compare from their last byte backwards */
#define MDB_DUPSORT 0x04    /* a key may hold several values, kept sorted */
#define MDB_INTEGERKEY 0x08 /* keys are native unsigned integers of one size */
#define MDB_DUPFIXED 0x10   /* with MDB_DUPSORT: all values have one size */
#define MDB_INTEGERDUP 0x20 /* with MDB_DUPSORT: values are native unsigned integers */
#define MDB_REVERSEDUP 0x40 /* with MDB_DUPSORT: values compare from their end */
#define MDB_CREATE 0x40000  /* create the named database if it is missing */

/* Write flags (mdb_put, mdb_cursor_put). */
#define MDB_NOOVERWRITE 0x10  /* fail with MDB_KEYEXIST if the key exists */
#define MDB_NODUPDATA 0x20    /* sorted duplicates: fail if the pair exists */
#define MDB_CURRENT 0x40      /* cursor put: replace the pair at the cursor */
#define MDB_RESERVE 0x10000   /* store no bytes: hand back where to write them */
#define MDB_APPEND 0x20000    /* the key sorts after every key of the tree */
#define MDB_APPENDDUP 0x40000 /* the value sorts after every value of the key */
#define MDB_MULTIPLE 0x80000  /* cursor put: several fixed-size values at once */

/* A key comparator: negative, 0 or positive as a sorts before, with or after
 * b. */
typedef int MDB_cmp_func(const MDB_val *a, const MDB_val *b);

/* Opens the main database (name null) or a named database in txn and stores
 * its handle in *dbi. The handle stays valid after txn commits, and is
 * forgotten when txn aborts. An existing database keeps the flags it was
 * created with: other flags given here are ignored and its handle returned
 * (a name open already answers its handle whatever the flags); only a
 * write transaction may add flags to the main database, while it is empty.
 * Returns 0, EINVAL (refused flags), MDB_BAD_TXN, MDB_NOTFOUND (missing and
 * no MDB_CREATE), MDB_DBS_FULL, MDB_INCOMPATIBLE (the name is an ordinary
 * key, a create where the main database has MDB_DUPSORT or MDB_INTEGERKEY,
 * or flags added to a main database that holds keys), EACCES (create in a
 * read-only transaction), MDB_BAD_VALSIZE or ENOMEM. Handles are opened by
 * one thread at a time.
 * A name has one handle in the environment, whichever transaction opened it;
 * other transactions take it once that one has committed. Until then the
 * name answers EBUSY there, changing nothing. A handle this transaction saw
 * closed or reused since answers MDB_BAD_DBI; a snapshot whose database of
 * that name has other flags than the open handle's (it was deleted and made
 * anew since) answers MDB_INCOMPATIBLE. */
int mdb_dbi_open(MDB_txn *txn, const char *name, unsigned int flags, MDB_dbi *dbi);

/* Forgets a handle of the environment; no transaction may use it. Ignores
 * the core handles and unknown ones. */
void mdb_dbi_close(MDB_env *env, MDB_dbi dbi);

/* Empties the database (del 0) or deletes it and closes its handle (del 1;
 * the main database is only emptied). Its pages are free once txn commits.
 * Emptying the main database removes the records of the named databases in
 * it but not their trees: those pages stay allocated for good (the
 * compacting copy reports them), so drop the named databases first.
 * Returns 0, EINVAL, EACCES, MDB_BAD_DBI, MDB_BAD_TXN or the error of the
 * page walk (which leaves txn failed). */
int mdb_drop(MDB_txn *txn, MDB_dbi dbi, int del);

/* Looks up key and points *data at its (first) value, valid until txn ends or
 * writes (under MDB_REMAP_CHUNKS only until txn's next operation). Returns
 * 0, MDB_NOTFOUND, EINVAL (also for a key with a null mv_data and a
 * non-zero mv_size), MDB_BAD_TXN, MDB_BAD_VALSIZE, or
 * MDB_PAGE_NOTFOUND/MDB_CORRUPTED for a damaged file. */
int mdb_get(MDB_txn *txn, MDB_dbi dbi, MDB_val *key, MDB_val *data);

/* Stores the pair. With MDB_NOOVERWRITE an existing key gives MDB_KEYEXIST
 * and *data points at the stored value; with MDB_RESERVE data->mv_data comes
 * back pointing at data->mv_size bytes to fill before txn ends (not with
 * MDB_DUPSORT: EINVAL). Keys, and values with MDB_DUPSORT, are 1 to
 * mdb_env_get_maxkeysize bytes; with MDB_DUPFIXED all values of a key have
 * the size of its first. Returns 0, EINVAL (also for a key, or a value
 * without MDB_RESERVE, with a null mv_data and a non-zero mv_size), EACCES,
 * MDB_BAD_TXN, MDB_KEYEXIST, MDB_BAD_VALSIZE, MDB_INCOMPATIBLE (a named
 * database's record), MDB_MAP_FULL, MDB_TXN_FULL or ENOMEM. The argument,
 * size and existence checks and an MDB_MAP_FULL that came before any change
 * leave txn usable; any other failure leaves it failed (abort only). */
int mdb_put(MDB_txn *txn, MDB_dbi dbi, MDB_val *key, MDB_val *data, unsigned int flags);

/* Deletes the key with all its values, or with sorted duplicates and data
 * given only that pair. Returns 0, MDB_NOTFOUND, EINVAL (also for a key or
 * that data with a null mv_data and a non-zero mv_size), EACCES,
 * MDB_BAD_TXN or an error of the tree. */
int mdb_del(MDB_txn *txn, MDB_dbi dbi, MDB_val *key, MDB_val *data);

/* ---- Cursors ------------------------------------------------------------- */

typedef struct MDB_cursor MDB_cursor;

/* Cursor operations (mdb_cursor_get). */
typedef enum MDB_cursor_op {
  MDB_FIRST,          /* first key, first value */
  MDB_FIRST_DUP,      /* first value of the current key */
  MDB_GET_BOTH,       /* exactly this key and value */
  MDB_GET_BOTH_RANGE, /* this key, first value not below data */
  MDB_GET_CURRENT,    /* the pair at the cursor */
  MDB_GET_MULTIPLE,   /* fixed-size values of the current page of duplicates */
  MDB_LAST,           /* last key, last value */
  MDB_LAST_DUP,       /* last value of the current key */
  MDB_NEXT,           /* next value, else next key */
  MDB_NEXT_DUP,       /* next value of the current key */
  MDB_NEXT_MULTIPLE,  /* next page of fixed-size values of the key */
  MDB_NEXT_NODUP,     /* first value of the next key */
  MDB_PREV,           /* previous value, else previous key */
  MDB_PREV_DUP,       /* previous value of the current key */
  MDB_PREV_NODUP,     /* last value of the previous key */
  MDB_SET,            /* exactly this key */
  MDB_SET_KEY,        /* exactly this key, returning the stored key */
  MDB_SET_RANGE,      /* first key not below key */
  MDB_PREV_MULTIPLE   /* previous page of fixed-size values of the key */
} MDB_cursor_op;

/* Opens a cursor on dbi in txn. A write transaction's cursors are closed
 * with it; a read-only transaction's cursors must be closed by the caller
 * (also after it ends; one kept over mdb_txn_reset and mdb_txn_renew starts
 * again unpositioned under MDB_REMAP_CHUNKS). Returns 0, EINVAL, MDB_BAD_TXN
 * or ENOMEM. */
int mdb_cursor_open(MDB_txn *txn, MDB_dbi dbi, MDB_cursor **cursor);

/* Closes and frees a cursor. Ignores null. */
void mdb_cursor_close(MDB_cursor *cursor);

/* Moves the cursor by op and stores the pair it stands on in the arguments
 * that are not null (pointing into the map or a dirty page; under
 * MDB_REMAP_CHUNKS valid only until the transaction's next operation, of
 * this cursor or another). Returns 0, MDB_NOTFOUND, EINVAL, MDB_BAD_TXN,
 * MDB_INCOMPATIBLE, MDB_BAD_VALSIZE or an error of a damaged file. */
int mdb_cursor_get(MDB_cursor *cursor, MDB_val *key, MDB_val *data, MDB_cursor_op op);

/* Stores the pair through the cursor and leaves it on it; flags as mdb_put,
 * plus MDB_CURRENT (replace the pair at the cursor: key must be its key,
 * else EINVAL; MDB_NOTFOUND past the end of a page) and MDB_MULTIPLE
 * (data[1].mv_size values of data[0].mv_size bytes; MDB_DUPSORT with
 * MDB_DUPFIXED only, else MDB_INCOMPATIBLE). With sorted duplicates
 * MDB_CURRENT replaces the current value; one that would sort elsewhere or
 * change size is deleted and the new value stored (a failure of that
 * second half leaves txn failed). Returns as mdb_put. */
int mdb_cursor_put(MDB_cursor *cursor, MDB_val *key, MDB_val *data, unsigned int flags);

/* Deletes the pair at the cursor; with MDB_NODUPDATA all values of its key.
 * Returns 0, EINVAL (not positioned), EACCES, MDB_BAD_TXN, MDB_NOTFOUND or
 * an error of the tree. */
int mdb_cursor_del(MDB_cursor *cursor, unsigned int flags);

#ifdef __cplusplus
}
#endif

#endif /* W8_LMDB_H */
