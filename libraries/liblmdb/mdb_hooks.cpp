// Page hooks and the remap cache.
//
// The engine calls a caller-supplied checksum hook and encryption hook on
// every page it writes (mdb_page_seal, from the page flush) and checks their
// work on every page it maps (mdb_rpage_decrypt). The page layout with hooks
// and the remap cache's lists, keys and reference counts are described with
// the declarations in mdb_hooks.h.
//
// Invariants of the remap cache:
// - A mapping is unmapped only when no reference can reach it: a chunk when
//   no transaction list holds its environment entry, a run's own mapping
//   when its transaction holds no reference to it (or ends).
// - Lists never pass their capacity: the purge and capacity checks run
//   before an entry is inserted.
// - A page is served from a decrypted copy only after the copy was made from
//   the bytes now in the file (use bit set and the 8 clear bytes equal), so
//   a page rewritten by this process's flush or by another process is
//   decrypted and verified again, never served stale.
#include "mdb_hooks.h"
#include "mdb_pagebuf.h"

#include <algorithm>
#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr unsigned CHUNK_PAGES = 16;
constexpr size_t SUM_MAX = 256;     /* the setter refuses larger checksums */
constexpr unsigned CLEAR_BYTES = 8; /* mp_pgno and mp_txnid stay unencrypted */
/* Largest count of each list: its capacity less entry 0. */
constexpr unsigned ENV_LIST_MAX = MDB_ERPAGE_SIZE - 1;
constexpr unsigned TXN_LIST_MAX = MDB_TRPAGE_SIZE - 1;
/* A reference count at this value no longer counts. A transaction's entry
 * then stays held until the transaction ends: only mdb_page_ref, which
 * cannot fail, takes a count there, and mdb_rpage_get refuses the reference
 * before. The environment's entry of a chunk that this many transactions
 * held at once stays mapped until the environment closes. */
constexpr uint16_t REF_PINNED = UINT16_MAX;

MDB_ID chunk_key(pgno_t base) { return MDB_ID(base) << 1; }
MDB_ID run_key(pgno_t pg0) { return (MDB_ID(pg0) << 1) | 1; }
bool is_run(const MDB_ID3 &e) { return e.mid & 1; }
pgno_t first_pgno(const MDB_ID3 &e) { return pgno_t(e.mid >> 1); }

size_t os_page_size() {
  static const size_t size = size_t(sysconf(_SC_PAGESIZE));
  return size;
}

/* Bytes between the start of the system mapping and the entry's first page:
 * a mapping starts at a multiple of the OS page, a page at a multiple of
 * psize, which may be smaller. */
size_t map_lead(const MDB_env *env, pgno_t pgno) {
  return size_t((uint64_t(pgno) * env->me_psize) % os_page_size());
}

/* Maps pages pgno .. pgno + count - 1 read-only: 0 or the errno. */
int map_pages(MDB_env *env, pgno_t pgno, unsigned count, void **out) {
  const size_t lead = map_lead(env, pgno);
  const uint64_t off = uint64_t(pgno) * env->me_psize - lead;
  const uint64_t len = uint64_t(count) * env->me_psize + lead;
  if (len > SIZE_MAX)
    return ENOMEM;
  void *map = mmap(nullptr, size_t(len), PROT_READ, MAP_SHARED, env->me_fd, off_t(off));
  if (map == MAP_FAILED)
    return errno;
  *out = static_cast<char *>(map) + lead;
  return MDB_SUCCESS;
}

/* Unmaps an entry and frees its decrypted copy, zeroing the plaintext. */
void entry_unmap(MDB_env *env, MDB_ID3 *e) {
  const size_t lead = map_lead(env, first_pgno(*e));
  const size_t bytes = size_t(e->mcnt) * env->me_psize;
  munmap(static_cast<char *>(e->mptr) - lead, bytes + lead);
  if (e->menc) {
    explicit_bzero(e->menc, bytes);
    mdb_free(e->menc);
  }
  e->mptr = e->menc = nullptr;
}

