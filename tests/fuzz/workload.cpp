// The workload of a case: every read and write path of the engine on one
// damaged file. Open; in a read-only transaction walk every database both
// ways, run the duplicate and MULTIPLE operations, gets and every kind of
// positioning; copy the environment plainly and compacted and walk the
// copies; then, in write transactions, put (new keys, overwrites, big
// values, duplicates, MULTIPLE, APPEND, RESERVE, CURRENT), delete (keys,
// pairs, runs through a cursor, a whole database, in a nested transaction
// too), drop, commit; reopen and walk again. Whatever a call answers, the
// workload goes on: an error code is the sound answer to damage.
//
// Each result a call reports as set is read through, so that a pointer out
// of bounds shows under the sanitizers where the engine handed it out.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "search.h"

namespace damage_search {

namespace {

// Volatile, so the compiler must keep the sums that touch stores here and with them the reads of
// the bytes.
volatile uint64_t g_sink;
// Only the address of this byte matters: an MDB_val pointing at it has not been filled by the
// engine.
char g_unset_mark;

/* Reads every byte of v. */
void touch(const MDB_val &v) {
  const unsigned char *p = static_cast<const unsigned char *>(v.mv_data);
  uint64_t h = 0;
  for (uint32_t i = 0; i < v.mv_size; i++)
    h = (h ^ p[i]) * 0x100000001B3ull;
  g_sink = g_sink + h;
}

// The size is deliberately absurd and the pointer leads to a single byte, so such a value must
// pass is_unset before it is read. is_unset looks at the pointer alone: a call that changed just
// the size still counts as having set nothing.
MDB_val unset() { return MDB_val{0xDEAD, &g_unset_mark}; }
bool is_unset(const MDB_val &v) { return v.mv_data == &g_unset_mark; }
// Borrows the string's bytes, so the string must outlive the use of the MDB_val and stay
// unmodified meanwhile.
MDB_val val(const std::string &s) { return MDB_val{uint32_t(s.size()), const_cast<char *>(s.data())}; }
MDB_val val(std::string &&) = delete; /* would point into a temporary */
// Copies the bytes, so the result stays valid after the cursor moves or a write changes the page.
std::string str(const MDB_val &v) { return std::string(static_cast<const char *>(v.mv_data), v.mv_size); }

const char *op_name(MDB_cursor_op op) {
  // Indexed by the enum's value, so the names must keep the order of MDB_cursor_op.
  static const char *const names[] = {
      "MDB_FIRST",     "MDB_FIRST_DUP",  "MDB_GET_BOTH",      "MDB_GET_BOTH_RANGE", "MDB_GET_CURRENT",
      "MDB_GET_MULTIPLE", "MDB_LAST",    "MDB_LAST_DUP",      "MDB_NEXT",           "MDB_NEXT_DUP",
      "MDB_NEXT_MULTIPLE", "MDB_NEXT_NODUP", "MDB_PREV",      "MDB_PREV_DUP",       "MDB_PREV_NODUP",
      "MDB_SET",       "MDB_SET_KEY",    "MDB_SET_RANGE",     "MDB_PREV_MULTIPLE"};
  // The cast turns a negative value into a huge one, so one comparison guards both ends of the
  // table.
  return unsigned(op) < sizeof names / sizeof names[0] ? names[op] : "?";
}

/* The operations that hand out the key they move to. */
bool gives_key(MDB_cursor_op op) {
  // SET_KEY also returns a key, but its slot already holds the caller's key, so the unset mark
  // could not show whether the engine replaced it.
  switch (op) {
  case MDB_FIRST: case MDB_LAST: case MDB_NEXT: case MDB_PREV: case MDB_NEXT_NODUP: case MDB_PREV_NODUP:
  case MDB_GET_CURRENT:
    return true;
  default:
    return false;
  }
}
/* The operations that take the key (and with GET_BOTH the value) given. */
bool takes_key(MDB_cursor_op op) {
  return op == MDB_SET || op == MDB_SET_KEY || op == MDB_SET_RANGE || op == MDB_GET_BOTH ||
         op == MDB_GET_BOTH_RANGE;
}
bool takes_data(MDB_cursor_op op) { return op == MDB_GET_BOTH || op == MDB_GET_BOTH_RANGE; }
/* GET_MULTIPLE may succeed with nothing to hand out. */
bool gives_data(MDB_cursor_op op) { return op != MDB_GET_BOTH && op != MDB_GET_MULTIPLE; }

// With reverse the bytes are compared from the last one back; when one string runs out, the
// shorter sorts first. "ab" against "b" gives -1 forward ('a' < 'b') but 1 in reverse, where the
// 'b's match and the longer string sorts later.
int cmp_bytes(const std::string &a, const std::string &b, bool reverse) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    // The conversion to unsigned char puts bytes from 0x80 up after the ASCII ones, whatever the
    // sign of char.
    const unsigned char x = reverse ? a[a.size() - 1 - i] : a[i];
    const unsigned char y = reverse ? b[b.size() - 1 - i] : b[i];
    if (x != y)
      return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size();
}
int cmp_int(const std::string &a, const std::string &b) {
  // Integers are compared as such only when both have the same size, 4 or 8 bytes. A damaged file
  // can yield other sizes, and these fall back to byte order instead of overrunning x and y in
  // memcpy.
  if (a.size() == b.size() && (a.size() == 4 || a.size() == 8)) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data(), a.size());
    std::memcpy(&y, b.data(), b.size());
    return x < y ? -1 : x > y;
  }
  return cmp_bytes(a, b, false);
}
int key_order(unsigned flags, const std::string &a, const std::string &b) {
  return flags & MDB_INTEGERKEY ? cmp_int(a, b) : cmp_bytes(a, b, flags & MDB_REVERSEKEY);
}
int dup_order(unsigned flags, const std::string &a, const std::string &b) {
  return flags & MDB_INTEGERDUP ? cmp_int(a, b) : cmp_bytes(a, b, flags & MDB_REVERSEDUP);
}

