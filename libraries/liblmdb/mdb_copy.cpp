// Environment copy: a consistent copy of the data file from one read
// snapshot, written beside running transactions.
//
// The plain copy writes both meta pages as they are, taken under the writer
// lock so that no commit is half-way through them, and then every page up to
// the snapshot's end; pages a later writer may reuse belong only to older
// snapshots, so the newest meta of the copy always describes a whole tree.
//
// The compacting copy writes only the pages reachable from the main database,
// renumbered from page 2 in depth-first post-order: every page after all the
// pages below it, so a parent's child pointers (and a leaf's overflow and
// sub-database references) can be rewritten before the parent is written.
// The root's new number is known in advance (the snapshot's page count less
// the free pages), which lets the metas go out in the first buffer; a walk
// that ends elsewhere means the file's pages do not add up and the copy is
// refused. The walker fills two 1 MiB buffers in turn and a writer thread
// writes them; a buffer is only refilled once the writer has written it and
// the overflow run that followed it.
#include "mdb_hooks.h"
#include "mdb_search.h"
#include "mdb_cursor_read.h"
#include "mdb_cow.h"
#include "mdb_lock.h"
#include "mdb_meta.h"
#include "mdb_txn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t MDB_WBUF = size_t(1) << 20; /* bytes of one write buffer */
constexpr unsigned MDB_EOF = 0x10;           /* mc_new: the walk has ended */
constexpr size_t MDB_MAX_WRITE = 0x20000000; /* bytes of one write call */
constexpr int MDB_WALK_NESTING = 2;          /* main -> named database -> sorted duplicates */

/* Repeats io(at, remaining) until len bytes are through: 0, EIO for a call
 * that makes no progress (the file ended, or a write of nothing), or the
 * errno of a failed call (EINTR is repeated). Nothing is called for len 0. */
template <class Io>
int transfer_all(char *buf, size_t len, Io io) {
  while (len > 0) {
    const ssize_t n = io(buf, len);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (n == 0)
      return EIO;
    buf += n;
    len -= size_t(n);
  }
  return MDB_SUCCESS;
}

int write_all(int fd, const char *buf, size_t len) {
  return transfer_all(const_cast<char *>(buf), len, [fd](char *at, size_t n) {
    return write(fd, at, std::min(n, MDB_MAX_WRITE));
  });
}

int pread_all(int fd, char *buf, size_t len, off_t off) {
  return transfer_all(buf, len, [fd, &off](char *at, size_t n) {
    const ssize_t got = pread(fd, at, n, off);
    off += got > 0 ? got : 0;
    return got;
  });
}

/* len bytes aligned to the OS page (as O_DIRECT needs), zeroed: 0 or
 * ENOMEM. */
int alloc_aligned(char **out, size_t len) {
  void *p = nullptr;
  if (mdb_test_alloc_fails() || posix_memalign(&p, size_t(sysconf(_SC_PAGESIZE)), len))
    return ENOMEM;
  std::memset(p, 0, len);
  *out = static_cast<char *>(p);
  return MDB_SUCCESS;
}

/* Blocks SIGPIPE in the calling thread while it lives, so that a copy into a
 * pipe whose reader has gone fails with EPIPE instead of ending the
 * process. The signal that such a write raised is then pending here; it is
 * taken (never waited for) unless the thread had SIGPIPE blocked already,
 * and the thread's mask is restored. */
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    err_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    ours_ = !err_ && !sigismember(&old_, SIGPIPE);
  }
  ~SigpipeBlock() {
    if (!err_)
      pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock &) = delete;
  SigpipeBlock &operator=(const SigpipeBlock &) = delete;
  int error() const { return err_; }
  /* After a write that returned rc. */
  void wrote(int rc) {
    const struct timespec now = {0, 0};
    if (rc == EPIPE && ours_)
      while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
      }
  }

 private:
  sigset_t pipe_, old_;
  int err_;
  bool ours_;
};

// ---- Plain copy ----

/* The pages after the metas up to the snapshot's end, or the file's end
 * when the file is shorter. Under the remap cache the map holds only the
 * metas, so the file is read instead (the same bytes). */
