// Page hooks and the remap cache, with the test's own hooks: a 32-bit FNV
// checksum and a keyed XOR stream with an additive 16-byte tag. The files
// are laid out here, independently of the engine's flush: pages in the
// [clear header | data | checksum | tag] layout, sealed by the test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

using Bytes = std::string;

std::atomic<int> cipher_calls{0};

uint32_t fnv1a(const void *p, size_t n, uint32_t h = 2166136261u) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++) {
    h ^= b[i];
    h *= 16777619u;
  }
  return h;
}

/* FNV-1a over the source (and the key, when given), spread over the
 * destination's bytes. */
void fnv_sum(const MDB_val *src, MDB_val *dst, const MDB_val *key) {
  uint32_t h = fnv1a(src->mv_data, src->mv_size);
  if (key)
    h = fnv1a(key->mv_data, key->mv_size, h);
  unsigned char *out = static_cast<unsigned char *>(dst->mv_data);
  for (uint32_t i = 0; i < dst->mv_size; i++) {
    if (i % 4 == 0 && i)
      h = fnv1a(&i, sizeof i, h);
    out[i] = uint8_t(h >> (8 * (i % 4)));
  }
}

/* XOR with a stream seeded by the key and the initialisation vector; the
 * tag adds up the plaintext by position mod 16 plus further stream bytes,
 * so a wrong key or a changed byte fails the check. */
int xor_cipher(const MDB_val *src, MDB_val *dst, const MDB_val *key, int encdec) {
  cipher_calls++;
  uint32_t state = fnv1a(key[1].mv_data, key[1].mv_size, fnv1a(key[0].mv_data, key[0].mv_size)) | 1;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return uint8_t(state);
  };
  const unsigned char *in = static_cast<const unsigned char *>(src->mv_data);
  unsigned char *out = static_cast<unsigned char *>(dst->mv_data);
  unsigned char tag[16] = {};
  for (uint32_t i = 0; i < src->mv_size; i++) {
    out[i] = in[i] ^ next();
    tag[i % 16] = uint8_t(tag[i % 16] + (encdec ? in[i] : out[i]));
  }
  for (unsigned char &t : tag)
    t = uint8_t(t + next());
  unsigned char *stored = static_cast<unsigned char *>(key[2].mv_data);
  const size_t n = std::min<size_t>(key[2].mv_size, sizeof tag);
  if (encdec) {
    std::memcpy(stored, tag, n);
    return 0;
  }
  return std::memcmp(stored, tag, n) ? -1 : 0;
}

constexpr unsigned TAG = 16;

struct Hooks {
  unsigned sum = 0;     /* checksum bytes, 0: none */
  bool encrypt = false;
  Bytes key = "test key";
};

/* The test's own sealing of a page or run, in the engine's layout. */
Bytes seal(Bytes run, const Hooks &h) {
  const size_t len = run.size(), esum = h.encrypt ? TAG : 0;
  MDB_val key = {uint32_t(h.key.size()), const_cast<char *>(h.key.data())};
  if (h.sum) {
    const size_t covered = len - esum - h.sum;
    MDB_val in = {uint32_t(covered), &run[0]}, out = {h.sum, &run[covered]};
    fnv_sum(&in, &out, h.encrypt ? &key : nullptr);
  }
  if (!h.encrypt)
    return run;
  Bytes enc = run;
  MDB_val in = {uint32_t(len - 8 - esum), &run[8]}, out = {uint32_t(len - 8 - esum), &enc[8]};
  MDB_val k[3] = {key, {8, &enc[0]}, {TAG, &enc[len - esum]}};
  xor_cipher(&in, &out, k, 1);
  --cipher_calls;
  return enc;
}

/* A page's plaintext: header, then text naming the page and its version up
 * to the trailer. */
Bytes plain_page(unsigned psize, pgno_t pgno, txnid_t txnid, unsigned trailer, pgno_t pages = 1) {
  Bytes p(size_t(psize) * pages, '\0');
  MDB_page *mp = reinterpret_cast<MDB_page *>(&p[0]);
  mp->mp_pgno = pgno;
  mp->mp_txnid = txnid;
  if (pages > 1) {
    SET_MP_FLAGS(mp, P_OVERFLOW);
    SET_MP_PAGES(mp, pages);
  } else {
    mdb_page_init(mp, P_LEAF, psize, trailer);
  }
  const Bytes text = "secret page " + std::to_string(pgno) + " version " + std::to_string(txnid) + ";";
  for (size_t at = PAGEHDRSZ; at + text.size() <= p.size() - trailer; at += text.size())
    std::memcpy(&p[at], text.data(), text.size());
  return p;
}

