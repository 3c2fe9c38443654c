// Runs one task in a child process and brings back its outcome with the
// child's peak resident set.
#ifndef W8_BENCH_CHILD_H
#define W8_BENCH_CHILD_H

#include <csignal>

#include "workloads.h"

namespace bench {

struct Measurement : Outcome {
  long peak_kib = 0;  // the child's ru_maxrss
  double seconds = 0; // wall time of the whole child
};

// Set by SIGINT or SIGTERM in the parent; the running child is then killed
// and run_in_child returns a failed measurement.
extern volatile sig_atomic_t g_interrupted;
void install_interrupt_handler();

// A child that runs past timeout_seconds is stopped by SIGALRM and reported
// as timed out; one that dies is reported with its signal.
Measurement run_in_child(const Task &task, unsigned timeout_seconds);

}  // namespace bench

#endif
