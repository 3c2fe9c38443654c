// Data file and meta pages.
//
// Pages 0 and 1 of the data file are meta pages. A commit with id t writes
// its record into page t mod 2, touching only the 76 bytes from mm_mapsize
// on, so the other page always holds the previous commit and a torn write
// can at worst lose the commit being written. Open reads both pages, refuses
// a file whose meta pages or page size are not sound, and chooses the newer
// record; the lock file's mti_txnid is advanced only after a meta write has
// succeeded, and set at open only by the process that initialised the lock
// file. A failed meta write puts the slot's previous 76 bytes back and marks
// the environment MDB_FATAL_ERROR.
//
// Two modes that this system never switches on are kept complete: the
// steady-meta mode, where mdb_env_sync copies the newest flushed meta into a
// third slot at the middle of page 0, and the previous-snapshot open, which
// rolls the file back to the older of the two commits.
#include "mdb_meta.h"
#include "mdb_hooks.h"
#include "mdb_map.h"
#include "mdb_lock.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

constexpr unsigned NUM_METAS = 2;
constexpr long PROC_SUPER_MAGIC_ = 0x9FA0;
constexpr uint64_t RAWDEV_MAP_UNIT = 2u << 20;
/* The steady copy retries its pick while a commit is between its meta write
 * and its mti_txnid store; with MDB_PREVSNAPSHOT the two never agree. */
constexpr int STEADY_PICK_TRIES = 64;

#ifdef MDB_TEST_SEAMS
std::atomic<bool> fail_meta_armed{false};
int fail_meta_err;
unsigned fail_meta_written;
#endif

/* Reads len bytes at off, retrying interrupted and partial reads: the byte
 * count read (less only at the end of the file) or -1 with errno. */
ssize_t pread_full(int fd, void *buf, size_t len, off_t off) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = pread(fd, mdb_bytes(buf) + got, len - got, off + off_t(got));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (n == 0)
      break;
    got += size_t(n);
  }
  return ssize_t(got);
}

/* One positioned write, repeated when interrupted: 0, EIO when short, or
 * the error. */
