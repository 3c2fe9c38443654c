// Environment lifecycle: creation, configuration, open, statistics and
// close.
//
// An environment is created with defaults, configured, opened once and
// closed. Open acquires its resources in a fixed order (lock file before the
// data file, so that the first opener is known before the metas are read;
// the map before anything reads a page) and any failure releases exactly
// what was acquired (env_release, guarded by MDB_ENV_ACTIVE), leaving a
// record that accepts only mdb_env_close. The mapping, its growth and the
// flushes of the data file belong to mdb_map.cpp; close unmaps what it
// mapped and retired.
#include "mdb_pagebuf.h"
#include "mdb_hooks.h"
#include "mdb_map.h"
#include "mdb_search.h"
#include "mdb_alloc.h"
#include "mdb_lock.h"
#include "mdb_meta.h"
#include "mdb_txn.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

constexpr long EXT_SUPER_MAGIC_ = 0xEF53; /* ext2, ext3 and ext4 */
constexpr uint64_t LOCK_HEADER_BYTES = sizeof(MDB_txninfo);
constexpr uint64_t LOCK_SLOT_BYTES = sizeof(MDB_reader);
constexpr char DATANAME[] = "/data.mdb";
constexpr char LOCKNAME[] = "/lock.mdb";
constexpr char LOCKSUFF[] = "-lock";
/* Room behind the path for the longest suffix and its terminator. */
constexpr size_t NAME_SUFFIX_ROOM = sizeof LOCKNAME;
static_assert(NAME_SUFFIX_ROOM == 10 && sizeof DATANAME <= NAME_SUFFIX_ROOM);

/* The file names of an open: the path with a suffix written behind it as
 * each file is opened. With MDB_NOSUBDIR | MDB_NOLOCK the path is used as it
 * is. */
struct Names {
  const char *path;
  char *buf = nullptr;
  size_t len = 0;
  ~Names() { mdb_free(buf); }
  int init(const char *p, uint32_t flags) {
    path = p;
    if ((flags & (MDB_NOSUBDIR | MDB_NOLOCK)) == (MDB_NOSUBDIR | MDB_NOLOCK))
      return MDB_SUCCESS;
    len = std::strlen(p);
    buf = static_cast<char *>(mdb_malloc(len + NAME_SUFFIX_ROOM));
    if (!buf)
      return ENOMEM;
    std::memcpy(buf, p, len);
    return MDB_SUCCESS;
  }
  const char *data(uint32_t flags) { return (flags & MDB_NOSUBDIR) ? path : with(DATANAME); }
  const char *lock(uint32_t flags) { return with((flags & MDB_NOSUBDIR) ? LOCKSUFF : LOCKNAME); }
  const char *with(const char *suffix) {
    std::strcpy(buf + len, suffix);
    return buf;
  }
};

/* The top-level write transaction: one zeroed block holding the record and,
 * per handle, a cursor-list pointer, an MDB_db, a sequence number and a flag
 * byte, ordered by alignment. */
int alloc_txn0(MDB_env *env) {
  const uint64_t n = env->me_maxdbs;
  size_t size = sizeof(MDB_txn);
  if (!mdb_add_array(&size, n, sizeof(MDB_cursor *)) || !mdb_add_array(&size, n, sizeof(MDB_db)) ||
      !mdb_add_array(&size, n, sizeof(uint32_t)) || !mdb_add_array(&size, n, 1))
    return ENOMEM;
  MDB_txn *txn = static_cast<MDB_txn *>(mdb_calloc(1, size));
  if (!txn)
    return ENOMEM;
  txn->mt_cursors = reinterpret_cast<MDB_cursor **>(txn + 1);
  txn->mt_dbs = reinterpret_cast<MDB_db *>(txn->mt_cursors + n);
  txn->mt_dbiseqs = reinterpret_cast<uint32_t *>(txn->mt_dbs + n);
  txn->mt_dbflags = reinterpret_cast<unsigned char *>(txn->mt_dbiseqs + n);
  txn->mt_env = env;
  txn->mt_dbxs = env->me_dbxs;
  txn->mt_flags = MDB_TXN_FINISHED;
  env->me_txn0 = txn;
  if (env->me_flags & MDB_REMAP_CHUNKS) {
    txn->mt_rpages = static_cast<MDB_ID3L>(mdb_calloc(MDB_TRPAGE_SIZE, sizeof(MDB_ID3)));
    if (!txn->mt_rpages)
      return ENOMEM;
    txn->mt_rpcheck = MDB_TRPAGE_CHECK;
  }
  return MDB_SUCCESS;
}

