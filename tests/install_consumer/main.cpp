// Creates a storage, stores one object, saves, and reads it back through a
// second, read-only storage; then checks it, damages the root's link count
// and checks it again: the installed headers and library are enough.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <storage/ui_storage.hpp>
#include <storage/ui_storage_check.hpp>

namespace {

// Adds one to the link count of inode 0 (the root): the first inode of the
// inode block named by the header's word at 0x58, links at byte 0x3C.
bool DamageRootLinks(const char* path) {
  std::FILE* file = std::fopen(path, "r+b");
  if (file == nullptr) return false;
  uint8_t word[2];
  bool done = std::fseek(file, 0x58, SEEK_SET) == 0 && std::fread(word, 1, 2, file) == 2;
  const long inodeBlock = word[0] | word[1] << 8;
  const long links = inodeBlock * 256 + 0x3C;
  done = done && std::fseek(file, links, SEEK_SET) == 0 && std::fread(word, 1, 2, file) == 2;
  const unsigned count = (word[0] | word[1] << 8) + 1u;
  word[0] = static_cast<uint8_t>(count);
  word[1] = static_cast<uint8_t>(count >> 8);
  done = done && std::fseek(file, links, SEEK_SET) == 0 && std::fwrite(word, 1, 2, file) == 2;
  return std::fclose(file) == 0 && done;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  {
    UI_STORAGE storage(argv[1], STORAGE_WRITE | STORAGE_CREATE);
    if (storage.error != 0) return std::printf("create: %d\n", storage.error), 1;
    if (storage.MakeDirectory("NOTES") != 0) return std::printf("mkdir: %d\n", storage.error), 1;
    UI_STORAGE_ITEM item(&storage, "~NOTES~HELLO", 7, ITEM_WRITE | ITEM_CREATE);
    if (item.error != 0 || item.WriteBytes("hello", 5) != 5) return std::printf("write: %d\n", item.error), 1;
    if (item.Close() != 0 || storage.SaveStorage(0) != 0) return std::printf("save: %d\n", storage.error), 1;
  }
  {
    UI_STORAGE storage(argv[1], 0);
    UI_STORAGE_ITEM item(&storage, "~NOTES~HELLO", 0, ITEM_READ);
    char text[6] = {};
    if (storage.error != 0 || item.error != 0 || item.ReadBytes(text, 5) != 5) return 1;
    std::printf("%s %u\n", text, static_cast<unsigned>(item.objectId));
    if (std::strcmp(text, "hello") != 0) return 1;
  }
  if (storage::CheckStorage(argv[1]).status == 0) std::printf("consistent\n");
  if (!DamageRootLinks(argv[1])) return std::printf("cannot damage the file\n"), 1;
  const storage::CheckReport report = storage::CheckStorage(argv[1]);
  for (const storage::CheckProblem& problem : report.problems) std::printf("%s\n", problem.kind.c_str());
  return report.status == 1 ? 0 : 1;
}