/* A new entry: mapping and, with encryption, room for the decrypted copy. */
int entry_make(MDB_env *env, MDB_ID key, pgno_t pgno, unsigned count, MDB_ID3 *e) {
  *e = MDB_ID3{key, nullptr, nullptr, count, 0, 0};
  int rc = map_pages(env, pgno, count, &e->mptr);
  if (rc)
    return rc;
  if (env->me_encfunc && !(e->menc = mdb_malloc(size_t(count) * env->me_psize))) {
    entry_unmap(env, e);
    return ENOMEM;
  }
  return MDB_SUCCESS;
}

/* The position of key in list l, or 0 when it is not there. */
unsigned list_find(MDB_ID3L l, MDB_ID key) {
  const unsigned x = mdb_mid3l_search(l, key);
  return x <= l[0].mid && l[x].mid == key ? x : 0;
}

/* Page rem of entry e as the reader sees it. */
MDB_page *entry_page(const MDB_env *env, const MDB_ID3 &e, unsigned rem) {
  char *base = static_cast<char *>(e.menc ? e.menc : e.mptr);
  return reinterpret_cast<MDB_page *>(base + size_t(rem) * env->me_psize);
}

/* After a purge of a list that held n entries and keeps kept: full_rc when
 * the list is full and nothing could go. The purge threshold *check halves
 * after a purge that dropped nothing, so that purges come later; otherwise it
 * becomes the smallest power of two at least kept, below limit. */
int purge_outcome(unsigned n, unsigned kept, unsigned max, uint32_t limit, uint32_t *check,
                  int full_rc) {
  if (kept == n) {
    if (n >= max)
      return full_rc;
    *check >>= 1;
    return MDB_SUCCESS;
  }
  uint32_t raised = 1;
  while (raised < kept && raised < limit)
    raised <<= 1;
  *check = raised;
  return MDB_SUCCESS;
}

/* Drops a transaction's entry: unmaps a run's own mapping, or lets go of
 * the transaction's hold on the chunk's environment entry.
 * REQUIRES: under me_rpmutex when e is a chunk's entry. */
void txn_entry_drop(MDB_env *env, MDB_ID3 *e) {
  if (is_run(*e)) {
    entry_unmap(env, e);
    return;
  }
  MDB_ID3L el = env->me_rpages;
  const unsigned y = list_find(el, e->mid);
  if (y && el[y].mptr == e->mptr && el[y].mref && el[y].mref != REF_PINNED)
    el[y].mref--;
}

/* Drops the transaction's unreferenced entries: 0 or MDB_TXN_FULL. */
int txn_purge(MDB_txn *txn) {
  MDB_env *env = txn->mt_env;
  MDB_ID3L tl = txn->mt_rpages;
  const unsigned n = tl[0].mid;
  unsigned kept = 0;
  pthread_mutex_lock(&env->me_rpmutex);
  for (unsigned i = 1; i <= n; i++) {
    if (tl[i].mref)
      tl[++kept] = tl[i];
    else
      txn_entry_drop(env, &tl[i]);
  }
  pthread_mutex_unlock(&env->me_rpmutex);
  tl[0].mid = kept;
  return purge_outcome(n, kept, TXN_LIST_MAX, MDB_TRPAGE_CHECK, &txn->mt_rpcheck, MDB_TXN_FULL);
}

/* The same for the environment's list: 0 or MDB_MAP_FULL.
 * REQUIRES: under me_rpmutex. */
int env_purge(MDB_env *env) {
  MDB_ID3L el = env->me_rpages;
  const unsigned n = el[0].mid;
  unsigned kept = 0;
  for (unsigned i = 1; i <= n; i++) {
    if (el[i].mref)
      el[++kept] = el[i];
    else
      entry_unmap(env, &el[i]);
  }
  el[0].mid = kept;
  return purge_outcome(n, kept, ENV_LIST_MAX, MDB_ERPAGE_CHECK, &env->me_rpcheck, MDB_MAP_FULL);
}

bool hooked(const MDB_env *env) { return env->me_encfunc || env->me_sumfunc; }

