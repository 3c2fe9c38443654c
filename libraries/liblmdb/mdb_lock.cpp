// Lock file and reader table.
//
// The lock file coordinates every process and thread that uses one data
// file. Its format (header, mutex places, 64-byte slots at 176 + 64*i) is in
// mdb_file_records.h. The invariants kept here:
//
// - fcntl locks: every process that has the file open holds a read lock on
//   byte 0; the first opener holds the write lock on it while it initialises
//   the header and mutexes, and the last one takes it again to destroy them.
//   A process with a reader slot holds the write lock on the byte at offset
//   pid for as long as it has the file open, so a slot whose pid byte is
//   unlocked belongs to a dead process and may be cleared.
// - fcntl locks belong to the process, and closing any descriptor of the file
//   drops all of them. So the process keeps one registry entry per lock file
//   (device, inode): one descriptor, one mapping, one lock state, shared by
//   every environment of the process on that file. A second environment
//   joins the entry and never re-initialises a file in use; only the last
//   user closes it; each environment frees only the slots it claimed
//   (mlf_owner).
// - A slot is claimed under mti_rmutex: reset (pid 0, txnid idle) and
//   published before its pid is set, so that a writer scanning slots without
//   the mutex never mistakes a half-claimed slot for a reader.
// - mti_wmutex is held by the one write transaction of all processes. The
//   registry entry records which thread of this process holds it, so that a
//   thread asking for it again fails at once (EBUSY) instead of waiting on
//   itself, and so that a thread that died holding it is recognised.
//
// Limitation: liveness bytes are keyed by pid, so processes in different pid
// namespaces must not share a lock file.
#include "mdb_lock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef MDB_TEST_SEAMS
void (*mdb_test_lock_closing)(void);
#endif

