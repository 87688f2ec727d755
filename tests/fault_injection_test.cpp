// Every host call of a workload made to fail in turn.
//
// Each workload is run once to count and log its host calls, then once per
// fault: call n fails with ENOSPC; every call from n on fails; and each write
// moves only part of its bytes, or none. After every run:
//   - no descriptor left open;
//   - then the next open (which rolls back what a save stopped half-way
//     left) runs, and after it: no journal or other file left; the storage
//     file is byte for byte the old one after a reported failure (or, for a
//     new storage, missing or empty), and the new one (as the fault-free run
//     left it, time stamps aside) after a reported success;
//   - every backup is one of the old files (after a failure: exactly the old
//     backups, each under its old name);
//   - the check finds every storage file left consistent;
//   - a reported failure carries a code: the library's -1 leaves one, the
//     command prints its message with one and ends with status 1.
// Leaks and memory errors are the sanitizer build's part.
#include <filesystem>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "storage/ui_storage_check.hpp"
#include "tests/support/faulty_host.hpp"
#include "tests/support/icon_writer.hpp"
#include "tests/support/reliability.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::Fault;
using test_support::FaultyHost;
using test_support::FileSet;
using test_support::HostCall;
using test_support::HostCallRecord;
using test_support::ScopedHost;
using test_support::TempDir;
using test_support::WorkloadReport;

constexpr int kInjected = ENOSPC;

struct Injection {
  std::string label;
  Fault fault;
  // Every call fails from the flush after the commit point on: the cut is
  // made but neither it nor the journal can be flushed again, so the file
  // is left whole, old or new, and the failure reported.
  bool fromTheLastFlush = false;
};

// The faults to try on a workload whose fault-free run made these calls.
std::vector<Injection> Injections(const std::vector<HostCallRecord>& calls) {
  std::vector<Injection> result;
  for (size_t i = 0; i < calls.size(); ++i) {
    int n = static_cast<int>(i + 1);
    std::string call = "call " + std::to_string(n) + " (" + test_support::HostCallName(calls[i].kind) +
                       " " + calls[i].path + ")";
    result.push_back({"failing " + call, test_support::FailAnyCall(n, kInjected)});
    bool lastFlush = calls[i].kind == HostCall::kFsync &&
                     std::none_of(calls.begin() + static_cast<std::ptrdiff_t>(i) + 1, calls.end(),
                                  [](const HostCallRecord& r) { return r.kind == HostCall::kFsync; });
    result.push_back(
        {"failing every call from " + call, test_support::FailAnyCall(n, kInjected, true), lastFlush});
    if (calls[i].kind == HostCall::kPWrite || calls[i].kind == HostCall::kCopyRange) {
      size_t part = calls[i].kind == HostCall::kCopyRange ? 100 : calls[i].count / 2;
      result.push_back({"short write at " + call, test_support::ShortAnyCall(n, part)});
      result.push_back({"empty write at " + call, test_support::ShortAnyCall(n, 0)});
    }
  }
  return result;
}

bool IsBackupName(const std::string& name, const std::string& stem) {
  return name.size() == stem.size() + 4 && name.compare(0, stem.size(), stem) == 0 &&
         name.compare(stem.size(), 3, ".BK") == 0 && name.back() >= '0' && name.back() <= '9';
}

// What a workload is run on, and how its report is judged.
struct Workload {
  std::string storageName;     // the storage file, in the folder
  FileSet before;              // the folder's files before a run
  std::function<WorkloadReport(const std::string& folder)> run;
  // Empty when the report is truthful as far as it alone can tell.
  // emptyWrite: the fault was a write that moved fewer bytes, after which
  // the host's EIO is the honest code.
  std::function<std::string(const WorkloadReport&, const std::string& folder, bool shortWrite)>
      judgeReport;
};

class FaultInjection : public testing::Test {
 protected:
  // Runs the workload fault-free, then under every injection. Returns the
  // number of host calls of the fault-free run.
  int Exhaust(const Workload& workload) {
    const std::string stem = workload.storageName.substr(0, workload.storageName.rfind('.'));

    TempDir reference;
    test_support::RestoreFolder(reference.path(), workload.before);
    FaultyHost probe;
    WorkloadReport clean;
    {
      ScopedHost scoped(probe);
      clean = workload.run(reference.path());
    }
    EXPECT_TRUE(clean.success) << clean.output << clean.failedStep << " " << clean.code;
    FileSet after = test_support::SnapshotFolder(reference.path());
    EXPECT_EQ(after.count(workload.storageName), 1u);
    const std::vector<uint8_t> newTarget = test_support::WithoutTimes(after[workload.storageName]);

    std::vector<Injection> injections = Injections(probe.log);
    std::printf("%s: %d host calls, %zu faulty runs\n", workload.storageName.c_str(), probe.Total(),
                injections.size());
    int problems = 0;
    for (const Injection& injection : injections) {
      std::string problem = RunOnce(workload, stem, injection, newTarget);
      if (!problem.empty()) {
        ADD_FAILURE() << workload.storageName << ", " << injection.label << ": " << problem;
        if (++problems >= 40) break;
      }
    }
    return probe.Total();
  }