/* The write transaction's reusable lists (not for read-only environments). */
int alloc_write_lists(MDB_env *env) {
  const size_t entries = (env->me_flags & MDB_WRITEMAP) ? 2 : MDB_IDL_UM_SIZE;
  env->me_free_pgs = mdb_midl_alloc(MDB_IDL_UM_MAX);
  env->me_dirty_list = static_cast<MDB_ID2L>(mdb_calloc(entries, sizeof(MDB_ID2)));
  env->me_flush_counts = static_cast<uint32_t *>(mdb_calloc(entries, sizeof(uint32_t)));
  return env->me_free_pgs && env->me_dirty_list && env->me_flush_counts ? MDB_SUCCESS : ENOMEM;
}

int alloc_handle_tables(MDB_env *env, const char *path) {
  const size_t n = env->me_maxdbs;
  const size_t len = std::strlen(path) + 1;
  if ((env->me_path = static_cast<char *>(mdb_malloc(len))))
    std::memcpy(env->me_path, path, len);
  env->me_dbxs = static_cast<MDB_dbx *>(mdb_calloc(n, sizeof(MDB_dbx)));
  env->me_dbflags = static_cast<uint16_t *>(mdb_calloc(n, sizeof(uint16_t)));
  env->me_dbiseqs = static_cast<uint32_t *>(mdb_calloc(n, sizeof(uint32_t)));
  if (!env->me_path || !env->me_dbxs || !env->me_dbflags || !env->me_dbiseqs)
    return ENOMEM;
  env->me_dbxs[FREE_DBI].md_cmp = mdb_cmp_long; /* page numbers as keys */
  return MDB_SUCCESS;
}

/* Old ext2/3/4 kernels lose data that fdatasync was asked to flush. */
void check_fdatasync(MDB_env *env) {
  struct statfs st;
  struct utsname uts;
  if (fstatfs(env->me_fd, &st) == 0 && st.f_type == EXT_SUPER_MAGIC_ && uname(&uts) == 0 &&
      !mdb_kernel_fdatasync_ok(uts.release))
    env->me_flags |= MDB_FSYNCONLY;
}

void free_remap_cache(MDB_env *env) {
  if (env->me_txn0)
    mdb_free(env->me_txn0->mt_rpages);
  if (MDB_ID3L rp = env->me_rpages) {
    mdb_rpage_env_release(env); /* unmaps, zeroes the decrypted copies */
    mdb_free(rp);
    env->me_rpages = nullptr;
  }
}

void unmap_all(MDB_env *env) {
  if (char *map = env->me_map) {
    munmap(map, mapped_length(env));
    env->me_map = nullptr;
  }
  while (MDB_retired_map *r = env->me_retired) {
    env->me_retired = r->rm_next;
    munmap(r->rm_addr, r->rm_len);
    mdb_free(r);
  }
}

template <class T>
void free_and_clear(T *&p) {
  mdb_free(p);
  p = nullptr;
}

void close_fd(int *fd) {
  if (*fd != -1)
    close(*fd);
  *fd = -1;
}

/* Releases what open acquired, in reverse dependency order. Only runs once
 * per open (MDB_ENV_ACTIVE). */
void env_release(MDB_env *env) {
  if (!(env->me_flags & MDB_ENV_ACTIVE))
    return;
  if (env->me_dbxs) {
    for (uint32_t i = env->me_maxdbs; --i >= CORE_DBS;)
      mdb_free(env->me_dbxs[i].md_name.mv_data);
    mdb_free(env->me_dbxs);
  }
  env->me_dbxs = nullptr;
  free_and_clear(env->me_pbuf);
  free_and_clear(env->me_dbiseqs);
  free_and_clear(env->me_dbflags);
  free_and_clear(env->me_path);
  free_and_clear(env->me_dirty_list);
  free_and_clear(env->me_flush_counts);
  if (env->me_flags & MDB_REMAP_CHUNKS)
    free_remap_cache(env);
  free_and_clear(env->me_txn0);
  mdb_midl_free(env->me_free_pgs);
  mdb_midl_free(env->me_pghead);
  env->me_free_pgs = nullptr;
  env->me_pghead = nullptr;
  unmap_all(env);
  close_fd(&env->me_mfd);
  close_fd(&env->me_fd);
  mdb_env_close_locks(env);
  if (env->me_flags & MDB_REMAP_CHUNKS)
    pthread_mutex_destroy(&env->me_rpmutex);
  env->me_flags &= ~(MDB_ENV_ACTIVE | MDB_ENV_TXKEY);
}

