// damage_search: the damaged-file search's driver.
//
//   damage_search [--cases N] [--seed S] [--first N] [--jobs J] [--timeout SEC]
//                 [--out DIR] [--work DIR]
//     Builds the sound files (pages of 256, 512 and 4096 bytes), then runs
//     cases first .. first+N-1 of seed S: each damages a copy of one of them
//     and runs the workload on it in a child process with a time limit
//     (default 60 s), J at a time (default half the cores). Each distinct
//     fault site (an engine assertion, a sanitizer report by its kind and
//     first frame in the engine, a signal, a timeout, a call that broke its
//     contract) gets a directory under DIR (default damage-finds) holding
//     the damaged file of the lowest case that reached it, reduced to the
//     one change that reaches it alone when there is one, and a report.
//     Exits 1 when it found a fault site, 0 when every case passed.
//
//   damage_search --replay FILE --psize P --workload-seed X [--focus K] [--check-order]
//     Runs the workload of one case on a copy of FILE in this process,
//     printing every call that answered an error (what a report says to
//     run under a debugger). The copy lies in a new /tmp/damage-replay.*
//     directory, removed when the workload ends and left as it was when it
//     faults.
//
// A case passes when its child exits normally, whatever the engine
// answered: an error code is the sound answer to damage.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "search.h"

/* The sanitizers' settings for the search (the environment's ASAN_OPTIONS
 * and UBSAN_OPTIONS still override them): a forked child keeps the
 * parent's, so they are built in. An abort (an assertion, or the time
 * limit's SIGABRT) reports its stack; a huge allocation that damage asks
 * for fails as the engine expects instead of ending the process. */
extern "C" const char *__asan_default_options() {
  return "handle_abort=1:allocator_may_return_null=1:max_allocation_size_mb=2048:detect_leaks=1";
}
extern "C" const char *__ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

namespace damage_search {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  uint64_t cases = 1000, seed = 1, first = 0;
  unsigned jobs = 4, timeout = 60;
  std::string out = "damage-finds", work;
  std::string replay, run;
  unsigned psize = 4096;
  uint64_t workload_seed = 0;
  bool check_order = false;
  int focus = -1;
};

[[noreturn]] void usage(const char *why) {
  std::fprintf(stderr,
               "damage_search: %s\n"
               "usage: damage_search [--cases N] [--seed S] [--first N] [--jobs J] [--timeout SEC]\n"
               "                     [--out DIR] [--work DIR]\n"
               "       damage_search --replay FILE --psize P --workload-seed X [--focus K] [--check-order]\n",
               why);
  std::exit(2);
}

uint64_t number(const char *s) {
  char *end;
  errno = 0;
  const unsigned long long v = std::strtoull(s, &end, 0);
  if (errno || *end || end == s)
    usage("not a number");
  return v;
}

Options parse(int argc, char **argv) {
  Options o;
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  o.jobs = unsigned(cores > 1 ? cores / 2 : 1);
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--check-order") {
      o.check_order = true;
      continue;
    }
    if (i + 1 >= argc)
      usage(("missing value of " + a).c_str());
    const char *v = argv[++i];
    if (a == "--cases") o.cases = number(v);
    else if (a == "--seed") o.seed = number(v);
    else if (a == "--first") o.first = number(v);
    else if (a == "--jobs") o.jobs = unsigned(number(v));
    else if (a == "--timeout") o.timeout = unsigned(number(v));
    else if (a == "--out") o.out = v;
    else if (a == "--work") o.work = v;
    else if (a == "--replay") o.replay = v;
    else if (a == "--run") o.run = v;
    else if (a == "--psize") o.psize = unsigned(number(v));
    else if (a == "--workload-seed") o.workload_seed = number(v);
    else if (a == "--focus") o.focus = std::atoi(v);
    else usage(("unknown option " + a).c_str());
  }
  if (!o.jobs)
    o.jobs = 1;
  return o;
}