class Hooked : public EngineEnv {
 protected:
  /* Creates the file through the engine (its metas carry the encryption
   * flag and the checksum size), then writes pages 2 .. last with the
   * test's layout and names them in both metas. */
  void make_file(const Hooks &h, pgno_t last, const std::vector<std::pair<pgno_t, pgno_t>> &runs = {}) {
    close();
    remove_files(dir_, ".mdb");
    ASSERT_EQ(open_hooked(h), 0);
    close();
    const unsigned trailer = h.sum + (h.encrypt ? TAG : 0);
    int fd = ::open(data_path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (pgno_t pg = 2; pg <= last;) {
      pgno_t n = 1;
      for (auto &r : runs)
        if (r.first == pg)
          n = r.second;
      const Bytes page = seal(plain_page(psize_, pg, 1, trailer, n), h);
      ASSERT_EQ(pwrite(fd, page.data(), page.size(), off_t(pg) * psize_), ssize_t(page.size()));
      pg += n;
    }
    for (unsigned m = 0; m < 2; m++)
      ASSERT_EQ(pwrite(fd, &last, 4, off_t(m) * psize_ + PAGEHDRSZ + offsetof(MDB_meta, mm_last_pg)), 4);
    ::close(fd);
  }
  int open_hooked(const Hooks &h, unsigned flags = 0) {
    close();
    int rc = mdb_env_create(&env_);
    if (rc || (rc = mdb_env_set_pagesize(env_, psize_)) || (rc = mdb_env_set_mapsize(env_, 64 << 20)) ||
        (rc = mdb_env_set_maxdbs(env_, 2)))
      return rc;
    MDB_val key = {uint32_t(h.key.size()), const_cast<char *>(h.key.data())};
    if (h.sum && (rc = mdb_env_set_checksum(env_, fnv_sum, h.sum)))
      return rc;
    if (h.encrypt && (rc = mdb_env_set_encrypt(env_, xor_cipher, &key, TAG)))
      return rc;
    return mdb_env_open(env_, dir_.c_str(), flags, 0644);
  }
  /* Page pgno (a run of n) through the remap cache, or "<rc>". */
  std::string read(MDB_txn *txn, pgno_t pgno, unsigned n = 1) {
    MDB_page *mp;
    int rc = mdb_rpage_get(txn, pgno, n, &mp);
    if (rc)
      return failed(rc);
    Bytes out(reinterpret_cast<const char *>(mp), size_t(psize_) * n);
    mdb_page_unref(txn, mp);
    return out;
  }
  unsigned psize_ = 4096;
};

const Hooks HOOK_CASES[] = {{4, false}, {0, true}, {8, true}};
std::string name_of(const Hooks &h) {
  return std::string(h.sum ? "checksum " + std::to_string(h.sum) : "") + (h.encrypt ? " cipher" : "");
}

// Pages sealed in the layout read back as their plaintext (up to the tag)
// with every hook combination, and an encrypted file holds no plaintext.
TEST_F(Hooked, SealedPagesReadBackThroughTheRemapCache) {
  for (const Hooks &h : HOOK_CASES) {
    SCOPED_TRACE(name_of(h));
    const unsigned trailer = h.sum + (h.encrypt ? TAG : 0);
    make_file(h, 40, {{30, 5}});
    ASSERT_EQ(open_hooked(h), 0);
    MDB_txn *txn = begin(MDB_RDONLY);
    for (pgno_t pg = 2; pg < 30; pg++) {
      const Bytes want = plain_page(psize_, pg, 1, trailer);
      ASSERT_EQ(read(txn, pg).substr(0, psize_ - trailer), want.substr(0, psize_ - trailer)) << pg;
    }
    // The run from page 14 of its chunk over 5 pages has a mapping of its own.
    cipher_calls = 0;
    const Bytes run = plain_page(psize_, 30, 1, trailer, 5);
    const std::string got = read(txn, 30, 5);
    ASSERT_EQ(got.size(), run.size());
    EXPECT_EQ(got.substr(0, 5 * psize_ - trailer), run.substr(0, 5 * psize_ - trailer));
    read(txn, 30, 5);
    EXPECT_EQ(cipher_calls, h.encrypt ? 1 : 0) << "a run is decrypted once";
    mdb_txn_abort(txn);
    const std::string file = [&] {
      int fd = ::open(data_path().c_str(), O_RDONLY);
      Bytes b(size_t(41) * psize_, '\0');
      EXPECT_EQ(pread(fd, &b[0], b.size(), 0), ssize_t(b.size()));
      ::close(fd);
      return b;
    }();
    EXPECT_EQ(file.find("secret page") == std::string::npos, h.encrypt);
    close();
  }
}

// The flush's sealing writes exactly the layout read above: the checksum
// into the page itself, the encrypted run into a new buffer.
TEST_F(Hooked, SealingWritesTheLayout) {
  for (const Hooks &h : HOOK_CASES) {
    SCOPED_TRACE(name_of(h));
    make_file(h, 2);
    ASSERT_EQ(open_hooked(h), 0);
    MDB_txn *txn = begin();
    const unsigned trailer = h.sum + (h.encrypt ? TAG : 0);
    for (pgno_t pages : {1u, 3u}) {
      Bytes plain = plain_page(psize_, 9, 5, trailer, pages);
      MDB_page *dp = mdb_page_malloc(txn, pages);
      ASSERT_NE(dp, nullptr);
      std::memcpy(dp, plain.data(), plain.size());
      MDB_page *out;
      ASSERT_EQ(mdb_page_seal(txn, dp, pages, &out), 0);
      EXPECT_EQ(out != dp, h.encrypt);
      EXPECT_TRUE(Bytes(reinterpret_cast<char *>(out), plain.size()) == seal(plain, h));
      if (out != dp)
        mdb_dpage_free(env_, out, pages);
      mdb_dpage_free(env_, dp, pages);
    }
    mdb_txn_abort(txn);
  }
}

// A flipped byte fails the checksum, a wrong key the decryption, and either
// failure fails the transaction; the page stays unverified for the next
// reader.
TEST_F(Hooked, DamagedPagesAndWrongKeysAreRefused) {
  for (const Hooks &h : HOOK_CASES) {
    SCOPED_TRACE(name_of(h));
    make_file(h, 20);
    int fd = ::open(data_path().c_str(), O_RDWR);
    char byte;
    ASSERT_EQ(pread(fd, &byte, 1, off_t(5) * psize_ + 100), 1);
    byte ^= 0x20;
    ASSERT_EQ(pwrite(fd, &byte, 1, off_t(5) * psize_ + 100), 1);
    ::close(fd);
    ASSERT_EQ(open_hooked(h), 0);
    const int damaged = h.encrypt ? MDB_CRYPTO_FAIL : MDB_BAD_CHECKSUM;
    for (int round = 0; round < 2; round++) {
      MDB_txn *txn = begin(MDB_RDONLY);
      EXPECT_EQ(read(txn, 4).size(), psize_);
      EXPECT_EQ(read(txn, 5), failed(damaged));
      EXPECT_TRUE(txn->mt_flags & MDB_TXN_ERROR);
      mdb_txn_abort(txn);
    }
    if (h.encrypt) {
      Hooks wrong = h;
      wrong.key = "other key";
      ASSERT_EQ(open_hooked(wrong), 0);
      MDB_txn *txn = begin(MDB_RDONLY);
      EXPECT_EQ(read(txn, 4), failed(MDB_CRYPTO_FAIL));
      mdb_txn_abort(txn);
    }
    close();
  }
}

// The encryption flag and the checksum size recorded in page 0 must match
// the environment's hooks.
TEST_F(Hooked, MismatchedHooksAreRefusedAtOpen) {
  ASSERT_EQ(open_hooked(Hooks{0, true}), 0);
  EXPECT_EQ(open_hooked(Hooks{}), MDB_ENV_ENCRYPTION);
  close();
  std::filesystem::remove(data_path());
  ASSERT_EQ(open_hooked(Hooks{4, false}), 0);
  EXPECT_EQ(open_hooked(Hooks{0, true}), MDB_ENV_ENCRYPTION);
  EXPECT_EQ(open_hooked(Hooks{8, false}), MDB_BAD_CHECKSUM);
  close();
  MDB_env *env;
  ASSERT_EQ(mdb_env_create(&env), 0);
  MDB_val key = {3, const_cast<char *>("key")};
  EXPECT_EQ(mdb_env_set_checksum(env, fnv_sum, 257), EINVAL);
  EXPECT_EQ(mdb_env_set_encrypt(env, xor_cipher, &key, 65536), EINVAL);
  mdb_env_close(env);
  // Either hook turns the remap cache on, which verifies the pages it maps;
  // hook bytes above a quarter of the page's room are refused at open.
  for (const Hooks &h : HOOK_CASES) {
    ASSERT_EQ(mdb_env_create(&env), 0);
    if (h.sum) {
      ASSERT_EQ(mdb_env_set_checksum(env, fnv_sum, h.sum), 0);
    }
    if (h.encrypt) {
      ASSERT_EQ(mdb_env_set_encrypt(env, xor_cipher, &key, TAG), 0);
    }
    unsigned flags = 0;
    ASSERT_EQ(mdb_env_get_flags(env, &flags), 0);
    EXPECT_TRUE(flags & MDB_REMAP_CHUNKS) << name_of(h);
    mdb_env_close(env);
  }
  remove_files(dir_, ".mdb");
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_set_pagesize(env, 4096), 0);
  ASSERT_EQ(mdb_env_set_checksum(env, fnv_sum, 256), 0);
  ASSERT_EQ(mdb_env_set_encrypt(env, xor_cipher, &key, 1000), 0);
  EXPECT_EQ(mdb_env_open(env, dir_.c_str(), 0, 0644), EINVAL);
  mdb_env_close(env);
  struct stat st;
  EXPECT_NE(stat(data_path().c_str(), &st) == 0 ? st.st_size : 0, 8192) << "no file was written";
}

