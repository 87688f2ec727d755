// Renaming and removing entries, erasing objects and empty directories.
//
// - A directory never holds gaps: removing an entry moves every later entry
//   down over it, in order, and the directory shrinks by its length. The
//   shrink marks the directory modified (its time is stamped at its last
//   close), as the moves do: removing the last entry moves nothing.
// - A renamed entry moves to the end of its directory.
// - An object's blocks and inode are given back only when its last link goes;
//   the inode is pushed on the front of the free-inode chain.
// - Open objects are never renamed or erased, nor are "." and "..".
// - A read-only storage refuses with 5 in `error`, so that a caller can
//   tell why.
// - Releasing a directory handle that a path walk made closes it; the close
//   keeps any code the operation left in `error`.
#include <cstring>

#include "storage/internal.hpp"
#include "storage/ui_storage.hpp"

// Moves the entries after the one at `start` down over it and cuts the
// directory's size there. The directory's position must be just after that
// entry; it ends after the last moved entry, which is the new size.
int UI_STORAGE::RemoveEntry(UI_STORAGE_ITEM& directory, int32_t start) {
  int32_t read = directory.position;
  int32_t write = start;
  DirectoryEntry entry;
  while (static_cast<uint32_t>(read) < directory.Size()) {
    directory.position = read;
    if (directory.ReadEntry(entry) < 0) return -1;
    read = directory.position;
    directory.position = write;
    if (directory.WriteEntry(entry) < 0) return -1;
    write = directory.position;
  }
  directory.position = write;
  OpenObjectSlot* slot = directory.AttachedSlot();
  if (slot == nullptr) return -1;
  if (slot->inode.size != static_cast<uint32_t>(write)) {
    slot->inode.size = static_cast<uint32_t>(write);
    slot->modified = 1;
    stampPending = 1;
  }
  return 0;
}

int UI_STORAGE::RenameEntry(const char* oldName, const char* newName) {
  if (error != 0) return -1;
  if (!currentDirectory || oldName == nullptr || newName == nullptr) {
    error = STORAGE_ERROR_INVALID;
    return -1;
  }
  if (!(openFlags & STORAGE_WRITE)) {  // refused before anything moves
    error = STORAGE_ERROR_DENIED;
    return -1;
  }
  if (partialChange_ != 0) {
    error = partialChange_;
    return -1;
  }
  UI_STORAGE_ITEM& directory = *currentDirectory;
  if (std::strlen(newName) > storage::kMaxEntryName) {
    error = STORAGE_ERROR_NAME_TOO_LONG;
    return -1;
  }
  // An empty name cannot be walked to; "." and ".." must stay the first two
  // entries.
  if (*newName == '\0' || std::strcmp(oldName, ".") == 0 || std::strcmp(oldName, "..") == 0 ||
      directory.LocateEntry(newName)) {
    error = STORAGE_ERROR_DENIED;
    return -1;
  }
  if (error != 0) return -1;  // the directory could not be read
  if (!directory.LocateEntry(oldName)) {
    if (error == 0) error = STORAGE_ERROR_NOT_FOUND;
    return -1;
  }
  int32_t start = directory.position;
  DirectoryEntry entry;
  if (directory.ReadEntry(entry) < 0) return -1;
  if (FindOpenSlot(entry.inodeNumber) >= 0) return -1;
  error = 0;
  // From here the entry is out of the directory until it is written back.
  if (RemoveEntry(directory, start) != 0) return PartialChange();
  std::memset(entry.name, 0, sizeof entry.name);
  std::memcpy(entry.name, newName, std::strlen(newName));
  if (directory.WriteEntry(entry) < 0) return PartialChange();
  directory.AttachedSlot()->inode.size = static_cast<uint32_t>(directory.position);
  return 0;
}

int UI_STORAGE::EraseObject(const char* path) {
  if (error != 0) return -1;
  if (!(openFlags & STORAGE_WRITE)) {  // refused before anything moves
    error = STORAGE_ERROR_DENIED;
    return -1;
  }
  DirectoryRef directory;
  const char* leaf = nullptr;
  SplitParentAndLeaf(path, directory, leaf);
  if (!directory) return -1;
  if (!directory->LocateEntry(leaf)) {
    if (error == 0) error = STORAGE_ERROR_NOT_FOUND;
    return -1;
  }
  int32_t start = directory->position;
  DirectoryEntry entry;
  if (directory->ReadEntry(entry) < 0) return -1;
  if (FindOpenSlot(entry.inodeNumber) >= 0) return -1;
  Inode inode;
  if (ReadInode(entry.inodeNumber, inode) != 0) return -1;
  if (inode.IsDirectory()) {
    error = STORAGE_ERROR_DENIED;
    return -1;
  }
  if (inode.links == 0) {
    error = STORAGE_ERROR_INVALID;
    return -1;
  }
  // From here the entry is gone: a failure leaves the object half-erased.
  if (RemoveEntry(*directory.get(), start) != 0) return PartialChange();
  --inode.links;
  if (inode.links != 0) {
    directory.reset();
    return WriteInode(entry.inodeNumber, inode) == 0 ? 0 : PartialChange();
  }
  if (FreeObjectBlocks(inode) != 0) return PartialChange();
  inode.SetNextFree(header->FreeInodeHead());
  header->SetFreeInodeHead(entry.inodeNumber);
  return WriteInode(entry.inodeNumber, inode) == 0 ? 0 : PartialChange();
}

int UI_STORAGE::EraseDirectory(const char* path) {
  if (error != 0) return -1;
  if (!(openFlags & STORAGE_WRITE)) {  // refused before anything moves
    error = STORAGE_ERROR_DENIED;
    return -1;
  }
  DirectoryRef parent;
  const char* leaf = nullptr;
  SplitParentAndLeaf(path, parent, leaf);
  if (!parent || !parent->LocateEntry(leaf)) return -1;
  DirectoryEntry entry;
  if (parent->ReadEntry(entry) < 0) return -1;
  if (FindOpenSlot(entry.inodeNumber) >= 0) return -1;
  error = 0;
  Inode inode;
  if (ReadInode(entry.inodeNumber, inode) != 0) return -1;
  if (inode.links != storage::kNewDirectoryLinks) return -1;

  // A directory without subdirectories may still list objects; erasing it
  // would leave them allocated with nothing reaching them.
  {
    UI_STORAGE_ITEM listing;
    listing.AttachToSlot(this, entry, inode, 0);
    if (listing.error != 0) return -1;
    DirectoryEntry child;
    while (listing.position >= 0 && static_cast<uint32_t>(listing.position) < listing.Size()) {
      if (listing.ReadEntry(child) < 0) {
        // A read the host failed keeps its own code.
        if (error == 0) error = STORAGE_ERROR_CORRUPT;
        return -1;
      }
      if (std::strcmp(child.name, ".") != 0 && std::strcmp(child.name, "..") != 0) {
        error = STORAGE_ERROR_NOT_EMPTY;
        return -1;
      }
    }
  }

  inode.links = static_cast<uint16_t>((inode.links & ~storage::kDirectoryLink) - 1);
  if (WriteInode(entry.inodeNumber, inode) != 0) return -1;
  --parent->AttachedSlot()->inode.links;  // reaches the file at the slot's last close
  parent.reset();
  // The directory's links are already down: its erase must not stop here.
  return EraseObject(path) == 0 ? 0 : PartialChange();
}