bool write_file(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(f);
}
std::string read_file(const std::string &path, size_t limit = size_t(-1)) {
  std::ifstream f(path, std::ios::binary);
  std::string s;
  char buf[65536];
  while (f && s.size() < limit) {
    f.read(buf, sizeof buf);
    s.append(buf, size_t(f.gcount()));
  }
  if (s.size() > limit)
    s.resize(limit);
  return s;
}

/* ---- The sound files ---------------------------------------------------- */

struct Sound {
  Content content;
  std::string bytes;
  FileMap map;
};

std::vector<Sound> build_sound_files(const std::string &work) {
  std::vector<Sound> out;
  for (unsigned ps : kPageSizes) {
    Sound s{Content(ps), {}, {}};
    const std::string path = work + "/sound-" + std::to_string(ps) + ".mdb";
    std::string err = build_sound_file(s.content, path);
    if (err.empty()) {
      s.bytes = read_file(path);
      err = s.map.read(s.bytes, ps);
    }
    if (!err.empty()) {
      std::fprintf(stderr, "damage_search: the sound file of %u-byte pages: %s\n", ps, err.c_str());
      std::exit(2);
    }
    // The depth of each tree, from the engine (the map walked them all).
    write_file(path, s.bytes);
    MDB_env *env;
    MDB_txn *txn;
    std::string depths;
    if (!mdb_env_create(&env) && !mdb_env_set_maxdbs(env, 16) &&
        !mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY | MDB_NOLOCK, 0644) &&
        !mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn)) {
      for (int k = 0; k < KIND_COUNT; k++) {
        MDB_dbi dbi;
        MDB_stat st;
        if (!mdb_dbi_open(txn, kKinds[k].name, 0, &dbi) && !mdb_stat(txn, dbi, &st))
          depths += std::string(" ") + kKinds[k].name + " " + std::to_string(st.ms_depth);
      }
      mdb_txn_abort(txn);
    }
    mdb_env_close(env);
    std::printf("sound file, %u-byte pages: %u pages, %zu fields; depth%s\n", ps, s.map.pages,
                s.map.fields.size(), depths.c_str());
    out.push_back(std::move(s));
  }
  return out;
}

/* ---- Cases -------------------------------------------------------------- */

struct Case {
  uint64_t n = 0;
  unsigned sound = 0; /* index into the sound files */
  std::vector<Damage> damage;
  uint64_t workload_seed = 0;
  bool check_order = false;
  int focus = -1;
};

/* The kind whose record or tree the damage wrote to first, or -1. */
int focus_of(const std::vector<Damage> &damage, const FileMap &map) {
  for (const Damage &d : damage)
    if (!d.writes.empty()) {
      const uint64_t at = d.writes[0].first;
      for (const auto &[record, kind] : map.records)
        if (at >= record && at < record + sizeof(MDB_db))
          return kind;
      const uint64_t pg = at / map.psize;
      return pg < map.pages && map.tree[pg] >= 0 ? map.tree[pg] : -1;
    }
  return -1;
}

/* Case n of the run, its damaged file in file. */
Case make_case(const Options &o, const std::vector<Sound> &sound, uint64_t n, std::string &file) {
  Case c;
  c.n = n;
  Rng rng(case_seed(o.seed, n, 0));
  c.sound = rng.below(sound.size());
  file = sound[c.sound].bytes;
  c.damage = damage_file(file, sound[c.sound].map, rng);
  c.workload_seed = case_seed(o.seed, n, 1);
  c.check_order = pages_whole(c.damage);
  c.focus = focus_of(c.damage, sound[c.sound].map);
  return c;
}

/* This program, which each case's child runs afresh: a forked copy would
 * inherit the parent's heap, and the same damage could then fault in
 * another way from one run to the next. */
std::string g_self;

/* The child: the workload run by a new image of this program, with stderr
 * to the slot's file and limits set. */
