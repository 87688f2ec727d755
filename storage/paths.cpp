// Paths inside a storage and the current directory.
//
// - Components are separated by '~' and matched byte for byte. A path that
//   starts with '~' starts at the root; an empty component (as in "~~")
//   goes back to the root; a trailing '~' ends the path.
// - A walk opens one handle per component. The handle it returns is either
//   the current directory (borrowed) or its own, released by the caller;
//   every other handle made on the way is released before it returns.
// - A failed walk leaves in `error` the code of the step that failed (a
//   damaged directory, an inode beyond the table, a host error), or 0 when a
//   name does not exist. SplitParentAndLeaf falls back to the current
//   directory, reporting nothing, only for a directory part that does not
//   exist; any other failure gives no directory.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "storage/internal.hpp"
#include "storage/ui_storage.hpp"

const DirectoryEntry EmptyRootEntry{};

DirectoryRef DirectoryRef::Borrow(UI_STORAGE_ITEM* item) {
  DirectoryRef ref;
  ref.item_ = item;
  return ref;
}

DirectoryRef DirectoryRef::Own(std::unique_ptr<UI_STORAGE_ITEM> item) {
  DirectoryRef ref;
  ref.item_ = item.get();
  ref.owned_ = std::move(item);
  return ref;
}

std::unique_ptr<UI_STORAGE_ITEM> DirectoryRef::take() {
  item_ = nullptr;
  return std::move(owned_);
}

void DirectoryRef::reset() {
  item_ = nullptr;
  owned_.reset();
}

namespace {

// Calls `visit(entry, offset)` for the entries of `directory` (`size` bytes)
// in order, reading it in 8 KiB pieces, until `visit` returns true. 1 when
// it did, 0 at the end, -1 when the directory cannot be read to its end.
// Leaves the directory's position after the last entry visited.
template <typename Visit>
int ScanEntries(UI_STORAGE_ITEM& directory, uint32_t size, Visit visit) {
  DirectoryEntry entry;
  uint8_t piece[8192];
  uint32_t pieceStart = 0;  // directory offset of piece[0]
  uint32_t held = 0;        // bytes in piece
  uint32_t at = 0;          // directory offset of the next entry
  while (at < size) {
    uint32_t within = at - pieceStart;
    if (held - within < storage::kMaxEntrySize && pieceStart + held < size) {
      std::memmove(piece, piece + within, held - within);
      held -= within;
      pieceStart = at;
      directory.position = static_cast<int32_t>(pieceStart + held);
      auto want = static_cast<uint16_t>(std::min<uint32_t>(sizeof piece - held, size - pieceStart - held));
      if (directory.ReadBytes(piece + held, want) != static_cast<int16_t>(want)) return -1;
      held += want;
      within = 0;
    }
    size_t lengthAt;
    int used = storage::DecodeEntry(piece + within, held - within, entry, lengthAt);
    if (used <= 0) return -1;
    uint32_t start = at;
    at += static_cast<uint32_t>(used);
    directory.position = static_cast<int32_t>(at);
    if (visit(entry, start)) return 1;
  }
  return 0;
}

}  // namespace

