// Object information: touching an object, setting its modified time and
// reading its bookkeeping.
//
// - Each works on the inode copy in the handle's slot; it reaches the file at
//   the last close or the next flush (a touch of a slot that holds unwritten
//   changes writes it at once).
// - Statistics fills one record for the whole program; copy what you need
//   before the next call.
#include "storage/internal.hpp"
#include "storage/ui_storage.hpp"

void UI_STORAGE_ITEM::StampModified() {
  if (error != 0) return;
  OpenObjectSlot* slot = AttachedSlot();
  if (slot == nullptr) return;
  uint32_t now = storage::Now();
  slot->inode.modifiedTime = now;
  storage->header->modifiedTime = now;
  storage->stampPending = 0;
  // A modified slot is written back by its last close whatever that handle's
  // access; write it now instead, so that clearing the flag (which keeps the
  // close from stamping the inode again) drops no write. If this write fails
  // the flag stays, and the close writes the inode later.
  if (slot->modified) {
    if (storage->WriteInode(slot->inodeNumber, slot->inode) != 0) {
      error = storage->error;
      storage->error = 0;
      return;
    }
  }
  slot->modified = 0;
}

int UI_STORAGE_ITEM::SetModifiedTime(uint32_t seconds) {
  if (error != 0) return -1;
  OpenObjectSlot* slot = AttachedSlot();
  if (slot == nullptr) return -1;
  if (!(storage->openFlags & STORAGE_WRITE)) {
    error = STORAGE_ERROR_DENIED;
    return -1;
  }
  slot->inode.modifiedTime = seconds;
  // As for a touch: a slot holding unwritten changes is written now, so that
  // clearing the flag (which keeps the close from stamping the time) drops
  // no write; the close writes the time itself, the copy now differing from
  // the file.
  if (slot->modified && storage->WriteInode(slot->inodeNumber, slot->inode) != 0) {
    error = storage->error;
    storage->error = 0;
    return -1;
  }
  slot->modified = 0;
  return 0;
}

ObjectStatistics* UI_STORAGE_ITEM::Statistics() {
  static ObjectStatistics statistics;
  OpenObjectSlot* slot = AttachedSlot();
  if (slot == nullptr) return nullptr;
  statistics.size = slot->inode.size;
  statistics.createdTime = slot->inode.createdTime;
  statistics.modifiedTime = slot->inode.modifiedTime;
  statistics.links = slot->inode.links;
  statistics.extraWord1 = slot->extraWord1;
  statistics.extraWord2 = slot->extraWord2;
  statistics.inodeNumber = slot->inodeNumber;
  return &statistics;
}
