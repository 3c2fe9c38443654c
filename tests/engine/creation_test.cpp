// A new environment survives a power loss once mdb_env_open has returned.
// The creation's writes and flushes are recorded through the test seam; from
// the record, the files that a power loss after each step can leave are
// rebuilt (a write not yet flushed may be lost, zero-filled, torn in 512-byte
// sectors or cut) and opened again. At and after the return every one of
// them opens as the file that was written; before the flush a cut file may
// still be refused, but it is never written over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "test_env.h"

namespace {

using Bytes = std::string;
constexpr size_t SECTOR = 512;

struct Step {
  MDB_test_create_event what;
  off_t off;
  Bytes bytes; /* a write's bytes as the file held them right after it */
};

Bytes file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const Bytes &b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(b.data(), std::streamsize(b.size()));
}

/* The recording: the file the creation writes and what it did to it. */
std::string recorded_path;
std::vector<Step> recorded;

void record_step(MDB_test_create_event what, off_t off, size_t len) {
  Step s{what, off, {}};
  if (what == MDB_TEST_CREATE_WRITE)
    s.bytes = file_bytes(recorded_path).substr(size_t(off), len);
  recorded.push_back(s);
}

/* Places b at off in the image, lengthening it with zeros. */
void place(Bytes *image, off_t off, const Bytes &b) {
  if (image->size() < size_t(off) + b.size())
    image->resize(size_t(off) + b.size(), '\0');
  image->replace(size_t(off), b.size(), b);
}

/* The file after the first n steps with every write whole. */
Bytes whole_writes(const std::vector<Step> &steps, size_t n) {
  Bytes image;
  for (size_t i = 0; i < n; i++)
    if (steps[i].what == MDB_TEST_CREATE_WRITE)
      place(&image, steps[i].off, steps[i].bytes);
  return image;
}

/* What a power loss after the first n steps can leave: the writes before
 * the last data flush in full, and each later write lost, zero-filled,
 * whole, torn (any set of its sectors that hold other bytes than zeros,
 * the rest zero) or cut at a sector boundary. */
std::vector<Bytes> crash_states(const std::vector<Step> &steps, size_t n) {
  size_t first_pending = 0;
  for (size_t i = 0; i < n; i++)
    if (steps[i].what == MDB_TEST_DATA_SYNC)
      first_pending = i + 1;
  std::vector<Bytes> states{whole_writes(steps, first_pending)};
  for (size_t i = first_pending; i < n; i++) {
    const Step &w = steps[i];
    if (w.what != MDB_TEST_CREATE_WRITE)
      continue;
    std::vector<Bytes> next;
    std::vector<size_t> busy; /* sectors of the write that are not all zero */
    for (size_t s = 0; s * SECTOR < w.bytes.size(); s++)
      if (w.bytes.substr(s * SECTOR, SECTOR).find_first_not_of('\0') != Bytes::npos)
        busy.push_back(s);
    for (const Bytes &before : states) {
      next.push_back(before);
      for (unsigned mask = 0; mask < 1u << busy.size(); mask++) {
        Bytes torn(w.bytes.size(), '\0');
        for (size_t j = 0; j < busy.size(); j++)
          if (mask & (1u << j))
            torn.replace(busy[j] * SECTOR, SECTOR, w.bytes.substr(busy[j] * SECTOR, SECTOR));
        Bytes s = before;
        place(&s, w.off, torn);
        next.push_back(s);
      }
      for (size_t cut = SECTOR; cut < w.bytes.size(); cut += SECTOR) {
        Bytes s = before;
        place(&s, w.off, w.bytes.substr(0, cut));
        next.push_back(s);
      }
    }
    states = next;
  }
  return states;
}

class Creation : public EngineEnv {
 protected:
  void TearDown() override {
    mdb_test_create_step = nullptr;
    EngineEnv::TearDown();
  }

  /* Opens a new environment at path (the directory, or the data file with
   * MDB_NOSUBDIR) and records its creation; the file as it was written. */
  Bytes create(const std::string &path, const std::string &data, unsigned flags) {
    recorded_path = data;
    recorded.clear();
    mdb_test_create_step = record_step;
    MDB_env *env = nullptr;
    EXPECT_EQ(mdb_env_create(&env), 0);
    int rc = mdb_env_open(env, path.c_str(), flags, 0644);
    mdb_test_create_step = nullptr;
    EXPECT_EQ(rc, 0) << mdb_strerror(rc);
    mdb_env_close(env);
    return file_bytes(data).substr(0, 2 * 4096);
  }
};

/* Every state a power loss leaves opens with the same flags as the written
 * file (or as a new one, which is the same), and so does a cut after each
 * whole write. Only before the data flush may a torn or zero-filled write
 * be refused as not a data file, and then the file is left as it was. */
