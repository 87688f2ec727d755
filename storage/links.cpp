// Another name for an object.
//
// - The new entry copies the existing one (inode, object ID, extra words)
//   under the new leaf, at the end of its directory; directories are never
//   linked. The inode's link count rises only after the entry is written.
// - When the object is open, its slot's inode copy is the current state: the
//   count is raised there too, so a later write-back keeps it.
// - Releasing a directory handle that a path walk made closes it; the close
//   keeps any code the operation left in `error`.
#include <cstring>

#include "storage/ui_storage.hpp"

int UI_STORAGE::AddObjectLink(const char* existingPath, const char* newPath) {
  if (error != 0) return -1;
  if (!(openFlags & STORAGE_WRITE)) return -1;  // refused before anything is read
  DirectoryEntry entry;
  Inode inode;
  {
    DirectoryRef directory;
    const char* leaf = nullptr;
    SplitParentAndLeaf(existingPath, directory, leaf);
    if (!directory) return -1;
    if (!directory->LocateEntry(leaf)) {
      if (error == 0) error = STORAGE_ERROR_NOT_FOUND;
      return -1;
    }
    if (directory->ReadEntry(entry) < 0 || ReadInode(entry.inodeNumber, inode) != 0) return -1;
  }
  int16_t open = FindOpenSlot(entry.inodeNumber);
  error = 0;
  if (open >= 0) inode = openObjects[open].inode;
  if (inode.IsDirectory() || (inode.links & ~storage::kDirectoryLink) == 0x7FFF) {
    error = STORAGE_ERROR_DENIED;
    return -1;
  }

  DirectoryRef directory;
  const char* leaf = nullptr;
  SplitParentAndLeaf(newPath, directory, leaf);
  if (!directory || leaf == nullptr) return -1;
  if (std::strlen(leaf) > storage::kMaxEntryName) {
    error = STORAGE_ERROR_NAME_TOO_LONG;
    return -1;
  }
  if (*leaf == '\0' || directory->LocateEntry(leaf)) {
    error = STORAGE_ERROR_DENIED;
    return -1;
  }
  if (error != 0) return -1;  // the directory could not be read
  std::memset(entry.name, 0, sizeof entry.name);
  std::memcpy(entry.name, leaf, std::strlen(leaf));
  directory->position = static_cast<int32_t>(directory->Size());
  if (directory->WriteEntry(entry) < 0) return -1;
  directory.reset();

  ++inode.links;
  open = FindOpenSlot(entry.inodeNumber);
  error = 0;
  if (open >= 0) openObjects[open].inode.links = inode.links;
  // The new entry is in its directory: a count left unraised is a damage.
  return WriteInode(entry.inodeNumber, inode) == 0 ? 0 : PartialChange();
}
