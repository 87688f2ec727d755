// Helpers of the benchmark program: the work folder, whole-file helpers,
// child processes, the two durability modes, and the SQLite peer's plumbing.
//
// - Every failure here is fatal: a benchmark that cannot set itself up, or
//   whose result does not read back as written, ends the program with a
//   message on standard error and status 1. No figure is printed for it.
// - Timed regions are measured with Stopwatch and handed to Google Benchmark
//   as manual time; set-up and read-back stay outside them.
// - "no sync" for the library in this process: a HostFileSystem whose Fsync
//   does nothing (everything else goes to the POSIX host). For a child
//   process: the preload shim that turns fsync/fdatasync into no-ops.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/host_file.hpp"

class UI_STORAGE;

namespace bench {

enum class Durability { kDurable, kNoSync };
const char* DurabilityName(Durability durability);  // "durable", "no sync"

[[noreturn]] void Fail(const std::string& message);

// On a terminal: replaces the progress line on standard error with the run
// that starts now (counted); elsewhere nothing. ClearProgress wipes it.
void ShowProgress(const std::string& benchmark);
void ClearProgress();

// The folder every benchmark works in; set once by main.
void SetWorkFolder(const std::string& path);
const std::string& WorkFolder();
// WorkFolder()/relative, after making the folders on the way.
std::string WorkPath(const std::string& relative);
// Where one finished file of each kind is kept for `stowtool check`.
std::string SamplePath(const std::string& name);

// Whole files; every failure is fatal.
std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
// Flushes every file system (sync), so that no write-back is pending when a
// timed region starts: earlier workloads that ran without syncing leave their
// files to the kernel, which would write them back during the next
// workload's timed runs (on either side, at random).
void Settle();
// Replaces `to` by a copy of `from`, flushed to disk, then Settle()s.
void CopyFileSynced(const std::string& from, const std::string& to);
void RemoveFile(const std::string& path);  // a missing file is fine
bool FileExists(const std::string& path);
// Names in the folder that start with prefix.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix);
void SyncDirectory(const std::string& folder);

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Forwards every call to the POSIX host except Fsync, which succeeds at once.
class NoSyncHost final : public storage::ForwardingHost {
 public:
  int Fsync(int) override { return 0; }
};

// Installs NoSyncHost for its lifetime when the mode is kNoSync; else nothing.
class DurabilityScope {
 public:
  explicit DurabilityScope(Durability durability);
  ~DurabilityScope();
  DurabilityScope(const DurabilityScope&) = delete;
  DurabilityScope& operator=(const DurabilityScope&) = delete;

 private:
  bool installed_ = false;
  storage::HostFileSystem* previous_ = nullptr;
};

// A finished child process.
struct ChildResult {
  int exitStatus = -1;  // -1: did not exit normally
  long peakKib = 0;     // RunMeasured only: the program's own peak resident size
  double seconds = 0;   // from spawn to reaped
};

// Runs program with its arguments, standard input from /dev/null and its
// output appended to `log`; with `noSync` the fsync shim is preloaded.
ChildResult RunChild(const std::vector<std::string>& arguments, const std::string& log,
                     bool noSync);

// RunChild in two halves, for children that run side by side: SpawnChild
// starts the program as RunChild does and returns its process id;
// ExitStatusOf turns a status from waitpid into ChildResult::exitStatus.
pid_t SpawnChild(const std::vector<std::string>& arguments, const std::string& log, bool noSync);
int ExitStatusOf(int waitStatus);

// Runs the program like RunChild (with its disk flushes) and reads its peak
// resident size (VmHWM) when it exits, stopped there under ptrace. ru_maxrss
// would not do: a child of this large process inherits the parent's peak at
// exec, which hides the program's own.
ChildResult RunMeasured(const std::vector<std::string>& arguments, const std::string& log);

// The 1,028-byte image record that pixstow stores for examples/sample.ico,
// decoded by the tool's own decoder.
const std::vector<uint8_t>& SampleImageRecord();
// A 1,028-byte object for index k: an image record whose pixels vary with k.
std::vector<uint8_t> NumberedObject(uint32_t k);

// Library helpers; any failure is fatal.
// Creates the object `name` (ITEM_WRITE | ITEM_CREATE) in the current
// directory and writes `bytes` in calls of at most `callSize` bytes.
void WriteObject(UI_STORAGE& storage, const char* name, const std::vector<uint8_t>& bytes,
                 size_t callSize);
// Reads the whole object at `path`, in calls of at most `callSize` bytes.
std::vector<uint8_t> ReadObject(UI_STORAGE& storage, const char* path, size_t callSize);
// Makes the four directories a new pixstow storage gets.
void MakeStandardDirectories(UI_STORAGE& storage);
// Checks the storage file's entries in `directory` (a path from the root):
// exactly `names` in this order after "." and "..", object i holding
// content(i). Reads the directory sequentially, so its cost grows with the
// directory once, not with its square.
void VerifyDirectory(const std::string& storageFile, const char* directory,
                     const std::vector<std::string>& names,
                     const std::function<std::vector<uint8_t>(size_t)>& content);

// SQLite plumbing; any failure is fatal.
class Database {
 public:
  // Opens the file with sqlite3_open_v2's flags, then sets
  // journal_mode=DELETE and synchronous EXTRA (durable: the folder is synced
  // after the journal is deleted, as pixstow does) or OFF.
  Database(const std::string& path, Durability durability,
           int openFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* get() const { return db_; }
  void Exec(const char* sql);
  sqlite3_stmt* Prepare(const char* sql);
  void Check(int result, const char* what);

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
};

// One step that must finish the statement; one that may give a row (true).
void StepDone(Database& db, sqlite3_stmt* statement);
bool StepRow(Database& db, sqlite3_stmt* statement);

// The path of the sqlite3 command-line program and of the pixstow command.
const char* Sqlite3Program();
const char* PixstowProgram();
const char* SampleIconPath();

// "x'..'" literal of the bytes, for SQL text.
std::string HexLiteral(const std::vector<uint8_t>& bytes);

}  // namespace bench
