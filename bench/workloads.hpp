// The workloads W1 to W5 and the memory check, registered with Google
// Benchmark, and the rows of the comparison table that main prints.
#pragma once

#include <string>
#include <vector>

namespace bench {

// Counter names of W1's kPaired benchmark: the mean time of its runs at each
// size (W2's name one counter per count).
inline constexpr const char* kPairLargeCounterName = "large_ms";
inline constexpr const char* kPairSmallCounterName = "small_ms";

struct TableRow {
  enum Kind {
    kRatio,    // ours / peer, two benchmarks' medians
    kScaling,  // ours at a larger count / ours at a smaller one
    kPaired,   // ours at the larger size / at the smaller one, both measured in
               // one benchmark by turns (its counters largeCounter and
               // smallCounter, mean milliseconds), so both see the same
               // neighbours
    kMemory,   // peak resident sizes: counters of one benchmark
    kAllLand,  // like kRatio, and held only when every run of ours landed
               // (counters of ours: kStoredCounter of kExpectedCounter
               // objects stored, kKeptCounter of kKeptExpectedCounter
               // objects kept, kConsistentCounter 1)
  };
  Kind kind = kRatio;
  std::string workload;        // first column
  std::string durability;      // second column
  std::string ours;            // benchmark name (kMemory: the memory benchmark)
  std::string peer;            // benchmark name (unused for kMemory)
  double target = 0;           // ratio at most this; kMemory: KiB above the new storage's peak
  bool informational = false;  // shown without a target
  std::string largeCounter = kPairLargeCounterName;  // kPaired only
  std::string smallCounter = kPairSmallCounterName;
};

// Registers every benchmark and returns the table, in print order.
std::vector<TableRow> RegisterWorkloads();
// The flushes one pixstow-sized save makes, by kind, as text.
std::string FlushesPerSave();


// Counter names of the memory benchmark.
inline constexpr const char* kPeakLargeCounter = "peak_16mb_kib";
inline constexpr const char* kPeakNewCounter = "peak_new_kib";

// Counter names of the runs side by side (kAllLand rows). The table reads
// their lowest value over the repetitions (the "min" statistic).
inline constexpr const char* kStoredCounter = "stored";           // objects found intact
inline constexpr const char* kExpectedCounter = "expected";       // objects the runs wrote
inline constexpr const char* kConsistentCounter = "consistent";   // 1: the check found no problem
inline constexpr const char* kLandedRunsCounter = "landed_runs";  // runs that ended with status 0
inline constexpr const char* kKeptCounter = "kept";  // objects there before, still intact
inline constexpr const char* kKeptExpectedCounter = "kept_expected";  // objects there before
inline constexpr const char* kLowestStatistic = "min";

}  // namespace bench
