// The pager: the file as last saved with changed blocks held in memory on
// top, checked against a plain byte vector that gets the same writes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "storage/pager.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using storage::kBlockSize;
using Bytes = std::vector<uint8_t>;

class PagerTest : public ::testing::Test {
 protected:
  // A file of `blocks` blocks of numbered bytes, attached to the pager.
  void Start(uint32_t blocks) {
    model_.resize(size_t{blocks} * kBlockSize);
    for (size_t i = 0; i < model_.size(); ++i) model_[i] = static_cast<uint8_t>(i * 7 + i / kBlockSize);
    test_support::WriteFileBytes(path_, model_);
    fd_ = ::open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd_, 0);
    pager_.Attach(fd_, static_cast<uint32_t>(model_.size()));
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void Write(uint32_t offset, uint32_t count, uint8_t seed) {
    Bytes bytes(count);
    for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
    ASSERT_EQ(pager_.Write(offset, bytes.data(), count), 0);
    if (model_.size() < size_t{offset} + count) model_.resize(size_t{offset} + count);
    std::copy(bytes.begin(), bytes.end(), model_.begin() + offset);
  }
  // Every byte through Read, in pieces that cross held and file blocks.
  void ExpectModel(uint32_t piece) {
    ASSERT_EQ(pager_.Length(), model_.size());
    Bytes read(model_.size());
    for (uint32_t at = 0; at < read.size(); at += piece) {
      uint32_t count = std::min<uint32_t>(piece, static_cast<uint32_t>(read.size()) - at);
      ASSERT_EQ(pager_.Read(at, read.data() + at, count), 0) << at;
    }
    EXPECT_TRUE(read == model_);
  }

  test_support::TempDir dir_;
  std::string path_ = dir_.File("pager.dat");
  int fd_ = -1;
  storage::Pager pager_;
  Bytes model_;
};

TEST_F(PagerTest, ScatteredWritesReadBackAndAreHeldInBlockOrder) {
  Start(3000);
  EXPECT_FALSE(pager_.HasChanges());
  std::mt19937 random(11);
  // Partial and whole blocks, in no order, across the pages of 256 numbers
  // and past the end of the file (the bytes between are zeros).
  for (int k = 0; k < 4000; ++k) {
    uint32_t offset = random() % (3300 * kBlockSize);
    uint32_t count = 1 + random() % (3 * kBlockSize);
    Write(offset, count, static_cast<uint8_t>(k));
  }
  EXPECT_TRUE(pager_.HasChanges());
  for (uint32_t piece : {1u, 255u, 256u, 4096u, 32768u}) ExpectModel(piece);

  std::vector<uint32_t> held = pager_.HeldBlocks();
  EXPECT_TRUE(std::is_sorted(held.begin(), held.end()));
  EXPECT_EQ(std::adjacent_find(held.begin(), held.end()), held.end());
  for (uint32_t block : held) {
    const uint8_t* bytes = pager_.HeldBytes(block);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::memcmp(bytes, &model_[size_t{block} * kBlockSize], kBlockSize), 0) << block;
  }
  // A block never written is not held; the file itself is untouched.
  EXPECT_EQ(pager_.HeldBytes(3400), nullptr);
  EXPECT_EQ(test_support::ReadFileBytes(path_).size(), size_t{3000} * kBlockSize);
}

TEST_F(PagerTest, BlocksHeldOneAfterTheOtherLieOneAfterTheOther) {
  // What lets a commit write a run straight from memory: consecutive blocks
  // first held in order are adjacent in memory, across growing slabs, except
  // where one slab ends and the next begins.
  Start(16);
  const uint32_t first = 20, count = 5000;
  for (uint32_t block = first; block < first + count; ++block) Write(block * kBlockSize, kBlockSize, 1);
  int breaks = 0;
  for (uint32_t block = first + 1; block < first + count; ++block)
    if (pager_.HeldBytes(block) != pager_.HeldBytes(block - 1) + kBlockSize) ++breaks;
  EXPECT_LE(breaks, 12);  // slabs of 16, 32, ... 1,024 blocks
  ExpectModel(8192);
  pager_.Attach(fd_, 16 * kBlockSize);  // a commit starts over with nothing held
  EXPECT_FALSE(pager_.HasChanges());
  EXPECT_TRUE(pager_.HeldBlocks().empty());
  EXPECT_EQ(pager_.HeldBytes(first), nullptr);
}

}  // namespace