void on_assert(MDB_env *, const char *msg) {
  // The mark at the start of the line lets the message be told from other output on stderr.
  std::fprintf(stderr, "%s%s\n", kAssertMark, msg);
  std::fflush(stderr);
}

constexpr uint64_t kWalkCap = 1000000; /* a damaged tree may hold more than it says */
constexpr unsigned kSamples = 48;

// Owns copies of both parts, so a pair read in one transaction can be used in later ones.
struct Pair {
  std::string key, data;
};

struct Run {
  // A reference: the options must outlive the Run.
  const WorkloadOptions &o;
  Content c;
  // The random choices of the case come from this one stream, so adding or removing a draw shifts
  // the choices after it.
  Rng rng;
  // The environment that read_txn and write_txns work on; copies swaps a copy in here for a while.
  MDB_env *env = nullptr;
  // Completed once in run and used again for the reopening, so both openings map the file the same
  // way.
  unsigned env_flags = MDB_NOSUBDIR | MDB_NOSYNC;
  // Filled by the first read and not updated by the writes, so a sampled key may be gone by the
  // time it is used.
  std::vector<Pair> samples[KIND_COUNT];

  Run(const WorkloadOptions &opts) : o(opts), c(opts.psize), rng(opts.seed) {}

  /* Traces the answers other than "not found" and "exists". */
  int note(const char *what, int rc) {
    if (o.trace && rc && rc != MDB_NOTFOUND && rc != MDB_KEYEXIST)
      std::printf("  %-44s %d %s\n", what, rc, mdb_strerror(rc));
    // The code comes back unchanged, so a call can be wrapped in note inside a condition and
    // tracing does not alter the flow.
    return rc;
  }
  void phase(const char *what) {
    if (o.trace)
      std::printf("%s\n", what);
  }
  /* Ends the case: site names the broken contract, detail the instance. */
  [[noreturn]] void broken(const std::string &site, const std::string &detail = "") {
    std::fprintf(stderr, "%s%s (%s)\n", kCheckMark, site.c_str(), detail.c_str());
    std::fflush(stderr);
    std::exit(kCheckExit);
  }

  /* mdb_cursor_get with its contract checked: a success sets what the
   * operation hands out, and what it hands out can be read. */
  int get(MDB_cursor *cur, MDB_val *k, MDB_val *d, MDB_cursor_op op) {
    // Slots that carry no input are marked unset before the call. For MDB_NEXT both are marked;
    // for MDB_SET the key stays as given and the data is marked; for GET_BOTH both stay.
    if (!takes_key(op))
      *k = unset();
    if (!takes_data(op))
      *d = unset();
    const int rc = mdb_cursor_get(cur, k, d, op);
    if (rc == 0) {
      if (gives_key(op) && is_unset(*k))
        broken(std::string("success without a key: ") + op_name(op), "mdb_cursor_get");
      if (gives_data(op) && is_unset(*d))
        broken(std::string("success without data: ") + op_name(op), "mdb_cursor_get");
      // Some operations leave the key alone: after LAST_DUP it may still be the mark, and reading
      // it would run 0xDEAD (57005) bytes from a one-byte variable.
      if (!is_unset(*k))
        touch(*k);
      if (!is_unset(*d))
        touch(*d);
    }
    return rc;
  }
  int get_at(MDB_cursor *cur, const std::string &key, MDB_cursor_op op, const std::string *data = nullptr) {
    // GET_BOTH and GET_BOTH_RANGE need data; without it the mark itself would go in as the value
    // to find. What the call hands out is checked in get and then dropped, leaving the caller the
    // code and the cursor's position.
    MDB_val k = val(key), d = data ? val(*data) : unset();
    return get(cur, &k, &d, op);
  }
  int db_get(MDB_txn *txn, MDB_dbi dbi, const std::string &key) {
    MDB_val k = val(key), d = unset();
    const int rc = mdb_get(txn, dbi, &k, &d);
    if (rc == 0) {
      if (is_unset(d))
        broken("success without data: mdb_get", "mdb_get");
      touch(d);
    }
    return rc;
  }

