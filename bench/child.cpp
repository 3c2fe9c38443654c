// The child writes its outcome to a pipe as six lines (ok, ops/s, disk bytes,
// raw bytes, note, error) and leaves with _exit, so it flushes none of the
// parent's buffers and runs none of its destructors twice.
#include "child.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>

namespace bench {

volatile sig_atomic_t g_interrupted = 0;

namespace {

// Sets the flag and nothing more, since few calls are allowed inside a signal handler; the read
// loop in run_in_child acts on it.
void on_interrupt(int) { g_interrupted = 1; }

// A line break inside a note or error would shift the lines that parse counts, so each one becomes
// a space.
std::string one_line(std::string s) {
  for (char &c : s)
    if (c == '\n' || c == '\r')
      c = ' ';
  return s;
}

std::string serialize(const Outcome &o) {
  char numbers[128];
  // %.17g prints enough digits for a double to come back from the text unchanged.
  snprintf(numbers, sizeof numbers, "%d\n%.17g\n%llu\n%llu\n", o.ok ? 1 : 0, o.ops_per_sec,
           (unsigned long long)o.disk_bytes, (unsigned long long)o.raw_bytes);
  return numbers + one_line(o.note) + "\n" + one_line(o.error) + "\n";
}

bool parse(const std::string &text, Outcome *o) {
  std::istringstream in(text);
  std::string ok, ops, disk, raw;
  if (!std::getline(in, ok) || !std::getline(in, ops) || !std::getline(in, disk) || !std::getline(in, raw) ||
      !std::getline(in, o->note) || !std::getline(in, o->error))
    return false;
  o->ok = ok == "1";
  o->ops_per_sec = std::stod(ops);
  o->disk_bytes = std::stoull(disk);
  o->raw_bytes = std::stoull(raw);
  return true;
}

void write_all(int fd, const std::string &s) {
  for (size_t done = 0; done < s.size();) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0 && errno != EINTR)
      return;
    if (n > 0)
      done += size_t(n);
  }
}

[[noreturn]] void child_main(const Task &task, unsigned timeout_seconds, int out) {
  // The child inherits the parent's handlers, which would only set a flag here; with the default
  // action restored, a signal ends it.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // A value of 0 sets no timer, so the child could then run without limit.
  alarm(timeout_seconds);
  Outcome o;
  try {
    o = run_task(task);
  } catch (const std::exception &e) {
    o.ok = false;
    o.error = std::string("exception: ") + e.what();
  }
  write_all(out, serialize(o));
  _exit(0);
}

std::string death(int status, unsigned timeout_seconds) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGALRM)
      return "timed out after " + std::to_string(timeout_seconds) + " s";
    return std::string("died of signal ") + std::to_string(sig) + " (" + strsignal(sig) + ")";
  }
  return "exited with status " + std::to_string(WEXITSTATUS(status)) + " before reporting";
}

}  // namespace

void install_interrupt_handler() {
  struct sigaction sa = {};
  sa.sa_handler = on_interrupt;  // no SA_RESTART: a blocked read returns EINTR
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

Measurement run_in_child(const Task &task, unsigned timeout_seconds) {
  Measurement m;
  int fds[2];
  if (pipe(fds) != 0) {
    m.error = std::string("pipe: ") + strerror(errno);
    return m;
  }
  // Output still buffered at the fork would be copied into the child and could come out twice if
  // anything there flushed it.
  fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    m.error = std::string("fork: ") + strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return m;
  }
  if (pid == 0) {
    close(fds[0]);
    child_main(task, timeout_seconds, fds[1]);
  }
  // While the parent kept its own write end open, read would never report the end of the data.
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    // The pipe is drained before the wait: a child with more to write than the pipe holds would
    // otherwise block and never exit.
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, size_t(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      break;
    } else if (g_interrupted) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  struct rusage usage = {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peak_kib = usage.ru_maxrss;
  // The interrupt is checked first, as a killed child would otherwise be reported as dead by
  // signal. A child that exits with 0 but leaves fewer than six lines fails too, as "exited with
  // status 0 before reporting".
  if (g_interrupted)
    m.error = "interrupted";
  else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) || !parse(text, &m))
    m.error = death(status, timeout_seconds);
  return m;
}

}  // namespace bench
