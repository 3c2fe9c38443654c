// Every timed loop does the same work per operation for every engine (make
// the key, call the store, touch the result) and nothing else: opening,
// closing and verification stay outside the clock. Reads and scans run a
// verified warm-up first, then a fixed number of timed passes, and report
// the median.
#include "workloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "dataset.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Outcome failed(std::string error) {
  Outcome o;
  o.error = std::move(error);
  return o;
}

Outcome succeeded(double ops_per_sec, std::string note = {}) {
  Outcome o;
  o.ok = true;
  o.ops_per_sec = ops_per_sec;
  o.note = std::move(note);
  return o;
}

// Blocks in use by the files under dir, as the file system counts them.
uint64_t disk_usage(const std::string &dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    struct stat st;
    if (lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += uint64_t(st.st_blocks) * 512;
  }
  return total;
}

std::unique_ptr<Store> open_store(const Task &task, Durability durability, std::string *error) {
  std::unique_ptr<Store> store = task.engine->make();
  if (store->open(task.dir, {durability, task.entries}))
    return store;
  *error = store->error();
  return nullptr;
}

// Closes the store, then records what its directory takes on disk.
Outcome closed_with_size(std::unique_ptr<Store> store, const Task &task, Outcome o, uint64_t pairs) {
  store.reset();
  o.disk_bytes = disk_usage(task.dir);
  o.raw_bytes = pairs * kPairBytes;
  return o;
}

Outcome fill(const Task &task) {
  std::string error;
  std::unique_ptr<Store> store = open_store(task, Durability::async, &error);
  if (!store)
    return failed(error);
  const Values values;
  const Permutation order(task.entries, 1);
  const uint64_t batch = task.batch ? task.batch : task.entries;
  char key[kKeySize];
  const auto start = Clock::now();
  for (uint64_t done = 0; done < task.entries;) {
    if (!store->begin_batch())
      return failed(store->error());
    for (const uint64_t end = std::min(done + batch, task.entries); done < end; ++done) {
      const uint64_t i = task.sequential ? done : order(done);
      make_key(i, key);
      if (!store->put({key, kKeySize}, values.of(i), task.sequential))
        return failed(store->error());
    }
    if (!store->commit_batch())
      return failed(store->error());
  }
  const double elapsed = seconds_since(start);
  std::string note = store->describe();
  return closed_with_size(std::move(store), task, succeeded(double(task.entries) / elapsed, std::move(note)),
                          task.entries);
}

// Reads count random existing keys in groups that share one begin/end, and
// checks each value: fully when verify is given, by its size otherwise.
// Adds a byte of each value to *sink so no read can be optimised away.
constexpr uint64_t kReadGroup = 1000;

bool read_random(Reader &reader, uint64_t entries, uint64_t count, uint64_t seed, const Values *verify,
                 uint64_t *sink, std::string *error) {
  Rng rng(seed);
  char key[kKeySize];
  std::string_view value;
  // Summed locally: the threads' sinks share a cache line, and a store to it
  // at every read would time the line's trips between the cores.
  uint64_t touched = 0;
  for (uint64_t done = 0; done < count;) {
    if (!reader.begin()) {
      *error = reader.error();
      return false;
    }
    for (const uint64_t end = std::min(done + kReadGroup, count); done < end; ++done) {
      const uint64_t i = rng.below(entries);
      make_key(i, key);
      const Lookup found = reader.get({key, kKeySize}, &value);
      if (found != Lookup::found || (verify ? value != verify->of(i) : value.size() != kValueSize)) {
        *error = found == Lookup::failed    ? reader.error()
                 : found == Lookup::missing ? "key " + std::to_string(i) + " is missing"
                                            : "key " + std::to_string(i) + " has a wrong value";
        reader.end();
        return false;
      }
      touched += uint8_t(value[0]);
    }
    reader.end();
  }
  *sink += touched;
  return true;
}

bool verified_scan(Reader &reader, uint64_t entries, std::string *error) {
  uint64_t pairs = 0, bytes = 0;
  if (!reader.scan(&pairs, &bytes)) {
    *error = reader.error();
    return false;
  }
  if (pairs != entries || bytes != entries * kPairBytes) {
    *error = "scan found " + std::to_string(pairs) + " pairs of " + std::to_string(entries);
    return false;
  }
  return true;
}

// Warms the caches with a verified scan and a verified pass of reads.
bool warm_up(Store &store, const Task &task, std::string *error) {
  std::unique_ptr<Reader> reader = store.new_reader(error);
  if (!reader || !verified_scan(*reader, task.entries, error))
    return false;
  const Values values;
  uint64_t sink = 0;
  return read_random(*reader, task.entries, std::min<uint64_t>(task.reads, 100000), 0xfeed, &values, &sink,
                     error);
}

