// The benchmark program. It runs the workloads one at a time across all
// engines, each engine's run of a workload in its own child process, so that
// the figures compared side by side are taken close together, every row has
// its own peak memory, and a failing engine costs only its own rows. Data
// lives in one temporary directory, on one file system for every engine,
// and is removed afterwards.
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "child.h"
#include "report.h"

namespace bench {
namespace {

// The settings of one run, filled by parse_args and not changed afterwards. Bench keeps a
// reference to it, so it must outlive the Bench object.
struct Config {
  uint64_t n = 1000000;
  uint64_t reads = 1000000;
  unsigned passes = 3;
  uint64_t commits = 1000;
  std::vector<uint64_t> scale = {100000, 1000000, 10000000};
  std::vector<uint64_t> threads = {2, 4, 8};
  std::set<uint64_t> workloads = {1, 2, 3, 4, 5, 6, 7};
  // Pointers into kEngines, in the order the engines run. Code elsewhere compares them with
  // &kEngines[0] to recognise this engine, so they must not point to copies.
  std::vector<const Engine *> engines;
  std::string parent;  // where the temporary data directory is made
  unsigned timeout = 1800;
};

constexpr uint64_t kRandomBatch = 1000;
constexpr uint64_t kScaleFillBatch = 100000;

const char kUsage[] =
    "usage: w8_bench [options]\n"
    "  --quick            a short run: N 50k, 100k reads, 100 commits, scale 10k,100k\n"
    "  --n N              pairs in workloads 1-5 (default 1M)\n"
    "  --reads R          random reads per thread and pass (default 1M)\n"
    "  --passes K         timed passes of reads and scans; the median counts (default 3)\n"
    "  --commits M        durable commits in workload 6 (default 1000)\n"
    "  --scale A,B,...    N of workload 7 (default 100k,1M,10M; sizes the machine cannot hold are skipped)\n"
    "  --threads A,B,...  reader threads of workload 4 (default 2,4,8)\n"
    "  --workloads A,...  which of the workloads 1-7 to run (default all)\n"
    "  --engines A,...    w8,leveldb,rocksdb,sqlite (default all)\n"
    "  --dir PATH         where to make the temporary data directory (default $TMPDIR, else /var/tmp)\n"
    "  --timeout S        seconds one engine may take for one workload (default 1800)\n"
    "Numbers take a k or M suffix (100k, 1M).\n";

[[noreturn]] void usage_error(const std::string &what) {
  fprintf(stderr, "w8_bench: %s\n%s", what.c_str(), kUsage);
  exit(2);
}

// Reads the leading digits with stoull, which reports where it stopped, and takes the rest as the
// suffix. "100k" gives 100 with "k" left over, so 100000; "100kb" leaves "kb" and ends in
// usage_error, as does text without a leading number.
uint64_t parse_count(const std::string &s) {
  size_t used = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(s, &used);
  } catch (const std::exception &) {
    usage_error("not a number: " + s);
  }
  const std::string suffix = s.substr(used);
  if (suffix == "k" || suffix == "K")
    v *= 1000;
  else if (suffix == "M" || suffix == "m")
    v *= 1000000;
  else if (!suffix.empty())
    usage_error("not a number: " + s);
  return v;
}

// Cuts at each comma and keeps empty parts: "a,,b" gives three parts and an empty string gives
// one. An empty part is then refused by parse_count or by the engine lookup.
std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t comma; (comma = s.find(',', start)) != std::string::npos; start = comma + 1)
    parts.push_back(s.substr(start, comma - start));
  parts.push_back(s.substr(start));
  return parts;
}

std::vector<uint64_t> parse_counts(const std::string &s) {
  std::vector<uint64_t> v;
  for (const std::string &part : split(s))
    v.push_back(parse_count(part));
  return v;
}

