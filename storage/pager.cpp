// The storage's bytes with unsaved changes in memory: see pager.hpp.
#include "storage/pager.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "storage/host_file.hpp"
#include "storage/ui_storage.hpp"

namespace storage {

// The saved length records the file as attached; length_ can later move through writes, truncation
// and Replace, while baseLength_ still bounds what is read from the file.
void Pager::Attach(int fd, uint32_t length) {
  fd_ = fd;
  baseLength_ = length;
  length_ = length;
  for (auto& page : pages_) page.reset();
  slabs_.clear();
  images_.clear();
  slabSize_ = slabUsed_ = 0;
  held_ = 0;
}

// Reads `count` bytes of the file at `offset`, a run in one transfer.
static int ReadFile(int fd, uint32_t offset, uint8_t* out, uint32_t count) {
  return ReadRun(fd, offset, out, count);
}

int Pager::Read(uint32_t offset, void* buffer, uint32_t count) {
  // The sum is taken in 64 bits so an offset near 2^32 cannot wrap past the check.
  if (uint64_t{offset} + count > length_) return EIO;
  auto* out = static_cast<uint8_t*>(buffer);
  // A run of bytes that only the file holds is read in one piece.
  uint32_t runStart = 0, runLength = 0;
  uint8_t* runOut = nullptr;
  auto flush = [&]() {
    int result = runLength ? ReadFile(fd_, runStart, runOut, runLength) : 0;
    runLength = 0;
    return result;
  };
  // Each step takes at most the rest of one block; with block size B, a read of 30 bytes at B-10
  // takes 10 bytes, then 20.
  for (uint32_t done = 0; done < count;) {
    uint32_t at = offset + done;
    uint32_t block = at / kBlockSize;
    uint32_t within = at % kBlockSize;
    uint32_t part = std::min(kBlockSize - within, count - done);
    // A held block breaks the file run, so the run gathered so far is read before the held bytes
    // are copied.
    if (const uint8_t* held = Find(block)) {
      if (int result = flush(); result != 0) return result;
      std::memcpy(out + done, held + within, part);
    } else if (at < baseLength_) {
      if (runLength == 0) {
        runStart = at;
        runOut = out + done;
      }
      runLength += part;
    } else {
      // Bytes past the saved file that no block holds read as zeros.
      if (int result = flush(); result != 0) return result;
      std::memset(out + done, 0, part);
    }
    done += part;
  }
  return flush();
}

// Ignores every held change and sees only the file as it was when attached.
int Pager::ReadSaved(uint32_t offset, void* buffer, uint32_t count) {
  if (uint64_t{offset} + count > baseLength_) return EIO;
  return ReadFile(fd_, offset, static_cast<uint8_t*>(buffer), count);
}

uint8_t* Pager::Hold(uint32_t block, bool whole, int& result) {
  result = 0;
  if (uint8_t* held = Find(block)) return held;
  auto& page = pages_[block / kPageSlots];
  try {
    if (!page) page.reset(new uint8_t* [kPageSlots] {});
    if (slabUsed_ == slabSize_) {
      // Slabs grow 16, 32, 64 and so on up to 1024 blocks; the first slab gets 16 blocks because
      // clamping 0 gives 16. Slab memory is returned only by Attach.
      uint32_t size = std::clamp<uint32_t>(slabSize_ * 2, 16, 1024);
      slabs_.emplace_back(new uint8_t[size * kBlockSize]);
      slabSize_ = size;
      slabUsed_ = 0;
    }
  } catch (const std::bad_alloc&) {
    result = ENOMEM;
    return nullptr;
  }
  uint8_t* bytes = slabs_.back().get() + size_t{slabUsed_} * kBlockSize;
  uint32_t at = block * kBlockSize;
  // When the caller will overwrite the whole block, nothing is read or zeroed.
  if (!whole && at < baseLength_) {
    result = ReadFile(fd_, at, bytes, kBlockSize);
    if (result != 0) return nullptr;
  } else if (!whole) {
    std::memset(bytes, 0, kBlockSize);
  }
  // The counters move only after a successful read, so a failed read leaves the slab space free
  // for the next Hold.
  ++slabUsed_;
  ++held_;
  page[block % kPageSlots] = bytes;
  return bytes;
}

int Pager::Write(uint32_t offset, const void* bytes, uint32_t count) {
  // If a later block cannot be held, the blocks already copied stay changed.
  if (uint64_t{offset} + count > uint64_t{kMaxBlocks} * kBlockSize) return EFBIG;
  const auto* in = static_cast<const uint8_t*>(bytes);
  for (uint32_t done = 0; done < count;) {
    uint32_t at = offset + done;
    uint32_t within = at % kBlockSize;
    uint32_t part = std::min(kBlockSize - within, count - done);
    int result;
    uint8_t* block = Hold(at / kBlockSize, part == kBlockSize, result);
    if (block == nullptr) return result;
    std::memcpy(block + within, in + done, part);
    done += part;
  }
  Extend(offset + count);
  return 0;
}

void Pager::Truncate(uint32_t length) {
  if (length >= length_) return;
  // Starts at the first block lying wholly past the new length: for a length of B+1, blocks 0 and
  // 1 stay held and blocks from 2 on are dropped.
  for (uint32_t block = (length + kBlockSize - 1) / kBlockSize; block * kBlockSize < length_; ++block) {
    auto& page = pages_[block / kPageSlots];
    if (page && page[block % kPageSlots] != nullptr) {
      page[block % kPageSlots] = nullptr;
      --held_;
    }
  }
  length_ = length;
}

// Stops at the first failure; the blocks held before it stay held.
int Pager::LoadAll() {
  for (uint32_t block = 0; block * kBlockSize < length_; ++block) {
    int result;
    if (Hold(block, false, result) == nullptr) return result;
  }
  return 0;
}

std::vector<uint32_t> Pager::HeldBlocks() const {
  std::vector<uint32_t> result;
  result.reserve(held_);
  // The pages are scanned in order, so the block numbers come out ascending.
  for (uint32_t first = 0; first < kMaxBlocks; first += kPageSlots)
    if (const auto& page = pages_[first / kPageSlots])
      for (uint32_t k = 0; k < kPageSlots; ++k)
        if (page[k] != nullptr) result.push_back(first + k);
  return result;
}

const uint8_t* Pager::HeldBytes(uint32_t block) const { return Find(block); }

// Every page the image needs is allocated before the image is kept, so a failed allocation returns
// ENOMEM before any block is redirected. The image is kept in images_ so the pointers into it stay
// valid until the next Attach.
int Pager::Replace(std::vector<uint8_t>&& image, const uint8_t* current, uint32_t currentLength) {
  const auto length = static_cast<uint32_t>(image.size());
  if (length % kBlockSize != 0 || length > kMaxBlocks * kBlockSize) return EFBIG;
  const uint32_t blocks = length / kBlockSize;
  try {
    for (uint32_t first = 0; first < blocks; first += kPageSlots)
      if (!pages_[first / kPageSlots]) pages_[first / kPageSlots].reset(new uint8_t* [kPageSlots] {});
    images_.push_back(std::move(image));
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  uint8_t* bytes = images_.back().data();
  for (uint32_t block = 0; block < blocks; ++block) {
    const size_t at = size_t{block} * kBlockSize;
    // Blocks that do not change are not held: the commit writes fewer.
    if (at + kBlockSize <= currentLength && std::memcmp(current + at, bytes + at, kBlockSize) == 0) continue;
    uint8_t*& slot = pages_[block / kPageSlots][block % kPageSlots];
    // held_ counts slots that point somewhere, so redirecting an already held block leaves it
    // unchanged.
    if (slot == nullptr) ++held_;
    slot = bytes + at;
  }
  if (length < length_) Truncate(length);
  Extend(length);
  return 0;
}

Part<Pager> NewPager() { return Part<Pager>(new Pager); }
void PartDeleter::operator()(Pager* part) const { delete part; }

}  // namespace storage

// A storage's reads and writes of its content all pass through its pager.
int UI_STORAGE::ReadContent(uint32_t offset, void* buffer, uint32_t count) {
  return pager_.Read(offset, buffer, count);
}

int UI_STORAGE::ReadFromFile(uint32_t offset, void* buffer, uint16_t count) {
  return pager_.Read(offset, buffer, count);
}

// The requested offset is ignored; the answer is the pager's current length.
off_t UI_STORAGE::LengthCovering(uint64_t) { return pager_.Length(); }

int UI_STORAGE::WriteToFile(uint32_t offset, const void* bytes, uint16_t count) {
  // The refusal comes before the pager is touched, so a storage opened only to read never holds a
  // change.
  if (!(openFlags & STORAGE_WRITE)) return EBADF;
  return pager_.Write(offset, bytes, count);
}