/* The open steps from the remap mutex on; the caller tears down on
 * failure. *excl tracks the lock state reached. */
int open_steps(MDB_env *env, Names &names, uint32_t flags, mdb_mode_t mode, int *excl) {
  int rc;
  if ((flags & MDB_REMAP_CHUNKS) && (rc = pthread_mutex_init(&env->me_rpmutex, nullptr)))
    return rc;
  struct stat st;
  flags &= ~uint32_t(MDB_RAWDEV);
  if (stat(names.path, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)))
    flags |= MDB_RAWDEV | MDB_NOSUBDIR;
  flags |= MDB_ENV_ACTIVE;
  if (flags & MDB_RDONLY)
    flags &= ~uint32_t(MDB_WRITEMAP);
  env->me_flags = flags;
  if (!(flags & MDB_RDONLY) && (rc = alloc_write_lists(env)))
    return rc;
  if (flags & MDB_REMAP_CHUNKS) {
    if (!(env->me_rpages = static_cast<MDB_ID3L>(mdb_calloc(MDB_ERPAGE_SIZE, sizeof(MDB_ID3)))))
      return ENOMEM;
    env->me_rpcheck = MDB_ERPAGE_CHECK;
  }
  env->me_retired = nullptr;
  env->me_bootid = mdb_env_read_bootid();
  if ((rc = alloc_handle_tables(env, names.path)))
    return rc;

  if (!(flags & (MDB_RDONLY | MDB_NOLOCK))) {
    if ((rc = mdb_env_setup_locks(env, names.lock(flags), int(mode), excl)))
      return rc;
    /* Only the first opener may roll the file back. */
    if ((flags & MDB_PREVSNAPSHOT) && *excl == 0)
      env->me_flags &= ~uint32_t(MDB_PREVSNAPSHOT);
  }
  const char *dname = names.data(flags);
  const int oflags = (flags & MDB_RDONLY) ? O_RDONLY : O_RDWR | O_CREAT;
  if ((env->me_fd = open(dname, oflags | O_CLOEXEC, mode)) == -1)
    return errno;
  if ((flags & (MDB_RDONLY | MDB_NOLOCK)) == MDB_RDONLY &&
      (rc = mdb_env_setup_locks(env, names.lock(flags), int(mode), excl)))
    return rc;
  check_fdatasync(env);

  if ((rc = mdb_env_load_meta(env)))
    return rc;
  env->me_maxfree_1pg = int(mdb_maxfree_1pg(env->me_psize));
  env->me_nodemax = mdb_env_nodemax(env);
  env->me_maxpg = env->me_mapsize / env->me_psize;
  /* Free pages at the end of the file may never have been written, and a
   * damaged meta may name pages past the end: where the map passes the end
   * of the file a read faults the process. Only a writable file can be
   * lengthened. */
  const MDB_meta *newest = mdb_env_newest_meta(env);
  if (!(flags & (MDB_RDONLY | MDB_RAWDEV)) &&
      (rc = mdb_env_extend_file(env->me_fd, (uint64_t(newest->mm_last_pg) + 1) * env->me_psize)))
    return rc;
  /* A process that only joined the lock file must not store the id it read:
   * a commit of another process may have advanced it since. */
  if (*excl > 0 && env->me_txns)
    mdb_lstore(&env->me_txns->mti_txnid, newest->mm_txnid);

  /* A read-only environment writes no metas, and must open where the data
   * file cannot be opened for writing (a read-only file system). */
  if (!(flags & MDB_RDONLY) &&
      (env->me_mfd = open(dname, O_WRONLY | O_DSYNC | O_CLOEXEC, mode)) == -1)
    return errno;
  if (*excl > 0) {
    if ((env->me_flags & MDB_PREVSNAPSHOT) && !(flags & MDB_RDONLY) &&
        (rc = mdb_env_rollback_snapshot(env)))
      return rc;
    if ((rc = mdb_env_share_locks(env, excl)))
      return rc;
  }
  if (!(flags & MDB_RDONLY)) {
    if (!(env->me_pbuf = mdb_calloc(1, env->me_psize)))
      return ENOMEM;
    if ((rc = alloc_txn0(env)))
      return rc;
  }
  return MDB_SUCCESS;
}

}  // namespace