int pwrite_meta(int fd, const void *buf, size_t len, off_t off) {
  ssize_t n;
  do {
    n = pwrite(fd, buf, len, off);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return errno;
  return size_t(n) == len ? 0 : EIO;
}

/* The half-page slot of page 0 (steady-meta mode). */
MDB_meta *half_slot(const MDB_env *env) {
  return reinterpret_cast<MDB_meta *>(env->me_map + env->me_psize / 2 + PAGEHDRSZ);
}

/* A device opened with a write map gets a new file's pages straight in the
 * map. */
bool metas_in_map(uint32_t flags) {
  return (flags & (MDB_RAWDEV | MDB_WRITEMAP)) == (MDB_RAWDEV | MDB_WRITEMAP);
}

/* Checks a meta page as read from the file: the page flag, magic and
 * version, then the record. */
int check_meta_page(const unsigned char *page) {
  MDB_meta m;
  std::memcpy(&m, page + PAGEHDRSZ, sizeof m);
  if (!(MP_FLAGS(reinterpret_cast<const MDB_page *>(page)) & P_META) || m.mm_magic != MDB_MAGIC)
    return MDB_INVALID;
  if ((m.mm_version & 0xFFFF) != MDB_DATA_VERSION)
    return MDB_VERSION_MISMATCH;
  return MDB_SUCCESS;
}

/* The record's page size must be sound (and psize, when not 0, the one of
 * page 0), at least the two meta pages must be in use, and the used pages
 * must fit a 32-bit map. */
int check_meta_record(const MDB_meta *m, uint32_t psize) {
  if (!mdb_psize_valid(mdb_meta_psize(m)) || (psize && mdb_meta_psize(m) != psize))
    return MDB_INVALID;
  if (m->mm_last_pg < NUM_METAS - 1 ||
      (uint64_t(m->mm_last_pg) + 1) * mdb_meta_psize(m) > MDB_MAX_MAPSIZE)
    return MDB_INVALID;
  return MDB_SUCCESS;
}

/* A device is mapped before its metas are read: a device without a meta on
 * page 0 is new. Sets *newenv, or fills *meta with the chosen record. */
int read_header_rawdev(MDB_env *env, MDB_meta *meta, bool *newenv) {
  uint64_t size = env->me_mapsize ? uint32_t(env->me_mapsize) : MDB_DEFAULT_MAPSIZE;
  size = (size + RAWDEV_MAP_UNIT - 1) / RAWDEV_MAP_UNIT * RAWDEV_MAP_UNIT;
  if (size > MDB_MAX_MAPSIZE)
    size = MDB_MAX_MAPSIZE / RAWDEV_MAP_UNIT * RAWDEV_MAP_UNIT;
  env->me_mapsize = uint32_t(size);
  env->me_psize = std::min(env->me_os_psize, MDB_MAX_PAGESIZE);
  void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, env->me_fd, 0);
  if (map == MAP_FAILED) {
    if (errno != ENOENT)
      return errno;
    *newenv = true;
    return MDB_SUCCESS;
  }
  const unsigned char *p0 = mdb_bytes(map);
  int rc = MDB_SUCCESS;
  *newenv = !(MP_FLAGS(reinterpret_cast<const MDB_page *>(p0)) & P_META);
  if (!*newenv) {
    MDB_meta m0, m1;
    std::memcpy(&m0, p0 + PAGEHDRSZ, sizeof m0);
    rc = check_meta_page(p0);
    if (!rc)
      rc = check_meta_record(&m0, 0);
    if (!rc && uint64_t(mdb_meta_psize(&m0)) * NUM_METAS > size)
      rc = MDB_INVALID;
    if (!rc) {
      const unsigned char *p1 = p0 + mdb_meta_psize(&m0);
      std::memcpy(&m1, p1 + PAGEHDRSZ, sizeof m1);
      rc = check_meta_page(p1);
      if (!rc)
        rc = check_meta_record(&m1, mdb_meta_psize(&m0));
    }
    if (!rc)
      *meta = *mdb_meta_choose(env, &m0, &m1);
  }
  munmap(map, size);
  return rc;
}

/* Writes a new file and makes it durable before anything else touches the
 * file (a write map lengthens it next): its two pages reach the disk, and
 * then the directory entry that names it and the lock file. Until then a
 * power loss can leave the file empty (opened as new) or cut, and a cut
 * file is refused, never written over: nothing tells it apart for sure from
 * a damaged file that holds data. Under MDB_NOSYNC no barrier is asked for,
 * as no commit asks for one there. */
int write_new_file(MDB_env *env, MDB_meta *meta) {
  int rc = mdb_env_init_meta(env, meta);
  if (rc || (env->me_flags & MDB_NOSYNC))
    return rc;
#ifdef MDB_TEST_SEAMS
  mdb_test_data_syncs++;
#endif
  if (metas_in_map(env->me_flags))
    rc = msync(env->me_map, size_t(env->me_psize) * NUM_METAS, MS_SYNC) ? errno : MDB_SUCCESS;
  else
    rc = mdb_env_fsync(env);
  if (rc)
    return rc;
#ifdef MDB_TEST_SEAMS
  if (mdb_test_create_step)
    mdb_test_create_step(MDB_TEST_DATA_SYNC, 0, 0);
#endif
  return mdb_env_sync_dir(env);
}

/* A stack transaction that writes the record m (with its own id unless
 * txnid says otherwise): what the steady copy and the rollback hand to
 * mdb_env_write_meta. */
struct MetaTxn {
  MDB_txn txn{};
  MDB_db dbs[CORE_DBS];
  MetaTxn(MDB_env *env, const MDB_meta &m, txnid_t txnid) {
    std::memcpy(dbs, m.mm_dbs, sizeof dbs);
    txn.mt_env = env;
    txn.mt_dbs = dbs;
    txn.mt_txnid = txnid;
    txn.mt_next_pgno = m.mm_last_pg + 1;
  }
};

}  // namespace