 private:
  std::string RunOnce(const Workload& workload, const std::string& stem, const Injection& injection,
                      const std::vector<uint8_t>& newTarget) {
    if (const char* only = std::getenv("FI_ONLY"); only && injection.label.find(only) == std::string::npos)
      return {};
    TempDir folder;
    test_support::RestoreFolder(folder.path(), workload.before);
    int descriptors = test_support::OpenDescriptorCount();
    FaultyHost host;
    host.Add(injection.fault);
    WorkloadReport report;
    {
      ScopedHost scoped(host);
      report = workload.run(folder.path());
    }
    if (test_support::OpenDescriptorCount() != descriptors) return "a descriptor was left open";
    std::string verdict = workload.judgeReport(report, folder.path(), injection.fault.moveOnly.has_value());
    if (!verdict.empty()) return verdict;
    if (test_support::FileExists(folder.File(workload.storageName)))
      UI_STORAGE next(folder.File(workload.storageName).c_str(), STORAGE_WRITE);

    FileSet now = test_support::SnapshotFolder(folder.path());
    std::set<std::string> names;
    for (const auto& entry : now) names.insert(entry.first);
    for (const std::string& name : names) {
      if (name != workload.storageName && !IsBackupName(name, stem) && !workload.before.count(name))
        return "unexpected file " + name;
    }

    auto target = now.find(workload.storageName);
    auto oldTarget = workload.before.find(workload.storageName);
    bool landedNew = false;  // see fromTheLastFlush
    if (report.success) {
      if (target == now.end()) return "reported success, but there is no storage file";
      if (test_support::WithoutTimes(target->second) != newTarget)
        return "reported success, but the storage file is not the new one";
    } else {
      bool same = oldTarget == workload.before.end()
                      ? target == now.end() || target->second.empty()
                      : target != now.end() && target->second == oldTarget->second;
      if (!same && injection.fromTheLastFlush && target != now.end() &&
          test_support::WithoutTimes(target->second) == newTarget)
        same = landedNew = true;
      if (!same) return "reported failure, but the storage file changed";
    }

    std::vector<std::vector<uint8_t>> oldFiles;
    for (const auto& [name, bytes] : workload.before)
      if (name == workload.storageName || IsBackupName(name, stem)) oldFiles.push_back(bytes);
    for (const auto& [name, bytes] : now) {
      if (!IsBackupName(name, stem)) continue;
      if (std::find(oldFiles.begin(), oldFiles.end(), bytes) == oldFiles.end())
        return "backup " + name + " is none of the old files";
      if (!report.success && !landedNew) {
        auto old = workload.before.find(name);
        if (old == workload.before.end() || old->second != bytes)
          return "reported failure, but backup " + name + " is not the old " + name;
      }
    }
    if (!report.success && !landedNew) {
      for (const auto& [name, bytes] : workload.before)
        if (IsBackupName(name, stem) && !now.count(name))
          return "reported failure, but backup " + name + " is gone";
    }
    if (!report.success && injection.fault.sticky && !landedNew) {
      // Once every call fails, a rotation begun cannot be undone; but no old
      // revision may be lost: each is still in the folder, under some name.
      for (const auto& [name, bytes] : workload.before) {
        if (!IsBackupName(name, stem)) continue;
        bool kept = false;
        for (const auto& entry : now) kept = kept || entry.second == bytes;
        if (!kept) return "reported failure, and the old " + name + " is lost";
      }
    }

    for (const auto& [name, bytes] : now) {
      if (name != workload.storageName && !IsBackupName(name, stem)) continue;
      if (bytes.empty() && !workload.before.count(name)) continue;  // a storage not made yet
      storage::CheckReport check = storage::CheckStorage(folder.File(name));
      if (check.status != 0) {
        std::string text = name + " fails the check (status " + std::to_string(check.status) + ")";
        for (const auto& p : check.problems) text += "; " + p.kind + ": " + p.detail;
        return text;
      }
    }
    return {};
  }
};

