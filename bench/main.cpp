// pixstow_bench: this project against SQLite and the plain file, side by side.
//
// - Usage: pixstow_bench [--work_dir=FOLDER] [Google Benchmark flags].
//   Without --work_dir a new folder is made under $TMPDIR (or /tmp). One
//   finished storage file of each kind is left in FOLDER/samples/.
// - Progress goes to standard error; standard output gets one table (in
//   Markdown) of medians, ratios and targets, and the legend of its terms.
// - Exit status 0 when every benchmark ran and read back what it wrote
//   (whether or not the targets held), 1 otherwise.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/workloads.hpp"

namespace {

// One entry per benchmark function name. `seconds` comes from the "median" aggregate once one is
// reported (`fromMedian`); until then it is the median of the per-repetition times gathered in
// `single`.
struct Result {
  double seconds = 0;  // median real (manual) time per iteration
  std::map<std::string, double> counters;
  std::map<std::string, double> lowest;  // the "min" statistic's counters, when computed
  int64_t repetitions = 0;
  bool fromMedian = false;
  std::vector<double> single;  // per-repetition times when no median came
};

// Takes a copy and sorts it; an even count averages the two middle values. For example {3, 1, 4,
// 2} sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Keeps the median of every benchmark (or its only run when there are no
// repetitions) and prints one progress line per result.
class Collector : public benchmark::BenchmarkReporter {
 public:
  std::map<std::string, Result> results;
  bool failed = false;

  // Returning true lets the run go on; the context is not printed.
  bool ReportContext(const Context&) override { return true; }

  // Runs that errored are printed, set `failed` (which makes main exit with 1) and are kept out of
  // `results`, so their rows show "not run".
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.function_name;
      if (run.error_occurred) {
        bench::ClearProgress();
        std::fprintf(stderr, "  %-28s ERROR: %s\n", name.c_str(), run.error_message.c_str());
        failed = true;
        continue;
      }
      // Converts the reported time into seconds: an adjusted time of 1500 in milliseconds, divided
      // by that unit's multiplier of 1e3, gives 1.5 s.
      double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      Result& result = results[name];
      result.repetitions = std::max<int64_t>(result.repetitions, run.repetitions);
      std::map<std::string, double> counters;
      for (const auto& [key, counter] : run.counters) counters[key] = counter.value;
      // Of the aggregates, only the kLowestStatistic one (kept as `lowest`) and the median are
      // used. The lowest counters are taken before the median test, so other aggregates are
      // dropped.
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == bench::kLowestStatistic) result.lowest = counters;
        if (run.aggregate_name != "median") continue;
        result.seconds = seconds;
        result.counters = counters;
        result.fromMedian = true;
        bench::ClearProgress();
        std::fprintf(stderr, "  %-28s median %10.3f ms of %lld repetitions\n", name.c_str(),
                     seconds * 1e3, static_cast<long long>(run.repetitions));
      } else {
        result.single.push_back(seconds);
        // A median aggregate, once seen, is not overwritten by later single runs.
        if (!result.fromMedian) {
          result.seconds = Median(result.single);
          result.counters = counters;
        }
        // With repetitions, the median line printed above stands for all of them, so single runs
        // are printed only when not repeated.
        if (run.repetitions <= 1) {
          bench::ClearProgress();
          std::fprintf(stderr, "  %-28s %10.3f ms\n", name.c_str(), seconds * 1e3);
        }
      }
    }
  }
};

// Two decimals below 0.1 s and one above: 0.0123 s gives "12.30 ms" and 0.25 s gives "250.0 ms".
std::string Milliseconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, seconds < 0.1 ? "%.2f ms" : "%.1f ms", seconds * 1e3);
  return text;
}

// The value with `digits` decimals, between prefix and suffix.
std::string Fixed(double value, int digits, const char* prefix = "", const char* suffix = "") {
  // For example Fixed(512, 0, "<= +", " KiB") gives "<= +512 KiB".
  char text[64];
  std::snprintf(text, sizeof text, "%s%.*f%s", prefix, digits, value, suffix);
  return text;
}

// Builds the table's heading as "date, processor, N cores, kernel name and release, SQLite
// version". Only the first "model name" line is read, and substr(colon + 2) skips the ": " after
// the key.
std::string MachineLine() {
  std::string cpu = "unknown processor";
  std::ifstream info("/proc/cpuinfo");
  for (std::string line; std::getline(info, line);) {
    // An rfind at position 0 is a prefix test.
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      if (colon != std::string::npos) cpu = line.substr(colon + 2);
      break;
    }
  }
  struct utsname system;
  std::string kernel =
      uname(&system) == 0 ? std::string(system.sysname) + " " + system.release : "?";
  char date[32];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&now));
  return std::string(date) + ", " + cpu + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
         " cores, " + kernel + ", SQLite " + sqlite3_libversion();
}

