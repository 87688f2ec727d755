// Making entries in a storage opened for change: see entry_writing.hpp.
#include "stowtool/entry_writing.hpp"

#include <cerrno>

#include "access/storage_io.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/storage_access.hpp"

namespace stowtool {

// The checks run in order: a directory is refused with EISDIR before the replace rule is looked
// at, so -f never replaces a directory. Each later step runs only while the code is 0, so exactly
// one report is made, for the first failure.
bool StoreObject(VerbContext& context, const Address& address, const Found& found, const std::vector<uint8_t>& data,
                 bool idGiven, uint16_t objectId, bool replace, std::optional<uint32_t> modified) {
  UI_STORAGE& storage = *context.storage;
  if (found.directory) {
    Failed(context, address.Display(), EISDIR);
    return false;
  }
  if (found.exists && !replace) {
    ReportInTheWay(context.verb, address.Display());
    return false;
  }
  // Replacing without an explicit ID keeps the old object's ID; a new object, or one given -id,
  // gets `objectId`.
  if (found.exists && !idGiven) objectId = found.entry.objectId;
  const std::string leaf = address.Leaf();
  UI_STORAGE_ITEM item(&storage, leaf.c_str(), objectId, ITEM_WRITE | ITEM_CREATE);
  // A failed open is read from item.error and never written to.
  int code = item.error != 0 ? FailureCode(storage, &item) : WriteObject(item, data);
  // The modified time is set on the same open handle, before Close.
  if (code == 0 && modified && item.SetModifiedTime(*modified) != 0) code = FailureCode(storage, &item);
  if (code == 0 && item.Close() != 0) code = FailureCode(storage, &item);
  if (code != 0) Failed(context, address.Display(), code);
  return code == 0;
}

bool SetEntryTime(VerbContext& context, const Address& address, uint32_t seconds) {
  UI_STORAGE& storage = *context.storage;
  const std::string leaf = address.Leaf();
  // Opened with ID 0 and no write or create flags, only to change its time.
  UI_STORAGE_ITEM item(&storage, leaf.c_str(), 0, 0);
  int code = item.error != 0 ? FailureCode(storage, &item) : 0;
  if (code == 0 && item.SetModifiedTime(seconds) != 0) code = FailureCode(storage, &item);
  if (code == 0 && item.Close() != 0) code = FailureCode(storage, &item);
  if (code != 0) Failed(context, address.Display(), code);
  return code == 0;
}

bool EnsureDirectory(VerbContext& context, const Address& address, bool* made) {
  // Reset first so every early return leaves it false.
  if (made != nullptr) *made = false;
  Found found;
  if (!EnterAndLook(context, address, LeafMust::kAnything, found)) return false;
  // An existing directory is success, not reported.
  if (found.exists && found.directory) return true;
  if (found.exists) {
    Failed(context, address.Display(), ENOTDIR);
    return false;
  }
  if (context.storage->MakeDirectory(address.Leaf().c_str()) == 0) {
    if (made != nullptr) *made = true;
    return true;
  }
  Failed(context, address.Display(), CodeOr(context, STORAGE_ERROR_DENIED));
  return false;
}

bool KeepEntryFields(VerbContext& context, const Address& address, uint16_t objectId, uint16_t extraWord1,
                     uint16_t extraWord2, InodeNumber& inode) {
  UI_STORAGE& storage = *context.storage;
  std::string subject;
  int code = EnterParent(storage, address, subject);
  if (code == 0) {
    subject = address.Display();
    UI_STORAGE_ITEM& directory = *storage.currentDirectory;
    DirectoryEntry entry;
    if (!directory.LocateEntry(address.Leaf().c_str())) {
      // A miss with an error set on the directory or storage is that failure; a clean miss is
      // STORAGE_ERROR_NOT_FOUND.
      code = directory.error != 0 || storage.error != 0 ? FailureCode(storage, &directory) : STORAGE_ERROR_NOT_FOUND;
    } else if (directory.ReadEntry(entry) < 0) {
      code = FailureCode(storage, &directory);
    } else {
      // `inode` is set as soon as the entry is read, even when rewriting its words then fails.
      inode = entry.inodeNumber;
      // The entry is rewritten only when one of the three fields differs, so an entry that already
      // matches is left untouched.
      if ((entry.objectId != objectId || entry.extraWord1 != extraWord1 || entry.extraWord2 != extraWord2) &&
          storage.SetEntryWords(address.StoragePath().c_str(), ENTRY_OBJECT_ID | ENTRY_EXTRA_WORD1 | ENTRY_EXTRA_WORD2,
                                objectId, extraWord1, extraWord2) != 0)
        code = FailureCode(storage);
    }
  }
  if (code != 0) Failed(context, subject, code);
  return code == 0;
}

bool KeepInodeTimes(VerbContext& context, const Address& address, InodeNumber number, uint32_t created,
                    uint32_t modified) {
  UI_STORAGE& storage = *context.storage;
  const bool open = storage.FindOpenSlot(number) >= 0;  // see the header
  // Cleared after the probe so nothing it left in storage.error is read as a failure of the read
  // or write below.
  storage.error = 0;
  Inode inode;
  // An open inode is refused with STORAGE_ERROR_DENIED without being read.
  int code = open ? STORAGE_ERROR_DENIED : ReadInodeOf(storage, number, inode);
  // Written only when a time differs.
  if (code == 0 && (inode.createdTime != created || inode.modifiedTime != modified)) {
    inode.createdTime = created;
    inode.modifiedTime = modified;
    if (storage.WriteInode(number, inode) != 0) code = FailureCode(storage);
  }
  if (code != 0) Failed(context, address.Display(), code);
  return code == 0;
}

}  // namespace stowtool