int copy_used_pages(MDB_txn *txn, int fd) {
  MDB_env *env = txn->mt_env;
  const uint64_t psize = env->me_psize;
  struct stat st;
  if (fstat(env->me_fd, &st))
    return errno;
  const uint64_t end = std::min(uint64_t(txn->mt_next_pgno) * psize, uint64_t(st.st_size));
  if (end <= 2 * psize)
    return MDB_SUCCESS;
  if (!(env->me_flags & MDB_REMAP_CHUNKS)) {
    /* Beginning the snapshot grew the map to cover it. */
    const MDB_mapping m = mdb_env_mapping(env);
    const uint64_t stop = std::min(end, uint64_t(m.mapsize));
    return stop > 2 * psize ? write_all(fd, m.map + 2 * psize, size_t(stop - 2 * psize))
                            : MDB_SUCCESS;
  }
  char *buf = nullptr;
  int rc = alloc_aligned(&buf, MDB_WBUF);
  for (uint64_t off = 2 * psize; !rc && off < end; off += MDB_WBUF) {
    const size_t len = size_t(std::min(uint64_t(MDB_WBUF), end - off));
    if (!(rc = pread_all(env->me_fd, buf, len, off_t(off))))
      rc = write_all(fd, buf, len);
  }
  if (buf)
    mdb_free(buf);
  return rc;
}

int copy_plain(MDB_env *env, int fd) {
  MDB_txn *txn;
  int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  if (rc)
    return rc;
  const bool locked = env->me_txns != nullptr;
  if (locked) {
    /* Take the snapshot again while no writer runs, so that the metas
     * written below are whole and the newer one is this snapshot. */
    mdb_txn_end(txn, MDB_END_RESET_TMP);
    if ((rc = mdb_writer_lock(env))) {
      mdb_txn_abort(txn);
      return rc;
    }
    if ((rc = mdb_txn_attach(txn))) {
      mdb_writer_unlock(env);
      mdb_txn_abort(txn);
      return rc;
    }
  }
  SigpipeBlock sigpipe;
  rc = write_all(fd, env->me_map.load(), size_t(env->me_psize) * 2);
  if (locked)
    mdb_writer_unlock(env);
  if (!rc)
    rc = copy_used_pages(txn, fd);
  sigpipe.wrote(rc);
  mdb_txn_abort(txn);
  return rc;
}

// ---- Compacting copy: the buffers and the writer thread ----

struct mdb_copy {
  MDB_env *mc_env;
  MDB_txn *mc_txn;
  pthread_mutex_t mc_mutex;
  pthread_cond_t mc_cond;
  char *mc_wbuf[2]; /* the two halves of one allocation */
  char *mc_over[2]; /* overflow run tail written after the buffer */
  size_t mc_wlen[2];
  size_t mc_olen[2];
  /* The overflow page whose run the tail belongs to: under the remap cache
   * its reference keeps the run mapped until the writer is done with it. */
  MDB_page *mc_hold[2];
  pgno_t mc_next_pgno;
  int mc_fd;
  int mc_toggle;             /* the buffer the walker fills */
  unsigned mc_new;           /* buffers with the writer, + MDB_EOF at the end */
  std::atomic<int> mc_error; /* first error of either thread, never cleared */
};

void copy_fail(mdb_copy *my, int rc) {
  int none = 0;
  if (rc)
    my->mc_error.compare_exchange_strong(none, rc);
}

void write_buffer(mdb_copy *my, int t, SigpipeBlock &sigpipe) {
  int rc = MDB_SUCCESS;
  if (!my->mc_error)
    rc = write_all(my->mc_fd, my->mc_wbuf[t], my->mc_wlen[t]);
  if (!rc && !my->mc_error)
    rc = write_all(my->mc_fd, my->mc_over[t], my->mc_olen[t]);
  sigpipe.wrote(rc);
  copy_fail(my, rc);
}