void PrintTable(const std::vector<bench::TableRow>& rows, const Collector& collector) {
  auto find = [&](const std::string& name) -> const Result* {
    auto it = collector.results.find(name);
    return it == collector.results.end() ? nullptr : &it->second;
  };
  // The heading shows the largest repetition count of any result.
  int64_t repetitions = 0;
  for (const auto& [name, result] : collector.results)
    repetitions = std::max(repetitions, result.repetitions);

  std::printf("\npixstow against its peers: %s; medians of %lld repetitions\n\n",
              MachineLine().c_str(), static_cast<long long>(repetitions));
  std::printf("| Workload | Durability | pixstow | peer | ratio | target | held |\n");
  std::printf("|---|---|---:|---:|---:|---:|---|\n");
  int held = 0, judged = 0, skipped = 0;
  for (const bench::TableRow& row : rows) {
    const Result* ours = find(row.ours);
    // Memory and paired rows read both figures from counters of the same benchmark, so the peer is
    // the same result.
    const bool single = row.kind == bench::TableRow::kMemory || row.kind == bench::TableRow::kPaired;
    const Result* peer = single ? ours : find(row.peer);
    // A row is counted as filtered out only when both sides are missing; with one side missing it
    // prints "not run" and is not judged.
    if (ours == nullptr && peer == nullptr) {
      ++skipped;  // filtered out
      continue;
    }
    std::string oursText = "not run", peerText = "not run", ratioText = "-", targetText,
                heldText = "-";
    bool ran = ours != nullptr && peer != nullptr;
    bool ok = false;
    // Compares peak resident sizes. With a large-storage peak of 9000 KiB and a new-storage peak
    // of 8600 KiB, the ratio column shows "+400 KiB", and the row holds if 400 <= target.
    if (row.kind == bench::TableRow::kMemory) {
      targetText = Fixed(row.target, 0, "<= +", " KiB");
      if (ran && ours->counters.count(bench::kPeakLargeCounter) &&
          ours->counters.count(bench::kPeakNewCounter)) {
        double large = ours->counters.at(bench::kPeakLargeCounter);
        double fresh = ours->counters.at(bench::kPeakNewCounter);
        oursText = Fixed(large, 0, "", " KiB");
        peerText = Fixed(fresh, 0, "", " KiB (new)");
        ratioText = Fixed(large - fresh, 0, large >= fresh ? "+" : "", " KiB");
        ok = large - fresh <= row.target;
      } else {
        // Missing counters make the row unjudged rather than failed.
        ran = false;
      }
    } else if (row.kind == bench::TableRow::kPaired) {
      targetText = Fixed(row.target, 2, "<= ");
      if (ran && ours->counters.count(row.largeCounter) && ours->counters.count(row.smallCounter)) {
        double large = ours->counters.at(row.largeCounter);
        double small = ours->counters.at(row.smallCounter);
        // Counter values are shown as milliseconds: dividing by 1e3 cancels Milliseconds' own
        // multiplication, so 12.5 prints as "12.50 ms".
        oursText = Milliseconds(large / 1e3);
        peerText = Milliseconds(small / 1e3) + " (smaller)";
        ratioText = Fixed(large / small, 2);
        ok = large / small <= row.target;
      } else {
        ran = false;
      }
    } else {
      targetText = Fixed(row.target, 2, "<= ");
      if (ran) {
        // For example 30 ms against 20 ms gives 1.50, which holds for a target of 2.
        double ratio = ours->seconds / peer->seconds;
        oursText = Milliseconds(ours->seconds);
        peerText = Milliseconds(peer->seconds);
        if (row.kind == bench::TableRow::kScaling) peerText += " (smaller)";
        ratioText = Fixed(ratio, 2);
        ok = ratio <= row.target;
      }
      if (ran && row.kind == bench::TableRow::kAllLand) {
        // The worst repetition counts: every object of every one must land.
        const std::map<std::string, double>& c =
            ours->lowest.empty() ? ours->counters : ours->lowest;
        // A missing counter reads as -1. A missing expected count then fails the `expected > 0`
        // test, and a missing landed count skips the "runs failed" note.
        auto value = [&c](const char* name) {
          auto it = c.find(name);
          return it == c.end() ? -1.0 : it->second;
        };
        double stored = value(bench::kStoredCounter), expected = value(bench::kExpectedCounter);
        double landed = value(bench::kLandedRunsCounter);
        double kept = value(bench::kKeptCounter), keptExpected = value(bench::kKeptExpectedCounter);
        bool consistent = value(bench::kConsistentCounter) == 1;
        oursText += ", " + Fixed(stored, 0) + " of " + Fixed(expected, 0) + " stored";
        if (kept < keptExpected) oursText += ", " + Fixed(keptExpected - kept, 0) + " earlier lost";
        if (landed >= 0 && landed < expected)
          oursText += ", " + Fixed(expected - landed, 0) + " runs failed";
        if (!consistent) oursText += ", check found problems";
        // The time target must still hold as well: `ok` from the ratio is combined with the
        // counts.
        ok = ok && expected > 0 && stored == expected && kept == keptExpected && consistent;
      }
    }
    // Informational rows show their target in parentheses and neither count towards held/judged
    // nor get yes/NO.
    if (row.informational) {
      targetText.insert(targetText.begin(), '(');
      targetText.push_back(')');
    } else if (ran) {
      ++judged;
      held += ok ? 1 : 0;
      heldText = ok ? "yes" : "NO";
    }
    std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", row.workload.c_str(),
                row.durability.c_str(), oursText.c_str(), peerText.c_str(), ratioText.c_str(),
                targetText.c_str(), heldText.c_str());
  }
  // The temporary string behind the filtered-out note lives until this call returns, so its
  // c_str() stays valid while it prints.
  std::printf(
      "\nTargets held: %d of %d%s.\n"
      "- ratio: pixstow's median / the peer's median (scaling rows: pixstow at the larger count / "
      "at the smaller).\n"
      "- durable: pixstow's save flushes (fdatasync) the file three times (its journal, the blocks, the cut that commits) and no folder; SQLite runs synchronous=EXTRA (fdatasync too; EXTRA is FULL plus the folder flush after the journal is deleted, so a commit that returned survives a power cut on both sides) and, in the FULL rows, FULL (its default), "
      "journal_mode=DELETE; the plain file is fsynced (with its folder, being new); W4's copy is "
      "fsynced.\n"
      "- no sync: pixstow's library runs with a HostFileSystem whose Fsync does nothing (W1: the "
      "whole "
      "pixstow process with an LD_PRELOAD shim that makes fsync/fdatasync no-ops, also preloaded "
      "into "
      "sqlite3); SQLite runs synchronous=OFF, journal_mode=DELETE; files are not fsynced.\n"
      "- W1 at 14 MB: the 1,000 images and three objects of 4,200,000 bytes (SQLite: three rows "
      "of that size in the same table); its scaling row runs pixstow into a 1.3 MB and a 14 MB storage by turns in one benchmark (each size first every other time) and divides the mean times, so that both sizes see the same machine.\n"
      "- W1 times whole processes from spawn to exit (pixstow also decodes the icon file). W2 and "
      "W3 time "
      "creating the file through closing it. W3 reads come from the page cache; pixstow writes "
      "each 32 KiB "
      "call as two 16 KiB calls (its byte stream moves at most 32,767 bytes a call). W4's peer is "
      "copy_file_range + fsync in-process (what cp and sync FILE do, without two process starts).\n"
      "- W5 runs 8 lanes side by side on one file, each lane 25 runs one after another, and times "
      "the whole from the first spawn to the last exit; its row holds only when every image of "
      "every repetition was stored and the check found the file consistent (pixstow column: the "
      "median time, and the counts of the worst repetition). sqlite3 runs with a busy timeout of "
      "60 s.\n"
      "- W2 stops at 12,000 objects: 16,000 objects of 1,028 bytes need about 84,000 blocks, "
      "beyond the "
      "65,536 a storage can address.\n",
      held, judged,
      skipped > 0 ? (" (" + std::to_string(skipped) + " rows filtered out)").c_str() : "");
}

