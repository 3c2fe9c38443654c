// One interface over every engine the benchmark drives, so that each workload
// is written once and runs the same calls against each of them.
//
// Hot calls (put, get) return a bool and keep the failure's text in the
// object, so that the success path costs every engine the same few
// instructions. A store and its readers are used as their engines allow:
// the store's write calls from one thread, each reader from the thread that
// made it.
#ifndef W8_BENCH_STORE_H
#define W8_BENCH_STORE_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dataset.h"

namespace bench {

// Synchronous: a committed batch is on the disk when commit returns.
// Asynchronous: it is in the operating system's cache, as far as each engine
// allows (no flush on commit).
enum class Durability { async, sync };

struct OpenOptions {
  Durability durability = Durability::async;
  uint64_t entries = 0;  // pairs the store will hold: sizes block caches and maps
};

// Keeps the text of the last failure.
class Failing {
 public:
  const std::string &error() const { return error_; }

 protected:
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

 private:
  std::string error_;
};

enum class Lookup { found, missing, failed };

// Point reads and scans for one thread.
class Reader : public Failing {
 public:
  virtual ~Reader() = default;
  // Brackets a group of gets that may share one snapshot: a read transaction
  // where the engine has them, nothing where each get is its own snapshot.
  virtual bool begin() = 0;
  virtual void end() = 0;
  // Looks key up; on found, *value stays valid until the next get or end.
  virtual Lookup get(std::string_view key, std::string_view *value) = 0;
  // Visits every pair in key order, counting them and adding up their bytes.
  virtual bool scan(uint64_t *pairs, uint64_t *bytes) = 0;
};

class Store : public Failing {
 public:
  virtual ~Store() = default;  // closes the store
  // Opens the store in the directory dir (created already, maybe empty).
  virtual bool open(const std::string &dir, const OpenOptions &options) = 0;
  // A batch is one transaction: all its puts become visible together.
  virtual bool begin_batch() = 0;
  // append: key sorts after every key stored so far.
  virtual bool put(std::string_view key, std::string_view value, bool append) = 0;
  virtual bool commit_batch() = 0;
  // A reader for the calling thread, or null with *error set. Safe to call
  // from several threads at once; the store must outlive its readers.
  virtual std::unique_ptr<Reader> new_reader(std::string *error) = 0;
  // Facts about the stored data worth a note in the report, or "".
  virtual std::string describe() { return {}; }
};

// The engines, in report order; this engine is the first.
struct Engine {
  const char *id;     // as named on the command line
  const char *label;  // as named in the report
  std::string (*version)();
  std::unique_ptr<Store> (*make)();
};

std::unique_ptr<Store> make_w8_store();
std::unique_ptr<Store> make_leveldb_store();
std::unique_ptr<Store> make_rocksdb_store();
std::unique_ptr<Store> make_sqlite_store();
std::string w8_version();
std::string leveldb_version();
std::string rocksdb_version();
std::string sqlite_version();

inline constexpr Engine kEngines[] = {
    {"w8", "w8", w8_version, make_w8_store},
    {"leveldb", "LevelDB", leveldb_version, make_leveldb_store},
    {"rocksdb", "RocksDB", rocksdb_version, make_rocksdb_store},
    {"sqlite", "SQLite", sqlite_version, make_sqlite_store},
};

// A block cache that holds the whole data set: the raw pairs plus a quarter
// for the blocks' own framing.
inline uint64_t cache_bytes_for(uint64_t entries) {
  const uint64_t raw = entries * kPairBytes;
  return raw + raw / 4 + (8u << 20);
}

}  // namespace bench

#endif
