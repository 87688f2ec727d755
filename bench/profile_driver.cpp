// pixstow_profile: runs this project's side of one workload once, outside
// the benchmark framework and without any read-back, so that a profiler
// (valgrind --tool=callgrind, perf record, strace -c) sees only the library.
//
//   pixstow_profile [--nosync] w2 COUNT FILE   COUNT objects of 1,028 bytes, save
//   pixstow_profile [--nosync] w3-write FILE   4 MiB in 32 KiB calls, save
//   pixstow_profile w3-read FILE               open FILE (from w3-write), read it
//   pixstow_profile [--nosync] w4 FILE         open FILE for change, save unchanged
//
// Prints the wall time and the library's host calls by kind (counted at the
// HostFileSystem seam) on standard output. --nosync makes Fsync a no-op.
// Exit status 0, or 1 when the operation failed, 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "storage/ui_storage.hpp"

namespace {

// Counts every host call by kind and forwards it to the POSIX host (Fsync
// only when syncing).
class CountingHost final : public storage::ForwardingHost {
 public:
  // Fsync is counted in every case; `noSync` only decides whether it also reaches the POSIX host.
  explicit CountingHost(bool noSync) : noSync_(noSync) {}

  int Open(const char* path, int flags, mode_t mode) override {
    ++open;
    return ForwardingHost::Open(path, flags, mode);
  }
  int Close(int fd) override {
    ++close;
    return ForwardingHost::Close(fd);
  }
  // `readBytes` adds the requested count before forwarding, so a short or failed read still counts
  // in full; the same holds for `writeBytes` in PWrite.
  ssize_t PRead(int fd, void* buffer, size_t count, off_t offset) override {
    ++pread;
    readBytes += count;
    return ForwardingHost::PRead(fd, buffer, count, offset);
  }
  ssize_t PWrite(int fd, const void* buffer, size_t count, off_t offset) override {
    ++pwrite;
    writeBytes += count;
    return ForwardingHost::PWrite(fd, buffer, count, offset);
  }
  off_t SeekEnd(int fd) override {
    ++seekEnd;
    return ForwardingHost::SeekEnd(fd);
  }
  // With `noSync_` the call reports success without flushing, so the library carries on as if the
  // data were durable.
  int Fsync(int fd) override {
    ++fsync;
    return noSync_ ? 0 : ForwardingHost::Fsync(fd);
  }
  // Fstat, Truncate, Allocate, Fchmod, Stat, Rename, Unlink and Link all add to the single `other`
  // counter rather than having one each.
  int Fstat(int fd, struct stat* info) override {
    ++other;
    return ForwardingHost::Fstat(fd, info);
  }
  int Truncate(int fd, off_t length) override {
    ++other;
    return ForwardingHost::Truncate(fd, length);
  }
  int Allocate(int fd, off_t offset, off_t length) override {
    ++other;
    return ForwardingHost::Allocate(fd, offset, length);
  }
  int Fchmod(int fd, mode_t mode) override {
    ++other;
    return ForwardingHost::Fchmod(fd, mode);
  }
  int Stat(const char* path, struct stat* info) override {
    ++other;
    return ForwardingHost::Stat(path, info);
  }
  int Rename(const char* from, const char* to) override {
    ++other;
    return ForwardingHost::Rename(from, to);
  }
  int Unlink(const char* path) override {
    ++other;
    return ForwardingHost::Unlink(path);
  }
  int Link(const char* existing, const char* created) override {
    ++other;
    return ForwardingHost::Link(existing, created);
  }
  ssize_t CopyRange(int from, off_t fromOffset, int to, off_t toOffset, size_t count) override {
    ++copyRange;
    return ForwardingHost::CopyRange(from, fromOffset, to, toOffset, count);
  }

  // These counters are public so that main can print them after the run; nothing resets them
  // between calls.
  long open = 0, close = 0, pread = 0, pwrite = 0, seekEnd = 0, fsync = 0, copyRange = 0, other = 0;
  unsigned long long readBytes = 0, writeBytes = 0;