// An empty TMPDIR counts as unset. mkdtemp replaces the XXXXXX in place, so it needs a writable,
// NUL-terminated buffer rather than the std::string.
std::string MakeWorkFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/pixstow-bench-XXXXXX";
  std::vector<char> text(pattern.begin(), pattern.end());
  text.push_back('\0');
  if (mkdtemp(text.data()) == nullptr) bench::Fail("cannot make a work folder from " + pattern);
  return text.data();
}

}  // namespace

// --work_dir= (11 characters) is taken out before Google Benchmark sees the arguments, which would
// otherwise count it as unrecognized; argv[0] stays first.
int main(int argc, char** argv) {
  std::string workFolder;
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--work_dir=", 11) == 0)
      workFolder = argv[i] + 11;
    else
      arguments.push_back(argv[i]);
  }
  int count = static_cast<int>(arguments.size());
  // Initialize removes the flags it knows and lowers `count`. Anything left over is reported and
  // ends the program with status 1.
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;

  if (workFolder.empty()) workFolder = MakeWorkFolder();
  bench::SetWorkFolder(workFolder);
  std::fprintf(stderr, "pixstow_bench: working in %s\n", workFolder.c_str());

  // Workloads must be registered before RunSpecifiedBenchmarks. The returned rows name the
  // benchmarks that PrintTable looks up in the collector.
  std::vector<bench::TableRow> rows = bench::RegisterWorkloads();
  Collector collector;
  // The collector replaces the console reporter, so standard output gets only the table printed
  // afterwards.
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  // Any progress line left on a terminal is wiped before the summary is printed.
  bench::ClearProgress();
  // Counted before the table is printed: the copies it makes start
  // processes, which must not inherit unwritten output.
  const std::string flushes = bench::FlushesPerSave();
  PrintTable(rows, collector);
  std::printf("- flushes per save (adding an image to the 1.3 MB storage): %s.\n", flushes.c_str());
  // Only benchmark errors give status 1; targets that do not hold only show in the table.
  return collector.failed ? 1 : 0;
}