uint64_t mdb_bootid_parse(const char *text) { return uint64_t(std::strtoll(text, nullptr, 16)); }

uint64_t mdb_env_read_bootid(void) {
  int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return 0;
  uint64_t id = 0;
  struct statfs st;
  char text[43];
  if (fstatfs(fd, &st) == 0 && st.f_type == PROC_SUPER_MAGIC_) {
    ssize_t n = read(fd, text, sizeof text - 1);
    if (n > 0) {
      text[n] = '\0';
      id = mdb_bootid_parse(text);
    }
  }
  close(fd);
  return id;
}

void mdb_meta_for_new_file(MDB_env *env, MDB_meta *meta) {
  std::memset(meta, 0, sizeof *meta);
  meta->mm_magic = MDB_MAGIC;
  meta->mm_version = MDB_DATA_VERSION;
  meta->mm_mapsize = env->me_mapsize;
  mdb_meta_set_psize(meta, env->me_psize);
  /* A file created in steady-meta mode thereby starts with both metas weak
   * (0x1000 is MDB_STEADYMETA in the environment flags). */
  mdb_meta_set_flags(meta, uint16_t((env->me_flags & 0xFFFF) | MDB_META_INTEGERKEY));
  meta->mm_dbs[FREE_DBI].md_root = P_INVALID;
  meta->mm_dbs[MAIN_DBI].md_root = P_INVALID;
  meta->mm_last_pg = NUM_METAS - 1;
}

int mdb_env_init_meta(MDB_env *env, MDB_meta *meta) {
  const unsigned psize = env->me_psize;
  const bool in_map = metas_in_map(env->me_flags);
  unsigned char *buf = in_map ? mdb_bytes(static_cast<char *>(env->me_map))
                              : static_cast<unsigned char *>(mdb_calloc(NUM_METAS, psize));
  if (!buf)
    return ENOMEM;
  for (unsigned i = 0; i < NUM_METAS; i++) {
    MDB_page *p = reinterpret_cast<MDB_page *>(buf + size_t(i) * psize);
    std::memset(p, 0, PAGEHDRSZ);
    p->mp_pgno = i;
    p->mp_flags = P_META;
    std::memcpy(METADATA(p), meta, sizeof *meta);
  }
  if (in_map) {
#ifdef MDB_TEST_SEAMS
    if (mdb_test_create_step)
      mdb_test_create_step(MDB_TEST_CREATE_WRITE, 0, size_t(psize) * NUM_METAS);
#endif
    return MDB_SUCCESS;
  }
  if (env->me_sumfunc)
    mdb_store<uint16_t>(buf + psize - 2, env->me_sumsize);
  size_t len = size_t(psize) * NUM_METAS;
  ssize_t n;
  do {
    n = pwrite(env->me_fd, buf, len, 0);
  } while (n < 0 && errno == EINTR);
  int rc = n < 0 ? errno : size_t(n) == len ? MDB_SUCCESS : ENOSPC;
  mdb_free(buf);
#ifdef MDB_TEST_SEAMS
  if (!rc && mdb_test_create_step)
    mdb_test_create_step(MDB_TEST_CREATE_WRITE, 0, len);
#endif
  return rc;
}

int mdb_env_read_header(MDB_env *env, MDB_meta *meta) {
  const bool steady = env->me_flags & MDB_STEADYMETA;
  const unsigned slots = steady ? 3 : NUM_METAS;
  alignas(8) unsigned char page[MDB_META_READ];
  uint32_t psize = 0;
  off_t off = 0;
  for (unsigned i = 0; i < slots; i++) {
    ssize_t n = pread_full(env->me_fd, page, sizeof page, off);
    if (n != ssize_t(sizeof page)) {
      if (n == 0 && off == 0)
        return ENOENT;
      return n < 0 ? errno : MDB_INVALID;
    }
    MDB_meta m;
    std::memcpy(&m, page + PAGEHDRSZ, sizeof m);
    /* The half-page slot has no page header and, until the first steady
     * copy, no record: it is only a candidate once written. */
    const bool half = steady && i == 1;
    int rc = half ? MDB_SUCCESS : check_meta_page(page);
    if (!rc && (!half || m.mm_txnid))
      rc = check_meta_record(&m, psize);
    if (rc)
      return rc;
    if (i == 0) {
      *meta = m;
      psize = mdb_meta_psize(&m);
    } else if (!half || m.mm_txnid) {
      *meta = *mdb_meta_choose(env, meta, &m);
    }
    off += steady ? psize / 2 : psize;
  }
  return MDB_SUCCESS;
}

