// Object information: touching an object and reading its bookkeeping.
//
// - Both work on the inode copy in the handle's slot; it reaches the file at
//   the last close or the next flush.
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
  slot->modified = 0;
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
