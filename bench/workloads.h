// The workloads, each run by one child process against one engine, so that
// the child's peak resident set is that workload's peak memory and a crash
// of one engine costs only its own figures.
#ifndef W8_BENCH_WORKLOADS_H
#define W8_BENCH_WORKLOADS_H

#include <cstdint>
#include <string>

#include "store.h"

namespace bench {

struct Outcome {
  bool ok = false;
  double ops_per_sec = 0;
  uint64_t disk_bytes = 0;  // what the store takes on disk once closed; 0: not measured
  uint64_t raw_bytes = 0;   // what its pairs add up to
  std::string note;
  std::string error;
};

enum class Work {
  baseline,    // nothing: the harness's own peak memory
  fill,        // puts entries pairs into an empty store, batch pairs per transaction
  reads,       // random point reads of existing keys by threads threads
  scan,        // full scans in key order
  durable,     // commits synchronous transactions of one put each
  disk_limit,  // the disk's own limit: two fdatasync calls of a 4 KiB write
};

struct Task {
  Work work = Work::baseline;
  const Engine *engine = nullptr;
  std::string dir;            // the store's directory (exists)
  uint64_t entries = 0;       // pairs the store holds, or gets
  uint64_t batch = 0;         // fill: pairs per transaction
  bool sequential = false;    // fill: in key order, appending
  unsigned threads = 1;       // reads
  uint64_t reads = 0;         // reads: per thread and pass
  unsigned passes = 1;        // reads, scan: timed passes after the warm-up; the median counts
  uint64_t commits = 0;       // durable, disk_limit
};

Outcome run_task(const Task &task);

}  // namespace bench

#endif
