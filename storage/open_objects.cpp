// Open-object table and object handles.
//
// - Each open object has one slot holding the working copy of its inode;
//   every handle on the object attaches to that slot and shares the copy.
// - The table grows five slots at a time and never shrinks; slots are named
//   by index only, since growing moves them.
// - Closing the last handle writes the inode back when the handle may write,
//   when any handle wrote through the slot, or when the slot's copy differs
//   from the file in a writable storage (so no change is ever dropped).
#include <cerrno>
#include <cstring>
#include <new>

#include "storage/internal.hpp"
#include "storage/ui_storage.hpp"

int16_t UI_STORAGE::FindOpenSlot(InodeNumber n) {
  for (uint16_t i = 0; i < openObjectCount; ++i)
    if (openObjects[i].useCount > 0 && openObjects[i].inodeNumber == n) return static_cast<int16_t>(i);
  error = STORAGE_ERROR_DENIED;
  return -1;
}

int16_t UI_STORAGE::ClaimOpenSlot() {
  for (uint16_t i = 0; i < openObjectCount; ++i)
    if (openObjects[i].useCount <= 0) return static_cast<int16_t>(i);
  if (openObjectCount > INT16_MAX - 5) {
    error = STORAGE_ERROR_NO_MEMORY;
    return -1;
  }
  try {
    openObjects.resize(openObjectCount + 5u);
  } catch (const std::bad_alloc&) {
    error = STORAGE_ERROR_NO_MEMORY;
    return -1;
  }
  uint16_t first = openObjectCount;
  openObjectCount = static_cast<uint16_t>(openObjectCount + 5);
  return static_cast<int16_t>(first);
}

UI_STORAGE_ITEM::UI_STORAGE_ITEM() = default;

// Whether the slot's inode copy holds a change the file lacks. Named
// operations change a slot without writing through it (an erase shrinks the
// directory, a link raises the count, a touch stamps the time), and the
// handle that closes last may be one that cannot write: its close must still
// carry the change to the file. A storage opened without STORAGE_WRITE
// changes nothing.
bool UI_STORAGE_ITEM::InodeDiffers(const OpenObjectSlot& slot) {
  if (!(storage->openFlags & STORAGE_WRITE)) return false;
  const int16_t held = storage->error;
  Inode stored;
  const bool same = storage->ReadInode(slot.inodeNumber, stored) == 0 && stored == slot.inode;
  storage->error = held;
  return !same;
}

UI_STORAGE_ITEM::~UI_STORAGE_ITEM() { Close(); }

int UI_STORAGE_ITEM::Close() {
  recentLogical.fill(0);
  recentPhysical.fill(0);
  OpenObjectSlot* slot = AttachedSlot();
  if (slot == nullptr) return -1;
  --slot->useCount;
  if (slot->useCount <= 0 && ((accessFlags & ITEM_WRITE) || slot->modified || InodeDiffers(*slot))) {
    if (slot->modified) slot->inode.modifiedTime = storage::Now();
    // A code the storage already holds (set by the operation that is now
    // releasing its handles) outlives a successful write-back.
    const int16_t held = storage->error;
    if (storage->WriteInode(slot->inodeNumber, slot->inode) == 0) {
      storage->error = held;
    } else {
      error = storage->error;
      if (storage->partialChange_ == 0) storage->partialChange_ = error != 0 ? error : EIO;
      storage->error = held;
      slotIndex = -1;
      return -1;
    }
  }
  slotIndex = -1;
  return 0;
}

void UI_STORAGE_ITEM::AttachToSlot(UI_STORAGE* owner, const DirectoryEntry& entry,
                                   const Inode& inode, int truncate) {
  int16_t index = owner->FindOpenSlot(entry.inodeNumber);
  if (index >= 0) {
    ++owner->openObjects[index].useCount;
  } else {
    owner->error = 0;
    index = owner->ClaimOpenSlot();
    if (index < 0) {
      error = STORAGE_ERROR_NO_MEMORY;
      return;
    }
    OpenObjectSlot& slot = owner->openObjects[index];
    slot.inodeNumber = entry.inodeNumber;
    slot.useCount = 1;
    slot.inode = inode;
    slot.modified = 0;
    slot.extraWord1 = entry.extraWord1;
    slot.extraWord2 = entry.extraWord2;
  }
  if (truncate) {
    owner->openObjects[index].inode.size = 0;
    owner->ForgetIndex(entry.inodeNumber);
  }
  slotIndex = index;
  position = 0;
  storage = owner;
}

OpenObjectSlot* UI_STORAGE_ITEM::AttachedSlot() {
  if (storage == nullptr) {
    error = STORAGE_ERROR_NOT_FOUND;
    return nullptr;
  }
  if (slotIndex < 0 || slotIndex >= storage->openObjectCount) {
    error = STORAGE_ERROR_BAD_SLOT;
    return nullptr;
  }
  OpenObjectSlot& slot = storage->openObjects[slotIndex];
  if (slot.useCount < 0) {
    error = STORAGE_ERROR_BAD_SLOT;
    return nullptr;
  }
  return &slot;
}

uint32_t UI_STORAGE_ITEM::Size() {
  OpenObjectSlot* slot = AttachedSlot();
  return slot ? slot->inode.size : 0;
}

// Copies a name into the handle's 32-byte field, cut to 31 characters.
void UI_STORAGE_ITEM::SetName(const char* text) {
  size_t length = text ? strnlen(text, sizeof name - 1) : 0;
  if (length) std::memcpy(name, text, length);
  name[length] = '\0';
}
