// The data file: its mapping, the growth of the map, its length and its
// flushes.
//
// This is the one place that maps the data file and flushes it, below the
// tree files and the lifecycle files alike: page allocation grows the map
// through mdb_map_resize when a write transaction runs out of pages, a
// descent that meets a page past the known file length looks again through
// mdb_map_file_pages, and open, begin, commit and the meta writes call the
// same functions. Nothing here calls up into either group. A remap never
// unmaps: the old mapping joins the retired list and stays valid until
// close, because running transactions of this process still point into it;
// the map never becomes smaller than the pages in use, and in write-map mode
// the file is only ever lengthened.
#include "mdb_map.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

#ifdef MDB_TEST_SEAMS
std::atomic<int> fail_map_err{0};
#endif

/* Creates a mapping of the data file for a map of mapsize bytes at addr
 * (null: anywhere) without publishing it. */
int map_data_file(MDB_env *env, void *addr, uint32_t mapsize, char **out) {
  const uint32_t flags = env->me_flags;
  const int prot = (flags & MDB_WRITEMAP) ? PROT_READ | PROT_WRITE : PROT_READ;
  /* The remap cache maps the rest on demand. */
  const size_t len = (flags & MDB_REMAP_CHUNKS) ? size_t(env->me_psize) * 2 : mapsize;
  int rc;
  if ((flags & (MDB_WRITEMAP | MDB_RAWDEV)) == MDB_WRITEMAP &&
      (rc = mdb_env_extend_file(env->me_fd, mapsize)))
    return rc;
#ifdef MDB_TEST_SEAMS
  if ((rc = fail_map_err.exchange(0)))
    return rc;
#endif
  void *map = mmap(addr, len, prot, MAP_SHARED, env->me_fd, 0);
  if (map == MAP_FAILED)
    return errno ? errno : ENOMEM; /* a failure is never read as success */
  if (addr && map != addr) {
    munmap(map, len);
    return EBUSY;
  }
  if (flags & MDB_NORDAHEAD)
    madvise(map, len, MADV_RANDOM);
  *out = static_cast<char *>(map);
  return MDB_SUCCESS;
}

/* Makes map the environment's map, under the generation count that
 * mdb_env_mapping reads. A thread that loads me_maxpg and then me_map without
 * it still pairs a newer me_maxpg only with a map at least as large while
 * the map grows: when growing me_maxpg is stored last, when shrinking first. */
void publish_map(MDB_env *env, char *map, uint32_t mapsize) {
  const pgno_t maxpg = mapsize / env->me_psize;
  const bool shrinking = env->me_map && mapsize < env->me_mapsize;
  env->me_mapgen++;
  if (shrinking)
    env->me_maxpg = maxpg;
  env->me_map = map;
  env->me_metas[0] = reinterpret_cast<MDB_meta *>(map + PAGEHDRSZ);
  env->me_metas[1] = reinterpret_cast<MDB_meta *>(map + env->me_psize + PAGEHDRSZ);
  env->me_mapsize = mapsize;
  if (!shrinking)
    env->me_maxpg = maxpg;
  env->me_mapgen++;
}

}  // namespace

int mdb_env_extend_file(int fd, uint64_t size) {
  struct stat st;
  if (fstat(fd, &st))
    return errno;
  if (uint64_t(st.st_size) >= size)
    return MDB_SUCCESS;
  /* fallocate lengthens the file under the inode's lock and never shortens
   * it. Truncating to the size after the length check above could cut off
   * pages that another process appended in between (its committed data, or
   * pages inside its write map). */
  int rc;
  while ((rc = fallocate(fd, 0, off_t(size - 1), 1)) && errno == EINTR) {
  }
  if (!rc)
    return MDB_SUCCESS;
  if (errno != EOPNOTSUPP && errno != ENOSYS && errno != ENOSPC)
    return errno;
  /* Without fallocate, or without room for its one block, a sparse
   * lengthening; the window stays open there. */
  if (fstat(fd, &st))
    return errno;
  if (uint64_t(st.st_size) < size && ftruncate(fd, off_t(size)))
    return errno;
  return MDB_SUCCESS;
}

int mdb_map_file_pages(MDB_env *env) {
  struct stat st;
  if (fstat(env->me_fd, &st) != 0)
    return errno;
  mdb_env_file_holds(env, S_ISREG(st.st_mode) ? uint64_t(st.st_size) / env->me_psize : UINT64_MAX);
  return MDB_SUCCESS;
}

bool mdb_kernel_fdatasync_ok(const char *release) {
  unsigned long v[4] = {0, 0, 0, 0};
  int fields = 0;
  const char *s = release;
  while (fields < 4 && std::isdigit(static_cast<unsigned char>(*s))) {
    char *end;
    v[fields++] = std::strtoul(s, &end, 10);
    s = end;
    if (*s != '.')
      break;
    s++;
  }
  if (fields == 0)
    return false;
  if (v[0] >= 4)
    return true;
  if (v[0] == 3 && fields >= 2) {
    if (v[1] >= 6)
      return true;
    if (fields >= 3 && v[1] == 5)
      return v[2] >= 4;
    if (fields >= 3 && v[1] == 2)
      return v[2] >= 30;
    return false;
  }
  if (v[0] == 2 && fields == 4 && v[1] == 6) {
    if (v[2] == 32)
      return v[3] >= 60;
    if (v[2] == 34)
      return v[3] >= 15;
  }
  return false;
}

