// The info verb: a storage file's header and space figures.
//
// - Opens the storage read-only (flags 0) and changes no file.
// - The free blocks are counted along the free-block list, cut where it
//   leaves the file or comes back on itself (status 1 then); the inodes of
//   the inode blocks the file holds are counted as in use or free.
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/json.hpp"
#include "stowtool/listing.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

int RunInfo(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  Address address = ParseAddress(context.verb, arguments.operands[0]);
  if (!address.IsRoot()) ThrowUsage(context.verb, "give a storage FILE, not a path inside it");
  UI_STORAGE* storage = OpenReporting(context, address.hostFile, 0);
  if (!storage) return kExitFailure;
  UI_STORAGE& s = *storage;

  const StorageStatistics statistics = *s.Statistics();
  // Opening raised the count in memory only; show the one the file holds.
  const auto openCount = static_cast<uint16_t>(statistics.openCount - 1);
  const uint16_t version = s.FormatVersion();
  const uint32_t blocks = statistics.size / storage::kBlockSize;

  // The free-block list: every list block is free, and so is every block its
  // entries name. A list that leaves the file or comes back on itself is cut.
  uint32_t freeBlocks = 0;
  bool freeListDamaged = false;
  std::vector<bool> seen(storage::kMaxBlocks, false);
  for (BlockNumber block = s.header->freeBlockHead; block != 0;) {
    if (block >= blocks || seen[block]) {
      freeListDamaged = true;
      break;
    }
    seen[block] = true;
    uint8_t* buffer = s.GetBlock(block);
    if (buffer == nullptr) {
      s.error = 0;
      freeListDamaged = true;
      break;
    }
    FreeListBlock list = FreeListBlock::Decode(buffer);
    s.ReleaseBlock(buffer);
    ++freeBlocks;
    for (BlockNumber entry : list.entries)
      if (entry != 0) ++freeBlocks;
    block = list.next;
  }

  // Inodes of the inode blocks the file holds: free ones have no links.
  uint32_t inodesInUse = 0;
  uint32_t inodesFree = 0;
  for (uint32_t block = 0; block < storage::kInodeBlocksEnd; ++block) {
    if (block < storage::kDirectInodeBlocks && s.header->inodeTable[block] == 0) continue;
    if (block >= storage::kDirectInodeBlocks && block < storage::kIndirectInodeBlocksEnd &&
        s.header->inodeTableIndirect == 0)
      break;
    if (block >= storage::kIndirectInodeBlocksEnd && s.header->inodeTableDoubleIndirect == 0) break;
    for (uint32_t i = 0; i < storage::kInodesPerBlock; ++i) {
      Inode inode;
      if (ReadInodeOf(s, block * storage::kInodesPerBlock + i, inode) != 0) break;  // not made
      if (inode.links != 0)
        ++inodesInUse;
      else
        ++inodesFree;
    }
  }

  const std::string versionText = std::to_string(version / 100) + "." + std::to_string(version % 100);
  // Space left: the free blocks, and the blocks the file can still grow by
  // before its block numbers run out.
  const uint64_t growth = blocks < storage::kMaxBlocks ? storage::kMaxBlocks - blocks : 0;
  const uint64_t spaceLeft = (static_cast<uint64_t>(freeBlocks) + growth) * storage::kBlockSize;
  std::string out;
  const bool human = arguments.Has("human-readable");
  if (arguments.Has("json")) {
    JsonWriter json;
    json.BeginObject().Key("file").String(address.hostFile).Key("formatVersion").String(versionText);
    json.Key("created").String(IsoTime(statistics.createdTime));
    json.Key("modified").String(IsoTime(statistics.modifiedTime));
    json.Key("openCount").Number(openCount).Key("fileSize").Number(statistics.size);
    json.Key("blocks").Number(blocks).Key("freeBlocks").Number(freeBlocks);
    json.Key("freeListDamaged").Bool(freeListDamaged);
    json.Key("spaceLeft").Number(static_cast<int64_t>(spaceLeft));
    json.Key("inodesInUse").Number(inodesInUse).Key("inodesFree").Number(inodesFree);
    json.EndObject();
    out = json.Text();
  } else {
    out = "file:           " + Printable(address.hostFile) + "\n" +
          "format version: " + versionText + "\n" +
          "created:        " + IsoTime(statistics.createdTime) + "\n" +
          "modified:       " + IsoTime(statistics.modifiedTime) + "\n" +
          "open count:     " + std::to_string(openCount) + "\n" +
          "file size:      " + (human ? HumanSize(statistics.size) : std::to_string(statistics.size) + " bytes") +
          "\n" +
          "blocks:         " + std::to_string(blocks) + "\n" +
          "free blocks:    " + std::to_string(freeBlocks) +
          (freeListDamaged ? " (the free-block list is damaged; run stowtool check)" : "") + "\n" +
          "inodes in use:  " + std::to_string(inodesInUse) + "\n" +
          "inodes free:    " + std::to_string(inodesFree) + "\n" +
          "space left:     " +
          (human ? HumanSize(spaceLeft) + " (" : std::to_string(spaceLeft) + " bytes (" + HumanSize(spaceLeft) + "; ") +
          "free blocks and the blocks the file can still grow by)\n";
  }
  if (!context.Print(out)) return OutputFailed(context.verb);
  return freeListDamaged ? kExitFailure : kExitOk;
}

Verb InfoVerb() {
  return {{"info", "info [-h] [--json] FILE", "Show a storage file's header and space figures.",
           "Prints the format version, the created and modified times (ISO 8601, UTC),\n"
           "the open count, the file size, the number of blocks and of free blocks, and\n"
           "the inodes in use and free in the inode blocks the file holds, and the space\n"
           "left: the free blocks and the blocks the file can still grow by (the storage\n"
           "holds at most 65,536 blocks of 256 bytes), less what inodes will take.\n"
           "  -h, --human-readable  the file size and space left as 1.5K, 12M (powers\n"
           "           of 1024).\n"
           "  --json   print one JSON document instead.\n",
           {kHuman, kJson}, 1, 1},
          RunInfo};
}

}  // namespace stowtool