/* The writer thread: writes the buffers in the order they are handed over
 * (0, 1, 0, ...), each followed by its overflow tail. After an error it goes
 * on taking buffers without writing them, so the walker never waits for it
 * in vain. */
void *copy_writer(void *arg) {
  mdb_copy *my = static_cast<mdb_copy *>(arg);
  SigpipeBlock sigpipe;
  copy_fail(my, sigpipe.error());
  pthread_mutex_lock(&my->mc_mutex);
  for (int t = 0;; t ^= 1) {
    while (!my->mc_new)
      pthread_cond_wait(&my->mc_cond, &my->mc_mutex);
    if (my->mc_new == MDB_EOF)
      break;
    pthread_mutex_unlock(&my->mc_mutex);
    write_buffer(my, t, sigpipe);
    pthread_mutex_lock(&my->mc_mutex);
    my->mc_wlen[t] = my->mc_olen[t] = 0;
    my->mc_over[t] = nullptr;
    my->mc_new--;
    pthread_cond_signal(&my->mc_cond);
  }
  pthread_mutex_unlock(&my->mc_mutex);
  return nullptr;
}

/* Hands the current buffer to the writer (adjust 1, or 1 + MDB_EOF at the
 * end) and switches to the other one once the writer has written it. The
 * writer works in order, so when at most one buffer is with it, that is
 * the one just handed over. Returns the copy's first error. */
int copy_toggle(mdb_copy *my, unsigned adjust) {
  pthread_mutex_lock(&my->mc_mutex);
  my->mc_new += adjust;
  pthread_cond_signal(&my->mc_cond);
  while (my->mc_new & 2)
    pthread_cond_wait(&my->mc_cond, &my->mc_mutex);
  pthread_mutex_unlock(&my->mc_mutex);
  const int t = my->mc_toggle ^= 1;
  my->mc_wlen[t] = 0;
  if (MDB_page *held = my->mc_hold[t]) {
    mdb_page_unref(my->mc_txn, held);
    my->mc_hold[t] = nullptr;
  }
  return my->mc_error;
}

/* Room for one more page in the current buffer: 0 or the copy's error. */
int copy_room(mdb_copy *my) {
  return my->mc_wlen[my->mc_toggle] >= MDB_WBUF ? copy_toggle(my, 1) : int(my->mc_error);
}

/* Takes n page numbers of the copy. A walk that would write more pages than
 * the snapshot has is going round in circles through a damaged file. */
int copy_take(mdb_copy *my, pgno_t n, pgno_t *first) {
  if (uint64_t(my->mc_next_pgno) + n > my->mc_txn->mt_next_pgno)
    return mdb_corrupted(my->mc_txn);
  *first = my->mc_next_pgno;
  my->mc_next_pgno += n;
  return MDB_SUCCESS;
}

/* The next page slot of the current buffer, stamped as page pgno of the
 * copy's only transaction. */
MDB_page *copy_slot(mdb_copy *my) {
  const int t = my->mc_toggle;
  MDB_page *dst = reinterpret_cast<MDB_page *>(my->mc_wbuf[t] + my->mc_wlen[t]);
  my->mc_wlen[t] += my->mc_env->me_psize;
  return dst;
}

// ---- Compacting copy: the walk ----

/* The walk of one tree: the page path from the root, branch pages held as
 * private copies (one per level) so their child pointers can be rewritten,
 * and a spare page for a leaf whose references change. */
struct Walk {
  mdb_copy *my;
  MDB_db *db;
  unsigned flags; /* F_DUPDATA: a tree of sorted duplicates */
  int nesting;
  char *priv = nullptr;
  unsigned levels = 0; /* branch levels the private buffer holds */
  unsigned snum = 0;
  MDB_page *pg[CURSOR_STACK];
  indx_t ki[CURSOR_STACK];
  bool mapped[CURSOR_STACK]; /* pg[i] is the looked-up page, not a copy */

