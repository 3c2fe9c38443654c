// The one table the benchmark prints: a row per workload and engine, with
// this engine's ratio to each peer beside the peer's figure, then the goals
// read off the table.
#ifndef W8_BENCH_REPORT_H
#define W8_BENCH_REPORT_H

#include <cstdio>
#include <string>
#include <vector>

#include "child.h"

namespace bench {

struct Entry {
  std::string engine;        // as labelled in the report
  bool self = false;         // this engine: the others are compared with it
  bool disk_limit = false;   // the disk's own limit rather than an engine
  Measurement m;
  std::string note;          // shown for a successful measurement
};

struct Group {
  std::string id;     // how the goals find it: "seq", "read1", "scale-100000", ...
  std::string title;  // the workload column
  std::vector<Entry> entries;
};

struct Report {
  std::vector<std::string> header;   // lines above the table
  std::vector<Group> groups;
  std::vector<std::string> remarks;  // lines below it

  const Entry *find(const std::string &group_id, const std::string &engine) const;
  const Group *group(const std::string &group_id) const;
  void print(FILE *out) const;
};

std::string with_commas(uint64_t n);
std::string format_rate(double ops_per_sec);
std::string format_bytes(double bytes);

}  // namespace bench

#endif
