// Locks that let several processes share one storage file: see lock.hpp.
#include "storage/lock.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "storage/host_file.hpp"
#include "storage/ui_storage.hpp"

namespace storage {
namespace {

// Far past the largest storage (16 MiB); the same offsets for every program
// that opens a storage.
constexpr off_t kPendingByte = 0x40000000;
// RESERVED sits right after PENDING and the shared range right after RESERVED, so ReleaseAll can
// unlock all three as one run of 2 + kSharedSize bytes starting at kPendingByte; the three ranges
// must stay adjacent and in this order.
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

// Both EAGAIN and EACCES count as a conflict (1); any other errno is a host error (-1), and errno
// is left for the caller to read.
int Set(int fd, short type, off_t start, off_t length) {
  if (Host().Lock(fd, type, start, length) == 0) return 0;
  return errno == EAGAIN || errno == EACCES ? 1 : -1;
}

// Counts this process's open storages on one file, split by whether each was opened to write.
struct Registered {
  OpenFileKey key;
  int readers = 0;
  int writers = 0;
};
// One function-local vector shared by every storage in the process.
std::vector<Registered>& Registry() {
  static std::vector<Registered> registry;
  return registry;
}
Registered* Find(const OpenFileKey& key) {
  for (Registered& entry : Registry())
    if (entry.key == key) return &entry;
  return nullptr;
}

}  // namespace

// A PENDING write lock held by another description refuses this read lock, so no new reader gets
// in while a commit waits. The PENDING byte is released whatever the shared attempt returned.
int FileLock::TryShared() {
  int pending = Set(fd_, F_RDLCK, kPendingByte, 1);
  if (pending != 0) return pending;
  int shared = Set(fd_, F_RDLCK, kSharedFirst, kSharedSize);
  Host().Lock(fd_, F_UNLCK, kPendingByte, 1);
  return shared;
}

int FileLock::TryReserved() {
  int result = Set(fd_, F_WRLCK, kReservedByte, 1);
  if (result == 0) reserved_ = true;
  return result;
}

int FileLock::TryPending() { return Set(fd_, F_WRLCK, kPendingByte, 1); }

// Conflicts with any other description's read lock on the shared range; this description's own
// SHARED lock is converted instead.
int FileLock::TryExclusive() { return Set(fd_, F_WRLCK, kSharedFirst, kSharedSize); }

// A failed unlock turns success into -1 but never hides a failure already returned by Set.
int FileLock::DropToShared() {
  int result = Set(fd_, F_RDLCK, kSharedFirst, kSharedSize);
  if (Host().Lock(fd_, F_UNLCK, kPendingByte, 1) != 0 && result == 0) result = -1;
  return result;
}

int FileLock::ReleaseReserved() {
  reserved_ = false;
  return Host().Lock(fd_, F_UNLCK, kReservedByte, 1) == 0 ? 0 : -1;
}

void FileLock::ReleaseAll() {
  if (fd_ >= 0) Host().Lock(fd_, F_UNLCK, kPendingByte, 2 + kSharedSize);
  reserved_ = false;
}

int FileLock::ReservedByOther() { return Host().TestLock(fd_, F_WRLCK, kReservedByte, 1); }

Deadline DeadlineAfter(uint32_t milliseconds) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

void Pause(int round) {
  // Round 0..4 sleeps 1, 2, 4, 8, 16 ms; from round 5 on, 1 << 5 = 32 is capped to 20 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << std::min(round, 5), 20)));
}

// Makes at least one attempt even when the deadline has already passed, and returns 1 if the last
// attempt was still busy.
int Wait(const std::function<int()>& attempt, Deadline deadline) {
  for (int round = 0;; ++round) {
    int result = attempt();
    if (result != 1 || std::chrono::steady_clock::now() >= deadline) return result;
    Pause(round);
  }
}

void RegisterOpen(const OpenFileKey& key, bool writer) {
  Registered* entry = Find(key);
  if (entry == nullptr) {
    Registry().push_back(Registered{key, 0, 0});
    // The entry is taken from back() after push_back, because the push can move every element.
    entry = &Registry().back();
  }
  ++(writer ? entry->writers : entry->readers);
}

void UnregisterOpen(const OpenFileKey& key, bool writer) {
  Registered* entry = Find(key);
  if (entry == nullptr) return;
  --(writer ? entry->writers : entry->readers);
  // An entry is removed once both its counts reach zero; its index is recovered from the pointer's
  // distance to data().
  if (entry->readers <= 0 && entry->writers <= 0)
    Registry().erase(Registry().begin() + (entry - Registry().data()));
}

int OpenWriters(const OpenFileKey& key) {
  const Registered* entry = Find(key);
  return entry ? entry->writers : 0;
}

int OpenReaders(const OpenFileKey& key) {
  const Registered* entry = Find(key);
  return entry ? entry->readers : 0;
}

Part<FileLock> NewFileLock() { return Part<FileLock>(new FileLock); }
Part<OpenFileKey> NewOpenFileKey() { return Part<OpenFileKey>(new OpenFileKey); }
void PartDeleter::operator()(FileLock* part) const { delete part; }
void PartDeleter::operator()(OpenFileKey* part) const { delete part; }

}  // namespace storage
