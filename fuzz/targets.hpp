// The bodies of the fuzz targets, one function each.
//
// - Each takes one input and returns 0. A finding (a broken invariant that
//   the sanitizers would not see) prints what went wrong and aborts.
// - The same functions run under libFuzzer (fuzz/*_fuzzer.cpp) and in the
//   normal test build, where tests/fuzz_replay_test.cpp feeds them every
//   corpus and regression file.
// - Files go to one scratch folder per process (under /dev/shm when it is
//   there, so that fsync costs nothing), removed at exit. After each input
//   the folder must hold no working copy or temporary file (".stow-*").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Decodes the bytes as an icon file.
int IconTarget(const uint8_t* data, size_t size);
// Decodes the bytes by every picture format that takes them and converts
// the picture.
int PictureTarget(const uint8_t* data, size_t size);
// Opens the bytes as a storage file, read-only, and walks it: every
// directory, every object read to its end, both searches, statistics; then
// opens it for change and makes the changes a pixstow run makes, unsaved.
int StorageWalkTarget(const uint8_t* data, size_t size);
// Checks the bytes as a storage file; a file found consistent must then take
// a store and a save and still be found consistent.
int CheckTarget(const uint8_t* data, size_t size);
// Decodes the bytes into a sequence of library operations on a valid
// storage, checks the file after every save and compares every object with
// what was written.
int SequenceTarget(const uint8_t* data, size_t size);
// Recovers the bytes as a storage file into a new storage, which must be
// consistent (upkeep.cpp).
int RecoverTarget(const uint8_t* data, size_t size);
// Repairs the bytes as a storage file in place: the file must be unchanged
// or consistent after (upkeep.cpp).
int RepairTarget(const uint8_t* data, size_t size);

// The scratch folder of this process, made on first use.
const std::string& ScratchDirectory();
// ScratchDirectory() + "/" + name
std::string ScratchFile(const std::string& name);
void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size);
// Aborts when a ".stow-*" file is left in the scratch folder.
void ExpectNoTemporaryFiles(const char* target);
// Prints the finding to stderr and aborts.
[[noreturn]] void Finding(const char* target, const std::string& what);

}  // namespace fuzz