  Walk(mdb_copy *copy, MDB_db *tree, unsigned tflags, int depth)
      : my(copy), db(tree), flags(tflags), nesting(depth) {}
  Walk(const Walk &) = delete;
  Walk &operator=(const Walk &) = delete;
  ~Walk() {
    for (unsigned i = 0; i < snum; i++)
      if (mapped[i])
        mdb_page_unref(my->mc_txn, pg[i]);
    mdb_free(priv);
  }
  MDB_page *priv_page(unsigned i) {
    return reinterpret_cast<MDB_page *>(priv + size_t(i) * my->mc_env->me_psize);
  }
  MDB_page *spare() { return priv_page(levels); }
};

int copy_walk(mdb_copy *my, MDB_db *db, unsigned flags, int nesting);

/* Looks up a branch or leaf page of the tree. */
int walk_get(Walk &w, pgno_t pgno, MDB_page **ret) {
  MDB_txn *txn = w.my->mc_txn;
  if (pgno < CORE_DBS)
    return mdb_corrupted(txn);
  int rc = mdb_page_get(txn, txn->mt_flags & (C_ORIG_RDONLY | C_WRITEMAP), pgno, 1, ret);
  if (rc)
    return rc;
  if (!mdb_page_sane(*ret, w.my->mc_env->me_psize, w.db)) {
    mdb_page_unref(txn, *ret);
    return mdb_corrupted(txn);
  }
  return MDB_SUCCESS;
}

/* Descends from page pgno to the first leaf below it, copying the branch
 * pages on the way. */
int walk_descend(Walk &w, pgno_t pgno) {
  const unsigned psize = w.my->mc_env->me_psize;
  for (;;) {
    MDB_page *mp;
    int rc = walk_get(w, pgno, &mp);
    if (rc)
      return rc;
    const unsigned level = w.snum;
    w.ki[level] = 0;
    if (IS_LEAF(mp)) {
      w.pg[level] = mp;
      w.mapped[level] = true;
      w.snum++;
      return MDB_SUCCESS;
    }
    /* All leaves of a tree lie md_depth - 1 levels below the root. */
    MDB_node *node = NUMKEYS(mp) ? mdb_node_get(mp, 0, psize) : nullptr;
    if (level >= w.levels || !node) {
      mdb_page_unref(w.my->mc_txn, mp);
      return mdb_corrupted(w.my->mc_txn);
    }
    std::memcpy(w.priv_page(level), mp, psize);
    mdb_page_unref(w.my->mc_txn, mp);
    w.pg[level] = w.priv_page(level);
    w.mapped[level] = false;
    w.snum++;
    pgno = NODEPGNO(node);
  }
}

/* Makes the leaf at the top of the path the spare copy, so that its node
 * data can be rewritten. */
MDB_page *walk_own_leaf(Walk &w) {
  const unsigned top = w.snum - 1;
  if (w.mapped[top]) {
    std::memcpy(w.spare(), w.pg[top], w.my->mc_env->me_psize);
    mdb_page_unref(w.my->mc_txn, w.pg[top]);
    w.pg[top] = w.spare();
    w.mapped[top] = false;
  }
  return w.pg[top];
}

/* Copies the overflow run of node: its first page into the buffer, the rest
 * as the buffer's tail, straight from the map or the remap cache (looked up
 * with the run's full length). The node gets the run's new place. */