// "\nError (N) writing output file: NAME" or "... opening ...", N != 0.
std::string JudgeCommand(const WorkloadReport& report, const std::string& outputName, bool shortWrite) {
  if (report.status == 0) return report.output.empty() ? "" : "status 0 with output: " + report.output;
  if (report.status != 1) return "status " + std::to_string(report.status);
  static const std::regex message(R"(\nError \((-?\d+)\) (writing|opening) output file: (.*))");
  std::smatch parts;
  if (!std::regex_match(report.output, parts, message)) return "unexpected output: " + report.output;
  if (parts[3] != outputName) return "message names " + parts[3].str();
  int code = std::stoi(parts[1]);
  // The host's error number, or the library's "not a storage" for a file
  // whose first block could not be read.
  if (code != kInjected && code != 22 && !(shortWrite && code == EIO))
    return "message gives code " + std::to_string(code);
  return {};
}

std::string JudgeLibrary(const WorkloadReport& report, const std::string&, bool shortWrite) {
  if (report.success) return {};
  if (report.code == 0) return report.failedStep + " failed without a code";
  if (report.code != kInjected && report.code != 22 && !(shortWrite && report.code == EIO))
    return report.failedStep + " failed with code " + std::to_string(report.code);
  return {};
}

FileSet IconFolder() {
  TempDir folder;
  test_support::IconPicture picture;
  for (size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = static_cast<uint8_t>(i % 16);
  for (size_t i = 0; i < picture.transparent.size(); i += 7) picture.transparent[i] = true;
  test_support::WriteIcon(folder.File("face.ico"), picture);
  return test_support::SnapshotFolder(folder.path());
}

Workload PixstowWorkload(const FileSet& before) {
  Workload workload;
  workload.storageName = "icons.dat";
  workload.before = before;
  workload.run = [](const std::string& folder) {
    return test_support::RunPixstow({folder + "/face.ico", folder + "/icons.dat", "FACE"});
  };
  workload.judgeReport = [](const WorkloadReport& report, const std::string& folder, bool shortWrite) {
    return JudgeCommand(report, folder + "/icons.dat", shortWrite);
  };
  return workload;
}

TEST_F(FaultInjection, PixstowOnANewStorage) {
  int calls = Exhaust(PixstowWorkload(IconFolder()));
  EXPECT_GT(calls, 20);
  std::printf("pixstow, new storage: %d host calls, each failed in turn\n", calls);
}

TEST_F(FaultInjection, PixstowOnAnExistingStorage) {
  TempDir folder;
  test_support::RestoreFolder(folder.path(), IconFolder());
  // An existing storage holding FACE already (replaced by the run) and SMILE.
  ASSERT_EQ(test_support::RunPixstow({folder.File("face.ico"), folder.File("icons.dat"), "FACE"}).status, 0);
  ASSERT_EQ(test_support::RunPixstow({folder.File("face.ico"), folder.File("icons.dat"), "SMILE"}).status, 0);
  int calls = Exhaust(PixstowWorkload(test_support::SnapshotFolder(folder.path())));
  EXPECT_GT(calls, 20);
  std::printf("pixstow, existing storage: %d host calls, each failed in turn\n", calls);
}

TEST_F(FaultInjection, LibrarySequenceWithThreeRevisions) {
  TempDir folder;
  test_support::MakeLibraryFixture(folder.File("lib.dat"));
  Workload workload;
  workload.storageName = "lib.dat";
  workload.before = test_support::SnapshotFolder(folder.path());
  ASSERT_EQ(workload.before.size(), 4u);  // lib.dat, lib.BK1 .. lib.BK3
  workload.run = [](const std::string& where) {
    return test_support::RunLibrarySequence(where + "/lib.dat");
  };
  workload.judgeReport = JudgeLibrary;
  int calls = Exhaust(workload);
  // Changes stay in memory until the save: the open, the journal, the
  // rotation and the commit make the calls (about ninety).
  EXPECT_GT(calls, 60);
  std::printf("library sequence: %d host calls, each failed in turn\n", calls);
}

}  // namespace