/* The environment's entry for a chunk of base, mapped on the first use.
 * REQUIRES: under me_rpmutex. */
int env_chunk(MDB_env *env, pgno_t base, MDB_ID3 **ret) {
  MDB_ID3L el = env->me_rpages;
  const MDB_ID key = chunk_key(base);
  unsigned y = list_find(el, key);
  if (!y) {
    int rc;
    if (el[0].mid >= ENV_LIST_MAX - env->me_rpcheck && (rc = env_purge(env)))
      return rc;
    MDB_ID3 e;
    if ((rc = entry_make(env, key, base, CHUNK_PAGES, &e)))
      return rc;
    mdb_mid3l_insert(el, &e);
    y = list_find(el, key);
  }
  *ret = &el[y];
  return MDB_SUCCESS;
}

/* The page of a chunk entry the transaction holds: decrypted and verified
 * on the environment's entry, under the mutex. */
int chunk_checked(MDB_env *env, const MDB_ID3 &held, unsigned rem, unsigned numpgs) {
  if (!hooked(env))
    return MDB_SUCCESS;
  pthread_mutex_lock(&env->me_rpmutex);
  const unsigned y = list_find(env->me_rpages, held.mid);
  int rc = y && env->me_rpages[y].mptr == held.mptr
               ? mdb_rpage_decrypt(env, &env->me_rpages[y], rem, numpgs)
               : MDB_PROBLEM;
  pthread_mutex_unlock(&env->me_rpmutex);
  if (rc == MDB_PROBLEM)
    mdb_problem_set("a remap-cache chunk held by a transaction is missing from the environment");
  return rc;
}

/* One more reference of the transaction to entry e: MDB_TXN_FULL when its
 * count would reach REF_PINNED (a count that wrapped to 0 would let a purge
 * unmap pages still in use). */
int entry_ref(MDB_ID3 *e) {
  if (e->mref == REF_PINNED)
    return MDB_SUCCESS;
  if (e->mref == REF_PINNED - 1)
    return MDB_TXN_FULL;
  e->mref++;
  return MDB_SUCCESS;
}

/* A run that does not fit its chunk, in a mapping of the transaction's
 * own. */
int txn_run(MDB_txn *txn, pgno_t pg0, unsigned numpgs, MDB_page **ret) {
  MDB_env *env = txn->mt_env;
  MDB_ID3L tl = txn->mt_rpages;
  const MDB_ID key = run_key(pg0);
  unsigned x = list_find(tl, key);
  int rc;
  if (x && tl[x].mcnt < numpgs) {
    /* The run was rewritten longer within this transaction; the old mapping
     * can only go while nothing points into it. */
    if (tl[x].mref)
      return mdb_corrupted(txn);
    entry_unmap(env, &tl[x]);
    std::memmove(&tl[x], &tl[x + 1], (tl[0].mid - x) * sizeof(MDB_ID3));
    tl[0].mid--;
    x = 0;
  }
  if (!x) {
    MDB_ID3 e;
    if ((rc = entry_make(env, key, pg0, numpgs, &e)))
      return rc;
    mdb_mid3l_insert(tl, &e);
    x = list_find(tl, key);
  }
  if ((hooked(env) && (rc = mdb_rpage_decrypt(env, &tl[x], 0, numpgs))) || (rc = entry_ref(&tl[x])))
    return rc;
  *ret = entry_page(env, tl[x], 0);
  return MDB_SUCCESS;
}