[[noreturn]] void child(const std::string &path, const std::string &err, const Case &c, unsigned psize) {
  setpgid(0, 0);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGXFSZ, SIG_IGN); /* a write past the file-size limit fails with EFBIG */
  const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int nul = open("/dev/null", O_WRONLY);
  if (fd >= 0)
    dup2(fd, 2);
  if (nul >= 0)
    dup2(nul, 1);
  rlimit fsize{rlim_t(128) << 20, rlim_t(128) << 20};
  setrlimit(RLIMIT_FSIZE, &fsize);
  rlimit core{0, 0};
  setrlimit(RLIMIT_CORE, &core);
  std::vector<std::string> args = {g_self, "--run", path, "--psize", std::to_string(psize),
                                   "--workload-seed", hex(c.workload_seed), "--focus", std::to_string(c.focus)};
  if (c.check_order)
    args.push_back("--check-order");
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(g_self.c_str(), argv.data());
  std::perror("execv");
  _exit(127);
}

/* ---- Fault sites -------------------------------------------------------- */

struct Frame {
  std::string func, file;
  int line = 0;
};

std::string basename_of(const std::string &p) {
  const size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

/* "    #3 0x55d4 in func(args) /path/file.cpp:12:5" */
bool parse_frame(const std::string &line, Frame *f) {
  size_t at = line.find_first_not_of(' ');
  if (at == std::string::npos || line[at] != '#')
    return false;
  const size_t in = line.find(" in ", at);
  if (in == std::string::npos)
    return false;
  std::string rest = line.substr(in + 4);
  const size_t sp = rest.rfind(' ');
  std::string where = sp == std::string::npos ? "" : rest.substr(sp + 1);
  std::string func = sp == std::string::npos ? rest : rest.substr(0, sp);
  for (const char *noise : {"(anonymous namespace)::", "damage_search::"})
    for (size_t p; (p = func.find(noise)) != std::string::npos;)
      func.erase(p, std::strlen(noise));
  if (const size_t paren = func.find('('); paren != std::string::npos && paren > 0)
    func.resize(paren);
  // "unsigned short mdb_load<unsigned short>" reads as "mdb_load".
  for (size_t open; (open = func.find('<')) != std::string::npos;) {
    size_t close = open, depth = 0;
    for (; close < func.size(); close++)
      if (func[close] == '<')
        depth++;
      else if (func[close] == '>' && --depth == 0)
        break;
    func.erase(open, close - open + 1);
  }
  if (const size_t sp2 = func.rfind(' '); sp2 != std::string::npos)
    func.erase(0, sp2 + 1);
  f->func = func;
  f->file.clear();
  f->line = 0;
  if (!where.empty() && where[0] != '(') {
    // path:line:column or path:line
    size_t c1 = where.rfind(':');
    std::string tail = c1 == std::string::npos ? "" : where.substr(c1 + 1);
    size_t c2 = c1 == std::string::npos || c1 == 0 ? std::string::npos : where.rfind(':', c1 - 1);
    if (c2 != std::string::npos && where.find_first_not_of("0123456789", c2 + 1) == c1) {
      f->file = where.substr(0, c2);
      f->line = std::atoi(where.c_str() + c2 + 1);
    } else if (!tail.empty() && tail.find_first_not_of("0123456789") == std::string::npos) {
      f->file = where.substr(0, c1);
      f->line = std::atoi(tail.c_str());
    } else {
      f->file = where;
    }
  }
  return true;
}

/* The frames of the first stack at or after line from. */
std::vector<Frame> stack_from(const std::vector<std::string> &lines, size_t from) {
  std::vector<Frame> out;
  for (size_t i = from; i < lines.size(); i++) {
    Frame f;
    if (parse_frame(lines[i], &f))
      out.push_back(f);
    else if (!out.empty())
      break;
  }
  return out;
}

bool in_engine(const Frame &f) { return f.file.find("/libraries/liblmdb/") != std::string::npos; }
bool in_driver(const Frame &f) { return f.file.find("/tests/fuzz/") != std::string::npos; }

/* Where a stack says the fault is: its first frame in an engine source
 * (past the inline accessors of the engine's headers and the allocation
 * wrappers),
 * else in the workload past the helpers that read results through (a value
 * the engine handed out that cannot be read), else its first frame. */
std::string site_of(const std::vector<Frame> &st, bool with_line = true) {
  auto name = [&](const Frame &f) {
    if (!with_line || f.file.empty())
      return f.func;
    return f.func + " (" + basename_of(f.file) + ":" + std::to_string(f.line) + ")";
  };
  for (const Frame &f : st)
    if (in_engine(f) && !basename_of(f.file).ends_with(".h"))
      return name(f);
  for (const Frame &f : st)
    if (in_engine(f))
      return name(f);
  static const char *const helpers[] = {"touch", "get", "get_at", "db_get", "put"};
  for (const Frame &f : st)
    if (in_driver(f) && std::find(std::begin(helpers), std::end(helpers), f.func) == std::end(helpers))
      return "a result read in " + name(f);
  return st.empty() ? std::string("an unknown place") : name(st[0]);
}

/* Digits and hex numbers of a message become N, so that one fault reads
 * the same in every case. */
std::string without_numbers(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
      out += s[i++];
      continue;
    }
    if (s[i] == '0' && i + 1 < s.size() && s[i + 1] == 'x')
      for (i += 2; i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])); i++)
        ;
    else
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
        i++;
    out += 'N';
  }
  return out;
}