TEST_F(Creation, PowerLossAfterAnyStepLeavesAFileThatOpens) {
  const unsigned configs[] = {0, MDB_NOSUBDIR, MDB_WRITEMAP, MDB_NOMETASYNC};
  const std::string crash_dir = dir_ + "/crash";
  for (unsigned flags : configs) {
    SCOPED_TRACE(testing::Message() << "flags " << std::hex << flags);
    empty_dir(dir_);
    const bool nosubdir = flags & MDB_NOSUBDIR;
    const std::string data = nosubdir ? dir_ + "/env.mdb" : data_path();
    const Bytes written = create(nosubdir ? data : dir_, data, flags);
    ASSERT_EQ(written.size(), 2 * 4096u);
    /* The steps after which the file is durable: from its flush on, and in
     * any case once open has returned. */
    size_t synced_at = recorded.size();
    for (size_t i = 0; i < recorded.size(); i++)
      if (recorded[i].what == MDB_TEST_DATA_SYNC)
        synced_at = i + 1;

    ASSERT_EQ(mkdir(crash_dir.c_str(), 0755), 0);
    const std::string crash_data = nosubdir ? crash_dir + "/env.mdb" : crash_dir + "/data.mdb";
    for (size_t n = 0; n <= recorded.size(); n++) {
      const Bytes whole = whole_writes(recorded, n);
      const std::vector<Bytes> states = crash_states(recorded, n);
      for (size_t k = 0; k < states.size(); k++) {
        SCOPED_TRACE(testing::Message() << "after step " << n << ", state " << k << " of "
                                        << states.size() << " (" << states[k].size() << " bytes)");
        empty_dir(crash_dir);
        write_file(crash_data, states[k]);
        MDB_env *env = nullptr;
        ASSERT_EQ(mdb_env_create(&env), 0);
        int rc = mdb_env_open(env, (nosubdir ? crash_data : crash_dir).c_str(), flags, 0644);
        MDB_envinfo info{};
        if (rc == 0) {
          EXPECT_EQ(mdb_env_info(env, &info), 0);
        }
        mdb_env_close(env);
        if (rc == 0) {
          EXPECT_EQ(info.mi_last_txnid, 0u);
          EXPECT_EQ(file_bytes(crash_data).substr(0, written.size()), written)
              << "opened as neither the written file nor a new one";
        } else {
          EXPECT_TRUE(n < synced_at && states[k] != whole)
              << mdb_strerror(rc)
              << (n < synced_at ? " with every write whole" : " after the flush or the return");
          EXPECT_EQ(rc, MDB_INVALID) << mdb_strerror(rc);
          EXPECT_EQ(file_bytes(crash_data), states[k]) << "a refused file was changed";
        }
      }
    }
  }
}

/* The creation flushes the new file's pages and then its directory, once;
 * MDB_NOSYNC asks for no flush, and opening the file again writes nothing. */
TEST_F(Creation, FlushesTheNewFileAndItsDirectoryOnce) {
  using E = MDB_test_create_event;
  const std::vector<E> flushed{MDB_TEST_CREATE_WRITE, MDB_TEST_DATA_SYNC, MDB_TEST_DIR_SYNC};
  struct Case {
    unsigned flags;
    std::vector<E> steps;
  } cases[] = {
      {0, flushed},
      {MDB_NOSUBDIR, flushed},
      {MDB_WRITEMAP, flushed},
      {MDB_NOMETASYNC, flushed},
      {MDB_NOSYNC, {MDB_TEST_CREATE_WRITE}},
      {MDB_WRITEMAP | MDB_NOSYNC, {MDB_TEST_CREATE_WRITE}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << std::hex << c.flags);
    empty_dir(dir_);
    const bool nosubdir = c.flags & MDB_NOSUBDIR;
    const std::string data = nosubdir ? dir_ + "/env.mdb" : data_path();
    const unsigned syncs = mdb_test_data_syncs;
    create(nosubdir ? data : dir_, data, c.flags);
    std::vector<E> steps;
    for (const Step &s : recorded)
      steps.push_back(s.what);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(recorded.at(0).off, 0);
    EXPECT_EQ(recorded.at(0).bytes.size(), 2 * 4096u);
    EXPECT_EQ(mdb_test_data_syncs - syncs, c.steps.size() > 1 ? 1u : 0u);
    create(nosubdir ? data : dir_, data, c.flags);
    EXPECT_TRUE(recorded.empty()) << "an existing file is not created again";
  }

  /* A data file named without a directory lies in the working directory. */
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  empty_dir(dir_);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  create("env.mdb", "env.mdb", MDB_NOSUBDIR);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[2].what, MDB_TEST_DIR_SYNC);
}

} // namespace