int rpage_lookup(MDB_txn *txn, pgno_t pg0, unsigned numpgs, MDB_page **ret) {
  MDB_env *env = txn->mt_env;
  MDB_ID3L tl = txn->mt_rpages;
  if (uint64_t(pg0) + numpgs > txn->mt_next_pgno)
    return MDB_PAGE_NOTFOUND;
  const pgno_t base = pg0 & ~pgno_t(CHUNK_PAGES - 1);
  const unsigned rem = pg0 - base;
  const bool own = rem + numpgs > CHUNK_PAGES;
  const unsigned x = list_find(tl, own ? run_key(pg0) : chunk_key(base));
  int rc;
  if (x && !own) {
    if ((rc = chunk_checked(env, tl[x], rem, numpgs)) || (rc = entry_ref(&tl[x])))
      return rc;
    *ret = entry_page(env, tl[x], rem);
    return MDB_SUCCESS;
  }
  if (!x && tl[0].mid >= TXN_LIST_MAX - txn->mt_rpcheck && (rc = txn_purge(txn)))
    return rc;
  if (own)
    return txn_run(txn, pg0, numpgs, ret);

  pthread_mutex_lock(&env->me_rpmutex);
  MDB_ID3 *e;
  if (!(rc = env_chunk(env, base, &e)) && hooked(env))
    rc = mdb_rpage_decrypt(env, e, rem, numpgs);
  if (!rc) {
    MDB_ID3 held = *e;
    held.mref = 1;
    held.muse = 0; /* the use bits live in the environment's entry */
    if (e->mref != REF_PINNED)
      e->mref++;
    mdb_mid3l_insert(tl, &held);
    *ret = entry_page(env, held, rem);
  }
  pthread_mutex_unlock(&env->me_rpmutex);
  return rc;
}

}  // namespace

int mdb_page_checksum_verify(MDB_env *env, const void *p, size_t len) {
  const size_t sumsize = env->me_sumsize;
  const size_t tail = sumsize + env->me_esumsize;
  if (sumsize > SUM_MAX || len < tail + PAGEHDRSZ)
    return MDB_BAD_CHECKSUM;
  unsigned char sum[SUM_MAX];
  const unsigned char *bytes = mdb_bytes(p);
  const size_t covered = len - tail;
  const MDB_val in = {uint32_t(covered), const_cast<unsigned char *>(bytes)};
  MDB_val out = {uint32_t(sumsize), sum};
  env->me_sumfunc(&in, &out, env->me_encfunc ? &env->me_enckey : nullptr);
  return std::memcmp(sum, bytes + covered, sumsize) ? MDB_BAD_CHECKSUM : MDB_SUCCESS;
}

int mdb_rpage_decrypt(MDB_env *env, MDB_ID3 *e, unsigned rem, unsigned numpgs) {
  const size_t len = size_t(numpgs) * env->me_psize;
  const uint16_t bit = uint16_t(1u << (rem < CHUNK_PAGES ? rem : CHUNK_PAGES - 1));
  unsigned char *map = mdb_bytes(e->mptr) + size_t(rem) * env->me_psize;
  unsigned char *copy = e->menc ? mdb_bytes(e->menc) + size_t(rem) * env->me_psize : nullptr;
  if ((e->muse & bit) && (!copy || !std::memcmp(map, copy, CLEAR_BYTES)))
    return MDB_SUCCESS;
  e->muse &= uint16_t(~bit);
  if (env->me_encfunc) {
    const size_t esum = env->me_esumsize;
    if (len < CLEAR_BYTES + esum + PAGEHDRSZ)
      return MDB_CRYPTO_FAIL;
    const uint32_t body = uint32_t(len - CLEAR_BYTES - esum);
    const MDB_val in = {body, map + CLEAR_BYTES};
    MDB_val out = {body, copy + CLEAR_BYTES};
    MDB_val key[3] = {env->me_enckey, {CLEAR_BYTES, map}, {uint32_t(esum), map + len - esum}};
    if (env->me_encfunc(&in, &out, key, 0))
      return MDB_CRYPTO_FAIL;
    std::memcpy(copy, map, CLEAR_BYTES);
  }
  int rc;
  if (env->me_sumfunc && (rc = mdb_page_checksum_verify(env, copy ? copy : map, len)))
    return rc;
  e->muse |= bit;
  return MDB_SUCCESS;
}

int mdb_rpage_get(MDB_txn *txn, pgno_t pg0, unsigned numpgs, MDB_page **ret) {
  int rc = rpage_lookup(txn, pg0, numpgs ? numpgs : 1, ret);
  if (rc)
    txn->mt_flags |= MDB_TXN_ERROR;
  return rc;
}