namespace {

// Guards the registry list and the state, user count and spare descriptors of
// its entries. Never held across a blocking lock-file operation: an entry in
// a transient state (opening, exclusive, closing) makes other openers of the
// same file wait on registry_cond instead.
pthread_mutex_t registry_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t registry_cond = PTHREAD_COND_INITIALIZER;
MDB_lockfile *registry;
// Under MDB_NOLOCK no lock-file mutex serialises write transactions, so the
// process does it per data file: one entry per (device, inode) of a data
// file, without descriptor or mapping; its writer is the thread whose token
// is in mlf_wthread, set and cleared under registry_mutex, waited for on
// registry_cond. (Other processes are the application's business.)
MDB_lockfile *nolock_registry;

struct RegistryLock {
  RegistryLock() { pthread_mutex_lock(&registry_mutex); }
  ~RegistryLock() { pthread_mutex_unlock(&registry_mutex); }
  RegistryLock(const RegistryLock &) = delete;
  RegistryLock &operator=(const RegistryLock &) = delete;
};

MDB_lockfile *registry_find(dev_t dev, ino_t ino, MDB_lockfile *list = registry) {
  pid_t self = getpid();
  for (MDB_lockfile *lf = list; lf; lf = lf->mlf_next)
    if (lf->mlf_dev == dev && lf->mlf_ino == ino && lf->mlf_pid == self)
      return lf;
  return nullptr;
}

void registry_remove(MDB_lockfile *lf, MDB_lockfile **list = &registry) {
  for (MDB_lockfile **p = list; *p; p = &(*p)->mlf_next)
    if (*p == lf) {
      *p = lf->mlf_next;
      break;
    }
}

// A token per thread, never reused within the process (thread ids are), so
// that a new thread is never taken for a dead one that held the writer.
std::atomic<uint32_t> next_thread_token{1};
thread_local uint32_t thread_token;

uint32_t mdb_thread_token() {
  while (!thread_token)
    thread_token = next_thread_token.fetch_add(1);
  return thread_token;
}

// An fcntl request for one byte.
struct flock one_byte(short type, off_t offset) {
  struct flock lk = {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = offset;
  lk.l_len = 1;
  return lk;
}

// fcntl on one byte, repeated on EINTR: 0 or the error.
int lock_byte(int fd, int cmd, short type, off_t offset) {
  struct flock lk = one_byte(type, offset);
  while (fcntl(fd, cmd, &lk) != 0)
    if (errno != EINTR)
      return errno;
  return 0;
}

// True when no process holds pid's liveness byte. A failing probe counts as
// alive: a live reader's slot must never be cleared.
bool pid_is_dead(int fd, pid_t pid) {
  struct flock lk = one_byte(F_WRLCK, pid);
  while (fcntl(fd, F_GETLK, &lk) != 0)
    if (errno != EINTR)
      return false;
  return lk.l_type == F_UNLCK;
}

// Header and mutexes of a file this process holds exclusively.
int init_txninfo(MDB_txninfo *ti) {
  std::memset(ti, 0, sizeof(*ti));
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc)
    return rc;
  rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (!rc)
    rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (!rc)
    rc = pthread_mutex_init(&ti->mti_rmutex, &attr);
  if (!rc)
    rc = pthread_mutex_init(&ti->mti_wmutex, &attr);
  if (!rc)
    rc = pthread_mutex_init(&ti->mti_smutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc)
    return rc;
  mdb_lstore(&ti->mti_txnid, 0);
  mdb_lstore(&ti->mti_numreaders, 0);
  ti->mti_format = MDB_LOCK_FORMAT;
  mdb_lstore(&ti->mti_magic, MDB_MAGIC);
  return 0;
}

// Locks, sizes and maps the new entry's file.
// REQUIRES: registry_mutex not held (the entry is MDB_LF_OPENING, so no other
// environment of the process uses it meanwhile).
int lockfile_open(MDB_env *env, MDB_lockfile *lf, int *excl) {
  int fd = lf->mlf_fd;
  int excl_err = lock_byte(fd, F_SETLK, F_WRLCK, 0);
  if (excl_err) {
    int rc = lock_byte(fd, F_SETLKW, F_RDLCK, 0);
    if (rc)
      return rc;
    // The last user of another process may have torn the file down (and
    // destroyed its mutexes) while this process waited: then it is ours to
    // initialise again.
    if (!lock_byte(fd, F_SETLK, F_WRLCK, 0))
      excl_err = 0;
  }
  *excl = excl_err ? 0 : 1;

  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0)
    return errno;
  uint64_t size = (uint64_t)end;
  uint64_t want = sizeof(MDB_txninfo) + (uint64_t)env->me_maxreaders * sizeof(MDB_reader);
  if (*excl && size < want) {
    if (want > (uint64_t)SIZE_MAX)
      return EINVAL;
    if (ftruncate(fd, (off_t)want) != 0)
      return errno;
    size = want;
  }
  // Too short to hold one slot and not ours to grow: no reader table can be
  // read from it.
  if (size < MDB_LOCK_MINSIZE)
    return MDB_INVALID;
  uint64_t readers = (size - sizeof(MDB_txninfo)) / sizeof(MDB_reader);
  if (readers > (uint64_t)INT_MAX || size > (uint64_t)SIZE_MAX)
    return MDB_INVALID;

  void *map = mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED)
    return errno;
  lf->mlf_txns = static_cast<MDB_txninfo *>(map);
  lf->mlf_maplen = (size_t)size;
  lf->mlf_maxreaders = (uint32_t)readers;
  lf->mlf_owner = static_cast<MDB_env **>(mdb_calloc(lf->mlf_maxreaders, sizeof(MDB_env *)));
  if (!lf->mlf_owner)
    return ENOMEM;

  MDB_txninfo *ti = lf->mlf_txns;
  if (*excl)
    return init_txninfo(ti);
  if (mdb_lload(&ti->mti_magic) != MDB_MAGIC)
    return MDB_INVALID;
  if (ti->mti_format != MDB_LOCK_FORMAT)
    return MDB_VERSION_MISMATCH;
  if (excl_err != EAGAIN && excl_err != EACCES)
    return excl_err;
  return 0;
}

// Releases everything of an entry that no environment uses any more.
void lockfile_free(MDB_lockfile *lf) {
  if (lf->mlf_txns)
    munmap(lf->mlf_txns, lf->mlf_maplen);
  if (lf->mlf_fd >= 0)
    close(lf->mlf_fd);
  for (unsigned i = 0; i < lf->mlf_nspare; i++)
    close(lf->mlf_spare_fds[i]);
  mdb_free(lf->mlf_spare_fds);
  mdb_free(lf->mlf_owner);
  mdb_free(lf);
}