std::string signal_name(int sig) {
  const char *d = sigabbrev_np(sig);
  return d ? std::string("SIG") + d : "signal " + std::to_string(sig);
}

/* The fault site of a finished child, or "" when the case passed. */
std::string classify(int status, bool timed_out, const std::string &err) {
  if (!timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return "";
  std::vector<std::string> lines;
  {
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);)
      lines.push_back(l);
  }
  auto find = [&](const char *needle) {
    for (size_t i = 0; i < lines.size(); i++)
      if (lines[i].find(needle) != std::string::npos)
        return i;
    return lines.size();
  };
  if (size_t i = find(kAssertMark); i < lines.size()) {
    // "<file>:<line>: Assertion '<expr>' failed in <func>()"
    std::string msg = lines[i].substr(lines[i].find(kAssertMark) + std::strlen(kAssertMark));
    const size_t colon = msg.find(": Assertion");
    std::string where = colon == std::string::npos ? msg : basename_of(msg.substr(0, colon));
    const size_t in = msg.rfind(" failed in ");
    std::string func = in == std::string::npos ? "" : msg.substr(in + 11);
    return "engine assertion in " + func + " (" + where + ")";
  }
  if (size_t i = find(kCheckMark); i < lines.size()) {
    std::string msg = lines[i].substr(lines[i].find(kCheckMark) + std::strlen(kCheckMark));
    return "result check: " + msg.substr(0, msg.find(" ("));
  }
  if (timed_out) {
    const size_t i = find("ERROR: AddressSanitizer");
    const std::vector<Frame> st = i < lines.size() ? stack_from(lines, i) : std::vector<Frame>();
    return st.empty() ? "timeout" : "timeout in " + site_of(st, false);
  }
  if (size_t i = find("runtime error: "); i < lines.size()) {
    std::string msg = lines[i].substr(lines[i].find("runtime error: ") + 15);
    msg = without_numbers(msg.substr(0, msg.find(", which")));
    if (msg.size() > 90)
      msg.resize(90);
    std::vector<Frame> st = stack_from(lines, i + 1);
    if (st.empty()) {
      // "path:line:col: runtime error"
      Frame f;
      const std::string loc = lines[i].substr(0, lines[i].find(": runtime error"));
      parse_frame("#0 0x0 in ? " + loc, &f);
      st.push_back(f);
    }
    return "ubsan " + msg + " in " + site_of(st);
  }
  if (size_t i = find("ERROR: LeakSanitizer"); i < lines.size())
    return "leak in " + site_of(stack_from(lines, i));
  if (size_t i = find("ERROR: AddressSanitizer: "); i < lines.size()) {
    std::string kind = lines[i].substr(lines[i].find("ERROR: AddressSanitizer: ") + 25);
    kind = kind.substr(0, kind.find(' '));
    if (!kind.empty() && kind.back() == ':')
      kind.pop_back();
    for (size_t j = i + 1; j < lines.size() && j < i + 4; j++) {
      if (lines[j].rfind("READ", 0) == 0 || lines[j].find("caused by a READ") != std::string::npos)
        kind += " read";
      else if (lines[j].rfind("WRITE", 0) == 0 || lines[j].find("caused by a WRITE") != std::string::npos)
        kind += " write";
    }
    return "asan " + kind + " in " + site_of(stack_from(lines, i));
  }
  if (WIFSIGNALED(status))
    return signal_name(WTERMSIG(status));
  std::string last;
  for (const std::string &l : lines)
    if (!l.empty())
      last = l;
  return "exit " + std::to_string(WEXITSTATUS(status)) + (last.empty() ? "" : ": " + without_numbers(last));
}