// Goes over the arguments twice. The first pass applies only --quick, the second everything else,
// so that an explicit option wins wherever it stands: "--n 1M --quick" keeps N at 1000000 but
// takes the short run's 100000 reads.
Config parse_args(int argc, char **argv) {
  Config c;
  for (const Engine &e : kEngines)
    c.engines.push_back(&e);
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string &a : args)
    if (a == "--quick") {
      c.n = 50000;
      c.reads = 100000;
      c.commits = 100;
      c.scale = {10000, 100000};
    }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--quick")
      continue;
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      exit(0);
    }
    // Past this point each option needs a value, so a last argument without one is refused here,
    // whether its name is known or not.
    if (i + 1 >= args.size())
      usage_error("unknown option or missing value: " + a);
    const std::string &v = args[++i];
    if (a == "--n")
      c.n = parse_count(v);
    else if (a == "--reads")
      c.reads = parse_count(v);
    else if (a == "--passes")
      c.passes = unsigned(parse_count(v));
    else if (a == "--commits")
      c.commits = parse_count(v);
    else if (a == "--scale")
      c.scale = parse_counts(v);
    else if (a == "--threads")
      c.threads = parse_counts(v);
    else if (a == "--workloads") {
      const std::vector<uint64_t> w = parse_counts(v);
      // The set drops duplicates and the order given: "5,3,3" is the same as "3,5", since run()
      // fixes the order of the workloads.
      c.workloads = {w.begin(), w.end()};
    } else if (a == "--engines") {
      // The full default list is replaced, not extended; the engines then run in the order they
      // are named.
      c.engines.clear();
      for (const std::string &id : split(v)) {
        const Engine *found = nullptr;
        for (const Engine &e : kEngines)
          if (id == e.id)
            found = &e;
        if (!found)
          usage_error("unknown engine: " + id);
        c.engines.push_back(found);
      }
    } else if (a == "--dir")
      c.parent = v;
    else if (a == "--timeout")
      c.timeout = unsigned(parse_count(v));
    else
      usage_error("unknown option: " + a);
  }
  // Checked after both passes, when the final values are known. A run with none of these would
  // have nothing to time or to take a median of.
  if (!c.n || !c.reads || !c.passes || !c.commits)
    usage_error("--n, --reads, --passes and --commits must be at least 1");
  for (uint64_t t : c.threads)
    if (!t || t > 1024)
      usage_error("reader threads must be from 1 to 1024");
  return c;
}

// ---- The machine ---------------------------------------------------------

std::string first_match(const char *path, const std::string &prefix) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0)
      return line.substr(prefix.size());
  return {};
}

// A /proc/meminfo field in bytes.
uint64_t meminfo(const char *field) {
  // A line such as "MemTotal:  16384 kB" leaves "  16384 kB" after the prefix. stoull skips the
  // blanks and stops at the unit, and 16384 * 1024 gives 16777216 bytes. An absent field gives 0,
  // which too_large takes as no memory available.
  const std::string v = first_match("/proc/meminfo", std::string(field) + ":");
  return v.empty() ? 0 : std::stoull(v) * 1024;
}

std::string file_system_type(const std::string &path) {
  struct statfs fs;
  if (statfs(path.c_str(), &fs) != 0)
    return "unknown file system";
  switch (uint64_t(fs.f_type)) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs (flushes are no-ops: durable figures mean nothing)";
    case 0x794c7630: return "overlayfs";
    // An unlisted type is shown by its number, so that the report still tells one file system from
    // another.
    default: {
      char buf[48];
      snprintf(buf, sizeof buf, "file system 0x%llx", (unsigned long long)fs.f_type);
      return buf;
    }
  }
}

uint64_t free_disk(const std::string &path) {
  struct statvfs vfs;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize and not f_bsize. A
  // failed call gives 0, so that too_large skips the scale point instead of filling an unknown
  // disk.
  return statvfs(path.c_str(), &vfs) == 0 ? uint64_t(vfs.f_bavail) * vfs.f_frsize : 0;
}