// Keeps fd open for the life of lf: closing it would drop the process's locks
// on the file. Only reached when the lock file was renamed onto its path
// between the registry's stat and open; without memory the descriptor stays
// open until the process ends, which is the safe way to lose it.
void lockfile_keep_spare(MDB_lockfile *lf, int fd) {
  void *p = mdb_realloc(lf->mlf_spare_fds, (lf->mlf_nspare + 1) * sizeof(int));
  if (!p)
    return;
  lf->mlf_spare_fds = static_cast<int *>(p);
  lf->mlf_spare_fds[lf->mlf_nspare++] = fd;
}

void env_attach(MDB_env *env, MDB_lockfile *lf) {
  env->me_lockfile = lf;
  env->me_txns = lf->mlf_txns;
  env->me_lfd = lf->mlf_fd;
  env->me_maxreaders = lf->mlf_maxreaders;
  env->me_close_readers = 0;
}

void env_detach(MDB_env *env) {
  env->me_lockfile = nullptr;
  env->me_txns = nullptr;
  env->me_lfd = -1;
}

// Looks up (or creates) the entry of lpath's file under registry_mutex,
// which it takes itself. Returns 0 with *lf joined, 0 with *lf a new
// MDB_LF_OPENING entry (*created set) for the caller to open, or an error;
// *fd_err is the open's errno when the file could not be opened.
int registry_enter(const char *lpath, int mode, MDB_lockfile **out, bool *created, int *fd_err) {
  *out = nullptr;
  *created = false;
  *fd_err = 0;
  pthread_mutex_lock(&registry_mutex);
  for (;;) {
    struct stat st;
    MDB_lockfile *lf = stat(lpath, &st) == 0 ? registry_find(st.st_dev, st.st_ino) : nullptr;
    if (!lf) {
      int fd = open(lpath, O_RDWR | O_CREAT | O_CLOEXEC, mode);
      if (fd < 0) {
        *fd_err = errno;
        pthread_mutex_unlock(&registry_mutex);
        return *fd_err;
      }
      if (fstat(fd, &st) != 0) {
        int rc = errno;
        close(fd);
        pthread_mutex_unlock(&registry_mutex);
        return rc;
      }
      lf = registry_find(st.st_dev, st.st_ino);
      if (lf) {
        lockfile_keep_spare(lf, fd);
      } else {
        lf = static_cast<MDB_lockfile *>(mdb_calloc(1, sizeof(MDB_lockfile)));
        if (!lf) {
          close(fd);
          pthread_mutex_unlock(&registry_mutex);
          return ENOMEM;
        }
        lf->mlf_dev = st.st_dev;
        lf->mlf_ino = st.st_ino;
        lf->mlf_pid = getpid();
        lf->mlf_state = MDB_LF_OPENING;
        lf->mlf_users = 1;
        lf->mlf_fd = fd;
        lf->mlf_next = registry;
        registry = lf;
        *out = lf;
        *created = true;
        pthread_mutex_unlock(&registry_mutex);
        return 0;
      }
    }
    if (lf->mlf_state == MDB_LF_SHARED) {
      lf->mlf_users++;
      *out = lf;
      pthread_mutex_unlock(&registry_mutex);
      return 0;
    }
    // Another environment of this process is opening or closing the file:
    // wait for it, then look again (the entry may be gone).
    pthread_cond_wait(&registry_cond, &registry_mutex);
  }
}

// Takes this process's liveness byte once; every slot claim needs it.
int take_liveness(MDB_lockfile *lf) {
  if (mdb_lload(&lf->mlf_live))
    return 0;
  int rc = lock_byte(lf->mlf_fd, F_SETLK, F_WRLCK, lf->mlf_pid);
  if (!rc)
    mdb_lstore(&lf->mlf_live, 1);
  return rc;
}

uint32_t thread_id32() { return (uint32_t)(uintptr_t)pthread_self(); }

// The environment whose transaction holds mti_wmutex: written by the holder,
// read by recovery and by close.
std::atomic_ref<MDB_env *> writer_env(MDB_lockfile *lf) {
  return std::atomic_ref<MDB_env *>(lf->mlf_wenv);
}

