// Error texts, the per-thread problem detail and the assertion line.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <regex.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_internals.h"

namespace {

TEST(Strerror, EveryEngineCodeHasItsText) {
  static const struct {
    int code;
    const char *text;
  } cases[] = {
      {0, "Successful return: 0"},
      {MDB_KEYEXIST, "MDB_KEYEXIST: Key/data pair already exists"},
      {MDB_NOTFOUND, "MDB_NOTFOUND: No matching key/data pair found"},
      {MDB_PAGE_NOTFOUND, "MDB_PAGE_NOTFOUND: Requested page not found"},
      {MDB_CORRUPTED, "MDB_CORRUPTED: Located page was wrong type"},
      {MDB_PANIC, "MDB_PANIC: Update of meta page failed or environment had fatal error"},
      {MDB_VERSION_MISMATCH, "MDB_VERSION_MISMATCH: Database environment version mismatch"},
      {MDB_INVALID, "MDB_INVALID: File is not an LMDB file"},
      {MDB_MAP_FULL, "MDB_MAP_FULL: Environment mapsize limit reached"},
      {MDB_DBS_FULL, "MDB_DBS_FULL: Environment maxdbs limit reached"},
      {MDB_READERS_FULL, "MDB_READERS_FULL: Environment maxreaders limit reached"},
      {MDB_TLS_FULL, "MDB_TLS_FULL: Thread-local storage keys full - too many environments open"},
      {MDB_TXN_FULL, "MDB_TXN_FULL: Transaction has too many dirty pages - transaction too big"},
      {MDB_CURSOR_FULL, "MDB_CURSOR_FULL: Internal error - cursor stack limit reached"},
      {MDB_PAGE_FULL, "MDB_PAGE_FULL: Internal error - page has no more space"},
      {MDB_MAP_RESIZED, "MDB_MAP_RESIZED: Database contents grew beyond environment mapsize"},
      {MDB_INCOMPATIBLE, "MDB_INCOMPATIBLE: Operation and DB incompatible, or DB flags changed"},
      {MDB_BAD_RSLOT, "MDB_BAD_RSLOT: Invalid reuse of reader locktable slot"},
      {MDB_BAD_TXN, "MDB_BAD_TXN: Transaction must abort, has a child, or is invalid"},
      {MDB_BAD_VALSIZE,
       "MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, or wrong DUPFIXED size"},
      {MDB_BAD_DBI, "MDB_BAD_DBI: The specified DBI handle was closed/changed unexpectedly"},
      {MDB_PROBLEM, "MDB_PROBLEM: Unexpected problem - txn should abort"},
      {MDB_BAD_CHECKSUM, "MDB_BAD_CHECKSUM: Page checksum mismatch"},
      {MDB_CRYPTO_FAIL, "MDB_CRYPTO_FAIL: Page encryption or decryption failed"},
      {MDB_ENV_ENCRYPTION, "MDB_ENV_ENCRYPTION: Environment encryption mismatch"},
  };
  static_assert(std::size(cases) == 25);
  mdb_strerror(MDB_PROBLEM); /* takes a detail an earlier failure on this thread left pending */
  for (const auto &c : cases) EXPECT_STREQ(mdb_strerror(c.code), c.text) << "code " << c.code;
}

TEST(Strerror, OtherCodesGetTheCLibraryText) {
  // The first two codes lie just outside each end of the engine's range, where a wrong bound would
  // index past its texts.
  for (int code : {MDB_KEYEXIST - 1, MDB_LAST_ERRCODE + 1, ENOMEM, EACCES, 100000}) {
    // Copied, because the C library may reuse its buffer when mdb_strerror asks for the same text.
    const std::string expected = std::strerror(code);
    EXPECT_EQ(mdb_strerror(code), expected) << "code " << code;
  }
}

TEST(ProblemDetail, LooseCountIsAppendedOnce) {
  mdb_problem_set_loose_count(3, 5);
  EXPECT_STREQ(mdb_strerror(MDB_PROBLEM),
               "MDB_PROBLEM: Unexpected problem - txn should abort: "
               "The loose count 3 is less than the size of the dirty list 5");
  // The lookup above used up the detail, so the same code now gives its plain text.
  EXPECT_STREQ(mdb_strerror(MDB_PROBLEM), "MDB_PROBLEM: Unexpected problem - txn should abort");
}

TEST(ProblemDetail, WaitsForTheNextEngineCodeWhateverItIs) {
  mdb_problem_set("mdb_page_touch no parent");
  // Neither success nor a system code takes the pending detail; it stays for the engine code
  // looked up next.
  EXPECT_STREQ(mdb_strerror(0), "Successful return: 0");
  EXPECT_EQ(mdb_strerror(ENOMEM), std::string(std::strerror(ENOMEM)));
  EXPECT_STREQ(mdb_strerror(MDB_NOTFOUND),
               "MDB_NOTFOUND: No matching key/data pair found: mdb_page_touch no parent");
  EXPECT_STREQ(mdb_strerror(MDB_NOTFOUND), "MDB_NOTFOUND: No matching key/data pair found");
}

TEST(ProblemDetail, NewerDetailReplacesOlder) {
  mdb_problem_set("mdb_page_unspill no parent");
  mdb_problem_set_loose_count(1, 2);
  // The largest 32-bit values must be printed in full and unsigned. The details set just before
  // must leave no trace.
  mdb_problem_set_loose_count(4294967295u, 4294967295ul);
  EXPECT_STREQ(mdb_strerror(MDB_PROBLEM),
               "MDB_PROBLEM: Unexpected problem - txn should abort: The loose count 4294967295 "
               "is less than the size of the dirty list 4294967295");
  // The same check in the other direction: a plain text replaces a pending count.
  mdb_problem_set_loose_count(1, 2);
  mdb_problem_set("should not happen, we deleted that item");
  EXPECT_STREQ(mdb_strerror(MDB_PROBLEM),
               "MDB_PROBLEM: Unexpected problem - txn should abort: "
               "should not happen, we deleted that item");
}

TEST(ProblemDetail, BelongsToItsThread) {
  mdb_problem_set("mdb_ovpage_free spilled dirty");
  // Points at text that belongs to this thread. The copy below records what it must still say at
  // the end.
  const char *mine = mdb_strerror(MDB_PROBLEM);
  const std::string expected = mine;
  // Leaves a second detail pending without looking it up, so the other thread has both a pending
  // detail and a finished text that it could disturb.
  mdb_problem_set("mdb_page_touch no parent");

  // Filled inside the thread, because the text it gets there need not outlive it.
  std::string other_plain, other_composed;
  std::thread([&] {
    // Must give the plain text although the main thread has a detail waiting.
    other_plain = mdb_strerror(MDB_PROBLEM);
    mdb_problem_set_loose_count(7, 8);
    other_composed = mdb_strerror(MDB_CORRUPTED);
  }).join();

  EXPECT_EQ(other_plain, "MDB_PROBLEM: Unexpected problem - txn should abort");
  EXPECT_EQ(other_composed,
            "MDB_CORRUPTED: Located page was wrong type: "
            "The loose count 7 is less than the size of the dirty list 8");
  EXPECT_EQ(mine, expected) << "another thread's lookups overwrote this thread's text";
  // The detail set before the other thread ran is still pending, so that thread's two lookups did
  // not use it up.
  EXPECT_STREQ(mdb_strerror(MDB_PROBLEM),
               "MDB_PROBLEM: Unexpected problem - txn should abort: mdb_page_touch no parent");
}

// ---- Assertion line -------------------------------------------------------

int hook_fd = -1;
// The hook is a plain function pointer and can capture nothing, so the descriptor reaches it
// through hook_fd, which is set only in the child.
void write_to_hook_fd(MDB_env *, const char *msg) {
  // Written straight to the descriptor: buffered output could be lost when the process aborts.
  ssize_t unused = write(hook_fd, msg, std::strlen(msg));
  (void)unused;
}

// Reads until the end of the pipe, which comes only after every copy of its write end is closed,
// including the reader's own.
std::string read_all(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

struct ChildResult {
  int status;
  std::string err, hook;
  std::string line; // the engine's line in err
};

// The line of text that holds the engine's assertion report, with its
// newline: whatever runs the child (an emulator, a sanitizer) may add lines
// of its own to its standard error.
std::string assertion_line_in(const std::string &text) {
  const size_t at = text.find(": Assertion '");
  if (at == std::string::npos)
    return "";
  const size_t begin = text.rfind('\n', at), end = text.find('\n', at);
  const size_t from = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(from, end == std::string::npos ? std::string::npos : end + 1 - from);
}

// Runs fail(env) in a child whose stderr and assertion hook go to pipes.
ChildResult run_failing_child(bool with_hook, void (*fail)(MDB_env *)) {
  int err_pipe[2], hook_pipe[2];
  EXPECT_EQ(pipe(err_pipe), 0);
  EXPECT_EQ(pipe(hook_pipe), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], STDERR_FILENO);
    close(err_pipe[0]);
    close(hook_pipe[0]);
    hook_fd = hook_pipe[1];
    MDB_env env{};
    if (with_hook) env.me_assert_func = write_to_hook_fd;
    fail(&env);
    _exit(0);
  }
  close(err_pipe[1]);
  close(hook_pipe[1]);
  ChildResult r{};
  r.hook = read_all(hook_pipe[0]);
  r.err = read_all(err_pipe[0]);
  r.line = assertion_line_in(r.err);
  close(err_pipe[0]);
  close(hook_pipe[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

// One line: file, line number, expression and function, each within its
// field width.
bool is_assertion_line(const std::string &text) {
  // Checks widths as well as shape: up to 100 characters of file, 200 of expression and 40 of
  // function.
  regex_t re;
  if (regcomp(&re, "^.{1,100}:[0-9]+: Assertion '.{1,200}' failed in .{1,40}\\(\\)\n$",
              REG_EXTENDED | REG_NOSUB) != 0)
    return false;
  bool match = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  // The newline count is needed besides the match, because without REG_NEWLINE a dot also matches
  // a newline and a text of several lines could pass.
  return match && std::count(text.begin(), text.end(), '\n') == 1;
}

TEST(Assertion, LineGoesToHookAndStderrThenAborts) {
  ChildResult r = run_failing_child(true, [](MDB_env *env) { mdb_test_assert(env); });
  ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status;
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  EXPECT_TRUE(is_assertion_line(r.line)) << r.err;
  EXPECT_NE(r.line.find("mdb_errors.cpp:"), std::string::npos) << r.err;
  EXPECT_NE(r.line.find(" failed in mdb_test_assert()\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.hook + "\n", r.line);
}

TEST(Assertion, LongTextsAreCutToTheirFieldWidths) {
  ChildResult r = run_failing_child(false, [](MDB_env *) {
    const std::string file(150, 'f'), expr(300, 'e'), func(60, 'u');
    mdb_assert_fail(nullptr, expr.c_str(), file.c_str(), func.c_str(), 42);
  });
  ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status;
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  EXPECT_EQ(r.line, std::string(100, 'f') + ":42: Assertion '" + std::string(200, 'e') +
                        "' failed in " + std::string(40, 'u') + "()\n");
  EXPECT_EQ(r.hook, "");
}

}  // namespace
