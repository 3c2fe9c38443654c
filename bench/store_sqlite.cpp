// SQLite as its users run a key-value table: a WITHOUT ROWID table of
// (key BLOB PRIMARY KEY, value BLOB) in WAL mode, prepared statements, a
// batch in BEGIN ... COMMIT, and one connection per reading thread.
// Asynchronous workloads run with synchronous=OFF, synchronous ones with
// synchronous=FULL (WAL mode then syncs the log at every commit).
#include <sqlite3.h>

#include <string>
#include <vector>

#include "store.h"

namespace bench {
namespace {

// sqlite3_errmsg describes the connection's latest call, so this has to run before anything else
// uses the same connection.
std::string failure(sqlite3 *db, const char *what) { return std::string(what) + ": " + sqlite3_errmsg(db); }

// A connection and its prepared statements, finalised and closed together.
class Connection : public Failing {
 public:
  // Statements go first, since each belongs to the connection. A failed open usually still leaves
  // a handle in db_, which is released here too; closing null does nothing.
  ~Connection() {
    for (sqlite3_stmt *s : statements_)
      sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }
  bool open(const std::string &path) {
    // NOMUTEX drops SQLite's per-connection lock, so one connection must never be used by two
    // threads at once.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      return fail(failure(db_, "sqlite3_open_v2"));
    return true;
  }
  bool exec(const char *sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK || fail(failure(db_, sql));
  }
  sqlite3_stmt *prepare(const char *sql) {
    sqlite3_stmt *s = nullptr;
    // PERSISTENT hints that the statement will be kept and reused many times; -1 reads the SQL up
    // to its terminating zero.
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
      fail(failure(db_, sql));
      return nullptr;
    }
    statements_.push_back(s);
    return s;
  }
  // Runs a statement that returns no rows.
  bool run(sqlite3_stmt *s, const char *what) {
    const int rc = sqlite3_step(s);
    // Makes the statement ready for its next run, after failure as well as success. The step's
    // result is already held in rc, and the bindings survive the reset.
    sqlite3_reset(s);
    return rc == SQLITE_DONE || fail(failure(db_, what));
  }
  sqlite3 *db() const { return db_; }

 private:
  sqlite3 *db_ = nullptr;
  std::vector<sqlite3_stmt *> statements_;
};

// SQLITE_STATIC makes SQLite keep the pointer rather than a copy, so the bytes must last until the
// statement has been stepped. put and get bind and step within one call, so the caller's buffers
// suffice.
bool bind_blob(sqlite3_stmt *s, int index, std::string_view bytes) {
  return sqlite3_bind_blob(s, index, bytes.data(), int(bytes.size()), SQLITE_STATIC) == SQLITE_OK;
}

// The view points into SQLite's memory and dies at the statement's next step or reset. Braces fix
// the evaluation order: the blob is fetched before its length.
std::string_view column_blob(sqlite3_stmt *s, int column) {
  return {static_cast<const char *>(sqlite3_column_blob(s, column)), size_t(sqlite3_column_bytes(s, column))};
}

class SqliteReader final : public Reader {
 public:
  bool open(const std::string &path) {
    if (!connection_.open(path) || !(get_ = connection_.prepare("SELECT value FROM kv WHERE key = ?1")) ||
        !(scan_ = connection_.prepare("SELECT key, value FROM kv ORDER BY key")))
      return fail(connection_.error());
    return true;
  }

  // Each SELECT runs in its own implicit read transaction.
  bool begin() override { return true; }
  // Gives up the current row, and with it the read transaction a found key leaves open.
  void end() override { sqlite3_reset(get_); }
  Lookup get(std::string_view key, std::string_view *value) override {
    // A found key leaves the statement standing on its row, and SQLite refuses to bind to a
    // statement in that state.
    sqlite3_reset(get_);
    if (!bind_blob(get_, 1, key)) {
      fail(failure(connection_.db(), "bind"));
      return Lookup::failed;
    }
    const int rc = sqlite3_step(get_);
    if (rc == SQLITE_ROW) {
      *value = column_blob(get_, 0);
      return Lookup::found;
    }
    if (rc == SQLITE_DONE)
      return Lookup::missing;
    fail(failure(connection_.db(), "SELECT"));
    return Lookup::failed;
  }
  bool scan(uint64_t *pairs, uint64_t *bytes) override {
    *pairs = *bytes = 0;
    int rc;
    // Any result but a row ends the loop, and rc then tells the end of the table from an error. An
    // empty table gives SQLITE_DONE at once: both totals stay 0 and the scan succeeds.
    while ((rc = sqlite3_step(scan_)) == SQLITE_ROW) {
      ++*pairs;
      *bytes += column_blob(scan_, 0).size() + column_blob(scan_, 1).size();
    }
    sqlite3_reset(scan_);
    return rc == SQLITE_DONE || fail(failure(connection_.db(), "SELECT scan"));
  }

 private:
  Connection connection_;
  sqlite3_stmt *get_ = nullptr;
  sqlite3_stmt *scan_ = nullptr;
};

class SqliteStore final : public Store {
 public:
  bool open(const std::string &dir, const OpenOptions &options) override {
    path_ = dir + "/kv.sqlite";
    const char *sync = options.durability == Durability::sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF";
    // The order matters: the table must exist before the INSERT that names it can be prepared. The
    // first failure stops the chain. A plain INSERT makes a duplicate key an error, not an
    // overwrite.
    if (!connection_.open(path_) || !connection_.exec("PRAGMA journal_mode=WAL") || !connection_.exec(sync) ||
        !connection_.exec("CREATE TABLE IF NOT EXISTS kv (key BLOB PRIMARY KEY, value BLOB) WITHOUT ROWID") ||
        !(insert_ = connection_.prepare("INSERT INTO kv (key, value) VALUES (?1, ?2)")) ||
        !(begin_ = connection_.prepare("BEGIN")) || !(commit_ = connection_.prepare("COMMIT")))
      return fail(connection_.error());
    return true;
  }
  // Callers read the store's error, so the connection's text is copied up.
  bool begin_batch() override { return connection_.run(begin_, "BEGIN") || fail(connection_.error()); }
  // The append hint is ignored; both fill orders use the same INSERT, inside the transaction
  // begin_batch opened.
  bool put(std::string_view key, std::string_view value, bool) override {
    if (!bind_blob(insert_, 1, key) || !bind_blob(insert_, 2, value))
      return fail(failure(connection_.db(), "bind"));
    return connection_.run(insert_, "INSERT") || fail(connection_.error());
  }
  bool commit_batch() override { return connection_.run(commit_, "COMMIT") || fail(connection_.error()); }
  // Uses only path_, which stays fixed after open, so concurrent calls share no connection.
  std::unique_ptr<Reader> new_reader(std::string *error) override {
    auto reader = std::make_unique<SqliteReader>();
    if (reader->open(path_))
      return reader;
    *error = reader->error();
    return nullptr;
  }

 private:
  std::string path_;
  Connection connection_;
  sqlite3_stmt *insert_ = nullptr;
  sqlite3_stmt *begin_ = nullptr;
  sqlite3_stmt *commit_ = nullptr;
};

}  // namespace

std::unique_ptr<Store> make_sqlite_store() { return std::make_unique<SqliteStore>(); }

// Reports the library in use at run time, not the header compiled against.
std::string sqlite_version() { return sqlite3_libversion(); }

}  // namespace bench