  /* ---- Opening ---- */

  int open_env(const std::string &path, unsigned flags, MDB_env **out) {
    MDB_env *e = nullptr;
    // The number of databases must be set before mdb_env_open, and the assert handler is in place
    // by then so that failures during opening are reported too.
    int rc = mdb_env_create(&e);
    if (!rc)
      rc = mdb_env_set_maxdbs(e, 16);
    if (!rc)
      rc = mdb_env_set_assert(e, on_assert);
    if (!rc)
      rc = mdb_env_open(e, path.c_str(), flags, 0644);
    if (rc) {
      // A handle whose opening failed must still be closed to free it. The caller then gets null
      // together with the error.
      mdb_env_close(e);
      e = nullptr;
    }
    *out = e;
    return rc;
  }

  int open_db(MDB_txn *txn, int kind, MDB_dbi *dbi) {
    // A negative kind means the unnamed main database. The flags are 0, without MDB_CREATE, so a
    // name the file lacks is an error and not a new database.
    return mdb_dbi_open(txn, kind < 0 ? nullptr : kKinds[kind].name, 0, dbi);
  }
  // These flags come from the table of kinds, not from the open handle, so the order checks and
  // the choice of operations rest on what a kind should be.
  unsigned flags_of(int kind) const { return kind < 0 ? 0 : kKinds[kind].flags; }

  /* ---- Reads ---- */

  /* Walks the database one way; with check_order the pairs must come in
   * order and, when the walk ends at the end, as many as the record says. */
  void walk(MDB_txn *txn, MDB_dbi dbi, int kind, bool forward, bool sample) {
    MDB_cursor *cur;
    if (note("cursor_open", mdb_cursor_open(txn, dbi, &cur)))
      return;
    const unsigned flags = flags_of(kind);
    MDB_val k, d;
    std::string pk, pd;
    uint64_t n = 0, seen = 0;
    int rc = get(cur, &k, &d, forward ? MDB_FIRST : MDB_LAST);
    for (; rc == 0 && n < kWalkCap; rc = get(cur, &k, &d, forward ? MDB_NEXT : MDB_PREV)) {
      // With neither check nor sampling the copies are not needed: get has already read the bytes.
      if (!o.check_order && !sample) {
        n++;
        continue;
      }
      std::string key = str(k), data = str(d);
      if (o.check_order && n > 0) {
        int order = key_order(flags, pk, key);
        // Equal keys are in order only with MDB_DUPSORT, where the values decide. The same pair
        // twice gives 0, which fails the check in both directions.
        if (order == 0 && (flags & MDB_DUPSORT))
          order = dup_order(flags, pd, data);
        if (forward ? order >= 0 : order <= 0)
          broken(std::string("walk ") + (forward ? "forward" : "back") + " out of order",
                 std::string(kind < 0 ? "main" : kKinds[kind].name) + " after " + std::to_string(n) + " pairs");
      }
      n++;
      // The first 48 pairs are all kept. seen starts counting only then, so the next 48 each
      // replace a random slot, and after that the chance falls as 48/seen: one half at seen = 96.
      if (sample && kind >= 0 && (samples[kind].size() < kSamples || rng.below(++seen) < kSamples)) {
        Pair p{key, data};
        if (samples[kind].size() < kSamples)
          samples[kind].push_back(p);
        else
          samples[kind][rng.below(kSamples)] = p;
      }
      // The previous pair is remembered by swapping, which spares a copy; key and data are not
      // used after this.
      pk.swap(key);
      pd.swap(data);
    }
    note(forward ? "walk forward ended" : "walk back ended", rc == MDB_NOTFOUND ? 0 : rc);
    mdb_cursor_close(cur);
    // Only MDB_NOTFOUND shows that the walk reached the end. A walk stopped at kWalkCap leaves rc
    // at 0, and its count proves nothing about the record.
    if (o.check_order && rc == MDB_NOTFOUND) {
      MDB_stat st;
      if (mdb_stat(txn, dbi, &st) == 0 && st.ms_entries != n)
        broken(std::string("walk ") + (forward ? "forward" : "back") + " at odds with the record",
               std::string(kind < 0 ? "main" : kKinds[kind].name) + ": " + std::to_string(n) + " pairs, " +
                   std::to_string(st.ms_entries) + " recorded");
    }
  }

