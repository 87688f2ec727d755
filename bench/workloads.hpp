// The workloads W1 to W4 and the memory check, registered with Google
// Benchmark, and the rows of the comparison table that main prints.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct TableRow {
  enum Kind {
    kRatio,    // ours / peer, two benchmarks' medians
    kScaling,  // ours at a larger count / ours at a smaller one
    kMemory,   // peak resident sizes: counters of one benchmark
  };
  Kind kind = kRatio;
  std::string workload;        // first column
  std::string durability;      // second column
  std::string ours;            // benchmark name (kMemory: the memory benchmark)
  std::string peer;            // benchmark name (unused for kMemory)
  double target = 0;           // ratio at most this; kMemory: KiB above the new storage's peak
  bool informational = false;  // shown without a target
};

// Registers every benchmark and returns the table, in print order.
std::vector<TableRow> RegisterWorkloads();

// Counter names of the memory benchmark.
inline constexpr const char* kPeakLargeCounter = "peak_16mb_kib";
inline constexpr const char* kPeakNewCounter = "peak_new_kib";

}  // namespace bench