std::string trimmed(std::string s) {
  const size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\n");
  // A string of blanks has no first position to cut from, and substr would throw on npos, so it is
  // answered separately.
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::string now_utc() {
  const time_t t = time(nullptr);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", gmtime(&t));
  return buf;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string gib(uint64_t bytes) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f GiB", double(bytes) / double(1ull << 30));
  return buf;
}

// ---- The run -------------------------------------------------------------

class Bench {
 public:
  Bench(const Config &config, std::string root) : c_(config), root_(std::move(root)) {}

  // Runs the chosen workloads in a fixed order, each adding its groups or remarks to report_. The
  // report is moved out at the end, so a Bench is good for one run.
  Report run() {
    const auto start = std::chrono::steady_clock::now();
    header();
    if (want(1))
      sequential_fill();
    // Workloads 2 to 5 share one set of stores, so any of them brings in the whole step, which
    // then picks what to report.
    if (want(2) || want(3) || want(4) || want(5))
      reads_and_scans();
    if (want(6))
      durable_commits();
    if (want(7))
      read_scaling();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char buf[64];
    // Both formats take one double, so only the text and the value switch at two minutes: 90
    // prints as "Ran in 90 seconds." and 150 as "Ran in 2.5 minutes."
    snprintf(buf, sizeof buf, seconds < 120 ? "Ran in %.0f seconds." : "Ran in %.1f minutes.",
             seconds < 120 ? seconds : seconds / 60);
    report_.remarks.push_back(buf);
    return std::move(report_);
  }

 private:
  bool want(uint64_t workload) const { return c_.workloads.count(workload) != 0; }

  // Runs a task in a child and says on stderr how it went.
  Measurement measure(const Engine &engine, const std::string &what, const Task &task) {
    fprintf(stderr, "  %-8s %-36s ", engine.label, what.c_str());
    const Measurement m = run_in_child(task, c_.timeout);
    if (m.ok)
      fprintf(stderr, "%12s ops/s  %9s  (%.1f s)\n", format_rate(m.ops_per_sec).c_str(),
              format_bytes(m.peak_kib * 1024.0).c_str(), m.seconds);
    else
      fprintf(stderr, "not available: %s\n", m.error.c_str());
    // exit does not return to main, so the data directory has to be removed here. The child has
    // already been waited for by then and writes nothing more into it. 130 is the shell's usual
    // status for a program ended by SIGINT, 128 + 2.
    if (g_interrupted) {
      fprintf(stderr, "interrupted: removing %s\n", root_.c_str());
      std::filesystem::remove_all(root_);
      exit(130);
    }
    return m;
  }

  // Gives an engine an empty directory of its own, root/id/name. Whatever an earlier step left
  // under that name is deleted first, so that a fill never starts on old data.
  std::string fresh_dir(const Engine &engine, const std::string &name) {
    const std::string dir = root_ + "/" + engine.id + "/" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
  }

  // Builds a table row from a measurement. A note passed in replaces the one the child reported;
  // m.note must be read before m is moved into the row.
  static Entry entry(const Engine &engine, Measurement m, std::string note = {}) {
    Entry e;
    e.engine = engine.label;
    e.self = &engine == &kEngines[0];
    e.note = note.empty() ? m.note : note;
    e.m = std::move(m);
    return e;
  }

  // Keeps an engine that could not be tried in the table, with the reason where a failed run would
  // have its error.
  static Entry unavailable(const Engine &engine, std::string why) {
    Measurement m;
    m.error = std::move(why);
    return entry(engine, std::move(m));
  }

  // Opens a group and returns a reference into report_.groups. The next push_back to that vector
  // may move its elements, so finish with one group before opening another.
  Group &group(std::string id, std::string title) {
    fprintf(stderr, "%s\n", title.c_str());
    report_.groups.push_back({std::move(id), std::move(title), {}});
    return report_.groups.back();
  }

  // Fills in what all workloads have in common. The sequential, batch and threads fields stay at
  // their defaults, for the caller to set where they matter.
  Task task(Work work, const Engine &engine, std::string dir, uint64_t entries) const {
    Task t;
    t.work = work;
    t.engine = &engine;
    t.dir = std::move(dir);
    t.entries = entries;
    t.reads = c_.reads;
    t.passes = c_.passes;
    t.commits = c_.commits;
    return t;
  }

  void header() {
    Task t;
    // A default Task, with no engine set here, gives the peak memory of the child process itself.
    // The header prints it so that the engines' peaks can be read against that floor.
    const Measurement base = run_in_child(t, c_.timeout);
    std::string engines;
    for (const Engine *e : c_.engines)
      engines += (engines.empty() ? "" : ", ") + std::string(e->label) + " " + e->version() +
                 (e == &kEngines[0] ? " (this engine)" : "");
    auto &h = report_.header;
    h.push_back("w8 engine benchmark, " + now_utc());
    h.push_back("machine: nproc " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + ", " +
                gib(meminfo("MemTotal")) + " memory, " + trimmed(first_match("/proc/cpuinfo", "model name\t:")) +
                ", load average " + load_average() + " at start");
    h.push_back("data: " + root_ + " on " + file_system_type(root_) + ", one file system for every engine");
    h.push_back("pairs: N = " + with_commas(c_.n) + " of a 16-byte key and an incompressible 100-byte value (" +
                format_bytes(double(c_.n * kPairBytes)) + " raw)");
    h.push_back("timing: " + with_commas(c_.reads) + " random reads per thread per pass, median of " +
                std::to_string(c_.passes) + " timed passes after a verified warm-up; " + with_commas(c_.commits) +
                " durable commits");
    h.push_back("durability: no flush on commit in workloads 1-5 and 7, a flush at every commit in 6");
    h.push_back("engines: " + engines + "; the harness alone peaks at " + format_bytes(base.peak_kib * 1024.0));
  }

  void sequential_fill() {
    Group &g = group("seq", "1 sequential fill, 1 batch");
    for (const Engine *e : c_.engines) {
      Task t = task(Work::fill, *e, fresh_dir(*e, "seq"), c_.n);
      t.sequential = true;
      g.entries.push_back(entry(*e, measure(*e, "sequential fill", t)));
      // Each store is deleted before the next engine starts, so the disk holds one at a time. This
      // also runs after a failed fill, whose row has been added already.
      std::filesystem::remove_all(t.dir);
    }
  }

  // Workloads 3-5 read the store that the random fill leaves.
  void reads_and_scans() {
    // Both lists run parallel to c_.engines. An empty data[i] means that engine has no usable
    // store, and missing[i] then says why.
    std::vector<std::string> data(c_.engines.size()), missing(c_.engines.size());
    {
      // Kept outside the report at first, because the fill also has to run when only workloads 3
      // to 5 are wanted. With "--workloads 4" the stores are built but no group for workload 2
      // appears.
      Group filled{"rand", "2 random fill, batches of " + with_commas(kRandomBatch), {}};
      if (want(2))
        fprintf(stderr, "%s\n", filled.title.c_str());
      for (size_t i = 0; i < c_.engines.size(); ++i) {
        const Engine &e = *c_.engines[i];
        Task t = task(Work::fill, e, fresh_dir(e, "data"), c_.n);
        t.batch = kRandomBatch;
        Measurement m = measure(e, "random fill", t);
        // The outcome has to be looked at before m is moved into the entry below.
        if (m.ok)
          data[i] = t.dir;
        else
          missing[i] = "needs the random fill, which failed";
        filled.entries.push_back(entry(e, std::move(m)));
      }
      if (want(2))
        report_.groups.push_back(std::move(filled));
    }
    // Runs one task on every store. The task is taken by value, so the engine and directory set
    // here replace the caller's placeholders without touching its copy.
    auto each_engine = [&](Group &g, const std::string &what, Task t) {
      for (size_t i = 0; i < c_.engines.size(); ++i) {
        const Engine &e = *c_.engines[i];
        if (data[i].empty()) {
          g.entries.push_back(unavailable(e, missing[i]));
          continue;
        }
        t.engine = &e;
        t.dir = data[i];
        g.entries.push_back(entry(e, measure(e, what, t)));
      }
    };
    if (want(3))
      each_engine(group("read1", "3 random reads, 1 thread"), "random reads", task(Work::reads, kEngines[0], "", c_.n));
    if (want(4))
      for (uint64_t threads : c_.threads) {
        Task t = task(Work::reads, kEngines[0], "", c_.n);
        t.threads = unsigned(threads);
        Group &g = group("read" + std::to_string(threads), "4 random reads, " + std::to_string(threads) + " threads");
        each_engine(g, "random reads", t);
        // Needs the "read1" group, which is why workload 3 comes before this loop; without it no
        // notes are added.
        note_scaling(g);
      }
    if (want(5))
      each_engine(group("scan", "5 full scan"), "full scan", task(Work::scan, kEngines[0], "", c_.n));
    // The stores are kept until the last workload has read them, so unlike in the other workloads
    // all engines' data lies on the disk together. The directory of a failed fill goes when main
    // removes the root.
    for (const std::string &dir : data)
      if (!dir.empty())
        std::filesystem::remove_all(dir);
  }

  // Notes each engine's throughput against its own with one reader thread.
  void note_scaling(Group &g) const {
    for (Entry &e : g.entries) {
      const Entry *one = report_.find("read1", e.engine);
      if (!e.m.ok || !one || !one->m.ok)
        continue;
      char buf[48];
      // An engine with 3,500,000 reads a second here and 1,000,000 with one thread gets "3.50x one
      // thread", after any note the child gave.
      snprintf(buf, sizeof buf, "%.2fx one thread", e.m.ops_per_sec / one->m.ops_per_sec);
      e.note = e.note.empty() ? buf : e.note + ", " + buf;
    }
  }

  // Times the bare disk through the same child and timeout as the engines. kDisk is no member of
  // kEngines; it lends measure a label and has no functions to call.
  Measurement disk_limit() {
    static constexpr Engine kDisk = {"disk", "disk", nullptr, nullptr};
    const std::string dir = root_ + "/disk-limit";
    std::filesystem::create_directories(dir);
    Measurement m = measure(kDisk, "2 fdatasync of 4 KiB", task(Work::disk_limit, kDisk, dir, 0));
    std::filesystem::remove_all(dir);
    return m;
  }

  // A disk's flush rate drifts with what else the machine does, so the
  // limit is measured before and after the engines and the higher one
  // stands: the stricter measure for the engines.
  void durable_commits() {
    Group &g = group("durable", "6 durable commits, 1 put each");
    const Measurement before = disk_limit();
    for (const Engine *e : c_.engines) {
      // The entry count is 0 because the amount of work comes from commits, which task() copies
      // from the settings.
      const Task t = task(Work::durable, *e, fresh_dir(*e, "sync"), 0);
      g.entries.push_back(entry(*e, measure(*e, "durable commits", t)));
      std::filesystem::remove_all(t.dir);
    }
    const Measurement after = disk_limit();
    Entry disk;
    disk.engine = "disk";
    disk.disk_limit = true;
    // With 500 before and 450 after, 500 stands. If one run failed the other is taken; if both
    // failed the row carries the second one's error and the ratios against it stay empty or "n/a".
    disk.m = before.ok && (!after.ok || before.ops_per_sec >= after.ops_per_sec) ? before : after;
    if (before.ok && after.ok)
      disk.note = "2 fdatasync of 4 KiB per commit: the higher of " + format_rate(before.ops_per_sec) +
                  " before and " + format_rate(after.ops_per_sec) + " after the engines";
    // Put in front only now, since the limit is known only after the engines have run. The first
    // entry is also the one that shows the group's title in the table.
    g.entries.insert(g.entries.begin(), std::move(disk));
  }

  // Why a scale point cannot run here, or "".
  std::string too_large(uint64_t n) const {
    // For N = 10M this is 1,160,000,000 bytes, so about 3.2 GiB of memory and of disk is asked
    // for.
    const uint64_t raw = n * kPairBytes;
    // Each engine in turn holds the data on disk and in its caches, at about
    // three times the raw size at its peak.
    if (raw * 3 > meminfo("MemAvailable"))
      return "needs about " + gib(raw * 3) + " of memory, " + gib(meminfo("MemAvailable")) + " available";
    if (raw * 3 > free_disk(root_))
      return "needs about " + gib(raw * 3) + " of disk, " + gib(free_disk(root_)) + " free";
    // Twice the raw size must stay within the constant: 232 bytes a pair allow N up to 18,508,270.
    // The limit belongs to this engine but skips the point for all, as a row without it would
    // compare nothing.
    if (raw * 2 > 0xFFF00000u)
      return "exceeds the 4 GiB map of this engine's 32-bit file format";
    return {};
  }

  void read_scaling() {
    for (uint64_t n : c_.scale) {
      // Tested before the group is opened, so a skipped size leaves a remark and no empty group.
      // Free memory and disk are looked up again for each size.
      if (const std::string why = too_large(n); !why.empty()) {
        report_.remarks.push_back("7 at N = " + with_commas(n) + " skipped: " + why + ".");
        continue;
      }
      Group &g = group("scale-" + std::to_string(n), "7 random reads, N = " + with_commas(n));
      for (const Engine *e : c_.engines) {
        Task fill = task(Work::fill, *e, fresh_dir(*e, "scale"), n);
        fill.sequential = true;
        fill.batch = kScaleFillBatch;
        const Measurement filled = measure(*e, "sequential fill (untimed)", fill);
        // Without a store there is nothing to read, so the fill's error becomes the engine's row
        // and the read run is left out.
        if (!filled.ok) {
          g.entries.push_back(unavailable(*e, "fill: " + filled.error));
        } else {
          Measurement m = measure(*e, "random reads", task(Work::reads, *e, fill.dir, n));
          // The sizes are taken from the fill, the run that wrote the data, so that the row can
          // show the space used beside the read rate.
          m.disk_bytes = filled.disk_bytes;
          m.raw_bytes = filled.raw_bytes;
          char buf[48];
          // A failed run has no rate to divide by, hence the guard. 2,000,000 reads a second come
          // out as "500 ns/read".
          snprintf(buf, sizeof buf, "%.0f ns/read", m.ok ? 1e9 / m.ops_per_sec : 0.0);
          std::string note = m.ok ? std::string(buf) + (m.note.empty() ? "" : ", " + m.note) : std::string();
          g.entries.push_back(entry(*e, std::move(m), std::move(note)));
        }
        std::filesystem::remove_all(fill.dir);
      }
    }
  }

  const Config &c_;
  std::string root_;
  Report report_;
};

// Picks the parent directory from --dir, then a non-empty TMPDIR, then /var/tmp.
std::string make_root(const Config &c) {
  std::string parent = c.parent;
  if (parent.empty()) {
    const char *tmp = getenv("TMPDIR");
    parent = tmp && *tmp ? tmp : "/var/tmp";
  }
  std::string templ = parent + "/w8-bench-XXXXXX";
  // mkdtemp writes the name it chose over the six X's in the string itself, so templ holds the
  // real path afterwards and must be writable.
  if (!mkdtemp(templ.data())) {
    fprintf(stderr, "w8_bench: cannot make a directory in %s: %s\n", parent.c_str(), strerror(errno));
    exit(1);
  }
  return templ;
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv) {
  using namespace bench;
  const Config config = parse_args(argc, argv);
  // Set up before the directory exists, so that an interrupt during the run goes through measure,
  // which removes the data, instead of ending the process at once.
  install_interrupt_handler();
  const std::string root = make_root(config);
  fprintf(stderr, "w8_bench: data in %s\n", root.c_str());
  Report report = Bench(config, root).run();
  std::filesystem::remove_all(root);
  // The report goes to stdout and all progress to stderr, so redirecting stdout captures the
  // report alone.
  report.print(stdout);
  return 0;
}
