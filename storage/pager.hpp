// The storage's bytes as one open storage sees them: the file as last saved,
// with the blocks changed since kept in memory on top.
//
// - Reads look at the changed blocks first, then at the file; bytes past the
//   file's end but inside the storage's length are zeros (blocks appended and
//   not yet written).
// - Writes only change memory. The file changes at a commit (commit.cpp),
//   after which the pager is attached to it again with nothing changed.
// - At most the storage's limit of 65,536 blocks is held; a block that
//   cannot be held is ENOMEM, with nothing changed.
// - Results: 0 or a host error number; EIO for bytes past the length.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "storage/records.hpp"

namespace storage {

class Pager {
 public:
  // Works on `fd`, whose first `length` bytes are the storage; no changes.
  void Attach(int fd, uint32_t length);
  uint32_t Length() const { return length_; }
  uint32_t BaseLength() const { return baseLength_; }
  int Read(uint32_t offset, void* buffer, uint32_t count);
  int Write(uint32_t offset, const void* bytes, uint32_t count);
  // Makes the storage `length` bytes long (only ever longer); the new bytes are zeros.
  void Extend(uint32_t length) {
    if (length > length_) length_ = length;
  }
  bool HasChanges() const { return !blocks_.empty() || length_ != baseLength_; }
  // Brings every block of the storage into memory, so that all of it can be
  // written to another file.
  int LoadAll();
  // The blocks held in memory, in ascending order, and their bytes.
  std::vector<uint32_t> HeldBlocks() const;
  const uint8_t* HeldBytes(uint32_t block) const;

 private:
  using Block = std::array<uint8_t, kBlockSize>;
  // The block's bytes in memory, read from the file (or zeros) when it was
  // not held yet; `whole`: the caller overwrites all of it, nothing is read.
  Block* Hold(uint32_t block, bool whole, int& result);
  int fd_ = -1;
  uint32_t baseLength_ = 0;
  uint32_t length_ = 0;
  std::unordered_map<uint32_t, std::unique_ptr<Block>> blocks_;
};

}  // namespace storage