namespace {

/* The transaction's entry whose mapping or decrypted copy holds mp, or
 * null. The header's page number chooses the candidates; only an entry
 * whose memory holds mp is taken, whatever a damaged header says. Dirty
 * pages and sub-pages belong to no entry. */
MDB_ID3 *holder_of(MDB_txn *txn, const MDB_page *mp) {
  MDB_ID3L tl = txn->mt_rpages;
  if (!tl || !tl[0].mid || !mp || IS_SUBP(mp) || mp->mp_txnid > txn->mt_txnid)
    return nullptr;
  const size_t psize = txn->mt_env->me_psize;
  const pgno_t pgno = mp->mp_pgno;
  const char *at = reinterpret_cast<const char *>(mp);
  for (MDB_ID key : {run_key(pgno), chunk_key(pgno & ~pgno_t(CHUNK_PAGES - 1))}) {
    if (const unsigned x = list_find(tl, key)) {
      const char *base = static_cast<const char *>(tl[x].menc ? tl[x].menc : tl[x].mptr);
      if (at >= base && at < base + size_t(tl[x].mcnt) * psize)
        return &tl[x];
    }
  }
  return nullptr;
}

}  // namespace

void mdb_page_unref(MDB_txn *txn, MDB_page *mp) {
  if (MDB_ID3 *e = holder_of(txn, mp))
    if (e->mref && e->mref != REF_PINNED)
      e->mref--;
}

void mdb_page_ref(MDB_txn *txn, MDB_page *mp) {
  if (MDB_ID3 *e = holder_of(txn, mp))
    if (e->mref != REF_PINNED)
      e->mref++;
}

void mdb_cursor_hold(MDB_cursor *mc, int held) {
  MDB_txn *txn = mc->mc_txn;
  auto count = [&](MDB_page *mp) { held > 0 ? mdb_page_ref(txn, mp) : mdb_page_unref(txn, mp); };
  count(mc->mc_ovpg);
  if (mc->mc_snum && mc->mc_pg[0] && !(mc->mc_flags & C_SUBPAGE))
    for (unsigned i = 0; i < mc->mc_snum; i++)
      count(mc->mc_pg[i]);
}

namespace {

/* Empties mc's stack and forgets its overflow page, letting go of nothing. */
void forget_position(MDB_cursor *mc) {
  mc->mc_snum = mc->mc_top = 0;
  mc->mc_pg[0] = nullptr;
  mc->mc_ovpg = nullptr;
  mc->mc_flags &= ~C_INITIALIZED;
}

}  // namespace

void mdb_cursor_unref(MDB_cursor *mc) {
  MDB_txn *txn = mc->mc_txn;
  if (txn->mt_rpages && txn->mt_rpages[0].mid) {
    mdb_page_unref(txn, mc->mc_ovpg);
    mc->mc_ovpg = nullptr;
    if (MDB_xcursor *mx = mc->mc_xcursor)
      mdb_cursor_unref(&mx->mx_cursor);
    /* A sub-cursor on a sub-page holds nothing and keeps its place. */
    if (!mc->mc_snum || !mc->mc_pg[0] || (mc->mc_flags & C_SUBPAGE))
      return;
    for (unsigned i = 0; i < mc->mc_snum; i++)
      mdb_page_unref(txn, mc->mc_pg[i]);
  }
  forget_position(mc);
}

void mdb_rpage_txn_release(MDB_txn *txn, bool freed) {
  MDB_ID3L tl = txn->mt_rpages;
  if (!tl)
    return;
  /* A read-only transaction's cursors outlive its snapshot unpositioned:
   * their references go with the list, so a renewed transaction's list
   * never sees them. They stay on the list of a record that is kept for a
   * renewal, and leave one that is freed. Sub-cursors may stand in their
   * cursors' pages. */
  for (MDB_cursor *mc = txn->mt_rocursors, *next; mc; mc = next) {
    next = mc->mc_next;
    mc->mc_flags &= ~C_EOF;
    forget_position(mc);
    if (MDB_xcursor *mx = mc->mc_xcursor)
      forget_position(&mx->mx_cursor);
    if (freed) {
      mc->mc_next = nullptr;
      mc->mc_flags &= ~C_UNTRACK;
    }
  }
  if (freed)
    txn->mt_rocursors = nullptr;
  MDB_env *env = txn->mt_env;
  pthread_mutex_lock(&env->me_rpmutex);
  for (unsigned i = 1; i <= tl[0].mid; i++)
    txn_entry_drop(env, &tl[i]);
  pthread_mutex_unlock(&env->me_rpmutex);
  tl[0].mid = 0;
  txn->mt_rpcheck = MDB_TRPAGE_CHECK;
}

