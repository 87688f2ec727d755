// A storage laid out afresh from its content (see image_walk.hpp):
//
//   block 0            the header
//   blocks 1..         the inode blocks in order, with the inode index
//                      tables before the first inode block they name
//   then per inode     its data blocks in logical order, then its index
//                      blocks (single-indirect, double-indirect, then the
//                      second-level ones in order)
//
// Inode n is node n. The free-block list is empty; the free-inode chain runs
// from the first number past the nodes through the rest of the last inode
// block (linked in order, as a new inode block is) and on into blocks not
// made yet.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "storage/image_walk.hpp"

namespace storage {

int BuildFreshImage(const std::vector<FreshNode>& nodes, const StorageHeader& kept, std::vector<uint8_t>& image) {
  const auto count = static_cast<uint32_t>(nodes.size());
  if (count == 0 || count > kInodeLimit) return STORAGE_ERROR_FULL;
  const uint32_t unitBlocks = kInodeUnitSize / kBlockSize;

  // Contents and links first: the layout needs every size.
  std::vector<std::vector<uint8_t>> directoryBytes(count);
  std::vector<uint32_t> links(count, 0);
  for (uint32_t n = 0; n < count; ++n) {
    if (!nodes[n].directory) continue;
    std::vector<uint8_t>& out = directoryBytes[n];
    for (const FreshNode::Entry& entry : nodes[n].entries) {
      if (entry.target >= count || entry.name.size() > kMaxEntryName) return STORAGE_ERROR_INVALID;
      DirectoryEntry record;
      record.inodeNumber = entry.target;
      record.objectId = entry.objectId;
      record.extraWord1 = entry.extraWord1;
      record.extraWord2 = entry.extraWord2;
      uint8_t bytes[kMaxEntrySize];
      size_t length = EncodeEntry(record, bytes);
      // The name's bytes as they are (a NUL included), after its length word.
      const size_t nameAt = length - 2;
      PutWord(bytes + nameAt, static_cast<uint16_t>(entry.name.size()));
      std::memcpy(bytes + nameAt + 2, entry.name.data(), entry.name.size());
      out.insert(out.end(), bytes, bytes + nameAt + 2 + entry.name.size());
      ++links[entry.target];
    }
  }
  auto sizeOf = [&](uint32_t n) -> uint32_t {
    if (nodes[n].directory) return static_cast<uint32_t>(directoryBytes[n].size());
    if (nodes[n].from != nullptr) return nodes[n].from->Node(nodes[n].inode).readable;
    return static_cast<uint32_t>(std::min<size_t>(nodes[n].bytes.size(), UINT32_MAX));
  };
  auto copyContent = [&](uint32_t n, uint8_t* out) {
    const FreshNode& node = nodes[n];
    if (node.from == nullptr) {
      const std::vector<uint8_t>& bytes = node.directory ? directoryBytes[n] : node.bytes;
      if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
      return;
    }
    const WalkInode& walked = node.from->Node(node.inode);
    for (uint32_t at = 0; at < walked.readable; at += kBlockSize)
      std::memcpy(out + at, node.from->Block(walked.blocks[at / kBlockSize]),
                  std::min(kBlockSize, walked.readable - at));
  };

  // Layout.
  const uint32_t inodeBlocks = (count + kInodesPerBlock - 1) / kInodesPerBlock;
  StorageHeader header = kept;
  header.inodeTable.fill(0);
  header.inodeTableIndirect = header.inodeTableDoubleIndirect = 0;
  header.freeBlockHead = 0;
  header.SetFreeInodeHead(count);
  uint64_t next = 1;
  std::vector<uint32_t> unitAt(inodeBlocks);
  BlockNumber secondTable = 0;
  for (uint32_t i = 0; i < inodeBlocks; ++i) {
    if (i == kDirectInodeBlocks) {
      header.inodeTableIndirect = static_cast<BlockNumber>(next);
      next += unitBlocks;
    }
    if (i == kIndirectInodeBlocksEnd) {
      header.inodeTableDoubleIndirect = static_cast<BlockNumber>(next);
      secondTable = static_cast<BlockNumber>(next + unitBlocks);
      next += 2 * unitBlocks;
    }
    unitAt[i] = static_cast<uint32_t>(next);
    next += unitBlocks;
  }
  std::vector<uint32_t> dataAt(count);
  uint64_t total = next;
  for (uint32_t n = 0; n < count; ++n) {
    const uint64_t size = sizeOf(n);
    if (size > kMaxObjectSize) return STORAGE_ERROR_INVALID;
    const uint32_t data = static_cast<uint32_t>((size + kBlockSize - 1) / kBlockSize);
    uint32_t index = 0;
    if (data > kDirectBlocks) ++index;
    if (data > kSingleIndirectEnd) index += 1 + (data - kSingleIndirectEnd + kIndexEntries - 1) / kIndexEntries;
    dataAt[n] = static_cast<uint32_t>(total);
    total += data + index;
  }
  if (total > kMaxBlocks) return STORAGE_ERROR_FULL;

  try {
    image.assign(total * kBlockSize, 0);
  } catch (const std::bad_alloc&) {
    return STORAGE_ERROR_NO_MEMORY;
  }
  auto block = [&](uint32_t b) { return image.data() + size_t{b} * kBlockSize; };

  // Inode units.
  for (uint32_t i = 0; i < inodeBlocks; ++i) {
    if (i < kDirectInodeBlocks) {
      header.inodeTable[i] = static_cast<BlockNumber>(unitAt[i]);
    } else if (i < kIndirectInodeBlocksEnd) {
      PutWord(block(header.inodeTableIndirect) + 2 * (i - kDirectInodeBlocks), static_cast<BlockNumber>(unitAt[i]));
    } else {
      PutWord(block(header.inodeTableDoubleIndirect), secondTable);
      PutWord(block(secondTable) + 2 * (i - kIndirectInodeBlocksEnd), static_cast<BlockNumber>(unitAt[i]));
    }
    InodeBlock unit = InodeBlock::Fresh(i * kInodesPerBlock);
    for (uint32_t s = 0; s < kInodesPerBlock; ++s) {
      const uint32_t n = i * kInodesPerBlock + s;
      if (n >= count) break;
      Inode& inode = unit.inodes[s];
      inode = Inode{};
      inode.size = sizeOf(n);
      inode.createdTime = nodes[n].createdTime;
      inode.modifiedTime = nodes[n].modifiedTime;
      inode.links = static_cast<uint16_t>((nodes[n].directory ? kDirectoryLink : 0) | (links[n] & 0x7FFF));
      // Data, then the index blocks.
      const uint32_t data = (inode.size + kBlockSize - 1) / kBlockSize;
      uint32_t at = dataAt[n];
      copyContent(n, block(at));
      uint32_t indexAt = at + data;
      for (uint32_t l = 0; l < data && l < kDirectBlocks; ++l) inode.direct[l] = static_cast<BlockNumber>(at + l);
      if (data > kDirectBlocks) {
        inode.singleIndirect = static_cast<BlockNumber>(indexAt++);
        for (uint32_t l = kDirectBlocks; l < data && l < kSingleIndirectEnd; ++l)
          PutWord(block(inode.singleIndirect) + 2 * (l - kDirectBlocks), static_cast<BlockNumber>(at + l));
      }
      if (data > kSingleIndirectEnd) {
        inode.doubleIndirect = static_cast<BlockNumber>(indexAt++);
        for (uint32_t l = kSingleIndirectEnd; l < data; ++l) {
          const uint32_t m = l - kSingleIndirectEnd;
          if (m % kIndexEntries == 0)
            PutWord(block(inode.doubleIndirect) + 2 * (m / kIndexEntries), static_cast<BlockNumber>(indexAt++));
          const BlockNumber second = GetWord(block(inode.doubleIndirect) + 2 * (m / kIndexEntries));
          PutWord(block(second) + 2 * (m % kIndexEntries), static_cast<BlockNumber>(at + l));
        }
      }
    }
    unit.Encode(block(unitAt[i]));
  }
  header.Encode(image.data());
  return 0;
}

}  // namespace storage
