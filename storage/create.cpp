// Creating directories and objects.
//
// - A new inode: size 0, empty map, links 1, both times now; making it also
//   stamps the header's modifiedTime and clears stampPending.
// - A new directory's content is "." then ".."; its first block is taken by
//   the "." entry before the parent's new entry may need one. Its links end
//   at 0x8002 and the parent's rise by one.
// - The opening constructor opens, creates (ITEM_OPEN_OR_CREATE, or a missing
//   name with ITEM_CREATE) or replaces (ITEM_CREATE) an object; a new entry
//   goes at the end of its directory.
// - Names are 1 to 63 bytes; a storage opened without STORAGE_WRITE creates
//   nothing.
// - A directory or object whose entries cannot be written (a full disk or
//   file) is not made: its inode and blocks go back, no entry or link stays.
#include <cstring>

#include "storage/internal.hpp"
#include "storage/ui_storage.hpp"

namespace {

Inode NewInode(uint32_t now) {
  Inode inode;
  inode.links = 1;
  inode.createdTime = now;
  inode.modifiedTime = now;
  return inode;
}

void SetEntryName(DirectoryEntry& entry, const char* name) {
  size_t length = strnlen(name, storage::kMaxEntryName);
  std::memcpy(entry.name, name, length);
  entry.name[length] = '\0';
}

}  // namespace

int UI_STORAGE::MakeDirectory(const char* path) {
  if (error != 0) return -1;
  if (!(openFlags & STORAGE_WRITE) || path == nullptr) return -1;
  const bool rootForm = std::strcmp(path, "~") == 0;
  DirectoryRef parent;
  const char* leaf = nullptr;
  InodeNumber number;

  if (rootForm) {
    // Only while a new storage is being made: a second root would have no parent.
    if (currentDirectory) return -1;
    number = AllocateInode();
    if (error != 0) return -1;
  } else {
    SplitParentAndLeaf(path, parent, leaf);
    if (!parent || *leaf == '\0') return -1;
    if (std::strlen(leaf) > storage::kMaxEntryName) {
      error = STORAGE_ERROR_NAME_TOO_LONG;
      return -1;
    }
    if (parent->LocateEntry(leaf) || error != 0) return -1;
    number = AllocateInode();
    if (number == 0) return -1;
  }

  DirectoryEntry entry;
  entry.inodeNumber = number;
  const uint32_t oldModifiedTime = header->modifiedTime;
  const uint16_t oldStampPending = stampPending;
  uint32_t now = storage::Now();
  header->modifiedTime = now;
  stampPending = 0;

  int16_t index = ClaimOpenSlot();
  if (index < 0) return -1;
  OpenObjectSlot& slot = openObjects[index];
  slot = OpenObjectSlot{};
  slot.inodeNumber = number;
  slot.useCount = 1;
  slot.inode = NewInode(now);

  auto made = storage::TryNew<UI_STORAGE_ITEM>();
  if (!made) {
    openObjects[index].useCount = 0;
    error = STORAGE_ERROR_NO_MEMORY;
    return -1;
  }
  made->slotIndex = index;
  made->storage = this;
  made->position = 0;
  made->accessFlags = ITEM_WRITE;
  UI_STORAGE_ITEM* directory = made.get();
  if (rootForm) currentDirectory = std::move(made);

  // ".", the entry in the parent, then "..". A write that fails (a full disk
  // or file) stops there, and what the earlier ones did is taken back below.
  SetEntryName(entry, ".");
  bool written = directory->WriteEntry(entry) >= 0;
  OpenObjectSlot* parentSlot = nullptr;
  uint32_t parentSize = 0;
  if (written && !rootForm) {
    SetEntryName(entry, leaf);
    parentSize = parent->Size();
    parent->position = static_cast<int32_t>(parentSize);
    written = parent->WriteEntry(entry) >= 0;
    parentSlot = parent->AttachedSlot();
    entry.inodeNumber = parentSlot->inodeNumber;
    if (written) ++parentSlot->inode.links;
  }
  if (written) {
    ++openObjects[index].inode.links;
    SetEntryName(entry, "..");
    written = directory->WriteEntry(entry) >= 0;
  }
  openObjects[index].inode.links |= storage::kDirectoryLink;
  if (rootForm) return written ? 0 : -1;  // a failed root fails the construction
  if (written) {
    // The close writes the new inode; when it cannot, the directory is not
    // made, and the code stays on the storage.
    if (made->Close() != 0) {
      error = made->error;
      return -1;
    }
    return 0;
  }

  // Take the half-made directory back: no entry, link or block of it stays.
  int16_t code = error != 0 ? error : directory->error;
  if (parentSlot != nullptr && parent->Size() != parentSize) {
    parentSlot = parent->AttachedSlot();
    parentSlot->inode.size = parentSize;
    --parentSlot->inode.links;
  }
  Inode unmade = openObjects[index].inode;
  openObjects[index].useCount = 0;
  made->slotIndex = -1;  // so that its close writes nothing
  made.reset();
  // Blocks that cannot go back would be owned by nothing: no save may keep that.
  if (FreeObjectBlocks(unmade) != 0) PartialChange();
  // The inode was never written: on disk it still links on along the chain.
  header->SetFreeInodeHead(number);
  header->modifiedTime = oldModifiedTime;
  stampPending = oldStampPending;
  error = code;
  return -1;
}