  /* The per-key operations of sorted duplicates, forward and back. */
  void dup_ops(MDB_txn *txn, MDB_dbi dbi, int kind) {
    MDB_cursor *cur;
    if (note("cursor_open", mdb_cursor_open(txn, dbi, &cur)))
      return;
    const bool fixed = flags_of(kind) & MDB_DUPFIXED;
    MDB_val k, d;
    uint64_t n = 0;
    // The inner operations stay within the current key and their failures do not end the loop:
    // MDB_NEXT_NODUP goes on to the next key from whichever duplicate the cursor stands on.
    for (int rc = get(cur, &k, &d, MDB_FIRST); rc == 0 && n < kWalkCap; rc = get(cur, &k, &d, MDB_NEXT_NODUP), n++) {
      note("LAST_DUP", get(cur, &k, &d, MDB_LAST_DUP));
      note("PREV_DUP", get(cur, &k, &d, MDB_PREV_DUP));
      note("FIRST_DUP", get(cur, &k, &d, MDB_FIRST_DUP));
      note("NEXT_DUP", get(cur, &k, &d, MDB_NEXT_DUP));
      note("GET_CURRENT", get(cur, &k, &d, MDB_GET_CURRENT));
      if (fixed) {
        note("GET_MULTIPLE", get(cur, &k, &d, MDB_GET_MULTIPLE));
        // The body is empty because get reads through each batch itself. The limit of 64 keeps one
        // key with a damaged chain of pages from holding up the walk.
        for (unsigned i = 0; i < 64 && get(cur, &k, &d, MDB_NEXT_MULTIPLE) == 0; i++)
          ;
        note("PREV_MULTIPLE", get(cur, &k, &d, MDB_PREV_MULTIPLE));
      }
    }
    n = 0;
    for (int rc = get(cur, &k, &d, MDB_LAST); rc == 0 && n < kWalkCap; rc = get(cur, &k, &d, MDB_PREV_NODUP), n++) {
      note("FIRST_DUP", get(cur, &k, &d, MDB_FIRST_DUP));
      note("NEXT_DUP", get(cur, &k, &d, MDB_NEXT_DUP));
      note("LAST_DUP", get(cur, &k, &d, MDB_LAST_DUP));
    }
    if (fixed) {
      // PREV_MULTIPLE from an unpositioned cursor starts at the last key.
      mdb_cursor_close(cur);
      // This must return on failure: the earlier cursor is already closed, and the close at the
      // end would otherwise be given it again.
      if (note("cursor_open", mdb_cursor_open(txn, dbi, &cur)))
        return;
      for (unsigned i = 0; i < 64 && get(cur, &k, &d, MDB_PREV_MULTIPLE) == 0; i++)
        ;
    }
    mdb_cursor_close(cur);
  }

  /* Keys to look up: the sampled ones, keys of the sound file (some of them
   * deleted there) and keys just past them. */
  std::vector<Pair> probes(int kind) {
    std::vector<Pair> p = samples[kind];
    for (unsigned i = 0; i < 24; i++) {
      // With a count of 100 the index runs from 0 to 111, so a few probes lie past the last key.
      // The 2 keeps the range from being empty when the count is 0.
      const uint32_t at = rng.below(c.count[kind] + c.count[kind] / 10 + 2);
      const std::vector<std::string> vs = c.values(kind, at);
      p.push_back(Pair{c.key(kind, at), vs[rng.below(vs.size())]});
    }
    return p;
  }

  void lookups(MDB_txn *txn, MDB_dbi dbi, int kind) {
    MDB_cursor *cur;
    if (note("cursor_open", mdb_cursor_open(txn, dbi, &cur)))
      return;
    const bool dups = flags_of(kind) & MDB_DUPSORT;
    MDB_val k, d;
    // The cursor is shared by all probes, so each one starts from wherever the previous one left
    // it, even after an error.
    for (const Pair &p : probes(kind)) {
      note("mdb_get", db_get(txn, dbi, p.key));
      note("SET", get_at(cur, p.key, MDB_SET));
      note("SET_KEY", get_at(cur, p.key, MDB_SET_KEY));
      // For "ab" these are "ab", "a", "ab\xff" and "ab\0": the key itself, a prefix before it, and
      // two keys that follow it in plain byte order. An empty key stays empty, as substr clamps
      // the wrapped length.
      const std::string near[] = {p.key, p.key.substr(0, p.key.size() - 1), p.key + '\xff', p.key + '\0'};
      const std::string &at = near[rng.below(4)];
      if (!at.empty()) {
        note("SET_RANGE", get_at(cur, at, MDB_SET_RANGE));
        note("NEXT", get(cur, &k, &d, MDB_NEXT));
        // Two steps back after one forward, so the cursor passes its starting point and may cross
        // a page boundary in each direction.
        note("PREV", get(cur, &k, &d, MDB_PREV));
        note("PREV", get(cur, &k, &d, MDB_PREV));
        note("GET_CURRENT", get(cur, &k, &d, MDB_GET_CURRENT));
      }
      if (dups) {
        note("GET_BOTH", get_at(cur, p.key, MDB_GET_BOTH, &p.data));
        note("NEXT_DUP", get(cur, &k, &d, MDB_NEXT_DUP));
        // A prefix sorts no later than the whole value in plain byte order, so the range lookup
        // can stop at this value or at an earlier one.
        const std::string lower = p.data.substr(0, p.data.size() / 2);
        note("GET_BOTH_RANGE", get_at(cur, p.key, MDB_GET_BOTH_RANGE, &lower));
        note("PREV_DUP", get(cur, &k, &d, MDB_PREV_DUP));
        if (flags_of(kind) & MDB_DUPFIXED)
          note("GET_MULTIPLE", get(cur, &k, &d, MDB_GET_MULTIPLE));
      }
    }
    mdb_cursor_close(cur);
  }