int copy_overflow(mdb_copy *my, MDB_node *node) {
  MDB_txn *txn = my->mc_txn;
  const unsigned psize = my->mc_env->me_psize;
  const MDB_bigref ref = mdb_load<MDB_bigref>(NODEDATA(node));
  if (ref.op_pgno < CORE_DBS || ref.op_pages == 0 ||
      uint64_t(ref.op_pgno) + ref.op_pages > txn->mt_next_pgno ||
      PAGEHDRSZ + uint64_t(NODEDSZ(node)) > uint64_t(ref.op_pages) * psize)
    return mdb_corrupted(txn);
  MDB_page *omp;
  int rc = mdb_page_get(txn, txn->mt_flags & (C_ORIG_RDONLY | C_WRITEMAP), ref.op_pgno,
                        int(ref.op_pages), &omp);
  if (rc)
    return rc;
  pgno_t pgno = 0;
  if (!IS_OVERFLOW(omp) || MP_PAGES(omp) != ref.op_pages)
    rc = mdb_corrupted(txn);
  else if (!(rc = copy_room(my)))
    rc = copy_take(my, ref.op_pages, &pgno);
  if (rc) {
    mdb_page_unref(txn, omp);
    return rc;
  }
  MDB_page *dst = copy_slot(my);
  std::memcpy(dst, omp, psize);
  dst->mp_pgno = pgno;
  dst->mp_txnid = 1;
  mdb_store<MDB_bigref>(NODEDATA(node), MDB_bigref{pgno, 1, ref.op_pages});
  if (ref.op_pages == 1) {
    mdb_page_unref(txn, omp);
    return MDB_SUCCESS;
  }
  const int t = my->mc_toggle;
  my->mc_over[t] = reinterpret_cast<char *>(omp) + psize;
  my->mc_olen[t] = size_t(ref.op_pages - 1) * psize;
  my->mc_hold[t] = omp;
  return copy_toggle(my, 1);
}

/* Rewrites the overflow and sub-database references of the leaf at the top
 * of the path, copying what they point at first. */
int walk_leaf_refs(Walk &w) {
  MDB_txn *txn = w.my->mc_txn;
  const unsigned psize = w.my->mc_env->me_psize;
  MDB_page *mp = w.pg[w.snum - 1];
  for (unsigned i = 0, n = NUMKEYS(mp); i < n; i++) {
    MDB_node *node = mdb_node_get(mp, i, psize);
    if (!node)
      return mdb_corrupted(txn);
    const uint16_t nflags = NODEFLAGS(node);
    if (!(nflags & (F_BIGDATA | F_SUBDATA)))
      continue;
    mp = walk_own_leaf(w);
    node = NODEPTR(mp, i);
    int rc;
    if (nflags & F_BIGDATA) {
      rc = copy_overflow(w.my, node);
    } else {
      if (NODEDSZ(node) != sizeof(MDB_db) || w.nesting >= MDB_WALK_NESTING)
        return mdb_corrupted(txn);
      MDB_db sub = mdb_load<MDB_db>(NODEDATA(node));
      rc = copy_walk(w.my, &sub, nflags & F_DUPDATA, w.nesting + 1);
      mdb_store<MDB_db>(NODEDATA(node), sub);
    }
    if (rc)
      return rc;
  }
  return MDB_SUCCESS;
}

/* Writes the page at the top of the path as the copy's next page and
 * returns its new number. The free gap of a node page is left out and
 * written as zeros. */
int walk_emit(Walk &w, pgno_t *pgno) {
  mdb_copy *my = w.my;
  const unsigned psize = my->mc_env->me_psize;
  int rc = copy_room(my);
  if (!rc)
    rc = copy_take(my, 1, pgno);
  if (rc)
    return rc;
  MDB_page *src = w.pg[w.snum - 1];
  MDB_page *dst = copy_slot(my);
  if (IS_LEAF2(src)) {
    std::memcpy(dst, src, psize);
  } else {
    std::memset(dst, 0, psize);
    mdb_page_copy(dst, src, psize);
  }
  dst->mp_pgno = *pgno;
  dst->mp_txnid = 1;
  return MDB_SUCCESS;
}

/* Copies the tree of db below everything already copied, in post-order,
 * and stores its new root in db. A tree of sorted duplicates (flags
 * F_DUPDATA) holds no references to follow. */
