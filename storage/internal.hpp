// Helpers shared by the library's source files; not part of the interface.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <string>

namespace storage {

// The time every stamp takes (clock.cpp): the clock's seconds since 1970
// truncated to 32 bits, or UI_STORAGE::fixedTime when that is set.
uint32_t Now();

// Allocation that reports failure as nullptr instead of throwing.
template <typename T>
std::unique_ptr<T> TryNew() {
  return std::unique_ptr<T>(new (std::nothrow) T());
}

// Copies the first `length` bytes of `from` to `to` (both from offset 0),
// in kernel space where the file system allows it, with the destination's
// disk space allocated first. 0, or a host error number.
int CopyFileContents(int from, int to, off_t length);

}  // namespace storage
