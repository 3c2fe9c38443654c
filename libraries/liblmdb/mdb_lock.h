/* The lock file and its mutexes (mdb_lock.cpp), the lowest of the lifecycle
 * files: the per-process registry of open lock files, the writer mutex and
 * the reader slots. */
#ifndef W8_MDB_LOCK_H
#define W8_MDB_LOCK_H

#include "mdb_records.h"

#include <pthread.h>
#include <sys/types.h>

/* One open lock file of this process. fcntl locks belong to a process and a
 * close of any descriptor of the file drops them all, so every environment
 * of the process on the same file (same device and inode) shares this one
 * descriptor, mapping and lock state; only the last of them closes it. The
 * registry list and the state fields are guarded by the registry mutex of
 * mdb_lock.cpp. */
enum MDB_lockfile_state {
  MDB_LF_OPENING, /* its first environment is locking and mapping it */
  MDB_LF_EXCL,    /* initialised; this process holds the exclusive lock until share */
  MDB_LF_SHARED,  /* open with the shared lock: other environments may join */
  MDB_LF_CLOSING  /* its last environment is tearing it down */
};
struct MDB_lockfile {
  MDB_lockfile *mlf_next;
  dev_t mlf_dev;
  ino_t mlf_ino;
  pid_t mlf_pid; /* the process that opened it: a forked child never joins a copy */
  MDB_lockfile_state mlf_state;
  int mlf_users; /* environments joined */
  int mlf_fd;
  int *mlf_spare_fds; /* descriptors of the same file that must stay open till the end */
  unsigned mlf_nspare;
  MDB_txninfo *mlf_txns;
  size_t mlf_maplen;
  uint32_t mlf_maxreaders;
  uint32_t mlf_live;    /* the liveness byte at offset mlf_pid is held (mdb_lload) */
  MDB_env **mlf_owner;  /* per slot, the environment that claimed it (under mti_rmutex) */
  uint32_t mlf_wthread; /* token of this process's thread that holds mti_wmutex, 0 = none */
  MDB_env *mlf_wenv;    /* the environment it holds it for */
};

/* Opens, locks, sizes and maps the lock file named lpath (the environment
 * path + "/lock.mdb", or + "-lock" with MDB_NOSUBDIR, built by the caller),
 * or joins the one this process already has open. *excl is 1 when this
 * environment initialised the file and holds the exclusive lock (it must
 * call mdb_env_share_locks once the metas are read), else 0. Creates the
 * per-thread slot key unless MDB_NOTLS. A read-only environment on a
 * read-only file system runs without a lock file (0, me_txns null). Returns
 * 0, a system error, MDB_INVALID (bad magic, a file too short for one slot)
 * or MDB_VERSION_MISMATCH (another lock format). After a failure the caller
 * still calls mdb_env_close_locks. */
int mdb_env_setup_locks(MDB_env *env, const char *lpath, int mode, int *excl);
/* Stores the newest meta's id as mti_txnid and downgrades to the shared
 * lock; other environments of the process wait for this. *excl becomes 0, or
 * -1 on failure. A no-op unless this environment holds the exclusive lock. */
int mdb_env_share_locks(MDB_env *env, int *excl);
/* The lock-file part of closing: deletes the slot key, releases the
 * writer mutex if the calling thread still holds it for env, frees this
 * environment's reader slots (only those), and leaves the registry; the last
 * user in the process destroys the mutexes when no other process has the
 * file open, unmaps and closes it. Safe on any state setup left, and twice. */
void mdb_env_close_locks(MDB_env *env);

/* Locks a lock-file mutex of env, recovering it (mdb_mutex_failed) when its
 * owner died. Returns 0 with the mutex held, or an error with it released. */
int mdb_mutex_lock(MDB_env *env, pthread_mutex_t *mutex);
/* After a lock call on a lock-file mutex returned rc: rc itself unless it is
 * EOWNERDEAD. Then the caller owns the mutex and this recovers it: the writer
 * mutex resets mti_txnid to the newest meta; dead readers' slots are
 * cleared; 0 with the mutex held and consistent. When the dead owner was
 * a thread of this process holding the writer mutex for env, env gets
 * MDB_FATAL_ERROR and this returns MDB_PANIC with the mutex released (for
 * another environment of the process, that one gets the flag and env goes
 * on). Any other failure returns its error with the mutex released; the
 * mutex is consistent again in every case. */
int mdb_mutex_failed(MDB_env *env, pthread_mutex_t *mutex, int rc);

/* Locks the writer mutex for a write transaction of env: 0, EBUSY at once
 * when the calling thread already holds it (through any environment of this
 * process on the same files), MDB_PANIC, or a mutex error. Under MDB_NOLOCK
 * it is the process's own lock of the data file (same device and inode),
 * which serialises only this process's environments. No-op without a lock
 * file otherwise. */
int mdb_writer_lock(MDB_env *env);
/* Releases the writer mutex; the thread that locked it must call this. */
void mdb_writer_unlock(MDB_env *env);

/* The reader slot for a read transaction of env (which has a lock file).
 * Without MDB_NOTLS it is the calling thread's slot: the one its earlier
 * transactions used, else a newly claimed one, which stays with the thread
 * until it exits. With MDB_NOTLS *slot is the transaction's own (null for a
 * new transaction: a slot is claimed). Returns 0 with *slot set, MDB_BAD_RSLOT
 * when that slot is in use by a live transaction (or no longer this
 * process's), MDB_READERS_FULL, or a system error. */
int mdb_reader_slot(MDB_env *env, MDB_reader **slot);

/* Ends the read transaction in r (mr_txnid idle). With release and
 * MDB_NOTLS the slot is freed too; a thread's slot stays with the thread. */
void mdb_reader_end(MDB_env *env, MDB_reader *r, bool release);

/* The destructor of the per-thread key: frees the exiting thread's slot. */
void mdb_env_reader_dest(void *slot);
/* Clears the slots of dead processes; rlocked says the caller holds
 * mti_rmutex. *dead (when not null) gets the count. 0 or ENOMEM or a mutex
 * error. */
int mdb_readers_clear_dead(MDB_env *env, bool rlocked, int *dead);

#ifdef MDB_TEST_SEAMS
/* Test builds only: called by the last user of a lock file in the process
 * once it holds the exclusive lock and before it destroys the mutexes. */
extern void (*mdb_test_lock_closing)(void);
/* Test builds only: called by read begin once the snapshot's id is
 * published and before its meta is copied. */
extern void (*mdb_test_reader_snapshot)(MDB_txn *txn);
#endif

#endif /* W8_MDB_LOCK_H */
