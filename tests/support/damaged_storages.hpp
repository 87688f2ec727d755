// One storage made through the library and a table of ways to damage it,
// byte by byte by the format: for the recovery and repair tests, which each
// say what must come back from every entry of the table.
//
// The storage: the directories UIW_WINDOW, UI_BITMAP, UI_ICON and UI_HELP in
// the root; in UI_ICON the objects FOLDER (1,028 bytes, ID 3) and BIG
// (45,000 bytes: direct, single- and double-indirect blocks, ID 4) and the
// directory SUB holding DEEP (300 bytes); in UI_HELP the object TEXT (600
// bytes) and ALIAS, a second name of BIG. An object of 3,000 bytes was made
// and erased, so that the free-block list holds blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct DamageFixture {
  std::vector<uint8_t> bytes;
  uint32_t root = 0, icon = 0, help = 0, sub = 0;           // directories' inodes
  uint32_t folder = 0, big = 0, deep = 0, text = 0;         // objects' inodes
  std::vector<uint8_t> folderBytes, bigBytes, deepBytes, textBytes;
};

// Makes the storage (in a folder of its own, removed after).
DamageFixture MakeDamageFixture();

struct Damage {
  std::string name;
  std::function<void(const DamageFixture&, std::vector<uint8_t>&)> apply;
};

// free-list-lost, free-list-loop, free-list-names-block-in-use, leaked-block,
// link-counts, inode-chain-skips, inode-chain-in-use, entry-names-free-inode,
// directory-size-past-entries, directory-cycle, directory-linked-twice,
// shared-block, truncated-file, index-block-out-of-range, orphaned-object,
// root-not-a-directory, not-a-storage.
const std::vector<Damage>& DamageTable();

// Byte offset of inode n / of byte `at` of an object's content / of the
// entry `name` in directory n, by the format.
size_t InodeAt(const std::vector<uint8_t>& bytes, uint32_t n);
size_t ContentAt(const std::vector<uint8_t>& bytes, uint32_t n, size_t at);
size_t EntryAt(const std::vector<uint8_t>& bytes, uint32_t directory, const std::string& name);

}  // namespace test_support