std::string slug(const std::string &site) {
  std::string s;
  for (char ch : site) {
    const bool keep = std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '.';
    if (keep)
      s += char(std::tolower(static_cast<unsigned char>(ch)));
    else if (!s.empty() && s.back() != '-')
      s += '-';
  }
  while (!s.empty() && s.back() == '-')
    s.pop_back();
  return s.substr(0, 90);
}

/* ---- The search --------------------------------------------------------- */

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

struct Site {
  std::string dir;
  uint64_t count = 0;
  std::vector<uint64_t> cases;
  Case first; /* the first case that reached it, reduced at the end */
  std::string file;
};

struct Slot {
  pid_t pid = 0;
  Case c;
  Clock::time_point start, aborted;
  bool timed_out = false;
  std::string dir;
};

class Search {
 public:
  Search(const Options &o, std::vector<Sound> sound, std::string work)
      : o_(o), sound_(std::move(sound)), work_(std::move(work)) {}

  int run() {
    std::error_code ec;
    fs::create_directories(o_.out, ec);
    slots_.resize(o_.jobs);
    for (unsigned i = 0; i < o_.jobs; i++) {
      slots_[i].dir = work_ + "/slot-" + std::to_string(i);
      fs::create_directories(slots_[i].dir, ec);
    }
    const auto begun = Clock::now();
    auto last_note = begun;
    uint64_t next = o_.first, done = 0;
    const uint64_t end = o_.first + o_.cases;
    unsigned running = 0;
    while ((next < end && !g_stop) || running) {
      for (Slot &s : slots_)
        if (!s.pid && next < end && !g_stop) {
          std::string file;
          s.c = make_case(o_, sound_, next++, file);
          launch(s, file);
          running++;
        }
      int status;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid > 0) {
        for (Slot &s : slots_)
          if (s.pid == pid) {
            const std::string err = finish(s, status);
            if (!g_stop)
              if (const std::string site = classify(status, s.timed_out, err); !site.empty())
                record(site, s.c, status, err);
            running--;
            done++;
          }
        continue;
      }
      const auto now = Clock::now();
      for (Slot &s : slots_)
        watch(s, now);
      if (now - last_note > std::chrono::seconds(15)) {
        last_note = now;
        const double secs = std::chrono::duration<double>(now - begun).count();
        std::printf("... %llu of %llu cases, %zu fault sites, %.1f cases/s\n",
                    static_cast<unsigned long long>(done), static_cast<unsigned long long>(o_.cases),
                    sites_.size(), double(done) / secs);
        std::fflush(stdout);
      }
      pause();
    }
    reduce();
    const double secs = std::chrono::duration<double>(Clock::now() - begun).count();
    return summary(done, secs);
  }

 private:
  const Options &o_;
  std::vector<Sound> sound_;
  std::string work_;
  std::vector<Slot> slots_;
  std::map<std::string, Site> sites_;

  std::string data_path(const Slot &s) const { return s.dir + "/data.mdb"; }
  static void pause() {
    struct timespec t = {0, 2000000};
    nanosleep(&t, nullptr);
  }

  void launch(Slot &s, const std::string &file) {
    if (!write_file(data_path(s), file)) {
      std::fprintf(stderr, "damage_search: cannot write %s\n", data_path(s).c_str());
      std::exit(2);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    s.timed_out = false;
    s.start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      std::exit(2);
    }
    if (pid == 0)
      child(data_path(s), s.dir + "/stderr.txt", s.c, sound_[s.c.sound].content.psize);
    setpgid(pid, pid);
    s.pid = pid;
  }

  /* The time limit: SIGABRT first, so that the sanitizer reports where the
   * child hangs, then SIGKILL. */
  void watch(Slot &s, Clock::time_point now) {
    if (!s.pid)
      return;
    if (g_stop) {
      kill(s.pid, SIGKILL);
    } else if (!s.timed_out && now - s.start > std::chrono::seconds(o_.timeout)) {
      s.timed_out = true;
      s.aborted = now;
      kill(s.pid, SIGABRT);
    } else if (s.timed_out && now - s.aborted > std::chrono::seconds(10)) {
      kill(s.pid, SIGKILL);
    }
  }

  /* The child's standard error; the slot is emptied for the next case. */
  std::string finish(Slot &s, int) {
    s.pid = 0;
    std::string err = read_file(s.dir + "/stderr.txt", 1 << 20);
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(s.dir, ec))
      fs::remove_all(entry.path(), ec);
    return err;
  }

  /* Runs c on file in the first slot (no other child runs): its site. */
  std::string run_alone(const Case &c, const std::string &file, int *status, std::string *err) {
    Slot &s = slots_[0];
    s.c = c;
    launch(s, file);
    while (waitpid(s.pid, status, WNOHANG) == 0) {
      watch(s, Clock::now());
      pause();
    }
    *err = finish(s, *status);
    return classify(*status, s.timed_out, *err);
  }

  /* A site keeps the case of the lowest number that reached it, whatever
   * order the children ended in, so that a run reports the same files
   * wherever it runs. */
  void record(const std::string &site, const Case &c, int status, const std::string &err) {
    Site &st = sites_[site];
    st.count++;
    st.cases.insert(std::upper_bound(st.cases.begin(), st.cases.end(), c.n), c.n);
    if (st.cases.size() > 20)
      st.cases.pop_back();
    const bool fresh = st.dir.empty();
    if (!fresh && c.n > st.first.n)
      return;
    st.dir = o_.out + "/" + slug(site);
    std::error_code ec;
    fs::create_directories(st.dir, ec);
    st.first = c;
    make_case(o_, sound_, c.n, st.file); /* the damaged file as the case began */
    write_report(site, st, status, err, "");
    if (fresh) {
      std::printf("fault site %zu: %s (case %llu, %s)\n", sites_.size(), site.c_str(),
                  static_cast<unsigned long long>(c.n), st.dir.c_str());
      std::fflush(stdout);
    }
  }

  void write_report(const std::string &site, const Site &st, int status, const std::string &err,
                    const std::string &note) {
    const Case &c = st.first;
    write_file(st.dir + "/data.mdb", st.file);
    const unsigned psize = sound_[c.sound].content.psize;
    std::ostringstream r;
    r << "fault site: " << site << "\n"
      << "case " << c.n << " of seed " << o_.seed << ", " << psize << "-byte pages\n"
      << "child: ";
    if (WIFSIGNALED(status))
      r << "ended by " << signal_name(WTERMSIG(status));
    else
      r << "exit " << WEXITSTATUS(status);
    r << "\n\ndamage of the sound file" << note << ":\n";
    for (const Damage &d : c.damage)
      r << "  " << d.what << "\n";
    r << "\nthe case made again with:\n  damage_search --seed " << o_.seed << " --first " << c.n
      << " --cases 1\n"
      << "data.mdb run in one process (under a debugger) with:\n  damage_search --replay data.mdb --psize "
      << psize << " --workload-seed " << hex(c.workload_seed) << " --focus " << c.focus
      << (c.check_order ? " --check-order" : "")
      << "\n\nthe child's standard error:\n"
      << err;
    write_file(st.dir + "/report.txt", r.str());
  }

  /* A site first reached by several changes keeps the one change that
   * reaches it alone, when there is one. */
  void reduce() {
    if (g_stop)
      return;
    for (auto &[site, st] : sites_) {
      if (st.first.damage.size() < 2)
        continue;
      for (const Damage &d : st.first.damage) {
        Case one = st.first;
        one.damage = {d};
        one.check_order = pages_whole(one.damage);
        one.focus = focus_of(one.damage, sound_[one.sound].map);
        std::string file = sound_[one.sound].bytes;
        apply(file, d);
        int status;
        std::string err;
        if (run_alone(one, file, &status, &err) != site)
          continue;
        const size_t was = st.first.damage.size();
        st.first = one;
        st.file = file;
        write_report(site, st, status, err,
                     " (the one of its " + std::to_string(was) + " changes that reaches the site alone)");
        break;
      }
    }
  }

  int summary(uint64_t done, double secs) {
    std::ostringstream s;
    s << done << " cases of seed " << o_.seed << " from case " << o_.first << " in " << int(secs) << " s: "
      << sites_.size() << " fault sites\n";
    for (const auto &[site, st] : sites_) {
      s << "  " << st.count << "x " << site << "\n      " << st.dir << "\n      cases";
      for (uint64_t n : st.cases)
        s << " " << n;
      s << (st.count > st.cases.size() ? " ...\n" : "\n");
    }
    write_file(o_.out + "/summary.txt", s.str());
    std::fputs(s.str().c_str(), stdout);
    if (g_stop)
      return 130;
    return sites_.empty() ? 0 : 1;
  }
};

