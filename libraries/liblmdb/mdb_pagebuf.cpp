// Page buffers.
//
// A dirty page, a copy of a page and a sealed page live in a heap buffer of
// whole pages. Single-page buffers are kept for reuse in the environment's
// spare list (me_dpages), linked through the bytes after their header; runs
// go back to the heap. Invariant: a buffer handed out holds no loose-list
// link (a process address), so none can reach the file.
#include "mdb_pagebuf.h"

MDB_page *mdb_page_malloc(MDB_txn *txn, unsigned num) {
  MDB_env *env = txn->mt_env;
  const size_t psize = env->me_psize;
  MDB_page *ret = env->me_dpages;
  size_t size = psize, skip = PAGEHDRSZ;
  if (num == 1 && ret) {
    env->me_dpages = mdb_dpage_next(ret);
  } else {
    if (num > 1) {
      /* A run's header and leading pages are written by the caller. */
      if (uint64_t(num) * psize > SIZE_MAX)
        return nullptr;
      size = num * psize;
      skip = size - psize;
    }
    if (!(ret = static_cast<MDB_page *>(mdb_malloc(size))))
      return nullptr;
  }
  if (!(env->me_flags & MDB_NOMEMINIT)) {
    std::memset(mdb_bytes(ret) + skip, 0, size - skip);
    mdb_store<uint32_t>(mdb_bytes(ret) + offsetof(MDB_page, mp_pad), 0);
  } else if (num == 1) {
    /* A single-page buffer may have been a loose page before: what it
     * holds is the caller's to have, but not the engine's link. */
    mdb_clear_loose_link(ret);
  }
  return ret;
}

void mdb_dpage_free(MDB_env *env, MDB_page *dp, unsigned num) {
  if (num <= 1) {
    mdb_dpage_next(dp) = env->me_dpages;
    env->me_dpages = dp;
  } else {
    mdb_free(dp);
  }
}