// A decrypted copy is trusted only for the bytes it was made from: a page
// rewritten in the file with a new header (another process's commit) or
// written by this process's flush under the same header (a spill) reads
// back fresh.
TEST_F(Hooked, RewrittenPagesAreNeverServedStale) {
  const Hooks h{4, true};
  make_file(h, 20);
  ASSERT_EQ(open_hooked(h), 0);
  MDB_txn *txn = begin(MDB_RDONLY);
  const std::string v1 = read(txn, 7);
  ASSERT_NE(v1.find("version 1;"), std::string::npos);
  mdb_txn_abort(txn);
  auto rewrite = [&](txnid_t version, txnid_t header) {
    Bytes p = plain_page(psize_, 7, version, h.sum + TAG);
    reinterpret_cast<MDB_page *>(&p[0])->mp_txnid = header;
    const Bytes sealed = seal(p, h);
    int fd = ::open(data_path().c_str(), O_RDWR);
    ASSERT_EQ(pwrite(fd, sealed.data(), sealed.size(), off_t(7) * psize_), ssize_t(psize_));
    ::close(fd);
  };
  rewrite(2, 2);
  txn = begin(MDB_RDONLY);
  EXPECT_NE(read(txn, 7).find("version 2;"), std::string::npos);
  mdb_txn_abort(txn);
  rewrite(3, 2); /* same clear bytes: only the flush's notice tells */
  txn = begin(MDB_RDONLY);
  mdb_rpage_written(txn, 7, 1);
  EXPECT_NE(read(txn, 7).find("version 3;"), std::string::npos);
  mdb_txn_abort(txn);
}

class RemapCache : public Hooked {
 protected:
  /* A file of chunks of 256-byte pages: sparse but for the header of page
   * PROBE of each chunk, which names the page (without hooks the cache
   * only maps, and a page is let go by the number in its header). */
  static constexpr pgno_t PROBE = 3;
  void make_sparse(pgno_t chunks) {
    psize_ = 256;
    ASSERT_EQ(open_hooked(Hooks{}, 0), 0);
    close();
    const pgno_t last = chunks * 16 - 1;
    int fd = ::open(data_path().c_str(), O_RDWR);
    ASSERT_EQ(ftruncate(fd, off_t(last + 1) * psize_), 0);
    for (unsigned m = 0; m < 2; m++)
      ASSERT_EQ(pwrite(fd, &last, 4, off_t(m) * psize_ + PAGEHDRSZ + offsetof(MDB_meta, mm_last_pg)), 4);
    for (pgno_t pg = 16 + PROBE; pg < last; pg += 16)
      ASSERT_EQ(pwrite(fd, &pg, 4, off_t(pg) * psize_), 4);
    ::close(fd);
    ASSERT_EQ(open_hooked(Hooks{}, MDB_REMAP_CHUNKS), 0);
  }
  /* Reads the probe page of every chunk after the first once, letting go
   * of each. */
  static int scan(MDB_txn *txn, pgno_t chunks) {
    for (pgno_t pg = 16 + PROBE; pg < chunks * 16; pg += 16) {
      MDB_page *mp;
      if (int rc = mdb_rpage_get(txn, pg, 1, &mp))
        return rc;
      EXPECT_EQ(mp->mp_pgno, pg);
      mdb_page_unref(txn, mp);
    }
    return 0;
  }
};

// A scan over far more chunks than either list holds, letting go of each
// page, never fills a list; pages held in more chunks than a transaction's
// list takes give MDB_TXN_FULL, and once let go the scan goes on.
TEST_F(RemapCache, PurgesKeepLongScansGoingAndFullListsFailCleanly) {
  constexpr pgno_t CHUNKS = 10000; /* the environment's list purges at 8191 */
  make_sparse(CHUNKS);
  MDB_txn *txn = begin(MDB_RDONLY);
  ASSERT_EQ(scan(txn, CHUNKS), 0);
  std::vector<MDB_page *> held;
  int rc = 0;
  for (pgno_t pg = 16 + PROBE; pg < CHUNKS * 16 && !rc; pg += 16) {
    MDB_page *mp;
    if (!(rc = mdb_rpage_get(txn, pg, 1, &mp)))
      held.push_back(mp);
  }
  EXPECT_EQ(rc, MDB_TXN_FULL);
  EXPECT_EQ(held.size(), size_t(MDB_TRPAGE_SIZE - 1));
  for (MDB_page *mp : held)
    mdb_page_unref(txn, mp);
  txn->mt_flags &= ~MDB_TXN_ERROR; /* only to go on probing the cache */
  EXPECT_EQ(scan(txn, CHUNKS), 0);
  mdb_txn_abort(txn);
}