int mdb_env_map(MDB_env *env, void *addr) {
  char *map;
  int rc = map_data_file(env, addr, env->me_mapsize, &map);
  if (!rc)
    publish_map(env, map, env->me_mapsize);
  return rc;
}

int mdb_map_resize(MDB_env *env, uint32_t size, pgno_t need_pgno) {
  std::lock_guard<std::mutex> hold(env->me_remap_lock);
  if (!env_is_open(env)) {
    env->me_mapsize = size;
    if (env->me_psize)
      env->me_maxpg = size / env->me_psize;
    return MDB_SUCCESS;
  }
  if (need_pgno && env->me_maxpg >= need_pgno)
    return MDB_SUCCESS;
  /* Readers stand on the newest commit even where the snapshot mode prefers
   * the older one. */
  const MDB_meta *m = mdb_env_newest_meta(env);
  const uint64_t psize = env->me_psize;
  uint64_t used = (uint64_t(m->mm_last_pg) + 1) * psize;
  /* This process's write transaction may already use pages past the last
   * commit (dirty, spilled or written in place). */
  if (const MDB_txn *txn = env->me_txn)
    used = std::max(used, uint64_t(txn->mt_next_pgno) * psize);
  if (used > MDB_MAX_MAPSIZE)
    return EINVAL;
  if (!size)
    size = m->mm_mapsize;
  size = uint32_t(std::max(uint64_t(size), used));
  if (env->me_flags & MDB_REMAP_CHUNKS) {
    env->me_mapsize = size;
    env->me_maxpg = size / env->me_psize;
    return MDB_SUCCESS;
  }
  MDB_retired_map *r = static_cast<MDB_retired_map *>(mdb_malloc(sizeof *r));
  if (!r)
    return ENOMEM;
  char *old = env->me_map;
  char *map;
  int rc = map_data_file(env, (env->me_flags & MDB_FIXEDMAP) ? old : nullptr, size, &map);
  if (rc) {
    mdb_free(r);
    return rc;
  }
  r->rm_addr = old;
  r->rm_len = mapped_length(env);
  r->rm_next = env->me_retired;
  env->me_retired = r;
  publish_map(env, map, size);
  return MDB_SUCCESS;
}

int mdb_env_flush_data(MDB_env *env, bool force, pgno_t numpgs) {
  const uint32_t flags = env->me_flags;
  if (flags & MDB_RDONLY)
    return EACCES;
  if (!force && (flags & MDB_NOSYNC))
    return MDB_SUCCESS;
#ifdef MDB_TEST_SEAMS
  mdb_test_data_syncs++;
#endif
  if (flags & MDB_WRITEMAP) {
    const size_t len =
        size_t(std::min(uint64_t(numpgs) * env->me_psize, uint64_t(env->me_mapsize)));
    const int how = ((flags & MDB_MAPASYNC) && !force) ? MS_ASYNC : MS_SYNC;
    if (msync(env->me_map, len, how))
      return errno;
  } else if (int rc = mdb_env_fsync(env)) {
    return rc;
  }
  return MDB_SUCCESS;
}

int mdb_env_fsync(MDB_env *env) {
  const int rc = (env->me_flags & MDB_FSYNCONLY) ? fsync(env->me_fd) : fdatasync(env->me_fd);
  return rc ? errno : MDB_SUCCESS;
}

int mdb_env_sync_dir(MDB_env *env) {
  if (env->me_flags & MDB_RAWDEV)
    return MDB_SUCCESS;
  /* The directory holding the data file: the path itself, or with
   * MDB_NOSUBDIR what precedes its last slash ("." when it has none). */
  const char *path = env->me_path;
  size_t len = std::strlen(path);
  if (env->me_flags & MDB_NOSUBDIR) {
    const char *slash = std::strrchr(path, '/');
    len = !slash ? 0 : slash == path ? 1 : size_t(slash - path);
  }
  char *dir = static_cast<char *>(mdb_malloc(len + 2));
  if (!dir)
    return ENOMEM;
  if (len)
    std::memcpy(dir, path, len);
  else
    dir[len++] = '.';
  dir[len] = '\0';
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  mdb_free(dir);
  /* A directory this process may not read cannot be flushed by it, and
   * file systems that keep no directory state to flush answer EINVAL. */
  if (fd < 0)
    return errno == EACCES ? MDB_SUCCESS : errno;
  int rc = fsync(fd) && errno != EINVAL ? errno : MDB_SUCCESS;
  close(fd);
#ifdef MDB_TEST_SEAMS
  if (!rc && mdb_test_create_step)
    mdb_test_create_step(MDB_TEST_DIR_SYNC, 0, 0);
#endif
  return rc;
}

#ifdef MDB_TEST_SEAMS
std::atomic<unsigned> mdb_test_data_syncs{0};
void mdb_test_fail_map(int err) { fail_map_err = err; }
void (*mdb_test_create_step)(MDB_test_create_event, off_t, size_t) = nullptr;
#endif
