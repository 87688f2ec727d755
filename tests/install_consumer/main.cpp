// Creates a storage, stores one object, saves, and reads it back through a
// second, read-only storage: the installed header and library are enough.
#include <cstdio>
#include <cstring>

#include <storage/ui_storage.hpp>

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
  UI_STORAGE storage(argv[1], 0);
  UI_STORAGE_ITEM item(&storage, "~NOTES~HELLO", 0, ITEM_READ);
  char text[6] = {};
  if (storage.error != 0 || item.error != 0 || item.ReadBytes(text, 5) != 5) return 1;
  std::printf("%s %u\n", text, static_cast<unsigned>(item.objectId));
  return std::strcmp(text, "hello") == 0 ? 0 : 1;
}