void mdb_rpage_env_release(MDB_env *env) {
  if (MDB_ID3L el = env->me_rpages) {
    for (unsigned i = 1; i <= el[0].mid; i++)
      entry_unmap(env, &el[i]);
    el[0].mid = 0;
  }
}

int mdb_page_seal(MDB_txn *txn, MDB_page *dp, unsigned numpgs, MDB_page **out) {
  MDB_env *env = txn->mt_env;
  const size_t len = size_t(numpgs) * env->me_psize;
  const size_t esum = env->me_esumsize;
  *out = dp;
  if (MDB_sum_func *sum = env->me_sumfunc) {
    const size_t covered = len - esum - env->me_sumsize;
    const MDB_val in = {uint32_t(covered), dp};
    MDB_val to = {env->me_sumsize, mdb_bytes(dp) + covered};
    sum(&in, &to, env->me_encfunc ? &env->me_enckey : nullptr);
  }
  if (!env->me_encfunc)
    return MDB_SUCCESS;
  MDB_page *enc = mdb_page_malloc(txn, numpgs);
  if (!enc) {
    txn->mt_flags |= MDB_TXN_ERROR;
    return ENOMEM;
  }
  unsigned char *dst = mdb_bytes(enc);
  std::memcpy(dst, dp, CLEAR_BYTES);
  const uint32_t body = uint32_t(len - CLEAR_BYTES - esum);
  const MDB_val in = {body, mdb_bytes(dp) + CLEAR_BYTES};
  MDB_val to = {body, dst + CLEAR_BYTES};
  MDB_val key[3] = {env->me_enckey, {CLEAR_BYTES, dst}, {uint32_t(esum), dst + len - esum}};
  if (env->me_encfunc(&in, &to, key, 1)) {
    mdb_dpage_free(env, enc, numpgs);
    return MDB_CRYPTO_FAIL;
  }
  *out = enc;
  return MDB_SUCCESS;
}

void mdb_rpage_written(MDB_txn *txn, pgno_t pgno, unsigned numpgs) {
  MDB_env *env = txn->mt_env;
  if (!(env->me_flags & MDB_REMAP_CHUNKS) || !hooked(env))
    return;
  const uint64_t end = uint64_t(pgno) + numpgs;
  pthread_mutex_lock(&env->me_rpmutex);
  for (uint64_t base = pgno & ~pgno_t(CHUNK_PAGES - 1); base < end; base += CHUNK_PAGES) {
    const unsigned y = list_find(env->me_rpages, chunk_key(pgno_t(base)));
    if (!y)
      continue;
    const uint64_t from = std::max<uint64_t>(pgno, base) - base;
    const uint64_t to = std::min<uint64_t>(end, base + CHUNK_PAGES) - base;
    for (uint64_t i = from; i < to; i++)
      env->me_rpages[y].muse &= uint16_t(~(1u << i));
  }
  pthread_mutex_unlock(&env->me_rpmutex);
  /* A run starting here in this transaction's own mappings. */
  if (MDB_ID3L tl = txn->mt_rpages)
    if (const unsigned x = list_find(tl, run_key(pgno)))
      tl[x].muse = 0;
}

int mdb_env_hooks_check(const MDB_env *env) {
  const unsigned trailer = unsigned(env->me_sumsize) + env->me_esumsize;
  return trailer > (env->me_psize - PAGEHDRSZ) / 4 ? EINVAL : MDB_SUCCESS;
}
