// LevelDB with its default options and a block cache sized like the data.
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include "store_lsm.h"

namespace bench {
namespace {

struct LevelTraits {
  using DB = leveldb::DB;
  using Options = leveldb::Options;
  using ReadOptions = leveldb::ReadOptions;
  using WriteOptions = leveldb::WriteOptions;
  using WriteBatch = leveldb::WriteBatch;
  using Slice = leveldb::Slice;
  using Iterator = leveldb::Iterator;
  using Value = std::string;
  struct Context {
    std::unique_ptr<leveldb::Cache> cache;
  };

  static void configure(Options *o, Context *c, uint64_t cache_bytes) {
    c->cache.reset(leveldb::NewLRUCache(size_t(cache_bytes)));
    o->block_cache = c->cache.get();
  }
  // The value is copied into the caller's string: LevelDB hands out no
  // pointer into its blocks.
  static leveldb::Status get(DB *db, const ReadOptions &ro, const Slice &key, Value *buffer,
                             std::string_view *out) {
    const leveldb::Status s = db->Get(ro, key, buffer);
    *out = *buffer;
    return s;
  }
};

}  // namespace

std::unique_ptr<Store> make_leveldb_store() { return std::make_unique<LsmStore<LevelTraits>>(); }

std::string leveldb_version() {
  return std::to_string(leveldb::kMajorVersion) + "." + std::to_string(leveldb::kMinorVersion);
}

}  // namespace bench