int copy_walk(mdb_copy *my, MDB_db *db, unsigned flags, int nesting) {
  if (db->md_root == P_INVALID)
    return MDB_SUCCESS;
  MDB_txn *txn = my->mc_txn;
  const unsigned psize = my->mc_env->me_psize;
  if (db->md_depth == 0 || db->md_depth > CURSOR_STACK)
    return mdb_corrupted(txn);
  Walk w(my, db, flags, nesting);
  w.levels = db->md_depth - 1u;
  if (!(w.priv = static_cast<char *>(mdb_malloc(size_t(w.levels + 1) * psize))))
    return ENOMEM;
  int rc = walk_descend(w, db->md_root);
  while (!rc && w.snum) {
    const unsigned top = w.snum - 1;
    MDB_page *mp = w.pg[top];
    if (IS_LEAF(mp)) {
      if (!IS_LEAF2(mp) && !(flags & F_DUPDATA) && (rc = walk_leaf_refs(w)))
        break;
    } else if (++w.ki[top] < NUMKEYS(mp)) {
      MDB_node *node = mdb_node_get(mp, w.ki[top], psize);
      rc = node ? walk_descend(w, NODEPGNO(node)) : mdb_corrupted(txn);
      continue;
    }
    pgno_t pgno = 0; /* set by walk_emit when it succeeds */
    if ((rc = walk_emit(w, &pgno)))
      break;
    if (w.mapped[top])
      mdb_page_unref(txn, w.pg[top]);
    w.snum--;
    if (w.snum)
      SET_NODEPGNO(NODEPTR(w.pg[top - 1], w.ki[top - 1]), pgno);
    else
      db->md_root = pgno;
  }
  return rc;
}

/* Pages of the snapshot that are not in the main database's trees: the
 * pages listed in the free-page database's records and its own pages. */
int count_free_pages(MDB_txn *txn, uint64_t *count) {
  const MDB_db &fdb = txn->mt_dbs[FREE_DBI];
  uint64_t n = uint64_t(fdb.md_branch_pages) + fdb.md_leaf_pages + fdb.md_overflow_pages;
  MDB_cursor mc;
  mdb_cursor_init(&mc, txn, FREE_DBI, nullptr);
  MDB_val key, data;
  int rc;
  while (!(rc = mdb_cursor_next(&mc, &key, &data, MDB_NEXT))) {
    const uint32_t ids = data.mv_size >= sizeof(MDB_ID) ? mdb_load<MDB_ID>(data.mv_data) : 0;
    if (data.mv_size < sizeof(MDB_ID) || (uint64_t(ids) + 1) * sizeof(MDB_ID) > data.mv_size) {
      rc = mdb_corrupted(txn);
      break;
    }
    n += ids;
  }
  mdb_cursor_unref(&mc);
  *count = n;
  return rc == MDB_NOTFOUND ? MDB_SUCCESS : rc;
}

/* The metas of the copy in buffer 0, then every tree. Page 1 names the
 * copied main database, whose root is the last page written: the
 * snapshot's pages less the free ones. A walk that writes another number of
 * pages (also none, for an emptied main database whose named databases'
 * trees were left behind) means pages that are neither in a tree nor free. */
int copy_compact_walk(mdb_copy *my) {
  MDB_env *env = my->mc_env;
  MDB_txn *txn = my->mc_txn;
  const unsigned psize = env->me_psize;
  uint64_t free_pages;
  int rc = count_free_pages(txn, &free_pages);
  if (rc)
    return rc;
  if (free_pages + CORE_DBS > txn->mt_next_pgno)
    return MDB_INCOMPATIBLE;
  const pgno_t end = pgno_t(txn->mt_next_pgno - free_pages);
  MDB_meta meta;
  mdb_meta_for_new_file(env, &meta);
  meta.mm_address = env->me_metas[0].load()->mm_address;
  MDB_meta newest = meta;
  MDB_db main = txn->mt_dbs[MAIN_DBI];
  if (main.md_root != P_INVALID) {
    if (end == CORE_DBS)
      return MDB_INCOMPATIBLE;
    newest.mm_last_pg = end - 1;
    newest.mm_dbs[MAIN_DBI] = main;
    newest.mm_dbs[MAIN_DBI].md_root = end - 1;
  } else {
    newest.mm_dbs[MAIN_DBI].md_flags = main.md_flags;
  }
  if (main.md_root != P_INVALID || main.md_flags)
    newest.mm_txnid = 1;
  for (pgno_t i = 0; i < CORE_DBS; i++) {
    MDB_page *mp = reinterpret_cast<MDB_page *>(my->mc_wbuf[0] + size_t(i) * psize);
    mp->mp_pgno = i;
    SET_MP_FLAGS(mp, P_META);
    std::memcpy(METADATA(mp), i ? &newest : &meta, sizeof meta);
  }
  my->mc_wlen[0] = size_t(CORE_DBS) * psize;
  my->mc_next_pgno = CORE_DBS;
  if ((rc = copy_walk(my, &main, 0, 0)))
    return rc;
  return my->mc_next_pgno == end ? MDB_SUCCESS : MDB_INCOMPATIBLE;
}

