/* Meta pages (mdb_meta.cpp), a lifecycle file above the lock file: reading,
 * choosing and writing the metas, and the creation of a new data file. */
#ifndef W8_MDB_META_H
#define W8_MDB_META_H

#include "mdb_records.h"

#include <atomic>
#include <sys/types.h>

/* Where mdb_env_write_meta puts a record: the page of the transaction's id,
 * or the half-page slot in page 0 that holds the steady copy. */
enum MDB_meta_slot { MDB_META_TXN_PAGE = 0, MDB_META_HALF_PAGE = 1 };

/* Parses a boot id text (NUL-terminated) as a signed 64-bit base-16 number
 * up to its first non-hex character. */
uint64_t mdb_bootid_parse(const char *text);
/* The running system's boot id, or 0 when it cannot be read from proc. */
uint64_t mdb_env_read_bootid(void);

/* The record of a new file with env's page size, map size and flags. */
void mdb_meta_for_new_file(MDB_env *env, MDB_meta *meta);
/* Writes pages 0 and 1 of a new file, both holding *meta: 0, ENOMEM, ENOSPC
 * (short write) or the write's error. */
int mdb_env_init_meta(MDB_env *env, MDB_meta *meta);
/* Reads, checks and chooses the meta records of the open data file into
 * *meta: 0, ENOENT for an empty file, MDB_INVALID, MDB_VERSION_MISMATCH or
 * the read's error. */
int mdb_env_read_header(MDB_env *env, MDB_meta *meta);
/* Open step: reads the metas or creates a new file, maps the file and checks
 * the encryption and checksum settings against page 0. */
int mdb_env_load_meta(MDB_env *env);
/* a or b by the environment's snapshot mode (pure). */
MDB_meta *mdb_meta_choose(const MDB_env *env, MDB_meta *a, MDB_meta *b);
/* The meta the environment currently stands on (reads the map). */
MDB_meta *mdb_env_pick_meta(const MDB_env *env);
/* Writes the meta of txn (its id, next page number, core records) into slot:
 * 0, EIO for a short write, or the error of the write or msync. On failure
 * the slot gets its old bytes back and the environment MDB_FATAL_ERROR. */
int mdb_env_write_meta(MDB_txn *txn, MDB_meta_slot slot);
/* mdb_env_sync in steady-meta mode: flushes and writes the steady copy. */
int mdb_env_sync_steady(MDB_env *env, bool force);
/* Open step of MDB_PREVSNAPSHOT under the exclusive lock: makes both pages
 * hold the previous snapshot, the newest id ending in the newer page. */
int mdb_env_rollback_snapshot(MDB_env *env);

#ifdef MDB_TEST_SEAMS
/* Test builds only: the next meta write puts `written` of its bytes into the
 * file and then fails with err (0: a short write). */
void mdb_test_fail_meta_write(int err, unsigned written);
/* Test builds only: the meta flushes asked of the system so far: an msync
 * of the meta page, or a meta write through the synchronous descriptor. */
extern std::atomic<unsigned> mdb_test_meta_syncs;
#endif

#endif /* W8_MDB_META_H */