 private:
  bool noSync_;
};

int Usage() {
  std::fputs(
      "usage: pixstow_profile [--nosync] w2 COUNT FILE | w3-write FILE | w3-read FILE | w4 FILE\n",
      stderr);
  return 2;
}

// 4 MiB is written as 128 calls of 32 KiB, each split into two library calls of 16 KiB, so 256
// WriteBytes or ReadBytes calls in all.
constexpr size_t kLargeSize = 4194304;
constexpr size_t kLargeCall = 32768;
constexpr size_t kLibraryCall = 16384;

// The names run OBJ00000, OBJ00001 and so on; every object is built before the storage opens, so
// that phase makes no host calls, though it is still inside the stopwatch's time.
int RunW2(int count, const std::string& file) {
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> objects;
  for (int k = 0; k < count; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "OBJ%05d", k);
    names.emplace_back(name);
    objects.push_back(bench::NumberedObject(static_cast<uint32_t>(k)));
  }
  UI_STORAGE storage(file.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  if (storage.error != 0) return 1;
  // Objects are written after the change into OBJECTS; a failure of either the make or the change
  // ends the run with status 1 before any object is written.
  if (storage.MakeDirectory("OBJECTS") != 0 || storage.ChangeCurrentDirectory("~OBJECTS") != 0)
    return 1;
  for (int k = 0; k < count; ++k) bench::WriteObject(storage, names[k].c_str(), objects[k], 1028);
  return storage.SaveStorage(0) == 0 ? 0 : 1;
}

int RunW3Write(const std::string& file) {
  std::vector<uint8_t> content(kLargeSize);
  // The low bits of i*131 plus i/512 make a content that is not a short repeat; the cast keeps
  // only the low byte.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  UI_STORAGE storage(file.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  if (storage.error != 0) return 1;
  {
    UI_STORAGE_ITEM item(&storage, "BLOB", 0, ITEM_WRITE | ITEM_CREATE);
    if (item.error != 0) return 1;
    for (size_t at = 0; at < kLargeSize; at += kLargeCall)
      for (size_t half = 0; half < kLargeCall; half += kLibraryCall)
        if (item.WriteBytes(content.data() + at + half, kLibraryCall) != kLibraryCall) return 1;
    if (item.Close() != 0) return 1;
  }
  return storage.SaveStorage(0) == 0 ? 0 : 1;
}

int RunW3Read(const std::string& file) {
  std::vector<uint8_t> content(kLargeSize);
  UI_STORAGE storage(file.c_str(), 0);
  if (storage.error != 0) return 1;
  UI_STORAGE_ITEM item(&storage, "BLOB", 0, ITEM_READ);
  // Only a BLOB of exactly 4 MiB passes, so FILE must come from w3-write; any other size gives
  // status 1 with no reads made.
  if (item.error != 0 || item.Size() != kLargeSize) return 1;
  for (size_t at = 0; at < kLargeSize; at += kLargeCall)
    for (size_t half = 0; half < kLargeCall; half += kLibraryCall)
      if (item.ReadBytes(content.data() + at + half, kLibraryCall) != kLibraryCall) return 1;
  return 0;
}

// An existing FILE is opened for change and saved with nothing altered, so only the cost of an
// unchanged save is measured.
int RunW4(const std::string& file) {
  UI_STORAGE storage(file.c_str(), STORAGE_WRITE);
  if (storage.error != 0) return 1;
  return storage.SaveStorage(0) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  bool noSync = false;
  // `--nosync` is recognised only as the first argument.
  if (!arguments.empty() && arguments[0] == "--nosync") {
    noSync = true;
    arguments.erase(arguments.begin());
  }
  if (arguments.empty()) return Usage();
  const std::string& verb = arguments[0];
  // The counting host is installed before any storage is made and removed before `host` goes out
  // of scope, so every library call in between is counted.
  CountingHost host(noSync);
  storage::SetHost(&host);
  bench::Stopwatch watch;
  int status;
  if (verb == "w2" && arguments.size() == 3) {
    int count = std::atoi(arguments[1].c_str());
    // A non-numeric COUNT gives 0 from atoi and so also lands in the usage error.
    if (count <= 0) return Usage();
    status = RunW2(count, arguments[2]);
  } else if (verb == "w3-write" && arguments.size() == 2) {
    status = RunW3Write(arguments[1]);
  } else if (verb == "w3-read" && arguments.size() == 2) {
    status = RunW3Read(arguments[1]);
  } else if (verb == "w4" && arguments.size() == 2) {
    status = RunW4(arguments[1]);
  } else {
    // A known verb with the wrong number of arguments also ends here, with status 2, without
    // running anything.
    return Usage();
  }
  // The time is taken before the host is removed and before anything is printed, so printing is
  // not included.
  double seconds = watch.Seconds();
  storage::SetHost(nullptr);
  std::printf("%s: %s in %.3f s\n", verb.c_str(), status == 0 ? "done" : "FAILED", seconds);
  std::printf(
      "host calls: open %ld, close %ld, pread %ld (%llu bytes), pwrite %ld (%llu bytes), "
      "seek-end %ld, fsync %ld, copy_file_range %ld, other %ld\n",
      host.open, host.close, host.pread, host.readBytes, host.pwrite, host.writeBytes, host.seekEnd,
      host.fsync, host.copyRange, host.other);
  return status;
}