/* A case's child: the workload on the file itself. */
int run_case(const Options &o) {
  WorkloadOptions w;
  w.path = o.run;
  w.seed = o.workload_seed;
  w.psize = o.psize;
  w.check_order = o.check_order;
  w.focus = o.focus;
  run_workload(w);
  return 0;
}

int replay(const Options &o) {
  const std::string dir = [] {
    std::string t = "/tmp/damage-replay.XXXXXX";
    return mkdtemp(t.data()) ? t : std::string();
  }();
  if (dir.empty())
    usage("cannot make a temporary directory");
  const std::string bytes = read_file(o.replay);
  if (bytes.empty() && !fs::exists(o.replay))
    usage(("cannot read " + o.replay).c_str());
  WorkloadOptions w;
  w.path = dir + "/data.mdb";
  write_file(w.path, bytes);
  w.seed = o.workload_seed;
  w.psize = o.psize;
  w.check_order = o.check_order;
  w.focus = o.focus;
  w.trace = true;
  run_workload(w);
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("the workload ran to its end\n");
  return 0;
}

}  // namespace
}  // namespace damage_search

int main(int argc, char **argv) {
  using namespace damage_search;
  const Options o = parse(argc, argv);
  if (!o.run.empty())
    return run_case(o);
  if (!o.replay.empty())
    return replay(o);
  std::error_code ec;
  g_self = fs::read_symlink("/proc/self/exe", ec).string();
  if (g_self.empty())
    usage("cannot find this program in /proc/self/exe");
  std::string work = o.work;
  bool own_work = false;
  if (work.empty()) {
    std::string t = "/tmp/damage-search.XXXXXX";
    if (!mkdtemp(t.data()))
      usage("cannot make a temporary directory");
    work = t;
    own_work = true;
  } else {
    fs::create_directories(work, ec);
  }
  struct sigaction sa = {};
  sa.sa_handler = on_stop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::printf("damage search: seed %llu, cases %llu from %llu, %u jobs, %u s per case\n",
              static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(o.cases),
              static_cast<unsigned long long>(o.first), o.jobs, o.timeout);
  Search search(o, build_sound_files(work), work);
  const int rc = search.run();
  if (own_work)
    fs::remove_all(work, ec);
  return rc;
}
