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

#ifdef __cplusplus
}
#endif

#endif /* W8_LMDB_H */
