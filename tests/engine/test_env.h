// A real environment in a temporary directory for the engine's tests, with
// small helpers over the public calls. Reopening keeps the files; the
// directory is removed when the test ends.
#ifndef W8_TEST_ENV_H
#define W8_TEST_ENV_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine_internals.h"
#include "temp_dir.h"

/* A failed call as the tests' readers show it: its code in angle brackets,
 * which no value the tests store looks like. */
inline std::string failed(int rc) { return "<" + std::to_string(rc) + ">"; }
inline const std::string kNotFound = failed(MDB_NOTFOUND);

struct EnvOptions {
  unsigned flags = 0;
  uint32_t psize = 4096;
  uint32_t mapsize = 0; /* 0: the default */
  uint32_t maxfilesize = 0;
  double growratio = 2.0;
  unsigned maxdbs = 4;
};

class EngineEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("w8_engine");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    close();
    remove_dir(dir_);
  }

  /* Opens (or reopens) the environment on the test directory. */
  int open(const EnvOptions &o = EnvOptions()) {
    opts_ = o;
    int rc = create();
    if (rc)
      return rc;
    if ((rc = mdb_env_set_pagesize(env_, o.psize)) || (rc = mdb_env_set_maxdbs(env_, o.maxdbs)) ||
        (o.mapsize && (rc = mdb_env_set_mapsize(env_, o.mapsize))) ||
        (rc = mdb_env_set_maxfilesize(env_, o.maxfilesize)) ||
        (rc = mdb_env_set_growratio(env_, o.growratio)))
      return rc;
    return mdb_env_open(env_, dir_.c_str(), o.flags, 0644);
  }
  int reopen() { return open(opts_); }
  /* A new environment, not yet open (the current one is closed first), for
   * a test that calls the setters itself. */
  int create() {
    close();
    return mdb_env_create(&env_);
  }
  /* Opens what create() made, at path or else on the test directory, with
   * no setter called here: what the test set, or the engine's own choices. */
  int open_plain(unsigned flags = 0, const std::string &path = "") {
    return mdb_env_open(env_, path.empty() ? dir_.c_str() : path.c_str(), flags, 0644);
  }
  void close() {
    if (env_)
      mdb_env_close(env_);
    env_ = nullptr;
  }

  MDB_txn *begin(unsigned flags = 0, MDB_txn *parent = nullptr) {
    MDB_txn *txn = nullptr;
    int rc = mdb_txn_begin(env_, parent, flags, &txn);
    EXPECT_EQ(rc, 0) << mdb_strerror(rc);
    return txn;
  }
  MDB_dbi dbi(MDB_txn *txn, const char *name = nullptr, unsigned flags = 0) {
    MDB_dbi d = 0;
    int rc = mdb_dbi_open(txn, name, flags | (name ? MDB_CREATE : 0u), &d);
    EXPECT_EQ(rc, 0) << mdb_strerror(rc);
    return d;
  }

  /* Points at s, which must outlive the value: not a temporary. */
  static MDB_val val(const std::string &s) {
    return MDB_val{uint32_t(s.size()), const_cast<char *>(s.data())};
  }
  static MDB_val val(const char *s) { return MDB_val{uint32_t(std::strlen(s)), const_cast<char *>(s)}; }
  /* A key that sorts by i: i in 8 digits, padded with '.' to len bytes. */
  static std::string key_of(int i, size_t len = 8) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08d", i);
    std::string k(buf);
    if (k.size() < len)
      k.resize(len, '.');
    return k;
  }
  static std::string str(const MDB_val &v) {
    return std::string(static_cast<const char *>(v.mv_data), v.mv_size);
  }
  static int put(MDB_txn *txn, MDB_dbi d, const std::string &k, const std::string &v,
                 unsigned flags = 0) {
    MDB_val key = val(k), data = val(v);
    return mdb_put(txn, d, &key, &data, flags);
  }
  static int del(MDB_txn *txn, MDB_dbi d, const std::string &k) {
    MDB_val key = val(k);
    return mdb_del(txn, d, &key, nullptr);
  }
  /* The value under k, or "<rc>" when the lookup fails. */
  static std::string get(MDB_txn *txn, MDB_dbi d, const std::string &k) {
    MDB_val key = val(k), data{};
    int rc = mdb_get(txn, d, &key, &data);
    return rc ? failed(rc) : str(data);
  }

  MDB_envinfo info() {
    MDB_envinfo i{};
    EXPECT_EQ(mdb_env_info(env_, &i), 0);
    return i;
  }
  std::string data_path() const { return dir_ + "/data.mdb"; }
  /* A directory inside the test directory, for one more environment. */
  std::string subdir(const std::string &name) const {
    std::string d = dir_ + "/" + name;
    std::error_code ec;
    std::filesystem::create_directory(d, ec);
    return d;
  }

  std::string dir_;
  MDB_env *env_ = nullptr;
  EnvOptions opts_;
};

#endif