// A page held more often than a reference count takes gives MDB_TXN_FULL
// instead of a count that wraps to 0 (a purge would then unmap the held
// pages); once let go the page is read as before. (The count's last value
// is kept for second records, below.)
TEST_F(RemapCache, ReferenceCountsNeverWrap) {
  make_sparse(4);
  MDB_txn *txn = begin(MDB_RDONLY);
  std::vector<MDB_page *> held;
  MDB_page *mp;
  int rc;
  while (held.size() <= UINT16_MAX && !(rc = mdb_rpage_get(txn, 16 + PROBE, 1, &mp)))
    held.push_back(mp);
  EXPECT_EQ(rc, MDB_TXN_FULL);
  EXPECT_EQ(held.size(), size_t(UINT16_MAX - 1));
  for (MDB_page *p : held)
    mdb_page_unref(txn, p);
  txn->mt_flags &= ~MDB_TXN_ERROR; /* only to go on probing the cache */
  EXPECT_EQ(scan(txn, 4), 0);
  mdb_txn_abort(txn);
}

// A second record of a held page (mdb_page_ref, which cannot fail) never
// wraps the count either: at its last value the count stops counting and
// the page stays held until the transaction ends. A count that wrapped
// would reach 0 while the page is still held, and the purges of a long scan
// would unmap it under the holder.
TEST_F(RemapCache, SecondRecordsOfAPageNeverWrapItsCount) {
  constexpr pgno_t CHUNKS = 10000; /* past both lists: the scan purges them */
  make_sparse(CHUNKS);
  MDB_txn *txn = begin(MDB_RDONLY);
  MDB_page *mp;
  ASSERT_EQ(mdb_rpage_get(txn, 16 + PROBE, 1, &mp), 0);
  for (unsigned i = 0; i <= UINT16_MAX; i++)
    mdb_page_ref(txn, mp);
  mdb_page_unref(txn, mp); /* one of 65,537 records let go */
  ASSERT_EQ(scan(txn, CHUNKS), 0);
  EXPECT_EQ(mp->mp_pgno, 16 + PROBE); /* still mapped */
  mdb_txn_abort(txn);
}

// The environment's count of the transactions holding a chunk never wraps
// either: at its last value it stops counting, and the chunk stays mapped
// until the environment closes, whatever purges come. (The count is set
// as if 65,534 other transactions held the chunk.)
TEST_F(RemapCache, ChunksHeldByEveryCountOfTransactionsStayMapped) {
  constexpr pgno_t CHUNKS = 10000; /* past both lists: the scan purges them */
  make_sparse(CHUNKS);
  close();
  ASSERT_EQ(mdb_env_create(&env_), 0);
  ASSERT_EQ(mdb_env_open(env_, dir_.c_str(), MDB_REMAP_CHUNKS | MDB_NOTLS, 0644), 0);
  MDB_txn *a = begin(MDB_RDONLY);
  MDB_page *mp;
  ASSERT_EQ(mdb_rpage_get(a, 16 + PROBE, 1, &mp), 0);
  MDB_ID3 *shared = nullptr;
  for (unsigned i = 1; i <= env_->me_rpages[0].mid; i++)
    if (env_->me_rpages[i].mptr == a->mt_rpages[1].mptr)
      shared = &env_->me_rpages[i];
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(shared->mref, 1u);
  shared->mref = UINT16_MAX;
  MDB_txn *b = begin(MDB_RDONLY);
  MDB_page *again;
  ASSERT_EQ(mdb_rpage_get(b, 16 + PROBE, 1, &again), 0);
  mdb_txn_abort(b); /* a count that wrapped to 0 stays 0 here */
  ASSERT_EQ(scan(a, CHUNKS), 0);
  EXPECT_EQ(mp->mp_pgno, 16 + PROBE); /* still mapped */
  mdb_txn_abort(a);
}

// The environment's list is shared: transactions holding more chunks
// between them than it takes make the next mapping fail with MDB_MAP_FULL,
// and the chunks come back when they end.
TEST_F(RemapCache, SharedListFullOfHeldChunksGivesMapFull) {
  make_sparse(17000);
  close();
  ASSERT_EQ(mdb_env_create(&env_), 0);
  ASSERT_EQ(mdb_env_open(env_, dir_.c_str(), MDB_REMAP_CHUNKS | MDB_NOTLS, 0644), 0);
  std::vector<MDB_txn *> txns;
  int rc = 0;
  pgno_t pg = 16;
  while (!rc && txns.size() < 5) {
    MDB_txn *txn = begin(MDB_RDONLY);
    txns.push_back(txn);
    for (unsigned i = 0; i < 4000 && !rc; i++, pg += 16) {
      MDB_page *mp;
      rc = mdb_rpage_get(txn, pg, 1, &mp);
    }
  }
  EXPECT_EQ(rc, MDB_MAP_FULL);
  EXPECT_EQ(env_->me_rpages[0].mid, MDB_ERPAGE_SIZE - 1);
  for (MDB_txn *txn : txns)
    mdb_txn_abort(txn);
}

}  // namespace

