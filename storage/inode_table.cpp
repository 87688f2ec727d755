// Inode table: inodes by number, inode blocks and index tables on demand,
// and the free-inode chain.
//
// - Inode blocks (16 inodes) and inode index tables (512 block numbers) are
//   1024-byte units appended at the end of the file, never freed, and read
//   and written directly, not through the block cache.
// - Touching an inode whose unit does not exist yet creates it (and any
//   missing index table on the way); inode 17,696 and above do not exist.
// - The free-inode chain runs through nextFreeHigh/nextFreeLow of free inodes
//   and on into inode blocks not yet made, whose inodes are linked in order.
// - `error` takes the result of every host transfer made here.
// - The last few units made or read whole are also kept in memory, in step
//   with every write into them; reads are served from there.
// - Unit numbers read from the header or a table must name a unit that lies
//   wholly inside the file, else STORAGE_ERROR_CORRUPT and nothing is written;
//   the chain head must name a free inode (links 0), else
//   STORAGE_ERROR_CORRUPT. A unit that would pass block 65,535 is not
//   appended (STORAGE_ERROR_FULL).
#include <algorithm>
#include <array>

#include "storage/host_file.hpp"
#include "storage/pager.hpp"
#include "storage/ui_storage.hpp"

using storage::kInodeUnitSize;

namespace {

uint32_t UnitOffset(BlockNumber block) { return static_cast<uint32_t>(block) * storage::kBlockSize; }

// Whether the unit at `block`, a number read from the file, lies wholly
// inside a file of `length` bytes (-1: unknown); false with `error` set when not.
bool UnitInFile(off_t length, BlockNumber block, int16_t& error) {
  if (length < 0) {
    error = static_cast<int16_t>(storage::LastHostError());
    return false;
  }
  if (static_cast<off_t>(UnitOffset(block)) + kInodeUnitSize > length) {
    error = STORAGE_ERROR_CORRUPT;
    return false;
  }
  return true;
}

}  // namespace

UI_STORAGE::UnitCopy* UI_STORAGE::CopyOfUnit(BlockNumber block) {
  for (UnitCopy& copy : unitCopies_)
    if (copy.block == block && block != 0) return &copy;
  return nullptr;
}

void UI_STORAGE::RememberUnit(BlockNumber block, const uint8_t* bytes) {
  UnitCopy* copy = CopyOfUnit(block);
  if (copy == nullptr) {
    copy = &unitCopies_[nextUnitCopy_];
    nextUnitCopy_ = (nextUnitCopy_ + 1) % unitCopies_.size();
    copy->block = block;
  }
  std::copy(bytes, bytes + kInodeUnitSize, copy->bytes.begin());
}

BlockNumber UI_STORAGE::AppendUnit(const uint8_t* unit) {
  // A unit starts on a block boundary; skipped bytes are not used.
  uint64_t first = (uint64_t{pager_.Length()} + storage::kBlockSize - 1) / storage::kBlockSize;
  if (first + kInodeUnitSize / storage::kBlockSize > storage::kMaxBlocks) {
    error = STORAGE_ERROR_FULL;
    return 0;
  }
  auto block = static_cast<BlockNumber>(first);
  error = static_cast<int16_t>(WriteToFile(UnitOffset(block), unit, kInodeUnitSize));
  if (error != 0) return 0;
  RememberUnit(block, unit);
  return block;
}

BlockNumber UI_STORAGE::MakeInodeBlock(InodeNumber first) {
  std::array<uint8_t, kInodeUnitSize> unit;
  InodeBlock::Fresh(first).Encode(unit.data());
  return AppendUnit(unit.data());
}

BlockNumber UI_STORAGE::MakeInodeIndexTable() {
  static const std::array<uint8_t, kInodeUnitSize> zeros{};
  return AppendUnit(zeros.data());
}

