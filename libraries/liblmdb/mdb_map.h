/* The data file (mdb_map.cpp), a base of the tree files and the lifecycle
 * files just above the records: its mapping, the growth of the map, its
 * length and its flushes. Page allocation grows the map through
 * mdb_map_resize; nothing declared here calls up into either group. */
#ifndef W8_MDB_MAP_H
#define W8_MDB_MAP_H

#include "mdb_records.h"

#include <atomic>
#include <sys/types.h>

/* Maps the data file at addr (null: anywhere) and publishes the mapping:
 * 0, EBUSY when it landed elsewhere, or the mapping's error. */
int mdb_env_map(MDB_env *env, void *addr);
/* As mdb_env_set_mapsize, but when need_pgno is not 0 and the map already
 * covers that many pages once me_remap_lock is held, nothing is done (two
 * threads that both find the file grown remap once). An old mapping is
 * retired, not unmapped, so that pages read from it stay valid; a failure
 * keeps it as the map.
 * REQUIRES: me_remap_lock not held (it is taken here). */
int mdb_map_resize(MDB_env *env, uint32_t size, pgno_t need_pgno);
/* Makes the file at least size bytes long and never shorter, also while
 * another process appends to it: 0 or the error. */
int mdb_env_extend_file(int fd, uint64_t size);
/* Records that the data file holds at least pages pages. me_file_pages
 * only grows (the engine never cuts the file), so that a length looked up
 * earlier and stored later never hides pages from a snapshot. */
inline void mdb_env_file_holds(MDB_env *env, uint64_t pages) {
  uint64_t known = env->me_file_pages.load(std::memory_order_relaxed);
  while (known < pages &&
         !env->me_file_pages.compare_exchange_weak(known, pages, std::memory_order_relaxed)) {
  }
}
/* Looks again at how many pages the data file holds (mdb_env_file_holds):
 * 0 or the error of fstat. A device, whose size fstat does not tell, is
 * taken to hold them all. */
int mdb_map_file_pages(MDB_env *env);
/* Flushes the first numpgs pages (write map) or the data file. */
int mdb_env_flush_data(MDB_env *env, bool force, pgno_t numpgs);
/* Flushes the data file's descriptor (fsync under MDB_FSYNCONLY, else
 * fdatasync): 0 or the error. */
int mdb_env_fsync(MDB_env *env);
/* Flushes the directory that holds the data file, so that the names of the
 * files created in it survive a power loss (nothing for a device): 0,
 * ENOMEM, or the error of opening or flushing it. */
int mdb_env_sync_dir(MDB_env *env);
/* True when the kernel release flushes an ext2/3/4 file with fdatasync. */
bool mdb_kernel_fdatasync_ok(const char *release);

#ifdef MDB_TEST_SEAMS
/* Test builds only: the next mapping of the data file fails with err. */
void mdb_test_fail_map(int err);
/* Test builds only: told of each step of a new file's creation once it has
 * succeeded (a write of len bytes at off into the data file, the data
 * file's flush, the directory's flush), so that a test can rebuild what a
 * power loss between any two of them leaves. Null: nobody listens. */
enum MDB_test_create_event { MDB_TEST_CREATE_WRITE, MDB_TEST_DATA_SYNC, MDB_TEST_DIR_SYNC };
extern void (*mdb_test_create_step)(MDB_test_create_event step, off_t off, size_t len);
/* Test builds only: the data flushes asked of the system so far: an
 * fdatasync, fsync or msync of the data file's pages. */
extern std::atomic<unsigned> mdb_test_data_syncs;
#endif

#endif /* W8_MDB_MAP_H */