// Claims a free slot (or a new one) for env.
int reader_claim(MDB_env *env, MDB_reader **out) {
  MDB_lockfile *lf = env->me_lockfile;
  MDB_txninfo *ti = lf->mlf_txns;
  int rc = take_liveness(lf);
  if (rc)
    return rc;
  rc = mdb_mutex_lock(env, &ti->mti_rmutex);
  if (rc)
    return rc;
  MDB_reader *readers = mdb_txns_readers(ti);
  uint32_t nr = mdb_txns_numreaders(ti, lf->mlf_maxreaders);
  uint32_t i = 0;
  while (i < nr && mdb_lload(&readers[i].mr_pid) != 0)
    i++;
  if (i == lf->mlf_maxreaders) {
    pthread_mutex_unlock(&ti->mti_rmutex);
    return MDB_READERS_FULL;
  }
  MDB_reader *r = &readers[i];
  mdb_lstore(&r->mr_pid, 0);
  mdb_lstore(&r->mr_txnid, MDB_RTXN_IDLE);
  mdb_lstore(&r->mr_tid, thread_id32());
  if (i == nr)
    mdb_lstore(&ti->mti_numreaders, ++nr);
  env->me_close_readers = (int)nr;
  lf->mlf_owner[i] = env;
  mdb_lstore(&r->mr_pid, (uint32_t)lf->mlf_pid);
  pthread_mutex_unlock(&ti->mti_rmutex);
  *out = r;
  return 0;
}

void reader_free(MDB_reader *r) { mdb_lstore(&r->mr_pid, 0); }

// mdb_mutex_failed with the dead-slot count of its check passed back.
int mutex_recover(MDB_env *env, pthread_mutex_t *mutex, int *dead) {
  MDB_lockfile *lf = env->me_lockfile;
  MDB_txninfo *ti = lf->mlf_txns;
  bool rlocked = mutex == &ti->mti_rmutex;
  if (mutex == &ti->mti_wmutex) {
    // The writer may have died between its meta write and its mti_txnid
    // store: the metas are the truth. Only the writer mutex's holder may
    // store it; a steady sync's recovery, which runs beside a live writer,
    // could store an id that the writer's commit has already passed.
    mdb_lstore(&ti->mti_txnid, mdb_env_newest_meta(env)->mm_txnid);
  }
  if (mutex == &ti->mti_wmutex && mdb_lload(&lf->mlf_wthread)) {
    // A thread of this process died in a write transaction: its environment
    // holds a half-done transaction that nothing can end any more.
    // (Null when that environment has been closed since.)
    MDB_env *victim = writer_env(lf).exchange(nullptr);
    mdb_lstore(&lf->mlf_wthread, 0);
    if (victim) {
      victim->me_flags.fetch_or(MDB_FATAL_ERROR);
      std::atomic_ref<MDB_txn *>(victim->me_txn).store(nullptr);
    }
    if (victim == env) {
      (void)mdb_readers_clear_dead(env, false, dead);
      pthread_mutex_consistent(mutex);
      pthread_mutex_unlock(mutex);
      return MDB_PANIC;
    }
  }
  // The mutex is made consistent even when the check fails: unlocked without
  // it, it would refuse every later lock (ENOTRECOVERABLE) in every process.
  // Slots the check did not clear only keep pages from reuse until the next
  // check.
  int rc = mdb_readers_clear_dead(env, rlocked, dead);
  int crc = pthread_mutex_consistent(mutex);
  if (!rc)
    rc = crc;
  if (rc) {
    pthread_mutex_unlock(mutex);
    return rc;
  }
  return 0;
}

// Frees env's slots. Under mti_rmutex, so that no claim by another
// environment of the process reuses a slot between the owner test and the
// clear; without the mutex (it failed) the slots are freed all the same.
void release_env_slots(MDB_env *env) {
  MDB_lockfile *lf = env->me_lockfile;
  MDB_txninfo *ti = lf->mlf_txns;
  bool locked = mdb_mutex_lock(env, &ti->mti_rmutex) == 0;
  MDB_reader *readers = mdb_txns_readers(ti);
  uint32_t self = (uint32_t)getpid();
  uint32_t n = std::min((uint32_t)std::max(env->me_close_readers, 0), lf->mlf_maxreaders);
  for (uint32_t i = 0; i < n; i++) {
    if (lf->mlf_owner[i] != env)
      continue;
    lf->mlf_owner[i] = nullptr;
    if (mdb_lload(&readers[i].mr_pid) == self)
      reader_free(&readers[i]);
  }
  if (locked)
    pthread_mutex_unlock(&ti->mti_rmutex);
}