int mdb_env_load_meta(MDB_env *env) {
  const uint32_t flags = env->me_flags;
  MDB_meta meta;
  bool newenv = false;
  int rc;
  if (flags & MDB_RAWDEV) {
    rc = read_header_rawdev(env, &meta, &newenv);
  } else {
    rc = mdb_env_read_header(env, &meta);
    newenv = rc == ENOENT;
    if (newenv)
      rc = MDB_SUCCESS;
  }
  if (rc)
    return rc;

  if (newenv) {
    env->me_psize = std::min(env->me_os_psize, MDB_MAX_PAGESIZE);
    uint32_t mapsize = env->me_mapsize ? uint32_t(env->me_mapsize) : MDB_DEFAULT_MAPSIZE;
    env->me_mapsize = std::max(mapsize, NUM_METAS * env->me_psize);
    mdb_meta_for_new_file(env, &meta);
  } else {
    env->me_psize = mdb_meta_psize(&meta);
    if (!env->me_mapsize)
      env->me_mapsize = meta.mm_mapsize;
    /* check_meta_record keeps this within 32 bits. */
    uint32_t used = (meta.mm_last_pg + 1) * mdb_meta_psize(&meta);
    if (env->me_mapsize < used)
      env->me_mapsize = used;
    meta.mm_mapsize = env->me_mapsize;
  }
  /* The page hooks' trailer must leave most of a page to its nodes; a new
   * file is refused before it is written. */
  if ((rc = mdb_env_hooks_check(env)))
    return rc;

  /* A new file is written before it is mapped, so that a failed mapping
   * leaves a valid file, unless the record must carry the map address or
   * goes straight into a device's writable map. */
  const bool map_first = (flags & MDB_FIXEDMAP) || metas_in_map(flags);
  if (newenv && !map_first && (rc = write_new_file(env, &meta)))
    return rc;
  void *addr =
      (flags & MDB_FIXEDMAP) ? reinterpret_cast<void *>(uintptr_t(meta.mm_address)) : nullptr;
  if ((rc = mdb_env_map(env, addr)))
    return rc;
  if (newenv && map_first) {
    if (flags & MDB_FIXEDMAP)
      meta.mm_address = uint32_t(uintptr_t(static_cast<char *>(env->me_map)));
    if ((rc = write_new_file(env, &meta)))
      return rc;
  }

  MDB_meta *m0 = env->me_metas[0];
  if ((mdb_meta_flags(m0) & MDB_META_ENCRYPT) != (flags & MDB_ENCRYPT))
    return MDB_ENV_ENCRYPTION;
  if (!newenv && env->me_sumfunc &&
      mdb_load<uint16_t>(env->me_map + env->me_psize - 2) != env->me_sumsize)
    return MDB_BAD_CHECKSUM;
  return MDB_SUCCESS;
}

MDB_meta *mdb_meta_choose(const MDB_env *env, MDB_meta *a, MDB_meta *b) {
  const uint32_t flags = env->me_flags;
  const txnid_t ta = meta_txnid(a), tb = meta_txnid(b);
  if (!(flags & MDB_PREVSNAPSHOT))
    return tb > ta ? b : a;
  if (!(flags & MDB_STEADYMETA))
    return tb < ta ? b : a;
  if (tb == 0)
    return a;
  /* A steady meta outranks any weak one of a nearby id. */
  uint32_t ra = ta + ((mdb_meta_flags(a) & MDB_META_WEAK) ? 0 : 0x10000);
  uint32_t rb = tb + ((mdb_meta_flags(b) & MDB_META_WEAK) ? 0 : 0x10000);
  return ra > rb ? a : b;
}