// Finds (making it when missing) inode block `index`; 0 or -1 with `error`.
int UI_STORAGE::InodeBlockFor(uint32_t index, BlockNumber& result) {
  StorageHeader& h = *header;
  auto inFile = [this](BlockNumber unitBlock) {
    return UnitInFile(LengthCovering(uint64_t{UnitOffset(unitBlock)} + kInodeUnitSize), unitBlock,
                      error);
  };
  if (index >= storage::kInodeBlocksEnd) {
    error = STORAGE_ERROR_INVALID;
    return -1;
  }
  if (index < storage::kDirectInodeBlocks) {
    if (h.inodeTable[index] == 0) {
      BlockNumber made = MakeInodeBlock(index * storage::kInodesPerBlock);
      if (made == 0) return -1;
      h.inodeTable[index] = made;
    } else if (!inFile(h.inodeTable[index])) {
      return -1;
    }
    result = h.inodeTable[index];
    return 0;
  }

  std::array<uint8_t, kInodeUnitSize> unit;
  auto makeTable = [this, &inFile](BlockNumber& field) {
    if (field == 0) return (field = MakeInodeIndexTable()) != 0;
    return inFile(field);
  };
  // Reads table `at`, returns entry `entry`, making what it names when missing
  // with `make` and writing the table back.
  auto lookUp = [&](BlockNumber at, uint32_t entry, auto make) -> BlockNumber {
    // Entries are read from the remembered copy; the unit is copied out only
    // to change it (making the entry may replace the copy).
    const uint8_t* bytes;
    if (const UnitCopy* copy = CopyOfUnit(at)) {
      bytes = copy->bytes.data();
    } else {
      error = static_cast<int16_t>(ReadFromFile(UnitOffset(at), unit.data(), kInodeUnitSize));
      if (error != 0) return 0;
      RememberUnit(at, unit.data());
      bytes = unit.data();
    }
    BlockNumber found = storage::GetWord(bytes + 2 * entry);
    if (found != 0) return inFile(found) ? found : 0;
    if (bytes != unit.data()) std::copy(bytes, bytes + kInodeUnitSize, unit.begin());
    found = make();
    if (found == 0) return 0;
    storage::PutWord(unit.data() + 2 * entry, found);
    error = static_cast<int16_t>(WriteToFile(UnitOffset(at), unit.data(), kInodeUnitSize));
    if (error != 0) return 0;
    RememberUnit(at, unit.data());
    return found;
  };
  auto makeBlock = [this, index] { return MakeInodeBlock(index * storage::kInodesPerBlock); };

  BlockNumber table;
  uint32_t entry;
  if (index < storage::kIndirectInodeBlocksEnd) {
    if (!makeTable(h.inodeTableIndirect)) return -1;
    table = h.inodeTableIndirect;
    entry = index - storage::kDirectInodeBlocks;
  } else {
    if (!makeTable(h.inodeTableDoubleIndirect)) return -1;
    table = lookUp(h.inodeTableDoubleIndirect, 0, [this] { return MakeInodeIndexTable(); });
    if (table == 0) return -1;
    entry = index - storage::kIndirectInodeBlocksEnd;
  }
  result = lookUp(table, entry, makeBlock);
  return result == 0 ? -1 : 0;
}

int UI_STORAGE::ReadInode(InodeNumber n, Inode& inode) {
  BlockNumber block;
  if (InodeBlockFor(n / storage::kInodesPerBlock, block) != 0) return -1;
  uint32_t within = (n % storage::kInodesPerBlock) * storage::kInodeSize;
  if (const UnitCopy* copy = CopyOfUnit(block)) {
    inode = Inode::Decode(copy->bytes.data() + within);
    error = 0;
    return 0;
  }
  // The whole inode block is read and remembered: inodes made one after
  // another share blocks, and a directory's listing reads them in turn.
  std::array<uint8_t, kInodeUnitSize> unit;
  error = static_cast<int16_t>(ReadFromFile(UnitOffset(block), unit.data(), kInodeUnitSize));
  if (error != 0) return -1;
  RememberUnit(block, unit.data());
  inode = Inode::Decode(unit.data() + within);
  return 0;
}

int UI_STORAGE::WriteInode(InodeNumber n, const Inode& inode) {
  BlockNumber block;
  if (InodeBlockFor(n / storage::kInodesPerBlock, block) != 0) return -1;
  uint8_t bytes[storage::kInodeSize];
  inode.Encode(bytes);
  uint32_t within = (n % storage::kInodesPerBlock) * storage::kInodeSize;
  error = static_cast<int16_t>(WriteToFile(UnitOffset(block) + within, bytes, sizeof bytes));
  if (error != 0) return -1;
  if (UnitCopy* copy = CopyOfUnit(block)) std::copy(bytes, bytes + sizeof bytes, copy->bytes.begin() + within);
  return 0;
}

InodeNumber UI_STORAGE::AllocateInode() {
  InodeNumber head = header->FreeInodeHead();
  // The last inode's successor, one past the table: every inode is in use,
  // and the storage is full as when it has no block left (a head further
  // on is damage, refused by ReadInode).
  if (head == storage::kInodeLimit) {
    error = STORAGE_ERROR_FULL;
    return 0;
  }
  Inode inode;
  if (ReadInode(head, inode) != 0) return 0;
  // Handing out an inode in use would overwrite a live object.
  if (inode.links != 0) {
    error = STORAGE_ERROR_CORRUPT;
    return 0;
  }
  header->SetFreeInodeHead(inode.NextFree());
  ForgetIndex(head);  // a directory that had this number is gone
  return head;
}