  /* Every database; with full also the duplicate operations and lookups. */
  void read_all(MDB_txn *txn, bool full, bool sample) {
    MDB_dbi dbi;
    MDB_stat st;
    if (!note("dbi_open main", open_db(txn, -1, &dbi))) {
      // The main database holds the records of the named ones. It is walked but not sampled, since
      // samples has no slot for kind -1.
      walk(txn, dbi, -1, true, false);
      walk(txn, dbi, -1, false, false);
    }
    for (int kind = 0; kind < KIND_COUNT; kind++) {
      if (note(kKinds[kind].name, open_db(txn, kind, &dbi)))
        continue;
      note("mdb_stat", mdb_stat(txn, dbi, &st));
      // Only the forward walk samples; sampling in both would offer each pair twice.
      walk(txn, dbi, kind, true, sample);
      walk(txn, dbi, kind, false, false);
      if (!full)
        continue;
      if (flags_of(kind) & MDB_DUPSORT)
        dup_ops(txn, dbi, kind);
      lookups(txn, dbi, kind);
    }
  }

  void read_txn(bool full, bool sample) {
    MDB_txn *txn;
    if (note("begin read-only", mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn)))
      return;
    read_all(txn, full, sample);
    // There is nothing to commit. Handles first opened in this transaction go with it, so later
    // transactions open their databases again.
    mdb_txn_abort(txn);
  }

  /* ---- Copies ---- */

  void copies() {
    const char *names[2] = {"-copy", "-compact"};
    for (unsigned compact = 0; compact < 2; compact++) {
      const std::string to = o.path + names[compact];
      // mdb_env_copy2 creates its target and fails if the file exists, so a copy left by an
      // earlier run has to go first.
      unlink(to.c_str());
      if (note(names[compact], mdb_env_copy2(env, to.c_str(), compact ? MDB_CP_COMPACT : 0)) == 0) {
        MDB_env *copy;
        // MDB_NOLOCK keeps a lock file from appearing beside the copy, so removing the one file
        // cleans up.
        if (!note("open copy", open_env(to, MDB_NOSUBDIR | MDB_RDONLY | MDB_NOLOCK, &copy))) {
          // read_txn works on the member env, so the copy takes its place for the walk. The second
          // swap must come before the close, which would otherwise end the original environment.
          std::swap(env, copy);
          read_txn(false, false);
          std::swap(env, copy);
          mdb_env_close(copy);
        }
      }
      // Reached after a failed copy too, so a partial file does not stay behind.
      unlink(to.c_str());
    }
  }

  /* ---- Writes ---- */

  std::string sample_key(int kind) {
    // The test for empty comes first, so pick is not given an empty vector; the key is then
    // generated, with an index up to 3 past the last.
    if (!samples[kind].empty() && rng.chance(70))
      return rng.pick(samples[kind]).key;
    return c.key(kind, rng.below(c.count[kind] + 4));
  }
  /* A key the sound file does not hold. */
  std::string new_key(int kind) {
    // Only the first byte is replaced, so the key keeps the size an integer key needs. The | 1
    // makes that byte odd: 0x40 becomes 0x41.
    if (kind == INTKEY)
      return std::string(c.key(kind, rng.below(c.count[kind] * 2))).replace(0, 1, 1, char(rng.next() | 1));
    return rng.chance(50) ? c.key(kind, c.count[kind] + rng.below(1000)) : sample_key(kind) + "x";
  }

  int put(MDB_txn *txn, MDB_dbi dbi, const std::string &key, const std::string &value, unsigned flags) {
    MDB_val k = val(key), d = val(value);
    const int rc = mdb_put(txn, dbi, &k, &d, flags);
    // With MDB_NOOVERWRITE a refusal points d at the value already stored, which is read through
    // like any other result.
    if (rc == MDB_KEYEXIST && !is_unset(d))
      touch(d);
    return rc;
  }

  void puts(MDB_txn *txn, MDB_dbi dbi, int kind) {
    const unsigned flags = flags_of(kind);
    const bool dups = flags & MDB_DUPSORT;
    for (unsigned i = 0; i < 12; i++)
      note("put new", put(txn, dbi, new_key(kind), c.new_value(kind, rng), rng.chance(30) ? MDB_NOOVERWRITE : 0));
    for (unsigned i = 0; i < 12; i++)
      note("put over", put(txn, dbi, sample_key(kind), c.new_value(kind, rng), 0));
    note("put NOOVERWRITE", put(txn, dbi, sample_key(kind), c.new_value(kind, rng), MDB_NOOVERWRITE));
    if (dups) {
      // Enough values under one key to turn its sub-page into a sub-database.
      const std::string key = sample_key(kind);
      // With a page size of 4096 this gives 8 to 519 values.
      const unsigned n = 8 + rng.below(c.psize / 8);
      for (unsigned i = 0; i < n; i++)
        note("put dup", put(txn, dbi, key, c.new_value(kind, rng), 0));
      if (!samples[kind].empty()) {
        const Pair &p = rng.pick(samples[kind]);
        note("put NODUPDATA", put(txn, dbi, p.key, p.data, MDB_NODUPDATA));
      }
      // Appending needs a value that sorts after the key's last one, hence the 0xFF bytes. DUPFIX
      // takes exactly 4, as its values share one size.
      note("put APPENDDUP", put(txn, dbi, sample_key(kind), std::string(kind == DUPFIX ? 4 : 11, '\xff'), MDB_APPENDDUP));
    } else {
      const std::string key = new_key(kind);
      // MDB_RESERVE is not for databases with MDB_DUPSORT, hence this branch. With 4096-byte pages
      // the size is 1 to 12288, so the value may fit in a page or need several of its own. The
      // null pointer serves as the unset mark here.
      MDB_val k = val(key), d{uint32_t(1 + rng.below(3 * c.psize)), nullptr};
      if (note("put RESERVE", mdb_put(txn, dbi, &k, &d, MDB_RESERVE)) == 0) {
        if (!d.mv_data)
          broken("success without data: MDB_RESERVE", "mdb_put");
        // The whole reserved space is written at once, since the pointer is good only until the
        // next update or the end of the transaction.
        std::memset(d.mv_data, 'r', d.mv_size);
      }
    }
    note("put APPEND", put(txn, dbi, c.key(kind, c.count[kind] + 5000), c.new_value(kind, rng), MDB_APPEND));

    MDB_cursor *cur;
    if (note("cursor_open", mdb_cursor_open(txn, dbi, &cur)))
      return;
    MDB_val k, d;
    for (unsigned i = 0; i < 6; i++) {
      // SET_RANGE may land on a later key than the one asked for, so GET_CURRENT fetches the key
      // the cursor really stands on, which MDB_CURRENT must be given.
      if (get_at(cur, sample_key(kind), MDB_SET_RANGE) || get(cur, &k, &d, MDB_GET_CURRENT))
        continue;
      // Key and value are copied because k and d point into a page that the put may rewrite.
      const std::string key = str(k);
      std::string value = rng.chance(50) ? str(d) : c.new_value(kind, rng);
      // The longer value makes the entry change size in place; DUPFIX is left out because its
      // values must keep their length.
      if (rng.chance(50) && kind != DUPFIX)
        value += "++";
      MDB_val kk = val(key), dd = val(value);
      note("cursor_put CURRENT", mdb_cursor_put(cur, &kk, &dd, MDB_CURRENT));
    }
    if (kind == DUPFIX) {
      std::vector<uint32_t> vs(2 + rng.below(3 * c.psize / 4));
      for (uint32_t &v : vs)
        v = uint32_t(rng.next());
      // MDB_MULTIPLE takes two MDB_vals: the first gives the size of one element and the array,
      // the second the number of elements, which the engine overwrites with the number written.
      MDB_val many[2] = {{4, vs.data()}, {uint32_t(vs.size()), nullptr}};
      const std::string key = rng.chance(50) ? sample_key(kind) : new_key(kind);
      MDB_val kk = val(key);
      note("cursor_put MULTIPLE", mdb_cursor_put(cur, &kk, many, MDB_MULTIPLE));
    }
    mdb_cursor_close(cur);
  }

  /* A value as large as the file, put and deleted: the transaction's next
   * page then lies past the end of the file, where a damaged reference may
   * point, and the reads that follow in the transaction meet it. */
  void beyond_end(MDB_txn *txn, MDB_dbi big, size_t file_size) {
    const std::string key = "zzbig";
    // The size is held between 1 MiB and 8 MiB: a 100 KiB file gets a 1 MiB value, a 3 MiB file
    // one of 3 MiB, and a 20 MiB file one of 8 MiB.
    std::string value(std::min<size_t>(std::max<size_t>(file_size, 1u << 20), 8u << 20), 'z');
    note("put past the end", put(txn, big, key, value, 0));
    MDB_val k = val(key);
    note("del past the end", mdb_del(txn, big, &k, nullptr));
  }

  /* The deletion's follow-ups: the cursor stands on the next entry. */
  void deletes(MDB_txn *txn, MDB_dbi dbi, int kind) {
    const bool dups = flags_of(kind) & MDB_DUPSORT;
    MDB_cursor *cur;
    if (note("cursor_open", mdb_cursor_open(txn, dbi, &cur)))
      return;
    MDB_val k, d;
    for (unsigned i = 0; i < (kind == o.focus ? 32u : 8u); i++) {
      if (get_at(cur, sample_key(kind), MDB_SET_RANGE))
        continue;
      // MDB_NODUPDATA removes all values of the key, 0 just the pair under the cursor.
      note("cursor_del", mdb_cursor_del(cur, dups && rng.chance(50) ? MDB_NODUPDATA : 0));
      if (get(cur, &k, &d, MDB_GET_CURRENT))
        continue;
      const std::string key = str(k);
      // Nine bytes longer than the entry now under the cursor, so the put has to resize it; DUPFIX
      // gets a value of its own size instead.
      std::string value(d.mv_size + 9, 'Q');
      if (kind == DUPFIX)
        value = c.new_value(kind, rng);
      MDB_val kk = val(key), dd = val(value);
      note("cursor_put CURRENT after del", mdb_cursor_put(cur, &kk, &dd, MDB_CURRENT));
      note("NEXT after del", get(cur, &k, &d, MDB_NEXT));
    }
    // Runs of deletions through the cursor, forward and back.
    for (unsigned run = 0; run < 2; run++) {
      const bool back = run == 1;
      int rc = back ? get(cur, &k, &d, MDB_LAST) : get_at(cur, sample_key(kind), MDB_SET_RANGE);
      const unsigned n = 1 + rng.below(back ? 20 : 200);
      for (unsigned i = 0; i < n && rc == 0; i++) {
        if ((rc = note("cursor_del run", mdb_cursor_del(cur, dups && rng.chance(20) ? MDB_NODUPDATA : 0))))
          break;
        // After a deletion going forward the cursor already stands on the following entry, so
        // GET_CURRENT reads it and a step would pass over it. If there is none at that place, NEXT
        // is tried before the run ends.
        rc = get(cur, &k, &d, back ? MDB_PREV : MDB_GET_CURRENT);
        if (rc == MDB_NOTFOUND && !back)
          rc = get(cur, &k, &d, MDB_NEXT);
      }
    }
    mdb_cursor_close(cur);
    for (unsigned i = 0; i < 8; i++) {
      const std::string key = sample_key(kind);
      MDB_val kk = val(key);
      note("mdb_del", mdb_del(txn, dbi, &kk, nullptr));
    }
    if (dups)
      for (unsigned i = 0; i < 8 && !samples[kind].empty(); i++) {
        // Passing the value removes that single pair and not the whole key. The pair may already
        // be gone, which is just another "not found".
        const Pair &p = rng.pick(samples[kind]);
        MDB_val kk = val(p.key), dd = val(p.data);
        note("mdb_del pair", mdb_del(txn, dbi, &kk, &dd));
      }
  }

  /* Every entry of the database, with a cursor or through mdb_del. */
  void delete_all(MDB_txn *txn, MDB_dbi dbi) {
    MDB_cursor *cur;
    if (note("cursor_open", mdb_cursor_open(txn, dbi, &cur)))
      return;
    const bool by_key = rng.chance(50);
    MDB_val k, d;
    int rc;
    uint64_t n = 0;
    // Each round starts again at the first entry, so it does not depend on where the deletion left
    // the cursor. By key a round removes a key with all its duplicates, by cursor one pair.
    while (n++ < kWalkCap && (rc = get(cur, &k, &d, MDB_FIRST)) == 0) {
      if (by_key) {
        // Copied, because the deletion may change the page that k points into.
        const std::string key = str(k);
        MDB_val kk = val(key);
        rc = mdb_del(txn, dbi, &kk, nullptr);
      } else {
        rc = mdb_cursor_del(cur, 0);
      }
      if (note("delete all", rc))
        break;
    }
    mdb_cursor_close(cur);
  }

  void write_txns(size_t file_size) {
    MDB_txn *txn;
    MDB_dbi dbi[KIND_COUNT];
    bool have[KIND_COUNT];
    auto open_all = [&] {
      // Run anew in each of the three transactions; dbi[k] may be used only where have[k] is true.
      for (int k = 0; k < KIND_COUNT; k++)
        have[k] = open_db(txn, k, &dbi[k]) == 0;
    };

    phase("write: puts");
    if (!note("begin", mdb_txn_begin(env, nullptr, 0, &txn))) {
      open_all();
      for (int k = 0; k < KIND_COUNT; k++)
        if (have[k])
          puts(txn, dbi[k], k);
      if (have[BIG])
        beyond_end(txn, dbi[BIG], file_size);
      read_all(txn, false, false);
      for (int k = 0; k < KIND_COUNT; k++)
        if (have[k])
          lookups(txn, dbi[k], k);
      note("commit puts", mdb_txn_commit(txn));
    }

    phase("write: deletes");
    if (!note("begin", mdb_txn_begin(env, nullptr, 0, &txn))) {
      open_all();
      for (int k = 0; k < KIND_COUNT; k++)
        if (have[k])
          deletes(txn, dbi[k], k);
      // With a focus set, about four in five cases empty that database; a negative focus leaves
      // the choice to chance.
      const int all = o.focus >= 0 && rng.chance(80) ? o.focus : int(rng.below(KIND_COUNT));
      if (have[all])
        delete_all(txn, dbi[all]);
      MDB_txn *child;
      // While the child is open the parent must not be used, so all work goes through child with
      // the parent's handles. MDB_WRITEMAP does not allow nested transactions; the part is then
      // skipped and the parent goes on to commit.
      if (!note("begin nested", mdb_txn_begin(env, txn, 0, &child))) {
        const int k = int(rng.below(KIND_COUNT));
        if (have[k]) {
          puts(child, dbi[k], k);
          deletes(child, dbi[k], k);
        }
        // Committing hands the child's pages to the parent, aborting restores the parent's state;
        // the commit below then meets either outcome.
        if (rng.chance(50))
          note("commit nested", mdb_txn_commit(child));
        else
          mdb_txn_abort(child);
      }
      note("commit deletes", mdb_txn_commit(txn));
    }

    phase("write: drops");
    if (!note("begin", mdb_txn_begin(env, nullptr, 0, &txn))) {
      open_all();
      const int empty = int(rng.below(KIND_COUNT)), gone = int(rng.below(KIND_COUNT));
      // With 0 the database is emptied and its handle stays usable, so a put can follow. With 1
      // below it is deleted and its handle closed.
      if (have[empty] && !note("drop (empty)", mdb_drop(txn, dbi[empty], 0)))
        note("put after drop", put(txn, dbi[empty], c.key(empty, 1), c.new_value(empty, rng), 0));
      if (gone != empty && have[gone])
        note("drop (delete)", mdb_drop(txn, dbi[gone], 1));
      note("commit drops", mdb_txn_commit(txn));
    }
  }

  void run() {
    const unsigned r = rng.below(100);
    // Of 100 draws, 0 to 14 choose MDB_WRITEMAP, 15 to 24 MDB_REMAP_CHUNKS and the other 75 the
    // default mapping.
    if (r < 15)
      env_flags |= MDB_WRITEMAP;
    else if (r < 25)
      env_flags |= MDB_REMAP_CHUNKS;
    const bool previous = rng.chance(4);
    phase("open");
    // MDB_PREVSNAPSHOT is passed for this opening alone and not kept in env_flags, so the
    // reopening takes the latest commit. A refused file ends the case here.
    if (note("open", open_env(o.path, env_flags | (previous ? MDB_PREVSNAPSHOT : 0), &env)))
      return;
    MDB_envinfo info;
    MDB_stat st;
    note("env_info", mdb_env_info(env, &info));
    note("env_stat", mdb_env_stat(env, &st));
    int dead;
    note("reader_check", mdb_reader_check(env, &dead));

    phase("read");
    // Must come before the writes, as it collects the samples they draw their keys from.
    read_txn(true, true);
    phase("copies");
    copies();
    // Taken before the writes, so beyond_end measures its value by the file as it stood then. A
    // file that cannot be opened counts as 0, and the value falls to its minimum.
    const off_t size = [&] {
      FILE *f = std::fopen(o.path.c_str(), "rb");
      if (!f)
        return off_t(0);
      std::fseek(f, 0, SEEK_END);
      const off_t s = ftello(f);
      std::fclose(f);
      return s;
    }();
    write_txns(size_t(size > 0 ? size : 0));
    // The environment is opened with MDB_NOSYNC, so commits do not flush; the 1 forces the flush
    // all the same.
    note("env_sync", mdb_env_sync(env, 1));
    mdb_env_close(env);
    env = nullptr;

    phase("reopen and read");
    if (note("reopen", open_env(o.path, env_flags, &env)))
      return;
    // Reads what the commits left on disk, with the samples from the first read as probes, so
    // deleted keys are looked up as well.
    read_txn(true, false);
    mdb_env_close(env);
    env = nullptr;
  }
};

}  // namespace

// Returns whatever errors the engine answered; a broken contract instead ends the process inside
// broken with kCheckExit.
void run_workload(const WorkloadOptions &o) {
  Run r(o);
  r.run();
}

}  // namespace damage_search