int mdb_env_create(MDB_env **env) {
  if (!env)
    return EINVAL;
  void *mem = mdb_calloc(1, sizeof(MDB_env));
  if (!mem)
    return ENOMEM;
  MDB_env *e = new (mem) MDB_env();
  e->me_fd = e->me_mfd = e->me_lfd = -1;
  e->me_maxreaders = MDB_DEFAULT_READERS;
  e->me_numdbs.store(CORE_DBS, std::memory_order_relaxed);
  e->me_maxdbs = CORE_DBS;
  e->me_growratio = 2.0;
  e->me_os_psize = uint32_t(sysconf(_SC_PAGESIZE));
  *env = e;
  return MDB_SUCCESS;
}

int mdb_env_open(MDB_env *env, const char *path, unsigned int flags, mdb_mode_t mode) {
  if (!env || !path || env->me_fd != -1 || env->me_open_tried ||
      (flags & ~uint32_t(CHANGEABLE | CHANGELESS)))
    return EINVAL;
  /* mm_address is 32 bits wide: a 64-bit map address cannot be recorded. */
  if (sizeof(void *) > 4 && (flags & MDB_FIXEDMAP))
    return EINVAL;
  flags |= env->me_flags;
  if (flags & MDB_REMAP_CHUNKS) {
    if (flags & MDB_FIXEDMAP)
      return EINVAL;
    flags &= ~uint32_t(MDB_WRITEMAP);
  }
  Names names;
  int rc = names.init(path, flags);
  if (rc)
    return rc;
  env->me_open_tried = true;
  int excl = -1;
  if ((rc = open_steps(env, names, flags, mode, &excl)))
    env_release(env);
  return rc;
}

void mdb_env_close(MDB_env *env) {
  if (!env)
    return;
  /* A write transaction left running would keep the writer mutex of every
   * process sharing the files; its end also returns pages to me_dpages. */
  if (env->me_txn)
    mdb_txn_abort(env->me_txn);
  while (MDB_page *dp = env->me_dpages) {
    env->me_dpages = mdb_dpage_next(dp);
    mdb_free(dp);
  }
  env_release(env);
  if (env->me_enckey.mv_data) {
    explicit_bzero(env->me_enckey.mv_data, env->me_enckey.mv_size);
    mdb_free(env->me_enckey.mv_data);
  }
  env->~MDB_env();
  mdb_free(env);
}

int mdb_env_set_mapsize(MDB_env *env, uint32_t size) {
  return env ? mdb_map_resize(env, size, 0) : EINVAL;
}

int mdb_env_sync(MDB_env *env, int force) {
  if (!env || !env_is_open(env))
    return EINVAL;
  if (env->me_flags & MDB_STEADYMETA)
    return mdb_env_sync_steady(env, force != 0);
  return mdb_env_flush_data(env, force != 0, mdb_env_pick_meta(env)->mm_last_pg + 1);
}

int mdb_env_stat(MDB_env *env, MDB_stat *stat) {
  if (!env || !stat || !env_is_open(env))
    return EINVAL;
  const MDB_meta *m = mdb_env_pick_meta(env);
  mdb_db_stat(env, &m->mm_dbs[MAIN_DBI], stat);
  return MDB_SUCCESS;
}

int mdb_env_info(MDB_env *env, MDB_envinfo *info) {
  if (!env || !info || !env_is_open(env))
    return EINVAL;
  const MDB_meta *m = mdb_env_pick_meta(env);
  info->mi_mapaddr = reinterpret_cast<void *>(uintptr_t(m->mm_address));
  info->mi_mapsize = env->me_mapsize;
  info->mi_last_pgno = m->mm_last_pg;
  info->mi_last_txnid = m->mm_txnid;
  info->mi_maxreaders = env->me_maxreaders;
  info->mi_numreaders = env->me_txns ? mdb_txns_numreaders(env->me_txns, env->me_maxreaders) : 0;
  return MDB_SUCCESS;
}

int mdb_env_set_flags(MDB_env *env, unsigned int flags, int onoff) {
  if (!env || (flags & ~uint32_t(CHANGEABLE)))
    return EINVAL;
  if (onoff)
    env->me_flags |= flags;
  else
    env->me_flags &= ~flags;
  return MDB_SUCCESS;
}

int mdb_env_get_flags(MDB_env *env, unsigned int *flags) {
  if (!env || !flags)
    return EINVAL;
  *flags = env->me_flags & MDB_ENV_PUBLIC_FLAGS;
  return MDB_SUCCESS;
}

