// Bounded walk of a storage's tree: see walk.hpp.
#include "fuzz/walk.hpp"

#include <algorithm>

#include "storage/ui_storage.hpp"

namespace fuzz {

// The root "~" takes the name straight after it, so "~" and "A" give "~A", while "~A" and "B" give
// "~A~B".
std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory == "~" ? "~" + name : directory + "~" + name;
}

namespace {

// The budgets in `left` are counted down over the whole walk, not per directory. `found` keeps the
// objects in the order they are visited, and `huge` records that some directory was over the size
// limit.
struct Walker {
  UI_STORAGE& storage;
  WalkLimits left;
  std::vector<WalkedObject> found;
  bool huge = false;

  // Names listed by the current directory, "." and ".." left out.
  std::vector<std::string> List() {
    std::vector<std::string> names;
    UI_STORAGE_ITEM* directory = storage.currentDirectory.get();
    if (directory == nullptr) return names;
    // Listing restarts at the first entry. It stops when the entry budget is spent, when the
    // position reaches the directory's size, or when a read fails. Each entry read costs one unit
    // of left.entries.
    directory->position = 0;
    DirectoryEntry entry;
    while (left.entries > 0 && static_cast<uint32_t>(directory->position) < directory->Size()) {
      --left.entries;
      if (directory->ReadEntry(entry) < 0) break;
      std::string name = entry.name;
      if (name != "." && name != "..") names.push_back(name);
    }
    // A failed entry read leaves an error on the directory item, and clearing it here keeps that
    // error out of the later lookups.
    directory->error = 0;
    return names;
  }

  void Search() {
    // With --budget > 0, at most 63 names are taken from each search before it stops. The names
    // are thrown away; only the calls matter.
    int budget = 64;
    for (const char* name = storage.SearchFirstByName("*"); name != nullptr && --budget > 0;
         name = storage.SearchNextByName()) {
    }
    storage.error = 0;
    budget = 64;
    for (const char* name = storage.SearchFirstById(0); name != nullptr && --budget > 0;
         name = storage.SearchNextById()) {
    }
    storage.error = 0;
    if (storage.SearchFirstByName("?*X") == nullptr) storage.error = 0;
  }

  // Opening an object can set an error on the storage as well as on the item, so both are cleared
  // or checked. readWhole is set only when the item reports no error and the bytes read equal its
  // Size().
  void ReadObject(const std::string& path, WalkedObject& object) {
    UI_STORAGE_ITEM item(&storage, path.c_str(), 0, ITEM_READ);
    storage.error = 0;
    if (item.error != 0) return;
    item.Statistics();
    uint32_t size = item.Size();
    std::vector<uint8_t> content;
    uint8_t chunk[4096];
    item.position = 0;
    for (;;) {
      // No read starts unless a whole chunk still fits the budget. With 5000 bytes left, one chunk
      // of 4096 is read, 904 remain, and the object stays not read whole.
      if (left.bytes < sizeof chunk) return;
      int16_t got = item.ReadBytes(chunk, sizeof chunk);
      if (got <= 0) break;
      left.bytes -= static_cast<uint32_t>(got);
      content.insert(content.end(), chunk, chunk + got);
    }
    storage.error = 0;
    if (item.error == 0 && content.size() == size) {
      object.readWhole = true;
      object.content = std::move(content);
    }
  }

  void Directory(const std::string& path, int depth) {
    if (storage.ChangeCurrentDirectory(path.c_str()) != 0) {
      storage.error = 0;
      return;
    }
    if (storage.currentDirectory) storage.currentDirectory->Statistics();
    std::vector<std::string> names = List();
    // The size is checked after listing, so a huge directory still spends entries on its listing
    // but is neither searched nor entered.
    if (storage.currentDirectory && storage.currentDirectory->Size() > left.directorySize) {
      huge = true;
      return;
    }
    Search();
    for (const std::string& name : names) {
      if (left.entries <= 0) return;
      // Each name costs a second unit, on top of the one spent listing it, so a directory of n
      // names costs about 2n entries.
      --left.entries;
      WalkedObject object;
      object.path = JoinPath(path, name);
      // Entering is tried first. A name that cannot be entered, or that lies at the depth limit,
      // is read as an object. The walk uses full paths, so it need not return to the parent.
      if (depth < left.depth && storage.ChangeCurrentDirectory(object.path.c_str()) == 0) {
        object.directory = true;
        // A directory is recorded before its contents, so it precedes them in `found`.
        found.push_back(object);
        Directory(object.path, depth + 1);
      } else {
        storage.error = 0;
        ReadObject(object.path, object);
        found.push_back(std::move(object));
      }
    }
  }
};

}  // namespace

std::vector<WalkedObject> WalkStorage(UI_STORAGE& storage, const WalkLimits& limits, bool* huge) {
  // The limits are copied, so the caller's WalkLimits stay unchanged, and huge starts false.
  Walker walker{storage, limits, {}};
  walker.Directory("~", 0);
  storage.Statistics();
  storage.FormatVersion();
  // The walk can leave any subdirectory current; this returns to the root, as the header promises.
  if (storage.ChangeCurrentDirectory("~") != 0) storage.error = 0;
  if (huge != nullptr) *huge = walker.huge;
  return std::move(walker.found);
}

}  // namespace fuzz