MDB_meta *mdb_env_pick_meta(const MDB_env *env) {
  MDB_meta *m = mdb_meta_choose(env, env->me_metas[0], env->me_metas[1]);
  /* After a reboot (or without a boot id) only a flushed meta is trusted. */
  if ((env->me_flags & (MDB_STEADYMETA | MDB_PREVSNAPSHOT)) ==
          (MDB_STEADYMETA | MDB_PREVSNAPSHOT) &&
      (m->mm_bootid == 0 || m->mm_bootid != env->me_bootid))
    m = mdb_meta_choose(env, m, half_slot(env));
  return m;
}

int mdb_env_write_meta(MDB_txn *txn, MDB_meta_slot slot) {
  MDB_env *env = txn->mt_env;
  mdb_eassert(env, !(txn->mt_flags & MDB_TXN_ERROR));
  const uint32_t flags = txn->mt_flags | env->me_flags;
  const txnid_t t = txn->mt_txnid;
  const unsigned toggle = t & 1;
  const unsigned psize = env->me_psize;
  char *map = env->me_map;
  MDB_meta *mp = env->me_metas[toggle];
  MDB_meta *other = env->me_metas[toggle ^ 1];
  /* A map size recorded in the file never goes down. */
  const uint32_t mapsize = std::max(uint32_t(env->me_mapsize), other->mm_mapsize);
  int rc;

  if (flags & MDB_WRITEMAP) {
    mp->mm_mapsize = mapsize;
    mp->mm_dbs[FREE_DBI] = txn->mt_dbs[FREE_DBI];
    mp->mm_dbs[MAIN_DBI] = txn->mt_dbs[MAIN_DBI];
    mp->mm_last_pg = txn->mt_next_pgno - 1;
    /* A reader that sees the new id must see the new roots. */
    std::atomic_thread_fence(std::memory_order_seq_cst);
    __atomic_store_n(&mp->mm_txnid, t, __ATOMIC_RELEASE);
    mp->mm_bootid = env->me_bootid;
    if (!(flags & (MDB_NOSYNC | MDB_NOMETASYNC))) {
#ifdef MDB_TEST_SEAMS
      mdb_test_meta_syncs++;
#endif
      const size_t os_page = size_t(sysconf(_SC_PAGESIZE));
      const size_t page_off = size_t(reinterpret_cast<char *>(mp) - map) - PAGEHDRSZ;
      const size_t start = page_off & ~(os_page - 1);
      if (msync(map + start, page_off + psize - start,
                (env->me_flags & MDB_MAPASYNC) ? MS_ASYNC : MS_SYNC)) {
        rc = errno;
        env->me_flags |= MDB_FATAL_ERROR;
        return rc;
      }
    }
  } else {
    MDB_meta rec;
    rec.mm_mapsize = mapsize;
    rec.mm_dbs[FREE_DBI] = txn->mt_dbs[FREE_DBI];
    rec.mm_dbs[MAIN_DBI] = txn->mt_dbs[MAIN_DBI];
    rec.mm_last_pg = txn->mt_next_pgno - 1;
    rec.mm_txnid = t;
    rec.mm_bootid = env->me_bootid;
    const unsigned char *tail = mdb_bytes(&rec) + MDB_META_WRITE_AT;
    const off_t off = off_t(slot == MDB_META_HALF_PAGE ? psize / 2 : toggle * psize) + PAGEHDRSZ +
                      MDB_META_WRITE_AT;
    /* The slot's bytes as they are now: what a failed write restores. The
     * map cannot serve afterwards, since it may show part of the new bytes. */
    unsigned char old[MDB_META_WRITE];
    std::memcpy(old, map + off, sizeof old);
    const int fd = (flags & (MDB_NOSYNC | MDB_NOMETASYNC)) ? env->me_fd : env->me_mfd;
    if (fd < 0)
      return EACCES;
#ifdef MDB_TEST_SEAMS
    if (fd == env->me_mfd)
      mdb_test_meta_syncs++;
    if (fail_meta_armed.exchange(false)) {
      if (fail_meta_written &&
          pwrite(fd, tail, std::min(fail_meta_written, MDB_META_WRITE), off) < 0)
        return errno;
      rc = fail_meta_err ? fail_meta_err : EIO;
    } else
#endif
      rc = pwrite_meta(fd, tail, MDB_META_WRITE, off);
    if (rc) {
      /* Best effort: if the page cache keeps the failed record, a later
       * open could choose a commit that was reported as failed. */
      (void)pwrite_meta(env->me_fd, old, sizeof old, off);
      env->me_flags |= MDB_FATAL_ERROR;
      return rc;
    }
  }
  if (env->me_txns && slot == MDB_META_TXN_PAGE)
    mdb_lstore(&env->me_txns->mti_txnid, t);
  return MDB_SUCCESS;
}