UI_STORAGE::DirectoryIndex* UI_STORAGE::IndexOf(UI_STORAGE_ITEM& directory) {
  OpenObjectSlot* slot = directory.AttachedSlot();
  if (slot == nullptr) return nullptr;
  const InodeNumber number = slot->inodeNumber;
  const uint32_t size = slot->inode.size;
  auto found = directoryIndexes_.find(number);
  if (found != directoryIndexes_.end()) {
    if (found->second.size == size) return &found->second;
    directoryIndexes_.erase(found);
  }
  // Read every entry once; a directory that cannot be read to its end gets
  // no index, and its lookups read it as they go.
  try {
    DirectoryIndex index;
    index.size = size;
    index.first.reserve(size / 16);
    if (ScanEntries(directory, size, [&index](const DirectoryEntry& entry, uint32_t at) {
          index.first.try_emplace(entry.name, static_cast<int32_t>(at));
          return false;
        }) != 0)
      return nullptr;
    return &(directoryIndexes_[number] = std::move(index));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int UI_STORAGE_ITEM::LocateEntry(const char* text) {
  position = 0;
  if (AttachedSlot() == nullptr || text == nullptr) return 0;
  const InodeNumber number = storage->openObjects[slotIndex].inodeNumber;
  const uint32_t size = storage->openObjects[slotIndex].inode.size;
  // The first lookup in a directory without an index scans it.
  bool scan = false;
  if (storage->directoryIndexes_.count(number) == 0) {
    try {
      scan = storage->scannedOnce_.insert(number).second;
    } catch (const std::bad_alloc&) {
      scan = true;
    }
  }
  if (scan) {
    int32_t at = 0;
    int found = ScanEntries(*this, size, [text, &at](const DirectoryEntry& entry, uint32_t start) {
      at = static_cast<int32_t>(start);
      return std::strcmp(entry.name, text) == 0;
    });
    if (found >= 0) {
      position = found == 1 ? at : static_cast<int32_t>(size);
      return found;
    }
  } else if (UI_STORAGE::DirectoryIndex* index = storage->IndexOf(*this)) {
    auto found = index->first.find(text);
    if (found == index->first.end()) {
      position = static_cast<int32_t>(index->size);
      return 0;
    }
    position = found->second;
    return 1;
  }
  // A directory that cannot be read to its end: entry by entry, so that the
  // code says why.
  position = 0;
  DirectoryEntry entry;
  while (static_cast<uint32_t>(position) < storage->openObjects[slotIndex].inode.size) {
    int32_t start = position;
    if (ReadEntry(entry) < 0) {
      // Not found, but not shown to be missing either: the code says why.
      if (storage->error == 0) storage->error = error != 0 ? error : STORAGE_ERROR_CORRUPT;
      return 0;
    }
    if (std::strcmp(entry.name, text) == 0) {
      position = start;
      return 1;
    }
  }
  return 0;
}

DirectoryRef UI_STORAGE::ResolveDirectory(const char* path, int dropLast) {
  walkMissing_ = false;
  if (path == nullptr || *path == '\0' || !currentDirectory) return {};
  // Once a change was made only in part (see partialChange_), the file may
  // not hold what the walk needs: every named operation fails with that code.
  if (partialChange_ != 0) {
    error = partialChange_;
    return {};
  }
  // The walk reads the caller's path in place: it allocates nothing but the
  // handles, so it cannot fail on memory anywhere else.
  std::string_view walk(path);
  if (dropLast) {
    size_t last = walk.rfind('~');
    walk = last == std::string_view::npos ? std::string_view() : walk.substr(0, last == 0 ? 1 : last);
  }
  if (walk.empty()) return {};

  DirectoryRef current = DirectoryRef::Borrow(currentDirectory.get());
  // Releasing a handle of the walk writes its inode, and that write resets
  // `error`: the code of the step that failed is put back afterwards.
  auto fail = [this, &current](std::unique_ptr<UI_STORAGE_ITEM> made = nullptr) {
    int16_t code = error;
    made.reset();
    current.reset();
    error = code;
    return DirectoryRef{};
  };
  size_t start = 0;
  for (;;) {
    size_t end = walk.find('~', start);
    std::string_view component =
        walk.substr(start, end == std::string_view::npos ? end : end - start);
    OpenObjectSlot* slot = current->AttachedSlot();
    if (slot == nullptr) return fail();

    if (component.empty()) {
      if (slot->inodeNumber != 0) {
        Inode root;
        if (ReadInode(0, root) != 0) return fail();
        auto next = storage::TryNew<UI_STORAGE_ITEM>();
        if (!next) {
          error = STORAGE_ERROR_NO_MEMORY;
          return fail();
        }
        next->accessFlags = currentDirectory->accessFlags;
        next->AttachToSlot(this, EmptyRootEntry, root, 0);
        if (next->error != 0) return fail(std::move(next));
        current = DirectoryRef::Own(std::move(next));
      }
    } else {
      // Entry names hold at most 63 bytes: a longer component names nothing.
      if (component.size() > storage::kMaxEntryName) {
        walkMissing_ = true;
        return fail();
      }
      char name[storage::kMaxEntryName + 1];
      component.copy(name, component.size());
      name[component.size()] = '\0';
      DirectoryEntry entry;
      // Only a name that a directory read to its end does not hold is
      // missing; a directory that cannot be read leaves its code.
      error = 0;
      if (!current->LocateEntry(name)) {
        walkMissing_ = error == 0;
        return fail();
      }
      if (current->ReadEntry(entry) < 0) {
        if (error == 0) error = STORAGE_ERROR_CORRUPT;
        return fail();
      }
      auto next = storage::TryNew<UI_STORAGE_ITEM>();
      if (!next) {
        error = STORAGE_ERROR_NO_MEMORY;
        return fail();
      }
      next->objectId = entry.objectId;
      next->SetName(entry.name);
      next->accessFlags = current->accessFlags;
      Inode inode;
      int16_t open = FindOpenSlot(entry.inodeNumber);
      if (open >= 0) {
        inode = openObjects[open].inode;
      } else {
        error = 0;
        if (ReadInode(entry.inodeNumber, inode) != 0) return fail(std::move(next));
      }
      next->AttachToSlot(this, entry, inode, 0);
      if (next->error != 0) return fail(std::move(next));
      if (openObjects[next->slotIndex].inode.links == 0) {
        error = STORAGE_ERROR_CORRUPT;  // an entry naming a free inode
        return fail(std::move(next));
      }
      if (!openObjects[next->slotIndex].inode.IsDirectory()) {
        walkMissing_ = true;  // no directory of that name
        return fail(std::move(next));
      }
      current = DirectoryRef::Own(std::move(next));
    }

    if (end == std::string::npos || end + 1 == walk.size()) break;
    start = end + 1;
  }
  return current;
}

void UI_STORAGE::SplitParentAndLeaf(const char* path, DirectoryRef& directory, const char*& leaf) {
  const int16_t before = error;
  const char* last = path != nullptr ? std::strrchr(path, '~') : nullptr;
  leaf = path == nullptr ? nullptr : last != nullptr ? last + 1 : path;
  directory.reset();
  if (last == nullptr) {
    // No directory part: the current directory, unless a change was left
    // half-done (no named operation may run then).
    if (partialChange_ != 0) {
      error = partialChange_;
      return;
    }
    directory = DirectoryRef::Borrow(currentDirectory.get());
    return;
  }
  directory = ResolveDirectory(path, 1);
  if (directory) return;
  // A directory part that does not exist (a name its directory does not
  // hold, or that names an object) falls back to the current directory, and
  // nothing is reported. Any other failure (a damaged directory, a host
  // error, no memory, a half-done change) gives no directory and leaves its
  // code, so that the operation fails instead of working elsewhere.
  if (walkMissing_) {
    error = before;
    directory = DirectoryRef::Borrow(currentDirectory.get());
  } else if (error == 0) {
    error = STORAGE_ERROR_CORRUPT;
  }
}

int UI_STORAGE::ChangeCurrentDirectory(const char* path) {
  if (error != 0) return -1;
  DirectoryRef found = ResolveDirectory(path, 0);
  if (!found) return -1;
  if (found.owned()) {
    // The old current directory may hold the only up-to-date copy of its
    // inode (entries made in it since): a close that cannot write it back
    // fails the change, and the code stays on the storage.
    std::unique_ptr<UI_STORAGE_ITEM> next = found.take();
    if (currentDirectory && currentDirectory->Close() != 0) {
      error = currentDirectory->error != 0 ? currentDirectory->error : STORAGE_ERROR_BAD_SLOT;
      return -1;
    }
    currentDirectory = std::move(next);
  }
  return 0;
}