UI_STORAGE_ITEM::UI_STORAGE_ITEM(UI_STORAGE* owner, const char* path, uint16_t newObjectId,
                                 uint16_t flags) {
  position = -1;
  if (path == nullptr || owner == nullptr) {
    error = STORAGE_ERROR_INVALID;
    return;
  }
  accessFlags = flags;
  const bool writable = (owner->openFlags & STORAGE_WRITE) != 0;
  if (!writable) {
    accessFlags |= ITEM_READ;
    accessFlags &= static_cast<uint16_t>(~ITEM_WRITE);
  }

  DirectoryRef directory;
  const char* leaf = nullptr;
  owner->SplitParentAndLeaf(path, directory, leaf);
  if (!directory) {
    error = owner->error != 0 ? owner->error : STORAGE_ERROR_NOT_FOUND;
    owner->error = 0;
    return;
  }
  if (std::strlen(leaf) > storage::kMaxEntryName) {
    error = STORAGE_ERROR_NAME_TOO_LONG;
    return;
  }
  bool found = directory->LocateEntry(leaf) != 0;
  // A directory that could not be read does not show that the name is new.
  if (!found && owner->error != 0) {
    error = owner->error;
    owner->error = 0;
    return;
  }

  if (!writable && ((accessFlags & ITEM_CREATE) || (!found && (accessFlags & ITEM_OPEN_OR_CREATE)))) {
    error = STORAGE_ERROR_DENIED;
    return;
  }
  if ((accessFlags & ITEM_CREATE) && found) {
    // Replace the object; one that cannot be erased (open, a directory)
    // refuses the create, so that no directory holds a name twice.
    if (owner->EraseObject(path) != 0) {
      error = owner->error != 0 ? owner->error : STORAGE_ERROR_DENIED;
      owner->error = 0;
      return;
    }
    found = false;
  }

  DirectoryEntry entry;
  Inode inode;
  if (found) {
    if (directory->ReadEntry(entry) < 0) {
      error = STORAGE_ERROR_NOT_FOUND;
      return;
    }
    objectId = entry.objectId;
    SetName(entry.name);
    int16_t open = owner->FindOpenSlot(entry.inodeNumber);
    if (open >= 0) {
      inode = owner->openObjects[open].inode;
    } else {
      owner->error = 0;
      if (owner->ReadInode(entry.inodeNumber, inode) != 0) {
        error = owner->error;
        owner->error = 0;
        return;
      }
    }
    if (inode.links == 0) {
      error = STORAGE_ERROR_NOT_FOUND;
      return;
    }
  } else {
    if (!(accessFlags & (ITEM_CREATE | ITEM_OPEN_OR_CREATE))) {
      error = STORAGE_ERROR_NOT_FOUND;
      return;
    }
    if (*leaf == '\0') {
      error = STORAGE_ERROR_INVALID;
      return;
    }
    accessFlags |= ITEM_WRITE;
    entry.inodeNumber = owner->AllocateInode();
    if (entry.inodeNumber == 0) {
      error = owner->error != 0 ? owner->error : STORAGE_ERROR_CORRUPT;
      owner->error = 0;
      return;
    }
    entry.objectId = newObjectId;
    SetEntryName(entry, leaf);
    objectId = newObjectId;
    SetName(leaf);
    directory->position = static_cast<int32_t>(directory->Size());
    if (directory->WriteEntry(entry) < 0) {
      // No entry names the inode: give it back to the chain, which it left
      // unchanged on disk, and leave the storage usable.
      owner->header->SetFreeInodeHead(entry.inodeNumber);
      error = directory->error != 0 ? directory->error : owner->error;
      if (error == 0) error = STORAGE_ERROR_DENIED;
      owner->error = 0;
      return;
    }
    uint32_t now = storage::Now();
    inode = NewInode(now);
    owner->header->modifiedTime = now;
    owner->stampPending = 0;
  }

  recentLogical.fill(0);
  recentPhysical.fill(0);
  AttachToSlot(owner, entry, inode, (accessFlags & ITEM_CREATE) ? 1 : 0);
}
