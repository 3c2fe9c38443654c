// The damaged-file search: sound data files of every database kind the
// engine stores, damaged one field or page at a time, and every read and
// write path of the engine run on each in a child process. A damaged file
// may make the engine answer any error code; it may never make it read or
// write out of bounds, stop on an assertion, hang, or answer success with
// a result it did not set.
//
// Everything a case does follows from the run's seed and the case number,
// so any case can be made again from those two numbers.
#ifndef W8_DAMAGE_SEARCH_H
#define W8_DAMAGE_SEARCH_H

#include <cstdint>
#include <string>
#include <vector>

#include "../engine/engine_internals.h"

namespace damage_search {

/* xorshift64: small, fast and the same on every build. */
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {
    if (!s)
      s = 1;
    next();
  }
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint32_t below(uint64_t n) { return n ? uint32_t(next() % n) : 0; }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T>
  const T &pick(const std::vector<T> &v) { return v[below(v.size())]; }
};

/* v as 0x... */
std::string hex(uint64_t v);

/* A seed for a part of case n of the run with seed (part keeps the
 * damage's choices apart from the workload's). */
uint64_t case_seed(uint64_t run_seed, uint64_t n, unsigned part);

/* ---- The sound files ---------------------------------------------------- */

/* The named databases of every file, in this order. */
enum DbKind { PLAIN, BIG, DUP, DUPFIX, INTKEY, REV, KIND_COUNT };
struct DbKindInfo {
  const char *name;
  unsigned flags;
};
extern const DbKindInfo kKinds[KIND_COUNT];

/* What the sound file of one page size holds: key i of each kind for i below
 * count, and its values. The files are built from this alone, so the
 * workload knows every key a sound file holds. */
struct Content {
  unsigned psize;
  uint32_t count[KIND_COUNT];
  explicit Content(unsigned psize);
  std::string key(int kind, uint32_t i) const;
  std::vector<std::string> values(int kind, uint32_t i) const;
  /* A value the workload stores with a put: its size suits the kind. */
  std::string new_value(int kind, Rng &rng) const;
};

/* The page sizes of the search. */
extern const unsigned kPageSizes[3];

/* Builds the sound file of c at path (through the engine, over several
 * commits with deletions and rewrites, so that its free-page database holds
 * records). Returns "" or what failed. */
std::string build_sound_file(const Content &c, const std::string &path);

/* ---- The map of a sound file -------------------------------------------- */

/* What a page of the sound file is, as its trees reach it. */
enum class Role : uint8_t { Unused, Meta, Branch, Leaf, Leaf2, OverflowHead, OverflowRest };

/* The kinds of field the damage aims at, and the set of boundary values
 * each takes. */
enum class FieldKind : uint8_t {
  PageHeader,
  NodePointer,
  NodeHeader,
  BigRef,
  NamedRecord, /* a named database's record in the main tree */
  SubDbRecord, /* a sub-database's record in a leaf */
  MetaRecord,
  SubPageHeader,
  SubPageNode,
  FreeRecord,
  Count
};
enum class Values : uint8_t { Pgno, Txnid, Offset, KeySize, DataSize, Count, PageFlags, NodeFlags, DbFlags, Depth, Pad, Any };

struct Field {
  uint64_t offset; /* in the file */
  uint8_t width;   /* 2 or 4 */
  FieldKind kind;
  Values values;
  const char *name;
  pgno_t page;
};

struct FileMap {
  unsigned psize = 0;
  pgno_t pages = 0;      /* whole pages in the file */
  txnid_t txnid = 0;     /* of the newer meta */
  std::vector<Role> role; /* by page number */
  std::vector<int8_t> tree; /* by page: the kind whose tree holds it, -1 main, -2 free, -3 none */
  std::vector<Field> fields;
  std::vector<pgno_t> by_role[7];
  std::vector<std::pair<uint64_t, int>> records; /* where each named database's record lies */
  /* Walks the sound file's trees: "" or what does not add up. Also clears
   * every byte a sound page leaves unused, and the meta's boot id, so that
   * the file is the same wherever and whenever it was built. */
  std::string read(std::string &file, unsigned psize);
};

/* ---- Damage ------------------------------------------------------------- */

/* One change to a file: what it did, and the bytes it wrote (or the length
 * it cut the file to), so that it can be applied alone to the sound file. */
struct Damage {
  enum Kind : uint8_t { BitFlip, FieldValue, RandomBytes, PageCopy, PageSwap, PageZero, Cut } kind;
  std::string what;
  std::vector<std::pair<uint64_t, std::string>> writes;
  uint64_t cut_to = 0;
};
void apply(std::string &file, const Damage &d);

/* Damages file (a copy of the sound file of map) by the choices of rng: one
 * to four changes. */
std::vector<Damage> damage_file(std::string &file, const FileMap &map, Rng &rng);
/* True when every change leaves each page whole or zero, so that a page the
 * engine serves can only be a sound page of the file: any walk that ends
 * without an error must then give keys in order and the record's count. */
bool pages_whole(const std::vector<Damage> &damage);

/* ---- The workload ------------------------------------------------------- */

struct WorkloadOptions {
  std::string path; /* the data file (MDB_NOSUBDIR); copies go beside it */
  uint64_t seed = 0;
  unsigned psize = 4096; /* of the sound file it was made from */
  bool check_order = false; /* the damage left every page whole */
  int focus = -1;           /* the kind whose tree the damage hit, or -1 */
  bool trace = false;       /* print each step and its result to stdout */
};

/* Runs every read and write path on the file. Returns normally when the
 * engine answered every call with a result code; prints "RESULT CHECK: ..."
 * to stderr and exits with kCheckExit when a call broke its contract
 * (success with a result it did not set; with check_order, a walk out of
 * order or at odds with the record). */
void run_workload(const WorkloadOptions &o);
inline constexpr int kCheckExit = 70;
/* Written to stderr before the engine stops on an assertion. */
inline constexpr const char *kAssertMark = "ENGINE ASSERTION: ";
inline constexpr const char *kCheckMark = "RESULT CHECK: ";

}  // namespace damage_search

#endif