namespace {

/* Environments whose pages go through the engine's own write path. */
class HookedEngine : public Hooked {
 protected:
  /* Stores n keys, value = prefix + the key's number (padded to vsize). */
  static void fill(MDB_env *env, int n, const std::string &prefix, size_t vsize = 40) {
    MDB_txn *txn;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    for (int i = 0; i < n; i++) {
      std::string v = prefix + std::to_string(i);
      v.resize(std::max(v.size(), vsize), '.');
      ASSERT_EQ(put(txn, MAIN_DBI, key_of(i), v), 0) << i;
    }
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  }
  static std::string key_of(int i) {
    char k[16];
    std::snprintf(k, sizeof k, "k%07d", i);
    return k;
  }
  /* Checks every value in one read transaction with one cursor: the
   * number of pairs, or a negative result code. */
  static long scan(MDB_env *env, const std::string &prefix, MDB_cursor_op op = MDB_NEXT) {
    MDB_txn *txn;
    if (int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn))
      return rc;
    MDB_cursor *mc;
    EXPECT_EQ(mdb_cursor_open(txn, MAIN_DBI, &mc), 0);
    MDB_val k, v;
    long n = 0;
    int rc;
    while ((rc = mdb_cursor_get(mc, &k, &v, op)) == 0) {
      const std::string key(static_cast<char *>(k.mv_data), k.mv_size);
      const std::string val(static_cast<char *>(v.mv_data), v.mv_size);
      const std::string want = prefix + std::to_string(std::stoi(key.substr(1)));
      if (val.compare(0, want.size(), want) || (val.size() > want.size() && val[want.size()] != '.')) {
        ADD_FAILURE() << key << " holds " << val.substr(0, 40) << ", not " << want;
        break;
      }
      n++;
    }
    mdb_cursor_close(mc);
    mdb_txn_abort(txn);
    return rc == MDB_NOTFOUND ? n : rc;
  }
};

// The remap cache alone: a long scan in one transaction over many more
// chunks than a transaction's list holds (forwards, backwards, and by
// lookups) never fills a list, and the compacting copy reads through it.
TEST_F(HookedEngine, RemapCacheServesLongScans) {
  psize_ = 256;
  ASSERT_EQ(open_hooked(Hooks{}, MDB_REMAP_CHUNKS), 0);
  constexpr int N = 140000; /* two pairs a page: about 4400 chunks of leaves */
  for (int done = 0; done < N; done += 20000) {
    MDB_txn *txn = begin();
    for (int i = done; i < done + 20000; i++)
      ASSERT_EQ(put(txn, MAIN_DBI, key_of(i), "v" + std::to_string(i) + std::string(70, '.')), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  }
  EXPECT_EQ(scan(env_, "v"), N);
  EXPECT_EQ(scan(env_, "v", MDB_PREV), N);
  MDB_txn *txn = begin(MDB_RDONLY);
  for (int i = 0; i < N; i += 3)
    ASSERT_EQ(get(txn, MAIN_DBI, key_of(i)).substr(0, 8), ("v" + std::to_string(i) + "........").substr(0, 8));
  mdb_txn_abort(txn);
  const std::string dir = dir_ + "/copy";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mdb_env_copy2(env_, dir.c_str(), MDB_CP_COMPACT), 0);
  MDB_env *copy;
  ASSERT_EQ(mdb_env_create(&copy), 0);
  ASSERT_EQ(mdb_env_open(copy, dir.c_str(), 0, 0644), 0);
  EXPECT_EQ(scan(copy, "v"), N);
  mdb_env_close(copy);
}

// Through the engine's commits: pages are checksummed and encrypted as they
// are written and read back verified; no value's plaintext reaches the file.
TEST_F(HookedEngine, CommittedPagesAreSealedAndVerified) {
  for (const Hooks &h : HOOK_CASES) {
    SCOPED_TRACE(name_of(h));
    close();
    remove_files(dir_, ".mdb");
    ASSERT_EQ(open_hooked(h), 0);
    fill(env_, 3000, "secret value ");
    // Overflow runs end in the trailer too: one value fills its pages to
    // the last byte a run without hooks would have.
    const size_t big[] = {5000, 3 * size_t(psize_) - PAGEHDRSZ, 20000};
    auto big_value = [&](int i) {
      std::string v = "secret value " + std::to_string(i);
      v.resize(big[i], '.');
      return v;
    };
    MDB_txn *txn = begin();
    for (int i = 0; i < 3; i++)
      ASSERT_EQ(put(txn, MAIN_DBI, key_of(i), big_value(i)), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    ASSERT_EQ(open_hooked(h), 0);
    EXPECT_EQ(scan(env_, "secret value "), 3000);
    txn = begin(MDB_RDONLY);
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(get(txn, MAIN_DBI, key_of(i)), big_value(i));
    mdb_txn_abort(txn);
    close();
    std::string file;
    {
      int fd = ::open(data_path().c_str(), O_RDONLY);
      struct stat st;
      fstat(fd, &st);
      file.resize(size_t(st.st_size));
      EXPECT_EQ(pread(fd, &file[0], file.size(), 0), ssize_t(file.size()));
      ::close(fd);
    }
    EXPECT_EQ(file.find("secret value") == std::string::npos, h.encrypt);
    if (h.sum) {
      EXPECT_EQ(mdb_load<uint16_t>(&file[psize_ - 2]), h.sum);
    }
    if (h.encrypt) {
      Hooks wrong = h;
      wrong.key = "wrong key";
      ASSERT_EQ(open_hooked(wrong), 0);
      EXPECT_EQ(scan(env_, "secret value "), MDB_CRYPTO_FAIL);
      close();
    }
    // A flipped byte in the main root: the lookup fails, and so does every
    // later one in the transaction.
    MDB_meta m0, m1;
    std::memcpy(&m0, &file[PAGEHDRSZ], sizeof m0);
    std::memcpy(&m1, &file[psize_ + PAGEHDRSZ], sizeof m1);
    const pgno_t root = (m1.mm_txnid > m0.mm_txnid ? m1 : m0).mm_dbs[MAIN_DBI].md_root;
    int fd = ::open(data_path().c_str(), O_RDWR);
    const off_t at = off_t(root) * psize_ + 200;
    char byte = char(file[size_t(at)] ^ 1);
    ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
    ::close(fd);
    ASSERT_EQ(open_hooked(h), 0);
    txn = begin(MDB_RDONLY);
    EXPECT_EQ(get(txn, MAIN_DBI, key_of(1)), failed(h.encrypt ? MDB_CRYPTO_FAIL : MDB_BAD_CHECKSUM));
    EXPECT_EQ(get(txn, MAIN_DBI, key_of(2)), failed(MDB_BAD_TXN));
    mdb_txn_abort(txn);
    close();
  }
}

// Pages freed and rewritten by later commits read back fresh, whether this
// environment wrote them (its flush tells the cache) or another one on the
// same files did (only the pages' clear bytes tell).
TEST_F(HookedEngine, RewrittenPagesReadBackFresh) {
  const Hooks h{4, true};
  ASSERT_EQ(open_hooked(h), 0);
  MDB_env *other;
  ASSERT_EQ(mdb_env_create(&other), 0);
  ASSERT_EQ(mdb_env_set_pagesize(other, psize_), 0);
  MDB_val key = {uint32_t(h.key.size()), const_cast<char *>(h.key.data())};
  ASSERT_EQ(mdb_env_set_checksum(other, fnv_sum, h.sum), 0);
  ASSERT_EQ(mdb_env_set_encrypt(other, xor_cipher, &key, TAG), 0);
  ASSERT_EQ(mdb_env_open(other, dir_.c_str(), 0, 0644), 0);
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string prefix = "round " + std::to_string(round) + " value ";
    fill(round % 2 ? other : env_, 800, prefix);
    EXPECT_EQ(scan(env_, prefix), 800);
    EXPECT_EQ(scan(other, prefix), 800);
  }
  mdb_env_close(other);
}

