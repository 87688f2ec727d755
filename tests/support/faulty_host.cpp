// Fault-injecting host file system: see faulty_host.hpp.
#include "tests/support/faulty_host.hpp"

#include <algorithm>
#include <numeric>

namespace test_support {

const char* HostCallName(HostCall kind) {
  static const char* const names[kHostCallKinds] = {
      "Open", "Close", "PRead",  "PWrite", "SeekEnd", "Fsync", "Truncate", "Allocate", "Fstat",
      "Fchmod", "Stat", "Rename", "Unlink", "Link",   "CopyRange", "Lock", "TestLock", "RealPath"};
  return names[static_cast<size_t>(kind)];
}

void FaultyHost::Add(const Fault& fault) { faults_.push_back(Armed{fault, 0}); }

void FaultyHost::ClearFaults() { faults_.clear(); }

int FaultyHost::Total() const { return std::accumulate(counts_.begin(), counts_.end(), 0); }

void FaultyHost::ResetCounts() {
  counts_.fill(0);
  log.clear();
}

std::vector<HostCallRecord> FaultyHost::Calls(HostCall kind) const {
  std::vector<HostCallRecord> result;
  std::copy_if(log.begin(), log.end(), std::back_inserter(result),
               [kind](const HostCallRecord& r) { return r.kind == kind; });
  return result;
}

const Fault* FaultyHost::Begin(HostCallRecord record) {
  ++counts_[static_cast<size_t>(record.kind)];
  const Fault* decided = nullptr;
  for (Armed& armed : faults_) {
    if (armed.fault.kind && *armed.fault.kind != record.kind) continue;
    ++armed.seen;
    bool hit = armed.seen == armed.fault.nth || (armed.fault.sticky && armed.seen > armed.fault.nth);
    if (hit && decided == nullptr) decided = &armed.fault;
  }
  if (decided != nullptr) ++fired_;
  record.failed = decided != nullptr;
  if (recording) log.push_back(std::move(record));
  return decided;
}

namespace {

HostCallRecord Record(HostCall kind, std::string path = {}) {
  HostCallRecord record{};
  record.kind = kind;
  record.path = std::move(path);
  return record;
}

HostCallRecord OpenRecord(const char* path, int flags, mode_t mode) {
  HostCallRecord record = Record(HostCall::kOpen, path);
  record.flags = flags;
  record.mode = mode;
  return record;
}

// The failure of a call that a fault stops.
template <typename T>
T Fail(const Fault& fault) {
  errno = fault.error;
  return static_cast<T>(-1);
}

}  // namespace

int FaultyHost::Open(const char* path, int flags, mode_t mode) {
  if (const Fault* f = Begin(OpenRecord(path, flags, mode))) return Fail<int>(*f);
  return ForwardingHost::Open(path, flags, mode);
}

int FaultyHost::Close(int fd) {
  const Fault* f = Begin(Record(HostCall::kClose));
  int result = ForwardingHost::Close(fd);
  return f ? Fail<int>(*f) : result;
}

ssize_t FaultyHost::PRead(int fd, void* buffer, size_t count, off_t offset) {
  HostCallRecord record = Record(HostCall::kPRead);
  record.count = count;
  if (const Fault* f = Begin(record)) {
    if (!f->moveOnly) return Fail<ssize_t>(*f);
    count = std::min(count, *f->moveOnly);
  }
  return ForwardingHost::PRead(fd, buffer, count, offset);
}

ssize_t FaultyHost::PWrite(int fd, const void* buffer, size_t count, off_t offset) {
  HostCallRecord record = Record(HostCall::kPWrite);
  record.count = count;
  if (const Fault* f = Begin(record)) {
    if (!f->moveOnly) return Fail<ssize_t>(*f);
    count = std::min(count, *f->moveOnly);
  }
  return ForwardingHost::PWrite(fd, buffer, count, offset);
}

off_t FaultyHost::SeekEnd(int fd) {
  if (const Fault* f = Begin(Record(HostCall::kSeekEnd))) return Fail<off_t>(*f);
  return ForwardingHost::SeekEnd(fd);
}

int FaultyHost::Fsync(int fd) {
  if (const Fault* f = Begin(Record(HostCall::kFsync))) return Fail<int>(*f);
  return ForwardingHost::Fsync(fd);
}

int FaultyHost::Truncate(int fd, off_t length) {
  if (const Fault* f = Begin(Record(HostCall::kTruncate))) return Fail<int>(*f);
  return ForwardingHost::Truncate(fd, length);
}

int FaultyHost::Allocate(int fd, off_t offset, off_t length) {
  if (const Fault* f = Begin(Record(HostCall::kAllocate))) return Fail<int>(*f);
  return ForwardingHost::Allocate(fd, offset, length);
}

int FaultyHost::Fstat(int fd, struct stat* info) {
  if (const Fault* f = Begin(Record(HostCall::kFstat))) return Fail<int>(*f);
  return ForwardingHost::Fstat(fd, info);
}

int FaultyHost::Fchmod(int fd, mode_t mode) {
  HostCallRecord record = Record(HostCall::kFchmod);
  record.mode = mode;
  if (const Fault* f = Begin(record)) return Fail<int>(*f);
  return ForwardingHost::Fchmod(fd, mode);
}

int FaultyHost::Stat(const char* path, struct stat* info) {
  if (const Fault* f = Begin(Record(HostCall::kStat, path))) return Fail<int>(*f);
  return ForwardingHost::Stat(path, info);
}

int FaultyHost::Rename(const char* from, const char* to) {
  if (const Fault* f = Begin(Record(HostCall::kRename, std::string(from) + " -> " + to)))
    return Fail<int>(*f);
  return ForwardingHost::Rename(from, to);
}

int FaultyHost::Unlink(const char* path) {
  if (const Fault* f = Begin(Record(HostCall::kUnlink, path))) return Fail<int>(*f);
  return ForwardingHost::Unlink(path);
}

int FaultyHost::Link(const char* existing, const char* created) {
  if (const Fault* f = Begin(Record(HostCall::kLink, std::string(existing) + " -> " + created)))
    return Fail<int>(*f);
  return ForwardingHost::Link(existing, created);
}

ssize_t FaultyHost::CopyRange(int from, off_t fromOffset, int to, off_t toOffset, size_t count) {
  HostCallRecord record = Record(HostCall::kCopyRange);
  record.count = count;
  if (const Fault* f = Begin(record)) {
    if (!f->moveOnly) return Fail<ssize_t>(*f);
    count = std::min(count, *f->moveOnly);
  }
  return ForwardingHost::CopyRange(from, fromOffset, to, toOffset, count);
}

int FaultyHost::Lock(int fd, short type, off_t start, off_t length) {
  if (const Fault* f = Begin(Record(HostCall::kLock))) return Fail<int>(*f);
  return ForwardingHost::Lock(fd, type, start, length);
}

int FaultyHost::TestLock(int fd, short type, off_t start, off_t length) {
  if (const Fault* f = Begin(Record(HostCall::kTestLock))) return Fail<int>(*f);
  return ForwardingHost::TestLock(fd, type, start, length);
}

int FaultyHost::RealPath(const char* path, std::string& resolved) {
  if (const Fault* f = Begin(Record(HostCall::kRealPath, path))) return Fail<int>(*f);
  return ForwardingHost::RealPath(path, resolved);
}

ScopedHost::ScopedHost(storage::HostFileSystem& host) : previous_(storage::SetHost(&host)) {}

ScopedHost::~ScopedHost() { storage::SetHost(previous_); }

}  // namespace test_support