int mdb_env_get_path(MDB_env *env, const char **path) {
  if (!env || !path)
    return EINVAL;
  *path = env->me_path;
  return MDB_SUCCESS;
}

int mdb_env_get_fd(MDB_env *env, mdb_filehandle_t *fd) {
  if (!env || !fd)
    return EINVAL;
  *fd = env->me_fd;
  return MDB_SUCCESS;
}

int mdb_env_set_maxreaders(MDB_env *env, unsigned int readers) {
  /* The lock file (header and slots) and the close-time slot count must
   * stay within an int. */
  if (!env || readers == 0 || env_is_open(env) ||
      LOCK_HEADER_BYTES + LOCK_SLOT_BYTES * readers > uint64_t(INT_MAX))
    return EINVAL;
  env->me_maxreaders = readers;
  return MDB_SUCCESS;
}

int mdb_env_get_maxreaders(MDB_env *env, unsigned int *readers) {
  if (!env || !readers)
    return EINVAL;
  *readers = env->me_maxreaders;
  return MDB_SUCCESS;
}

int mdb_env_set_maxdbs(MDB_env *env, MDB_dbi dbs) {
  if (!env || env_is_open(env) || dbs > UINT32_MAX - CORE_DBS)
    return EINVAL;
  env->me_maxdbs = dbs + CORE_DBS;
  return MDB_SUCCESS;
}

int mdb_env_set_growratio(MDB_env *env, double ratio) {
  if (!env || env_is_open(env))
    return EINVAL;
  env->me_growratio = ratio;
  return MDB_SUCCESS;
}

int mdb_env_set_maxfilesize(MDB_env *env, uint32_t size) {
  if (!env || env_is_open(env))
    return EINVAL;
  env->me_maxfilesize = size;
  return MDB_SUCCESS;
}

int mdb_env_set_pagesize(MDB_env *env, uint32_t size) {
  if (!env || env_is_open(env) || !mdb_psize_valid(size))
    return EINVAL;
  env->me_os_psize = size;
  return MDB_SUCCESS;
}

int mdb_env_get_maxkeysize(MDB_env *env) {
  if (!env)
    return int(MDB_MAXKEYSIZE);
  if (env->me_psize) /* open: the page hooks' trailer is known to fit */
    return int(mdb_env_maxkey(env));
  return int(mdb_maxkey(std::min(env->me_os_psize, MDB_MAX_PAGESIZE)));
}

int mdb_env_set_userctx(MDB_env *env, void *ctx) {
  if (!env)
    return EINVAL;
  env->me_userctx = ctx;
  return MDB_SUCCESS;
}

void *mdb_env_get_userctx(MDB_env *env) { return env ? env->me_userctx : nullptr; }

int mdb_env_set_assert(MDB_env *env, MDB_assert_func *func) {
  if (!env)
    return EINVAL;
  env->me_assert_func = func;
  return MDB_SUCCESS;
}

int mdb_env_set_encrypt(MDB_env *env, MDB_enc_func *func, const MDB_val *key, unsigned int extra) {
  if (!env || !func || !key || (env->me_flags & MDB_ENV_ACTIVE) || extra > UINT16_MAX)
    return EINVAL;
  void *copy = mdb_malloc(key->mv_size ? key->mv_size : 1);
  if (!copy)
    return ENOMEM;
  std::memcpy(copy, key->mv_data, key->mv_size);
  if (env->me_enckey.mv_data) {
    explicit_bzero(env->me_enckey.mv_data, env->me_enckey.mv_size);
    mdb_free(env->me_enckey.mv_data);
  }
  env->me_enckey.mv_data = copy;
  env->me_enckey.mv_size = key->mv_size;
  env->me_encfunc = func;
  if (extra)
    env->me_esumsize = uint16_t(extra);
  env->me_flags |= MDB_ENCRYPT | MDB_REMAP_CHUNKS;
  return MDB_SUCCESS;
}

/* Verification keeps the computed checksum in a 256-byte buffer. */
int mdb_env_set_checksum(MDB_env *env, MDB_sum_func *func, unsigned int size) {
  if (!env || !func || size == 0 || size > 256 || (env->me_flags & MDB_ENV_ACTIVE))
    return EINVAL;
  env->me_sumfunc = func;
  env->me_sumsize = uint16_t(size);
  /* Pages are verified as the remap cache maps them. */
  env->me_flags |= MDB_REMAP_CHUNKS;
  return MDB_SUCCESS;
}
