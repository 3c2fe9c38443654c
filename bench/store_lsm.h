// LevelDB and RocksDB share their interface's shape (DB::Open, WriteBatch,
// Get, iterators), so one store drives both through a traits class that
// supplies the types, the block cache and the point read:
//   DB Options ReadOptions WriteOptions WriteBatch Slice Iterator
//   Value                       the buffer a Get fills
//   Context                     what must outlive the DB (the cache)
//   configure(Options*, Context*, cache bytes)
//   get(DB*, const ReadOptions&, Slice, Value*, string_view* out) -> Status
// Both run with their default options plus a block cache that holds the data
// set; a batch is one WriteBatch, synchronous workloads set WriteOptions.sync.
#ifndef W8_BENCH_STORE_LSM_H
#define W8_BENCH_STORE_LSM_H

#include <memory>
#include <string>

#include "store.h"

namespace bench {

template <class T>
class LsmReader final : public Reader {
 public:
  explicit LsmReader(typename T::DB *db) : db_(db) {}

  // Each Get reads its own implicit snapshot.
  bool begin() override { return true; }
  void end() override {}
  Lookup get(std::string_view key, std::string_view *value) override {
    const auto s = T::get(db_, read_options_, typename T::Slice(key.data(), key.size()), &buffer_, value);
    if (s.ok())
      return Lookup::found;
    if (s.IsNotFound())
      return Lookup::missing;
    fail("Get: " + s.ToString());
    return Lookup::failed;
  }
  bool scan(uint64_t *pairs, uint64_t *bytes) override {
    std::unique_ptr<typename T::Iterator> it(db_->NewIterator(read_options_));
    *pairs = *bytes = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      ++*pairs;
      *bytes += it->key().size() + it->value().size();
    }
    return it->status().ok() || fail("Iterator: " + it->status().ToString());
  }

 private:
  typename T::DB *db_;
  typename T::ReadOptions read_options_;
  typename T::Value buffer_;
};

template <class T>
class LsmStore final : public Store {
 public:
  bool open(const std::string &dir, const OpenOptions &options) override {
    typename T::Options o;
    o.create_if_missing = true;
    T::configure(&o, &context_, cache_bytes_for(options.entries));
    typename T::DB *db = nullptr;
    const auto s = T::DB::Open(o, dir, &db);
    if (!s.ok())
      return fail("DB::Open: " + s.ToString());
    db_.reset(db);
    write_options_.sync = options.durability == Durability::sync;
    return true;
  }
  bool begin_batch() override {
    batch_.Clear();
    return true;
  }
  bool put(std::string_view key, std::string_view value, bool) override {
    batch_.Put(typename T::Slice(key.data(), key.size()), typename T::Slice(value.data(), value.size()));
    return true;
  }
  bool commit_batch() override {
    const auto s = db_->Write(write_options_, &batch_);
    return s.ok() || fail("DB::Write: " + s.ToString());
  }
  std::unique_ptr<Reader> new_reader(std::string *) override { return std::make_unique<LsmReader<T>>(db_.get()); }

 private:
  // Declared before db_, so the database closes before its cache goes.
  typename T::Context context_;
  std::unique_ptr<typename T::DB> db_;
  typename T::WriteOptions write_options_;
  typename T::WriteBatch batch_;
};

}  // namespace bench

#endif
