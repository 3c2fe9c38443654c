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
 * until the transaction ends or the next write through it. */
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
#define MDB_FIXEDMAP 0x01          /* map at the address recorded in the file (32-bit builds only) */
#define MDB_STEADYMETA 0x1000      /* keep a third, steady meta copy (see mdb_env_sync) */
#define MDB_ENCRYPT 0x2000         /* pages are encrypted (mdb_env_set_encrypt) */
#define MDB_NOSUBDIR 0x4000        /* the path names the data file, not a directory */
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
  uint32_t ms_psize;          /* page size */
  uint32_t ms_depth;          /* height of the tree; 0 when empty */
  uint32_t ms_branch_pages;
  uint32_t ms_leaf_pages;
  uint32_t ms_overflow_pages;
  uint32_t ms_entries;        /* key/value pairs, duplicates counted one by one */
} MDB_stat;

/* What an open environment stands on. */
typedef struct MDB_envinfo {
  void *mi_mapaddr;        /* address recorded in the file: null unless MDB_FIXEDMAP */
  uint32_t mi_mapsize;     /* current map size in bytes */
  uint32_t mi_last_pgno;   /* last page in use */
  uint32_t mi_last_txnid;  /* id of the last committed transaction */
  uint32_t mi_maxreaders;  /* reader-table size */
  uint32_t mi_numreaders;  /* reader slots ever used; 0 without a lock file */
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
 * empty data file becomes a new two-page file. Returns 0, EINVAL (opened
 * before, refused flags), ENOMEM, a system error (ENOENT, EACCES, ...),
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
 * extra bytes of authentication data per page (when not 0). Returns 0,
 * EINVAL (null arguments, extra above 65535, open begun) or ENOMEM. */
int mdb_env_set_encrypt(MDB_env *env, MDB_enc_func *func, const MDB_val *key,
                        unsigned int extra);

/* Before open: checksums pages with func into size bytes (1 to 256) at the
 * end of each page. Returns 0 or EINVAL. */
int mdb_env_set_checksum(MDB_env *env, MDB_sum_func *func, unsigned int size);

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

#ifdef __cplusplus
}
#endif

#endif /* W8_LMDB_H */