int mdb_env_sync_steady(MDB_env *env, bool force) {
  if (env->me_flags & MDB_RDONLY)
    return EACCES;
  MDB_txninfo *ti = env->me_txns;
  /* Without a lock file the newest meta of this process is the target and
   * there is nobody to serialise with. */
  auto target = [&] { return ti ? mdb_lload(&ti->mti_txnid) : meta_txnid(mdb_env_pick_meta(env)); };
  if (target() <= env->me_synced_txnid)
    return MDB_SUCCESS;
  int rc;
  if (ti && (rc = mdb_mutex_lock(env, &ti->mti_smutex)))
    return rc;
  MDB_meta m = *mdb_env_pick_meta(env);
  for (int i = 1; i < STEADY_PICK_TRIES && m.mm_txnid != target(); i++) {
    sched_yield();
    m = *mdb_env_pick_meta(env);
  }
  rc = mdb_env_flush_data(env, force, m.mm_last_pg + 1);
  if (!rc) {
    MetaTxn steady(env, m, m.mm_txnid);
    steady.dbs[FREE_DBI].md_flags &= uint16_t(~MDB_META_WEAK);
    rc = mdb_env_write_meta(&steady.txn, MDB_META_HALF_PAGE);
    if (!rc)
      env->me_synced_txnid = m.mm_txnid;
  }
  if (ti)
    pthread_mutex_unlock(&ti->mti_smutex);
  return rc;
}

int mdb_env_rollback_snapshot(MDB_env *env) {
  MDB_meta p = *mdb_env_pick_meta(env);
  env->me_flags &= ~uint32_t(MDB_PREVSNAPSHOT);
  if (p.mm_txnid == mdb_env_pick_meta(env)->mm_txnid)
    return MDB_SUCCESS;
  /* Rewriting id p - 1 and then p leaves both pages on snapshot p and the
   * newest id p, so the next writer takes p + 1. Snapshot 0 has no
   * predecessor: both pages become the new file's record again. */
  if (p.mm_txnid == 0) {
    p.mm_mapsize = std::max(uint32_t(env->me_mapsize), p.mm_mapsize);
    return mdb_env_init_meta(env, &p);
  }
  MetaTxn older(env, p, p.mm_txnid - 1);
  int rc = mdb_env_write_meta(&older.txn, MDB_META_TXN_PAGE);
  if (!rc) {
    MetaTxn newer(env, p, p.mm_txnid);
    rc = mdb_env_write_meta(&newer.txn, MDB_META_TXN_PAGE);
  }
  return rc;
}

#ifdef MDB_TEST_SEAMS
std::atomic<unsigned> mdb_test_meta_syncs{0};

void mdb_test_fail_meta_write(int err, unsigned written) {
  fail_meta_err = err;
  fail_meta_written = written;
  fail_meta_armed = true;
}
#endif
