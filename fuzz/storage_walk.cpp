// Fuzz target: a storage file made of arbitrary bytes, opened and walked.
//
// Read-only first (nothing may be written: the file must stay as it was),
// then for change, with the changes a pixstow run makes (a directory, an
// object replaced and written, an object erased) and a flush, unsaved. Any
// result is fine but a crash, a hang, a leak, a changed file or a working
// copy left behind.
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/targets.hpp"
#include "fuzz/walk.hpp"
#include "storage/ui_storage.hpp"

namespace fuzz {

namespace {

std::vector<uint8_t> ReadBack(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  uint8_t chunk[4096];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
    bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(file);
  return bytes;
}

void MakeChanges(UI_STORAGE& storage) {
  static const uint8_t image[1028] = {32, 0, 32, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  if (storage.MakeDirectory("UI_ICON") != 0) storage.error = 0;
  if (storage.ChangeCurrentDirectory("~UI_ICON") != 0) storage.error = 0;
  {
    UI_STORAGE_ITEM item(&storage, "FACE", 0, ITEM_WRITE | ITEM_CREATE);
    storage.error = 0;
    if (item.error == 0) {
      item.WriteBytes(image, 2);
      item.WriteBytes(image + 2, 2);
      item.WriteBytes(image + 4, sizeof image - 4);
    }
    item.Close();
  }
  storage.error = 0;
  if (storage.AddObjectLink("FACE", "~FACE2") != 0) storage.error = 0;
  if (storage.RenameEntry("FACE", "SMILE") != 0) storage.error = 0;
  if (storage.EraseObject("SMILE") != 0) storage.error = 0;
  if (storage.EraseDirectory("~UIW_WINDOW") != 0) storage.error = 0;
  storage.FlushStorage();
}

}  // namespace

int StorageWalkTarget(const uint8_t* data, size_t size) {
  static const std::string path = ScratchFile("walk.dat");
  WriteWholeFile(path, data, size);
  bool huge = false;
  {
    UI_STORAGE storage(path.c_str(), 0);
    if (storage.error == 0) WalkStorage(storage, {}, &huge);
  }
  // The changes look names up in the root and UI_ICON, reading a directory
  // whole each time; one over the walk's size limit would only be slow.
  if (!huge) {
    UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
    if (storage.error == 0) {
      MakeChanges(storage);
      storage.error = 0;
      WalkStorage(storage, {}, &huge);
    }
  }
  ExpectNoTemporaryFiles("storage_walk");
  std::vector<uint8_t> after = ReadBack(path);
  if (after.size() != size || (size != 0 && std::memcmp(after.data(), data, size) != 0))
    Finding("storage_walk", "the storage file changed without a save");
  return 0;
}

}  // namespace fuzz