// The data file's entry of nolock_registry for env, joined on its first
// write transaction.
// REQUIRES: under registry_mutex.
int nolock_join(MDB_env *env, MDB_lockfile **out) {
  if ((*out = env->me_wfile))
    return 0;
  struct stat st;
  if (fstat(env->me_fd, &st) != 0)
    return errno;
  MDB_lockfile *lf = registry_find(st.st_dev, st.st_ino, nolock_registry);
  if (!lf) {
    lf = static_cast<MDB_lockfile *>(mdb_calloc(1, sizeof(MDB_lockfile)));
    if (!lf)
      return ENOMEM;
    lf->mlf_dev = st.st_dev;
    lf->mlf_ino = st.st_ino;
    lf->mlf_pid = getpid();
    lf->mlf_state = MDB_LF_SHARED;
    lf->mlf_fd = -1;
    lf->mlf_next = nolock_registry;
    nolock_registry = lf;
  }
  lf->mlf_users++;
  *out = env->me_wfile = lf;
  return 0;
}

int nolock_writer_lock(MDB_env *env) {
  uint32_t self = mdb_thread_token();
  RegistryLock hold;
  MDB_lockfile *lf;
  int rc = nolock_join(env, &lf);
  if (rc)
    return rc;
  // Waiting would be waiting on ourselves.
  if (lf->mlf_wthread == self)
    return EBUSY;
  while (lf->mlf_wthread)
    pthread_cond_wait(&registry_cond, &registry_mutex);
  mdb_lstore(&lf->mlf_wthread, self);
  lf->mlf_wenv = env;
  return 0;
}

// Releases env's hold on its data file's entry.
// REQUIRES: under registry_mutex.
void nolock_writer_release(MDB_lockfile *lf) {
  mdb_lstore(&lf->mlf_wthread, 0);
  lf->mlf_wenv = nullptr;
  pthread_cond_broadcast(&registry_cond);
}

// Leaves the data file's entry at close, letting go of the writer lock when
// the closing thread holds it for env.
void nolock_leave(MDB_env *env) {
  MDB_lockfile *lf = env->me_wfile;
  if (!lf)
    return;
  RegistryLock hold;
  if (lf->mlf_wthread == mdb_thread_token() && lf->mlf_wenv == env)
    nolock_writer_release(lf);
  env->me_wfile = nullptr;
  if (--lf->mlf_users > 0)
    return;
  registry_remove(lf, &nolock_registry);
  lockfile_free(lf);
}

}  // namespace

int mdb_env_setup_locks(MDB_env *env, const char *lpath, int mode, int *excl) {
  *excl = 0;
  env_detach(env);
  if (!(env->me_flags & MDB_NOTLS)) {
    int rc = pthread_key_create(&env->me_txkey, mdb_env_reader_dest);
    if (rc)
      return rc;
    env->me_flags.fetch_or(MDB_ENV_TXKEY);
  }
  MDB_lockfile *lf;
  bool created;
  int fd_err;
  int rc = registry_enter(lpath, mode, &lf, &created, &fd_err);
  if (rc) {
    // A read-only environment on a read-only file system goes on without
    // lock-file coordination.
    if (fd_err == EROFS && (env->me_flags & MDB_RDONLY))
      return 0;
    return rc;
  }
  if (!created) {
    env_attach(env, lf);
    return 0;
  }
  rc = lockfile_open(env, lf, excl);
  RegistryLock hold;
  if (rc) {
    registry_remove(lf);
    pthread_cond_broadcast(&registry_cond);
    // An exclusive holder leaves the file half-initialised but unlocked:
    // the next first opener initialises it again.
    lockfile_free(lf);
    *excl = 0;
    return rc;
  }
  lf->mlf_state = *excl ? MDB_LF_EXCL : MDB_LF_SHARED;
  pthread_cond_broadcast(&registry_cond);
  env_attach(env, lf);
  return 0;
}

int mdb_env_share_locks(MDB_env *env, int *excl) {
  MDB_lockfile *lf = env->me_lockfile;
  // Only the environment that opened the entry can find it exclusive.
  if (!lf || lf->mlf_state != MDB_LF_EXCL) {
    *excl = 0;
    return 0;
  }
  // No other process has the file open, so no commit can pass this store.
  mdb_lstore(&lf->mlf_txns->mti_txnid, mdb_env_newest_meta(env)->mm_txnid);
  int rc = lock_byte(lf->mlf_fd, F_SETLK, F_RDLCK, 0);
  if (rc) {
    *excl = -1;
    return rc;
  }
  *excl = 0;
  RegistryLock hold;
  lf->mlf_state = MDB_LF_SHARED;
  pthread_cond_broadcast(&registry_cond);
  return 0;
}

