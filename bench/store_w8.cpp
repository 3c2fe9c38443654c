// This engine through its public C interface, used as its users would: one
// environment per process, the main database, MDB_APPEND for a sequential
// fill, and a read-only transaction per group of reads. Asynchronous
// workloads open with MDB_NOSYNC | MDB_NOMETASYNC, synchronous ones with
// neither.
#include <algorithm>
#include <string>

#include "lmdb.h"
#include "store.h"

namespace bench {
namespace {

std::string failure(const char *call, int rc) { return std::string(call) + ": " + mdb_strerror(rc); }

MDB_val to_val(std::string_view s) { return {uint32_t(s.size()), const_cast<char *>(s.data())}; }

std::string_view from_val(const MDB_val &v) { return {static_cast<const char *>(v.mv_data), v.mv_size}; }

// Leaves *txn null on failure, so that a later abort ignores it.
int begin_txn(MDB_env *env, unsigned flags, MDB_txn **txn) {
  const int rc = mdb_txn_begin(env, nullptr, flags, txn);
  if (rc != MDB_SUCCESS)
    *txn = nullptr;
  return rc;
}

// Room for the pairs at a fill factor of one half, plus slack for the pages a
// write transaction copies; the map size field is 32-bit, so it is capped
// (the map still grows by itself past a short estimate).
uint32_t map_size_for(uint64_t entries) {
  const uint64_t want = entries * kPairBytes * 4 + (64u << 20);
  return uint32_t(std::min<uint64_t>(want, 0xFFF00000u));
}

class W8Reader final : public Reader {
 public:
  W8Reader(MDB_env *env, MDB_dbi dbi) : env_(env), dbi_(dbi) {}
  ~W8Reader() override { end(); }

  bool begin() override {
    const int rc = begin_txn(env_, MDB_RDONLY, &txn_);
    return rc == MDB_SUCCESS || fail(failure("mdb_txn_begin", rc));
  }
  void end() override {
    mdb_txn_abort(txn_);
    txn_ = nullptr;
  }
  Lookup get(std::string_view key, std::string_view *value) override {
    MDB_val k = to_val(key), v;
    const int rc = mdb_get(txn_, dbi_, &k, &v);
    if (rc == MDB_SUCCESS) {
      *value = from_val(v);
      return Lookup::found;
    }
    if (rc == MDB_NOTFOUND)
      return Lookup::missing;
    fail(failure("mdb_get", rc));
    return Lookup::failed;
  }
  bool scan(uint64_t *pairs, uint64_t *bytes) override {
    if (!begin())
      return false;
    MDB_cursor *cursor = nullptr;
    int rc = mdb_cursor_open(txn_, dbi_, &cursor);
    if (rc != MDB_SUCCESS) {
      end();
      return fail(failure("mdb_cursor_open", rc));
    }
    MDB_val k, v;
    *pairs = *bytes = 0;
    for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      ++*pairs;
      *bytes += k.mv_size + v.mv_size;
    }
    mdb_cursor_close(cursor);
    end();
    return rc == MDB_NOTFOUND || fail(failure("mdb_cursor_get", rc));
  }

 private:
  MDB_env *env_;
  MDB_dbi dbi_;
  MDB_txn *txn_ = nullptr;
};

class W8Store final : public Store {
 public:
  ~W8Store() override {
    mdb_txn_abort(txn_);
    mdb_env_close(env_);
  }

  bool open(const std::string &dir, const OpenOptions &options) override {
    int rc = mdb_env_create(&env_);
    if (rc != MDB_SUCCESS)
      return fail(failure("mdb_env_create", rc));
    if ((rc = mdb_env_set_mapsize(env_, map_size_for(options.entries))) != MDB_SUCCESS)
      return fail(failure("mdb_env_set_mapsize", rc));
    const unsigned flags = options.durability == Durability::async ? MDB_NOSYNC | MDB_NOMETASYNC : 0;
    if ((rc = mdb_env_open(env_, dir.c_str(), flags, 0644)) != MDB_SUCCESS)
      return fail(failure("mdb_env_open", rc));
    // The main database's handle outlives the transaction that opens it
    // only when that transaction commits.
    MDB_txn *txn = nullptr;
    if ((rc = begin_txn(env_, MDB_RDONLY, &txn)) != MDB_SUCCESS)
      return fail(failure("mdb_txn_begin", rc));
    if ((rc = mdb_dbi_open(txn, nullptr, 0, &dbi_)) != MDB_SUCCESS) {
      mdb_txn_abort(txn);
      return fail(failure("mdb_dbi_open", rc));
    }
    if ((rc = mdb_txn_commit(txn)) != MDB_SUCCESS)
      return fail(failure("mdb_txn_commit", rc));
    return true;
  }
  bool begin_batch() override {
    const int rc = begin_txn(env_, 0, &txn_);
    return rc == MDB_SUCCESS || fail(failure("mdb_txn_begin", rc));
  }
  bool put(std::string_view key, std::string_view value, bool append) override {
    MDB_val k = to_val(key), v = to_val(value);
    const int rc = mdb_put(txn_, dbi_, &k, &v, append ? MDB_APPEND : 0);
    return rc == MDB_SUCCESS || fail(failure("mdb_put", rc));
  }
  bool commit_batch() override {
    const int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;
    return rc == MDB_SUCCESS || fail(failure("mdb_txn_commit", rc));
  }
  std::unique_ptr<Reader> new_reader(std::string *) override { return std::make_unique<W8Reader>(env_, dbi_); }
  std::string describe() override {
    MDB_stat st;
    if (mdb_env_stat(env_, &st) != MDB_SUCCESS)
      return {};
    return "depth " + std::to_string(st.ms_depth);
  }

 private:
  MDB_env *env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn *txn_ = nullptr;
};

}  // namespace

std::unique_ptr<Store> make_w8_store() { return std::make_unique<W8Store>(); }

std::string w8_version() {
  int major, minor, patch;
  mdb_version(&major, &minor, &patch);
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace bench
