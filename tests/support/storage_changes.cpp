// Random library operations and fresh copies: see storage_changes.hpp.
#include "tests/support/storage_changes.hpp"

#include <unistd.h>

#include <random>

#include "storage/ui_storage.hpp"

namespace test_support {
namespace {

// Each byte comes from its position and the seed; the i / 251 term shifts the pattern every 251
// bytes, so with seed 0 byte 0 is 0 but byte 256 is 1.
std::vector<uint8_t> Bytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 37 + seed * 101 + i / 251) & 0xFF);
  return bytes;
}

// Clears the storage's error after the open so that a refused create does not carry over. Writes
// in parts of at most 30,000 bytes because WriteBytes takes a 16-bit count, so 45,000 bytes go as
// 30,000 then 15,000, and writing stops at the first short write.
void Write(UI_STORAGE& storage, const std::string& path, const std::vector<uint8_t>& bytes, uint16_t id) {
  UI_STORAGE_ITEM item(&storage, path.c_str(), id, ITEM_WRITE | ITEM_CREATE);
  storage.error = 0;
  if (item.error != 0) return;
  for (size_t at = 0; at < bytes.size();) {
    auto part = static_cast<uint16_t>(std::min<size_t>(bytes.size() - at, 30000));
    if (item.WriteBytes(bytes.data() + at, part) != part) break;
    at += part;
  }
}

}  // namespace

int SetExtraWords(UI_STORAGE& storage, const std::string& directory, const std::string& name, uint16_t word1,
                  uint16_t word2, std::optional<uint16_t> objectId) {
  UI_STORAGE_ITEM dir(&storage, directory.c_str(), 0, ITEM_READ | ITEM_WRITE);
  storage.error = 0;
  if (dir.error != 0 || dir.LocateEntry(name.c_str()) != 1) return -1;
  // ReadEntry moves past the entry, so its start is restored before WriteEntry to overwrite this
  // entry rather than the next one.
  const int32_t at = dir.position;
  DirectoryEntry entry;
  if (dir.ReadEntry(entry) < 0) return -1;
  entry.extraWord1 = word1;
  entry.extraWord2 = word2;
  if (objectId) entry.objectId = *objectId;
  dir.position = at;
  return dir.WriteEntry(entry) < 0 ? -1 : 0;
}

void RandomChanges(UI_STORAGE& storage, uint32_t seed, int steps) {
  std::mt19937 random(seed);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  const char* const directories[] = {"~", "~D1", "~D2", "~D1~E", "~D2~F~G", "~D2~F"};
  auto directory = [&] { return std::string(directories[pick(6)]); };
  auto object = [&] {
    std::string dir = directory();
    return (dir == "~" ? "" : dir) + "~O" + std::to_string(pick(12));
  };
  for (int step = 0; step < steps; ++step) {
    storage.error = 0;
    // Of the ten cases, writes take three, erases two and every other operation one, and each step
    // starts with a cleared error.
    switch (pick(10)) {
      case 0: {
        std::string dir = directory();
        if (dir != "~") storage.MakeDirectory(dir.c_str());
        break;
      }
      case 1:
      case 2:
      case 3: {
        // Sizes sit at block limits: 5376 fills the 21 direct blocks, 5377 needs the
        // single-indirect block, 38144 is 21 plus 128 blocks, and more needs the double-indirect
        // one. pick(3) then adds 0 to 2 bytes.
        static const size_t sizes[] = {0, 1, 255, 256, 1028, 5376, 5377, 9000, 38144, 45000};
        // The ID is drawn below 70,000 and cut to 16 bits, so draws of 65,536 and up wrap to small
        // values.
        Write(storage, object(), Bytes(sizes[pick(10)] + pick(3), seed + step), static_cast<uint16_t>(pick(70000)));
        break;
      }
      case 4: {
        UI_STORAGE_ITEM item(&storage, object().c_str(), 0, ITEM_READ | ITEM_WRITE);
        storage.error = 0;
        if (item.error == 0) item.Resize(pick(20000));
        break;
      }
      case 5:
      case 6:
        storage.EraseObject(object().c_str());
        break;
      case 7:
        storage.AddObjectLink(object().c_str(), object().c_str());
        break;
      case 8:
        storage.MoveEntry(object().c_str(), object().c_str());
        break;
      case 9: {
        std::string dir = directory();
        SetExtraWords(storage, dir, "O" + std::to_string(pick(12)), static_cast<uint16_t>(random()),
                      static_cast<uint16_t>(random()));
        if (pick(4) == 0 && dir != "~") storage.EraseDirectory(dir.c_str());
        break;
      }
    }
  }
  storage.error = 0;
}

void WriteFresh(const std::string& path, const StorageTree& tree) {
  ::unlink(path.c_str());
  UI_STORAGE storage(path.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  for (const TreeItem& item : tree.items) {
    const std::string leaf = item.path.substr(item.path.rfind('~') + 1);
    // Dot entries are skipped. The tree is in breadth-first order, so a parent directory and the
    // first path of a linked object come before any item that needs them.
    if (leaf == "." || leaf == "..") continue;
    storage.error = 0;
    if (item.sameAs != item.path)
      storage.AddObjectLink(item.sameAs.c_str(), item.path.c_str());
    else if (item.directory)
      storage.MakeDirectory(item.path.c_str());
    else
      Write(storage, item.path, item.bytes, item.objectId);
  }
  storage.error = 0;
  storage.SaveStorage(0);
}

}  // namespace test_support