void mdb_env_close_locks(MDB_env *env) {
  if (env->me_flags & MDB_ENV_TXKEY) {
    pthread_key_delete(env->me_txkey);
    env->me_flags.fetch_and(~MDB_ENV_TXKEY);
  }
  nolock_leave(env);
  MDB_lockfile *lf = env->me_lockfile;
  if (!lf)
    return;
  // A write transaction left open by the closing thread must not keep every
  // other writer waiting for ever; one of a thread that died must not lead
  // its recovery to this freed environment.
  if (mdb_lload(&lf->mlf_wthread) == mdb_thread_token() && writer_env(lf).load() == env) {
    mdb_writer_unlock(env);
  } else {
    MDB_env *expected = env;
    writer_env(lf).compare_exchange_strong(expected, nullptr);
  }
  release_env_slots(env);
  env_detach(env);
  bool exclusive;
  {
    RegistryLock hold;
    if (--lf->mlf_users > 0)
      return;
    exclusive = lf->mlf_state == MDB_LF_EXCL;
    lf->mlf_state = MDB_LF_CLOSING;
  }
  MDB_txninfo *ti = lf->mlf_txns;
  if (!exclusive)
    exclusive = lock_byte(lf->mlf_fd, F_SETLK, F_WRLCK, 0) == 0;
  if (exclusive) {
#ifdef MDB_TEST_SEAMS
    if (mdb_test_lock_closing)
      mdb_test_lock_closing();
#endif
    // No other process has the file open: the mutexes end with us.
    pthread_mutex_destroy(&ti->mti_rmutex);
    pthread_mutex_destroy(&ti->mti_wmutex);
    pthread_mutex_destroy(&ti->mti_smutex);
  }
  RegistryLock hold;
  registry_remove(lf);
  lockfile_free(lf);
  pthread_cond_broadcast(&registry_cond);
}

int mdb_mutex_failed(MDB_env *env, pthread_mutex_t *mutex, int rc) {
  if (rc != EOWNERDEAD)
    return rc;
  return mutex_recover(env, mutex, nullptr);
}

int mdb_mutex_lock(MDB_env *env, pthread_mutex_t *mutex) {
  return mdb_mutex_failed(env, mutex, pthread_mutex_lock(mutex));
}

int mdb_writer_lock(MDB_env *env) {
  if (env->me_flags & MDB_NOLOCK)
    return nolock_writer_lock(env);
  MDB_lockfile *lf = env->me_lockfile;
  if (!lf)
    return 0;
  uint32_t self = mdb_thread_token();
  // Waiting would be waiting on ourselves.
  if (mdb_lload(&lf->mlf_wthread) == self)
    return EBUSY;
  int rc = mdb_mutex_lock(env, &lf->mlf_txns->mti_wmutex);
  if (rc)
    return rc;
  writer_env(lf).store(env);
  mdb_lstore(&lf->mlf_wthread, self);
  return 0;
}

void mdb_writer_unlock(MDB_env *env) {
  if (env->me_flags & MDB_NOLOCK) {
    RegistryLock hold;
    nolock_writer_release(env->me_wfile);
    return;
  }
  MDB_lockfile *lf = env->me_lockfile;
  if (!lf)
    return;
  mdb_lstore(&lf->mlf_wthread, 0);
  writer_env(lf).store(nullptr);
  pthread_mutex_unlock(&lf->mlf_txns->mti_wmutex);
}

int mdb_reader_slot(MDB_env *env, MDB_reader **slot) {
  MDB_lockfile *lf = env->me_lockfile;
  bool notls = env->me_flags & MDB_NOTLS;
  MDB_reader *r = notls ? *slot : static_cast<MDB_reader *>(pthread_getspecific(env->me_txkey));
  if (r) {
    if (mdb_lload(&r->mr_pid) != (uint32_t)lf->mlf_pid || mdb_lload(&r->mr_txnid) != MDB_RTXN_IDLE)
      return MDB_BAD_RSLOT;
    *slot = r;
    return 0;
  }
  int rc = reader_claim(env, &r);
  if (rc)
    return rc;
  if (!notls) {
    rc = pthread_setspecific(env->me_txkey, r);
    if (rc) {
      reader_free(r);
      return rc;
    }
  }
  *slot = r;
  return 0;
}

