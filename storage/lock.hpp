// Locks that let several processes share one storage file.
//
// - Four states, taken on byte ranges of the storage file that lie far past
//   the 16 MiB a storage can reach (so they never cover data), as open-file-
//   description locks: SHARED (a read lock on the shared range: reading),
//   RESERVED (a write lock on one byte: the one writer that may prepare a
//   change), PENDING (a write lock on one byte: a commit is waiting, new
//   SHARED locks are refused) and EXCLUSIVE (a write lock on the shared
//   range: no reader left; the file may be written).
// - SHARED is taken by holding PENDING's byte for reading for a moment, so a
//   waiting commit is not starved by arriving readers.
// - Every attempt returns at once: 0 taken, 1 held by another, -1 host error
//   (errno). Waiting is polling (Wait), bounded by a deadline.
// - Locks of two descriptors of one process conflict too; the registry
//   lets this process see its own storages without waiting for itself.
// - A process that ends loses its locks; closing the descriptor drops them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace storage {

class FileLock {
 public:
  void Attach(int fd) { fd_ = fd; }
  int TryShared();
  int TryReserved();
  int TryPending();
  int TryExclusive();
  // From EXCLUSIVE or PENDING back to SHARED (RESERVED, if held, stays).
  int DropToShared();
  int ReleaseReserved();
  // Drops every lock of the descriptor.
  void ReleaseAll();
  // Whether another description holds RESERVED: 1, 0, or -1 (errno).
  int ReservedByOther();
  bool reserved() const { return reserved_; }

 private:
  int fd_ = -1;
  bool reserved_ = false;
};

using Deadline = std::chrono::steady_clock::time_point;
Deadline DeadlineAfter(uint32_t milliseconds);
// Repeats `attempt` (0 / 1 busy / -1 error) with short sleeps until it is not
// busy or the deadline passes: its last result.
int Wait(const std::function<int()>& attempt, Deadline deadline);
// A short sleep between attempts that must start over (1 ms growing to 20).
void Pause(int round);

// The storages this process has open, by device and inode: a second writer
// of one file, or a commit while this process reads the file through
// another storage, is refused at once instead of waiting for itself.
struct OpenFileKey {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const OpenFileKey&) const = default;
};
void RegisterOpen(const OpenFileKey& key, bool writer);
void UnregisterOpen(const OpenFileKey& key, bool writer);
int OpenWriters(const OpenFileKey& key);
int OpenReaders(const OpenFileKey& key);

}  // namespace storage
