// RocksDB with its default options and a block cache sized like the data.
// Point reads use a PinnableSlice, the copy-free Get that RocksDB's users
// reach for when reads matter.
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/table.h>
#include <rocksdb/version.h>
#include <rocksdb/write_batch.h>

#include "store_lsm.h"

namespace bench {
namespace {

struct RocksTraits {
  using DB = rocksdb::DB;
  using Options = rocksdb::Options;
  using ReadOptions = rocksdb::ReadOptions;
  using WriteOptions = rocksdb::WriteOptions;
  using WriteBatch = rocksdb::WriteBatch;
  using Slice = rocksdb::Slice;
  using Iterator = rocksdb::Iterator;
  using Value = rocksdb::PinnableSlice;
  struct Context {};

  static void configure(Options *o, Context *, uint64_t cache_bytes) {
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = rocksdb::NewLRUCache(size_t(cache_bytes));
    o->table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  }
  static rocksdb::Status get(DB *db, const ReadOptions &ro, const Slice &key, Value *buffer,
                             std::string_view *out) {
    buffer->Reset();
    const rocksdb::Status s = db->Get(ro, db->DefaultColumnFamily(), key, buffer);
    *out = std::string_view(buffer->data(), buffer->size());
    return s;
  }
};

}  // namespace

std::unique_ptr<Store> make_rocksdb_store() { return std::make_unique<LsmStore<RocksTraits>>(); }

std::string rocksdb_version() {
  return std::to_string(ROCKSDB_MAJOR) + "." + std::to_string(ROCKSDB_MINOR) + "." + std::to_string(ROCKSDB_PATCH);
}

}  // namespace bench