void mdb_reader_end(MDB_env *env, MDB_reader *r, bool release) {
  mdb_lstore(&r->mr_txnid, MDB_RTXN_IDLE);
  if (release && (env->me_flags & MDB_NOTLS))
    reader_free(r);
}

void mdb_env_reader_dest(void *slot) {
  MDB_reader *r = static_cast<MDB_reader *>(slot);
  // A forked child inherits the key's value but not the slot.
  if (mdb_lload(&r->mr_pid) == (uint32_t)getpid())
    reader_free(r);
}

int mdb_readers_clear_dead(MDB_env *env, bool rlocked, int *dead) {
  MDB_lockfile *lf = env->me_lockfile;
  MDB_txninfo *ti = lf->mlf_txns;
  MDB_reader *readers = mdb_txns_readers(ti);
  uint32_t n = mdb_txns_numreaders(ti, lf->mlf_maxreaders);
  uint32_t *pids = static_cast<uint32_t *>(mdb_malloc(((size_t)n + 1) * sizeof(uint32_t)));
  if (!pids)
    return ENOMEM;
  size_t npids = 0;
  uint32_t self = (uint32_t)lf->mlf_pid;
  int count = 0, rc = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t pid = mdb_lload(&readers[i].mr_pid);
    if (pid == 0 || pid == self)
      continue;
    uint32_t *at = std::lower_bound(pids, pids + npids, pid);
    if (at != pids + npids && *at == pid)
      continue;
    std::memmove(at + 1, at, (size_t)(pids + npids - at) * sizeof(uint32_t));
    *at = pid;
    npids++;
    if (!pid_is_dead(lf->mlf_fd, (pid_t)pid))
      continue;
    if (!rlocked) {
      rc = pthread_mutex_lock(&ti->mti_rmutex);
      if (rc == EOWNERDEAD) {
        // The recovery has checked every slot under the mutex it now holds.
        int recovered = 0;
        rc = mutex_recover(env, &ti->mti_rmutex, &recovered);
        if (!rc) {
          count += recovered;
          pthread_mutex_unlock(&ti->mti_rmutex);
        }
        break;
      }
      if (rc)
        break;
      // The pid may belong to a new process by now.
      if (!pid_is_dead(lf->mlf_fd, (pid_t)pid)) {
        pthread_mutex_unlock(&ti->mti_rmutex);
        continue;
      }
    }
    for (uint32_t j = i; j < n; j++) {
      if (mdb_lload(&readers[j].mr_pid) != pid)
        continue;
      reader_free(&readers[j]);
      count++;
    }
    if (!rlocked)
      pthread_mutex_unlock(&ti->mti_rmutex);
  }
  mdb_free(pids);
  if (dead)
    *dead = count;
  return rc;
}

int mdb_reader_check(MDB_env *env, int *dead) {
  if (!env)
    return EINVAL;
  if (dead)
    *dead = 0;
  if (!env->me_txns)
    return 0;
  return mdb_readers_clear_dead(env, false, dead);
}

int mdb_reader_list(MDB_env *env, MDB_msg_func *func, void *ctx) {
  if (!env || !func)
    return -1;
  MDB_txninfo *ti = env->me_txns;
  if (!ti)
    return func("(no reader locks)\n", ctx);
  MDB_reader *readers = mdb_txns_readers(ti);
  uint32_t n = mdb_txns_numreaders(ti, env->me_lockfile->mlf_maxreaders);
  bool reported = false;
  int rc = 0;
  char line[64];
  for (uint32_t i = 0; i < n; i++) {
    uint32_t pid = mdb_lload(&readers[i].mr_pid);
    if (!pid)
      continue;
    if (!reported) {
      reported = true;
      rc = func("    pid     thread     txnid\n", ctx);
      if (rc < 0)
        return rc;
    }
    txnid_t txnid = mdb_lload(&readers[i].mr_txnid);
    size_t tid = mdb_lload(&readers[i].mr_tid);
    if (txnid == MDB_RTXN_IDLE)
      std::snprintf(line, sizeof(line), "%10d %zx -\n", (int)pid, tid);
    else
      std::snprintf(line, sizeof(line), "%10d %zx %zu\n", (int)pid, tid, (size_t)txnid);
    rc = func(line, ctx);
    if (rc < 0)
      return rc;
  }
  return reported ? rc : func("(no active readers)\n", ctx);
}
