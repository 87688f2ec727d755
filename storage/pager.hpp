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

#include <array>
#include <cstdint>
#include <memory>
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
  // The file's own bytes, as last saved: the changes held are not looked at.
  // EIO past the file's end.
  int ReadSaved(uint32_t offset, void* buffer, uint32_t count);
  int Write(uint32_t offset, const void* bytes, uint32_t count);
  // Makes the storage `length` bytes long (only ever longer); the new bytes are zeros.
  void Extend(uint32_t length) {
    if (length > length_) length_ = length;
  }
  // Makes the storage `length` bytes long when that is shorter; blocks past
  // it are dropped (a commit cuts the file there).
  void Truncate(uint32_t length);
  bool HasChanges() const { return held_ != 0 || length_ != baseLength_; }
  // Brings every block of the storage into memory, so that all of it can be
  // written to another file.
  int LoadAll();
  // The blocks held in memory, in ascending order, and their bytes (blocks
  // first held one after the other lie one after the other).
  std::vector<uint32_t> HeldBlocks() const;
  const uint8_t* HeldBytes(uint32_t block) const;
  // Makes `image` (whole blocks) the storage's content, its length the
  // storage's: the blocks where it differs from `current` (the storage as
  // it stands, `currentLength` bytes) are held, in image's own memory,
  // which the pager keeps. ENOMEM with nothing changed, else 0.
  int Replace(std::vector<uint8_t>&& image, const uint8_t* current, uint32_t currentLength);

 private:
  // Block numbers map to held bytes (kBlockSize of them) through pages of
  // this many pointers, each made when a block of its range is first held.
  static constexpr uint32_t kPageSlots = 256;
  // The block's bytes in memory, read from the file (or zeros) when it was
  // not held yet; `whole`: the caller overwrites all of it, nothing is read.
  uint8_t* Hold(uint32_t block, bool whole, int& result);
  uint8_t* Find(uint32_t block) const {
    if (block >= kMaxBlocks) return nullptr;
    const auto& page = pages_[block / kPageSlots];
    return page ? page[block % kPageSlots] : nullptr;
  }
  int fd_ = -1;
  uint32_t baseLength_ = 0;
  uint32_t length_ = 0;
  std::array<std::unique_ptr<uint8_t*[]>, kMaxBlocks / kPageSlots> pages_;
  // Held blocks lie in slabs, each twice the last (up to 1,024 blocks), in
  // the order they were first held: a run written in order is one piece.
  // A replacing image is kept whole beside them.
  std::vector<std::unique_ptr<uint8_t[]>> slabs_;
  std::vector<std::vector<uint8_t>> images_;
  uint32_t slabSize_ = 0;
  uint32_t slabUsed_ = 0;
  uint32_t held_ = 0;
};

}  // namespace storage