namespace {

// The last step of a rotation fails: the old file's copy cannot take the
// name BK1. Every generation goes back under its own name (the oldest from
// where it was set aside), and a later save rotates afresh.
TEST(SaveFailure, FailedLastRenamePutsEveryBackupBack) {
  TempDir folder;
  test_support::MakeLibraryFixture(folder.File("lib.dat"));
  const FileSet before = test_support::SnapshotFolder(folder.path());
  const std::string real = std::filesystem::canonical(folder.File("lib.dat")).string();
  {
    UI_STORAGE storage(folder.File("lib.dat").c_str(), STORAGE_WRITE);
    ASSERT_EQ(storage.error, 0);
    ASSERT_EQ(storage.MakeDirectory("NEWDIR"), 0);

    // The renames of a save with 3 revisions: BK3 aside, BK2, BK1, then the
    // copy of lib.dat to BK1, the fourth.
    FaultyHost host;
    host.Add(test_support::FailCall(HostCall::kRename, 4, kInjected));
    {
      ScopedHost scoped(host);
      EXPECT_EQ(storage.SaveStorage(3), -1);
    }
    std::vector<HostCallRecord> renames = host.Calls(HostCall::kRename);
    ASSERT_GE(renames.size(), 4u);
    EXPECT_TRUE(renames[3].failed);
    EXPECT_EQ(renames[3].path, real + "-backup -> " + real.substr(0, real.size() - 4) + ".BK1");
    EXPECT_EQ(storage.error, 0);
    EXPECT_EQ(storage.saveError, kInjected);
    EXPECT_EQ(test_support::SnapshotFolder(folder.path()), before);  // each file as it was, nothing more

    // Tried again, the save rotates once, as a first save does.
    ASSERT_EQ(storage.SaveStorage(3), 0);
  }
  FileSet saved = test_support::SnapshotFolder(folder.path());
  EXPECT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved["lib.BK1"], before.at("lib.dat"));
  EXPECT_EQ(saved["lib.BK2"], before.at("lib.BK1"));
  EXPECT_EQ(saved["lib.BK3"], before.at("lib.BK2"));
  EXPECT_EQ(storage::CheckStorage(folder.File("lib.dat")).status, 0);
}

}  // namespace

namespace {

// A caller that clears the storage's error after every failure and goes on,
// as the interface allows, then saves: the changes that failed half-way
// (an object replaced, erased or linked when the host failed in the middle)
// must not reach the real file. A save that reports success leaves a file
// the check finds consistent; one that fails leaves the old file.
void CarelessSequence(const std::string& path, int& saved) {
  saved = -2;
  UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
  if (storage.error != 0) return;
  const std::vector<uint8_t> bytes(9000, 0x5A);
  auto replace = [&](const char* name, uint16_t count) {
    UI_STORAGE_ITEM item(&storage, name, 1, ITEM_WRITE | ITEM_CREATE);
    if (item.error == 0) item.WriteBytes(bytes.data(), count);
    storage.error = 0;
  };
  auto go = [&](int) { storage.error = 0; };
  replace("~GONE", 9000);
  go(storage.MakeDirectory("DOCS"));
  replace("~OLD~KEEP1", 700);
  go(storage.EraseObject("~OLD~KEEP2"));
  go(storage.RenameEntry("EMPTY", "VOID"));
  go(storage.AddObjectLink("~GONE", "~DOCS~G"));
  go(storage.EraseDirectory("~VOID"));
  saved = storage.SaveStorage(1);
}

TEST(SaveFailure, HalfMadeChangesNeverReachTheRealFile) {
  TempDir base;
  test_support::MakeLibraryFixture(base.File("lib.dat"));
  const FileSet before = test_support::SnapshotFolder(base.path());
  FaultyHost probe;
  int saved = 0;
  {
    TempDir folder;
    test_support::RestoreFolder(folder.path(), before);
    {
      ScopedHost scoped(probe);
      CarelessSequence(folder.File("lib.dat"), saved);
    }
    ASSERT_EQ(saved, 0);
  }
  for (int n = 1; n <= probe.Total(); ++n) {
    TempDir folder;
    test_support::RestoreFolder(folder.path(), before);
    FaultyHost host;
    host.Add(test_support::FailAnyCall(n, kInjected));
    {
      ScopedHost scoped(host);
      CarelessSequence(folder.File("lib.dat"), saved);
    }
    std::vector<uint8_t> now = test_support::ReadFileBytes(folder.File("lib.dat"));
    if (saved != 0) {
      EXPECT_EQ(now, before.at("lib.dat")) << "call " << n << ": a failed save changed the file";
      continue;
    }
    storage::CheckReport check = storage::CheckStorage(folder.File("lib.dat"));
    std::string problems;
    for (const auto& p : check.problems) problems += p.kind + ": " + p.detail + "; ";
    EXPECT_EQ(check.status, 0) << "failing call " << n << " ("
                               << test_support::HostCallName(probe.log[n - 1].kind)
                               << "), the save reported success: " << problems;
  }
}

}  // namespace
