// Storages grown and shrunk by a sequence of random library operations, and
// the same content written afresh: for tests of compaction, recovery and
// repair.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/storage_tree.hpp"

class UI_STORAGE;

namespace test_support {

// `steps` random operations (seeded) on an open writable storage: make
// directories, create and rewrite objects (empty to 45,000 bytes, so that
// some need double-indirect blocks), resize, erase, link, rename, move, set
// entries' extra words. Operations that the library refuses are skipped.
void RandomChanges(UI_STORAGE& storage, uint32_t seed, int steps);

// A new storage at `path` holding `tree`'s content written in its order
// (directories made, objects written with their object IDs, names of one
// object linked), saved. Times and extra words are not copied.
void WriteFresh(const std::string& path, const StorageTree& tree);

// Sets the extra words (and, when given, the object ID) of the entry `name`
// of the directory `directory`.
int SetExtraWords(UI_STORAGE& storage, const std::string& directory, const std::string& name, uint16_t word1,
                  uint16_t word2, std::optional<uint16_t> objectId = std::nullopt);

}  // namespace test_support
