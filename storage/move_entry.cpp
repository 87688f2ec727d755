// Moving an entry to another directory.
//
// - The entry (inode, object ID, extra words) leaves its directory as an
//   erase removes it (later entries move down) and is appended to the new
//   directory under the new leaf, as a rename appends it.
// - Both directory parts must walk: a missing or damaged parent fails with
//   error 2 (or the read's code) instead of falling back to the current
//   directory, so nothing is ever moved to a place the caller did not name.
// - A moved directory's ".." entry is rewritten in place to name the new
//   parent, which gains the link the old parent loses. A directory never
//   moves into itself or below itself (error 22): the walk up from the new
//   parent is bounded by the number of inodes, so a damaged loop ends it.
// - Everything that can refuse is checked before the first change; a
//   failure after it is recorded as a partial change.
#include <cstring>
#include <memory>

#include "storage/ui_storage.hpp"

namespace {

bool IsDotName(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

}  // namespace

// The directory part of `path` walked strictly, and its leaf; none when the
// walk failed (`error` set).
static DirectoryRef StrictParent(UI_STORAGE& storage, const char* path, const char*& leaf) {
  const char* last = std::strrchr(path, '~');
  leaf = last ? last + 1 : path;
  if (last == nullptr) return DirectoryRef::Borrow(storage.currentDirectory.get());
  DirectoryRef directory = storage.ResolveDirectory(path, 1);
  if (!directory && storage.error == 0) storage.error = STORAGE_ERROR_NOT_FOUND;
  return directory;
}

int UI_STORAGE::MoveEntry(const char* oldPath, const char* newPath) {
  if (error != 0) return -1;
  if (oldPath == nullptr || newPath == nullptr || !currentDirectory) {
    error = STORAGE_ERROR_INVALID;
    return -1;
  }
  if ((openFlags & STORAGE_WRITE) == 0) {
    error = STORAGE_ERROR_DENIED;
    return -1;
  }
  const char* oldLeaf = nullptr;
  DirectoryRef from = StrictParent(*this, oldPath, oldLeaf);
  if (!from) return -1;
  if (!from->LocateEntry(oldLeaf) || IsDotName(oldLeaf)) {
    error = STORAGE_ERROR_NOT_FOUND;
    return -1;
  }
  const int32_t start = from->position;
  DirectoryEntry entry;
  if (from->ReadEntry(entry) < 0) {
    if (error == 0) error = STORAGE_ERROR_CORRUPT;
    return -1;
  }
  if (FindOpenSlot(entry.inodeNumber) >= 0) return -1;
  error = 0;
  Inode inode;
  if (ReadInode(entry.inodeNumber, inode) != 0) return -1;
  const bool directory = inode.IsDirectory();

  const char* newLeaf = nullptr;
  DirectoryRef to = StrictParent(*this, newPath, newLeaf);
  if (!to) return -1;
  if (std::strlen(newLeaf) > storage::kMaxEntryName) {
    error = STORAGE_ERROR_NAME_TOO_LONG;
    return -1;
  }
  if (*newLeaf == '\0' || IsDotName(newLeaf) || to->LocateEntry(newLeaf)) {
    error = STORAGE_ERROR_DENIED;
    return -1;
  }
  const InodeNumber fromNumber = from->AttachedSlot()->inodeNumber;
  const InodeNumber toNumber = to->AttachedSlot()->inodeNumber;
  const bool reparent = directory && fromNumber != toNumber;

  // A directory that changes parent: its ".." entry, and no move below itself.
  std::unique_ptr<UI_STORAGE_ITEM> moved;
  int32_t dotDotAt = 0;
  DirectoryEntry dotDot;
  if (reparent) {
    if ((to->AttachedSlot()->inode.links & ~storage::kDirectoryLink) == 0x7FFF) {
      error = STORAGE_ERROR_DENIED;
      return -1;
    }
    InodeNumber up = toNumber;
    for (uint32_t steps = 0;; ++steps) {
      if (up == entry.inodeNumber) {
        error = STORAGE_ERROR_INVALID;
        return -1;
      }
      if (up == 0) break;
      if (steps >= storage::kInodeLimit) {
        error = STORAGE_ERROR_CORRUPT;
        return -1;
      }
      // The second entry of a directory names its parent.
      Inode upInode;
      int16_t open = FindOpenSlot(up);
      error = 0;
      if (open >= 0) {
        upInode = openObjects[static_cast<size_t>(open)].inode;
      } else if (ReadInode(up, upInode) != 0) {
        return -1;
      }
      DirectoryEntry self;
      self.inodeNumber = up;
      UI_STORAGE_ITEM walk;
      walk.accessFlags = ITEM_READ;
      walk.AttachToSlot(this, self, upInode, 0);
      DirectoryEntry first;
      DirectoryEntry second;
      if (walk.error != 0 || walk.Size() == 0 || walk.ReadEntry(first) < 0 ||
          static_cast<uint32_t>(walk.position) >= walk.Size() || walk.ReadEntry(second) < 0 ||
          std::strcmp(second.name, "..") != 0) {
        if (error == 0) error = STORAGE_ERROR_CORRUPT;
        return -1;
      }
      up = second.inodeNumber;
    }

    moved = std::make_unique<UI_STORAGE_ITEM>();
    moved->accessFlags = ITEM_WRITE;
    moved->AttachToSlot(this, entry, inode, 0);
    DirectoryEntry first;
    if (moved->error != 0 || moved->ReadEntry(first) < 0 ||
        static_cast<uint32_t>(moved->position) >= moved->Size()) {
      if (error == 0) error = STORAGE_ERROR_CORRUPT;
      return -1;
    }
    dotDotAt = moved->position;
    if (moved->ReadEntry(dotDot) < 0 || std::strcmp(dotDot.name, "..") != 0) {
      if (error == 0) error = STORAGE_ERROR_CORRUPT;
      return -1;
    }
    // The rewrite must take as many bytes as the entry it replaces.
    uint8_t before[storage::kMaxEntrySize];
    uint8_t after[storage::kMaxEntrySize];
    DirectoryEntry renamed = dotDot;
    renamed.inodeNumber = toNumber;
    if (storage::EncodeEntry(dotDot, before) != storage::EncodeEntry(renamed, after) ||
        moved->position - dotDotAt != static_cast<int32_t>(storage::EncodeEntry(dotDot, before))) {
      error = STORAGE_ERROR_CORRUPT;
      return -1;
    }
  }

  // From here on the storage changes.
  from->position = start;
  if (from->ReadEntry(entry) < 0 || RemoveEntry(*from.get(), start) != 0) return PartialChange();
  std::memset(entry.name, 0, sizeof entry.name);
  std::memcpy(entry.name, newLeaf, std::strlen(newLeaf));
  to->position = static_cast<int32_t>(to->Size());
  if (to->WriteEntry(entry) < 0) return PartialChange();
  if (reparent) {
    dotDot.inodeNumber = toNumber;
    moved->position = dotDotAt;
    if (moved->WriteEntry(dotDot) < 0) return PartialChange();
    if (moved->Close() != 0) {
      if (error == 0) error = moved->error;
      return PartialChange();
    }
    --from->AttachedSlot()->inode.links;
    ++to->AttachedSlot()->inode.links;
  }
  return 0;
}
