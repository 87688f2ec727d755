// Workloads and file comparisons shared by the fault-injection and the
// interrupted-save tests.
//
// - A workload runs start to end inside the calling process, through
//   whatever host file system is installed, and reports what it claimed:
//   success, or failure with the code or message it gave. It never aborts.
// - Folders are compared as FileSets (every regular file, name -> bytes).
//   Saved storages differ only in their time stamps from one run to the
//   next; WithoutTimes() clears them so that two saves compare equal.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace test_support {

using FileSet = std::map<std::string, std::vector<uint8_t>>;

// Every regular file directly in folder.
FileSet SnapshotFolder(const std::string& folder);
// Writes every file of the set into folder (which must exist).
void RestoreFolder(const std::string& folder, const FileSet& files);

// A storage file's bytes with the header's creation and change times and
// the times of every inode of every inode block set to 0.
std::vector<uint8_t> WithoutTimes(std::vector<uint8_t> bytes);

// Descriptors this process has open.
int OpenDescriptorCount();

// What a workload reported.
struct WorkloadReport {
  bool success = false;
  // The command: exit status and everything it printed.
  int status = -1;
  std::string output;
  // The library sequence: the step that failed and the code it left
  // (the handle's error, else the storage's error, else saveError).
  std::string failedStep;
  int code = 0;
};

// pixstow, in this process: ParseCommandLine, DecodeIcon, StoreImage, as
// the program's main does, with standard output captured (or left alone,
// in a child process that may be killed while it runs).
WorkloadReport RunPixstow(const std::vector<std::string>& arguments, bool captureOutput = true);

// The library sequence on the storage at path, which MakeLibraryFixture
// made: open for change; make a directory; create an object of 40,000 bytes
// in it (direct, single and double indirect blocks) and a small one in the
// root; rename the small one; link the large one into another directory;
// erase an object and an empty directory; save with 3 revisions. Stops at
// the first step that fails.
WorkloadReport RunLibrarySequence(const std::string& path);
// The storage the sequence starts from, saved four times with 3 revisions,
// so that NAME.BK1 to NAME.BK3 exist beside it.
void MakeLibraryFixture(const std::string& path);
// The bytes the sequence writes into the large object.
std::vector<uint8_t> LargeObjectBytes();

}  // namespace test_support