/* The references txn holds in the remap cache. */
unsigned held_refs(const MDB_txn *txn) {
  unsigned n = 0;
  for (unsigned i = 1; i <= txn->mt_rpages[0].mid; i++)
    n += txn->mt_rpages[i].mref;
  return n;
}

const Hooks REMAP_CASES[] = {{0, false}, {4, false}, {4, true}};

// Under the remap cache every operation lets go of the references it took
// (the entry points, handle opens, cursors closed in write and read-only
// transactions, deleted and replaced overflow values, reclaimed pages and
// rebalancing), and a read-only cursor kept over a reset and renewal starts
// again in the new snapshot. Alone and with the test hooks.
TEST_F(HookedEngine, OperationsLetGoOfTheirReferences) {
  for (const Hooks &h : REMAP_CASES) {
    SCOPED_TRACE(name_of(h).empty() ? "remap cache alone" : name_of(h));
    close();
    remove_files(dir_, ".mdb");
    psize_ = 256;
    ASSERT_EQ(open_hooked(h, MDB_REMAP_CHUNKS), 0);
    constexpr int N = 3000;
    const std::string big(2000, 'B');
    auto value = [](int i) { return "v" + std::to_string(i) + std::string(60, '.'); };
    MDB_txn *txn = begin();
    MDB_dbi named;
    ASSERT_EQ(mdb_dbi_open(txn, "named", MDB_CREATE, &named), 0);
    for (int i = 0; i < N; i++)
      ASSERT_EQ(put(txn, MAIN_DBI, key_of(i), i % 100 == 7 ? big : value(i)), 0);
    ASSERT_EQ(put(txn, named, "n", "named value"), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    /* Freed pages for the next transaction to take back from the records. */
    auto gone = [](int i) { return (i >= 2100 && i < 2400 && i % 100 != 7) || (i >= 2700 && i < 2800); };
    txn = begin();
    for (int i = 2700; i < 2800; i++)
      ASSERT_EQ(del(txn, MAIN_DBI, key_of(i)), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);

    /* Each operation on clean pages, then nothing is held. */
    txn = begin();
    struct Step {
      const char *what;
      std::function<void()> run;
    };
    MDB_dbi again;
    const Step steps[] = {
        {"get", [&] { EXPECT_EQ(get(txn, MAIN_DBI, key_of(10)), value(10)); }},
        {"refused put", [&] { EXPECT_EQ(put(txn, MAIN_DBI, key_of(20), "x", MDB_NOOVERWRITE), MDB_KEYEXIST); }},
        {"delete of a missing key", [&] { EXPECT_EQ(del(txn, MAIN_DBI, "nothing"), MDB_NOTFOUND); }},
        {"handle open", [&] { EXPECT_EQ(mdb_dbi_open(txn, "named", 0, &again), 0); }},
        {"cursor", [&] {
           MDB_cursor *mc;
           ASSERT_EQ(mdb_cursor_open(txn, MAIN_DBI, &mc), 0);
           const std::string key = key_of(1107);
           MDB_val k = val(key), v;
           EXPECT_EQ(mdb_cursor_get(mc, &k, &v, MDB_SET_KEY), 0);
           EXPECT_EQ(str(v), big);
           EXPECT_EQ(mdb_cursor_get(mc, &k, &v, MDB_NEXT), 0);
           mdb_cursor_close(mc);
         }},
        {"overflow delete", [&] { EXPECT_EQ(del(txn, MAIN_DBI, key_of(2007)), 0); }},
        {"overflow replaced", [&] { EXPECT_EQ(put(txn, MAIN_DBI, key_of(2907), value(2907)), 0); }},
        {"deletes that merge pages", [&] {
           for (int i = 2100; i < 2400; i++)
             if (i % 100 != 7) {
               ASSERT_EQ(del(txn, MAIN_DBI, key_of(i)), 0);
             }
         }},
        {"puts", [&] {
           for (int i = 0; i < 300; i += 3)
             ASSERT_EQ(put(txn, MAIN_DBI, key_of(i) + "+", value(i)), 0);
         }},
    };
    for (const Step &step : steps) {
      step.run();
      EXPECT_EQ(held_refs(txn), 0u) << step.what;
    }
    ASSERT_EQ(mdb_txn_commit(txn), 0);

    /* A read-only transaction's cursors let go at close, and after a reset
     * and renewal one still open holds nothing of the old snapshot and
     * reads the new one. */
    txn = begin(MDB_RDONLY);
    for (int i = 0; i < N; i += 50) {
      MDB_cursor *mc;
      ASSERT_EQ(mdb_cursor_open(txn, MAIN_DBI, &mc), 0);
      const std::string key = key_of(i);
      MDB_val k = val(key), v;
      EXPECT_EQ(mdb_cursor_get(mc, &k, &v, MDB_SET), gone(i) ? MDB_NOTFOUND : 0);
      mdb_cursor_close(mc);
    }
    EXPECT_EQ(held_refs(txn), 0u);
    MDB_cursor *kept, *other;
    ASSERT_EQ(mdb_cursor_open(txn, MAIN_DBI, &kept), 0);
    const std::string key = key_of(1500);
    MDB_val k = val(key), v;
    ASSERT_EQ(mdb_cursor_get(kept, &k, &v, MDB_SET), 0);
    mdb_txn_reset(txn);
    ASSERT_EQ(mdb_txn_renew(txn), 0);
    ASSERT_EQ(mdb_cursor_open(txn, MAIN_DBI, &other), 0);
    ASSERT_EQ(mdb_cursor_get(other, &k, &v, MDB_SET), 0);
    const unsigned other_refs = held_refs(txn);
    EXPECT_GT(other_refs, 0u);
    MDB_val kk, kv;
    EXPECT_EQ(mdb_cursor_get(kept, &kk, &kv, MDB_GET_CURRENT), EINVAL);
    ASSERT_EQ(mdb_cursor_get(kept, &kk, &kv, MDB_FIRST), 0);
    EXPECT_EQ(str(kk), key_of(0));
    mdb_cursor_close(kept);
    EXPECT_EQ(held_refs(txn), other_refs);
    EXPECT_EQ(mdb_cursor_get(other, &k, &v, MDB_NEXT), 0);
    EXPECT_EQ(str(k), key_of(1501));
    mdb_cursor_close(other);
    EXPECT_EQ(held_refs(txn), 0u);
    mdb_txn_abort(txn);
  }
}

// Long runs in one transaction over far more chunks than its list holds:
// puts, lookups, deletes, handle opens and cursors never give
// MDB_TXN_FULL or MDB_MAP_FULL, and every pair reads back.
TEST_F(HookedEngine, LongTransactionsNeverFillTheirLists) {
  psize_ = 256;
  ASSERT_EQ(open_hooked(Hooks{4, false}, MDB_REMAP_CHUNKS), 0);
  constexpr int N = 150000; /* about 4700 chunks of leaves */
  auto value = [](int i) { return "v" + std::to_string(i) + std::string(70, '.'); };
  MDB_txn *txn = begin();
  for (int i = 0; i < N; i++)
    ASSERT_EQ(put(txn, MAIN_DBI, key_of(i), value(i)), 0) << i;
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  txn = begin();
  MDB_dbi named;
  for (int i = 0; i < N; i += 2) {
    ASSERT_EQ(get(txn, MAIN_DBI, key_of(i)), value(i)) << i;
    ASSERT_EQ(put(txn, MAIN_DBI, key_of(i + 1), "x", MDB_NOOVERWRITE), MDB_KEYEXIST) << i;
    if (i % 10 == 0) {
      ASSERT_EQ(del(txn, MAIN_DBI, key_of(i)), 0) << i;
    }
    if (i % 64 == 0) {
      ASSERT_EQ(mdb_dbi_open(txn, "named", MDB_CREATE, &named), 0);
      MDB_cursor *mc;
      ASSERT_EQ(mdb_cursor_open(txn, MAIN_DBI, &mc), 0);
      const std::string key = key_of(i + 1);
      MDB_val k = val(key), v;
      ASSERT_EQ(mdb_cursor_get(mc, &k, &v, MDB_SET), 0) << i;
      mdb_cursor_close(mc);
    }
  }
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  txn = begin(MDB_RDONLY);
  for (int i = 0; i < N; i++) {
    MDB_cursor *mc;
    if (i % 7 == 0) {
      ASSERT_EQ(mdb_cursor_open(txn, MAIN_DBI, &mc), 0);
      const std::string key = key_of(i);
      MDB_val k = val(key), v;
      ASSERT_EQ(mdb_cursor_get(mc, &k, &v, MDB_SET), i % 10 == 0 ? MDB_NOTFOUND : 0) << i;
      mdb_cursor_close(mc);
    } else {
      ASSERT_EQ(get(txn, MAIN_DBI, key_of(i)), i % 10 == 0 ? kNotFound : value(i)) << i;
    }
  }
  mdb_txn_abort(txn);
}

/* The overflow run holding key's value: {first page, pages}, or {0, 0}. */
std::pair<pgno_t, pgno_t> run_of(MDB_txn *txn, const std::string &key) {
  MDB_cursor *mc;
  EXPECT_EQ(mdb_cursor_open(txn, MAIN_DBI, &mc), 0);
  MDB_val k = {uint32_t(key.size()), const_cast<char *>(key.data())}, v;
  std::pair<pgno_t, pgno_t> run{0, 0};
  if (mdb_cursor_get(mc, &k, &v, MDB_SET) == 0) {
    MDB_node *node = NODEPTR(mc->mc_pg[mc->mc_top], mc->mc_ki[mc->mc_top]);
    if (NODEFLAGS(node) & F_BIGDATA) {
      const MDB_bigref ref = mdb_load<MDB_bigref>(NODEDATA(node));
      run = {ref.op_pgno, ref.op_pages};
    }
  }
  mdb_cursor_close(mc);
  return run;
}

// Overflow values rewritten in their own runs (same or fewer pages, through
// MDB_CURRENT and plain puts, in the writing transaction and in a nested
// one over its parent's run) fill them up to the trailer: sealed at commit,
// they read back verified in a new transaction and after a reopen. A value
// one byte longer takes a longer run.
TEST_F(HookedEngine, OverflowValuesRewrittenInPlaceReadBackSealed) {
  for (const Hooks &h : HOOK_CASES) {
    SCOPED_TRACE(name_of(h));
    close();
    remove_files(dir_, ".mdb");
    ASSERT_EQ(open_hooked(h), 0);
    const size_t trailer = h.sum + (h.encrypt ? TAG : 0);
    /* A value that fills a run of pages to the last byte before the trailer. */
    auto filling = [&](pgno_t pages, char c, size_t extra = 0) {
      return std::string(size_t(pages) * psize_ - PAGEHDRSZ - trailer + extra, c);
    };
    std::map<std::string, std::string> want;
    auto store = [&](MDB_txn *txn, const std::string &k, const std::string &v, unsigned flags = 0) {
      if (flags & MDB_CURRENT) {
        MDB_cursor *mc;
        ASSERT_EQ(mdb_cursor_open(txn, MAIN_DBI, &mc), 0);
        MDB_val key = val(k), data;
        ASSERT_EQ(mdb_cursor_get(mc, &key, &data, MDB_SET), 0);
        data = val(v);
        ASSERT_EQ(mdb_cursor_put(mc, &key, &data, MDB_CURRENT), 0);
        mdb_cursor_close(mc);
      } else {
        ASSERT_EQ(put(txn, MAIN_DBI, k, v), 0);
      }
      want[k] = v;
    };
    MDB_txn *txn = begin();
    store(txn, "a", filling(3, 'a'));
    store(txn, "b", filling(3, 'b'));
    store(txn, "c", filling(4, 'c'));
    const auto run_a = run_of(txn, "a"), run_b = run_of(txn, "b");
    ASSERT_EQ(run_a.second, 3u);
    store(txn, "a", filling(3, 'A'), MDB_CURRENT);
    store(txn, "b", filling(2, 'B'));
    EXPECT_EQ(run_of(txn, "a"), run_a);
    EXPECT_EQ(run_of(txn, "b"), run_b);
    ASSERT_EQ(mdb_txn_commit(txn), 0);

    txn = begin();
    store(txn, "d", filling(2, 'd'));
    const auto run_d = run_of(txn, "d");
    MDB_txn *child = begin(0, txn);
    store(child, "d", filling(2, 'D'), MDB_CURRENT);
    EXPECT_EQ(run_of(child, "d"), run_d);
    store(child, "c", filling(4, 'C', 1));
    EXPECT_EQ(run_of(child, "c").second, 5u);
    ASSERT_EQ(mdb_txn_commit(child), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);

    for (bool reopened : {false, true}) {
      SCOPED_TRACE(reopened ? "reopened" : "new transaction");
      if (reopened) {
        ASSERT_EQ(open_hooked(h), 0);
      }
      txn = begin(MDB_RDONLY);
      for (const auto &kv : want) {
        const std::string got = get(txn, MAIN_DBI, kv.first);
        EXPECT_TRUE(got == kv.second) << kv.first << " holds " << got.size() << " bytes: " << got.substr(0, 12);
      }
      mdb_txn_abort(txn);
    }
  }
}

// Emptying a deep named database takes and lets go of its own references
// only: a cursor left on its first pair keeps exactly its own, as does one
// that ran past the last pair.
TEST_F(HookedEngine, DropAndEndsOfScansKeepOtherReferences) {
  psize_ = 256;
  ASSERT_EQ(open_hooked(Hooks{}, MDB_REMAP_CHUNKS), 0);
  MDB_txn *txn = begin();
  MDB_dbi deep;
  ASSERT_EQ(mdb_dbi_open(txn, "deep", MDB_CREATE, &deep), 0);
  for (int i = 0; i < 20000; i++)
    ASSERT_EQ(put(txn, deep, key_of(i), i % 1000 ? "v" + std::to_string(i) : std::string(600, 'o')), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);

  txn = begin();
  MDB_cursor *first, *past;
  ASSERT_EQ(mdb_cursor_open(txn, deep, &first), 0);
  ASSERT_EQ(mdb_cursor_open(txn, deep, &past), 0);
  MDB_val k, v;
  ASSERT_EQ(mdb_cursor_get(first, &k, &v, MDB_FIRST), 0);
  const unsigned first_refs = held_refs(txn);
  EXPECT_GE(first_refs, 4u);
  ASSERT_EQ(mdb_cursor_get(past, &k, &v, MDB_LAST), 0);
  const unsigned both_refs = held_refs(txn);
  EXPECT_EQ(mdb_cursor_get(past, &k, &v, MDB_NEXT), MDB_NOTFOUND);
  EXPECT_EQ(held_refs(txn), both_refs);
  mdb_cursor_close(past);
  EXPECT_EQ(held_refs(txn), first_refs);
  ASSERT_EQ(mdb_drop(txn, deep, 0), 0);
  EXPECT_EQ(held_refs(txn), first_refs);
  mdb_cursor_close(first);
  EXPECT_EQ(held_refs(txn), 0u);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
}

// Duplicates that grow a key's sub-page (its node is rebuilt and moves) and
// then turn it into a sub-database, under keys of odd lengths (sub-pages at
// odd addresses), over committed pages: each put lets go of exactly what it
// took, and every value reads back.
TEST_F(HookedEngine, GrowingDuplicatesLetGoOfWhatTheyHeld) {
  psize_ = 256;
  ASSERT_EQ(open_hooked(Hooks{}, MDB_REMAP_CHUNKS), 0);
  auto key = [](int i) { return key_of(i) + std::string(1 + 2 * (i % 3), 'k'); };
  auto value = [](int round, int i, int j) { return std::to_string(round) + std::string(3 + (i + j) % 9, char('a' + j % 26)); };
  const int keys = 60, rounds = 3;
  for (int round = 0; round < rounds; round++) {
    MDB_txn *txn = begin();
    MDB_dbi d;
    ASSERT_EQ(mdb_dbi_open(txn, "dups", MDB_CREATE | MDB_DUPSORT, &d), 0);
    for (int i = 0; i < keys; i++)
      for (int j = 0; j < 3 + i % 25; j++) {
        ASSERT_EQ(put(txn, d, key(i), value(round, i, j)), 0) << i << " " << j;
        ASSERT_EQ(held_refs(txn), 0u) << i << " " << j;
      }
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  }
  MDB_txn *txn = begin(MDB_RDONLY);
  MDB_dbi d;
  ASSERT_EQ(mdb_dbi_open(txn, "dups", MDB_DUPSORT, &d), 0);
  MDB_cursor *mc;
  ASSERT_EQ(mdb_cursor_open(txn, d, &mc), 0);
  for (int i = 0; i < keys; i++) {
    const std::string k = key(i);
    MDB_val kv = val(k), v;
    std::set<std::string> want, got;
    for (int round = 0; round < rounds; round++)
      for (int j = 0; j < 3 + i % 25; j++)
        want.insert(value(round, i, j));
    for (int rc = mdb_cursor_get(mc, &kv, &v, MDB_SET); rc == 0; rc = mdb_cursor_get(mc, &kv, &v, MDB_NEXT_DUP))
      got.insert(str(v));
    EXPECT_EQ(got, want) << k;
  }
  mdb_cursor_close(mc);
  mdb_txn_abort(txn);
}

}  // namespace