Outcome reads(const Task &task) {
  std::string error;
  std::unique_ptr<Store> store = open_store(task, Durability::async, &error);
  if (!store || !warm_up(*store, task, &error))
    return failed(error);

  // The main thread and the readers meet at the barrier before and after
  // each pass, so a pass is timed from the common start to the last finish.
  std::barrier meet(task.threads + 1);
  std::vector<std::string> errors(task.threads);
  std::vector<uint64_t> sinks(task.threads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < task.threads; ++t)
    threads.emplace_back([&, t] {
      std::unique_ptr<Reader> reader = store->new_reader(&errors[t]);
      for (unsigned pass = 0; pass < task.passes; ++pass) {
        meet.arrive_and_wait();
        if (reader && errors[t].empty())
          read_random(*reader, task.entries, task.reads, mix64(t * 1000003 + pass), nullptr, &sinks[t], &errors[t]);
        meet.arrive_and_wait();
      }
    });
  std::vector<double> rates;
  for (unsigned pass = 0; pass < task.passes; ++pass) {
    meet.arrive_and_wait();
    const auto start = Clock::now();
    meet.arrive_and_wait();
    rates.push_back(double(task.reads) * task.threads / seconds_since(start));
  }
  for (std::thread &t : threads)
    t.join();
  for (const std::string &e : errors)
    if (!e.empty())
      return failed(e);
  return succeeded(median(rates), store->describe());
}

Outcome scan(const Task &task) {
  std::string error;
  std::unique_ptr<Store> store = open_store(task, Durability::async, &error);
  std::unique_ptr<Reader> reader = store ? store->new_reader(&error) : nullptr;
  if (!reader || !verified_scan(*reader, task.entries, &error))
    return failed(error);
  std::vector<double> rates;
  for (unsigned pass = 0; pass < task.passes; ++pass) {
    const auto start = Clock::now();
    if (!verified_scan(*reader, task.entries, &error))
      return failed(error);
    rates.push_back(double(task.entries) / seconds_since(start));
  }
  return succeeded(median(rates));
}

// Commits before the clock starts: the first ones create files and pages.
constexpr uint64_t kWarmCommits = 10;

Outcome durable(const Task &task) {
  std::string error;
  std::unique_ptr<Store> store = open_store(task, Durability::sync, &error);
  if (!store)
    return failed(error);
  const Values values;
  const uint64_t total = kWarmCommits + task.commits;
  const Permutation order(total, 2);
  char key[kKeySize];
  Clock::time_point start;
  for (uint64_t c = 0; c < total; ++c) {
    if (c == kWarmCommits)
      start = Clock::now();
    const uint64_t i = order(c);
    make_key(i, key);
    if (!store->begin_batch() || !store->put({key, kKeySize}, values.of(i), false) || !store->commit_batch())
      return failed(store->error());
  }
  return closed_with_size(std::move(store), task, succeeded(double(task.commits) / seconds_since(start)), total);
}

// The least a commit of a copy-on-write tree with two meta pages needs: write
// the changed page and flush, then write the meta page and flush. The file is
// laid out first, so the flushes carry no change of its size.
Outcome disk_limit(const Task &task) {
  constexpr size_t kPage = 4096;
  constexpr uint64_t kDataPages = 256;
  const std::string path = task.dir + "/limit";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return failed("open " + path + ": " + strerror(errno));
  std::vector<char> page(kPage, 'x');
  bool ok = true;
  for (uint64_t p = 0; p < 2 + kDataPages && ok; ++p)
    ok = pwrite(fd, page.data(), kPage, off_t(p * kPage)) == ssize_t(kPage);
  ok = ok && fdatasync(fd) == 0;
  Clock::time_point start;
  const uint64_t total = kWarmCommits + task.commits;
  for (uint64_t c = 0; c < total && ok; ++c) {
    if (c == kWarmCommits)
      start = Clock::now();
    page[0] = char(c);
    ok = pwrite(fd, page.data(), kPage, off_t((2 + c % kDataPages) * kPage)) == ssize_t(kPage) &&
         fdatasync(fd) == 0 && pwrite(fd, page.data(), kPage, off_t((c % 2) * kPage)) == ssize_t(kPage) &&
         fdatasync(fd) == 0;
  }
  const double elapsed = seconds_since(start);
  const std::string error = ok ? std::string() : std::string("write or fdatasync: ") + strerror(errno);
  ::close(fd);
  unlink(path.c_str());
  if (!ok)
    return failed(error);
  return succeeded(double(task.commits) / elapsed);
}

}  // namespace

Outcome run_task(const Task &task) {
  switch (task.work) {
    case Work::baseline: {
      const Values values;  // the one allocation every workload makes
      return succeeded(0);
    }
    case Work::fill:
      return fill(task);
    case Work::reads:
      return reads(task);
    case Work::scan:
      return scan(task);
    case Work::durable:
      return durable(task);
    case Work::disk_limit:
      return disk_limit(task);
  }
  return failed("unknown workload");
}

}  // namespace bench