int copy_compact(MDB_env *env, int fd) {
  /* Renumbered pages would need new checksums and a new encryption, which
   * only the writer's hooks can give; a copy without them would not read
   * back. */
  if (env->me_encfunc || env->me_sumfunc)
    return MDB_INCOMPATIBLE;
  mdb_copy my{};
  my.mc_env = env;
  my.mc_fd = fd;
  int rc = pthread_mutex_init(&my.mc_mutex, nullptr);
  if (rc)
    return rc;
  if ((rc = pthread_cond_init(&my.mc_cond, nullptr))) {
    pthread_mutex_destroy(&my.mc_mutex);
    return rc;
  }
  pthread_t writer;
  if (!(rc = alloc_aligned(&my.mc_wbuf[0], 2 * MDB_WBUF))) {
    my.mc_wbuf[1] = my.mc_wbuf[0] + MDB_WBUF;
    rc = pthread_create(&writer, nullptr, copy_writer, &my);
  }
  if (rc) {
    mdb_free(my.mc_wbuf[0]);
    pthread_cond_destroy(&my.mc_cond);
    pthread_mutex_destroy(&my.mc_mutex);
    return rc;
  }

  rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &my.mc_txn);
  if (!rc)
    rc = copy_compact_walk(&my);
  copy_fail(&my, rc);
  copy_toggle(&my, 1 + MDB_EOF);
  const int join = pthread_join(writer, nullptr);
  for (MDB_page *&held : my.mc_hold)
    if (held) {
      mdb_page_unref(my.mc_txn, held);
      held = nullptr;
    }
  mdb_txn_abort(my.mc_txn);
  mdb_free(my.mc_wbuf[0]);
  pthread_cond_destroy(&my.mc_cond);
  pthread_mutex_destroy(&my.mc_mutex);
  return join ? join : int(my.mc_error);
}

}  // namespace

int mdb_env_copyfd2(MDB_env *env, mdb_filehandle_t fd, unsigned int flags) {
  if (!env || !env->me_map.load())
    return EINVAL;
  return (flags & MDB_CP_COMPACT) ? copy_compact(env, fd) : copy_plain(env, fd);
}

int mdb_env_copyfd(MDB_env *env, mdb_filehandle_t fd) { return mdb_env_copyfd2(env, fd, 0); }

int mdb_env_copy2(MDB_env *env, const char *path, unsigned int flags) {
  if (!env || !path || !env->me_map.load())
    return EINVAL;
  static constexpr char DATANAME[] = "/data.mdb";
  const bool subdir = !(env->me_flags & MDB_NOSUBDIR);
  const size_t len = std::strlen(path);
  char *name = static_cast<char *>(mdb_malloc(len + sizeof DATANAME));
  if (!name)
    return ENOMEM;
  std::memcpy(name, path, len);
  if (subdir)
    std::memcpy(name + len, DATANAME, sizeof DATANAME);
  else
    name[len] = '\0';
  const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  const int open_err = errno;
  mdb_free(name);
  if (fd == -1)
    return open_err;
  /* Whole aligned pages go out, so the page cache can be bypassed where the
   * file system allows it (tmpfs refuses, which is no error). */
  if (env->me_psize >= uint32_t(sysconf(_SC_PAGESIZE))) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl != -1)
      (void)fcntl(fd, F_SETFL, fl | O_DIRECT);
  }
  int rc = mdb_env_copyfd2(env, fd, flags);
  if (close(fd) == -1 && !rc)
    rc = errno;
  return rc;
}

int mdb_env_copy(MDB_env *env, const char *path) { return mdb_env_copy2(env, path, 0); }
