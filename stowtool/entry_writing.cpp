// Making entries in a storage opened for change: see entry_writing.hpp.
#include "stowtool/entry_writing.hpp"

#include <cerrno>

#include "access/storage_io.hpp"
#include "stowtool/cli.hpp"

namespace stowtool {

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
  if (found.exists && !idGiven) objectId = found.entry.objectId;
  const std::string leaf = address.Leaf();
  UI_STORAGE_ITEM item(&storage, leaf.c_str(), objectId, ITEM_WRITE | ITEM_CREATE);
  int code = item.error != 0 ? FailureCode(storage, &item) : WriteObject(item, data);
  if (code == 0 && modified && item.SetModifiedTime(*modified) != 0) code = FailureCode(storage, &item);
  if (code == 0 && item.Close() != 0) code = FailureCode(storage, &item);
  if (code != 0) Failed(context, address.Display(), code);
  return code == 0;
}

bool SetEntryTime(VerbContext& context, const Address& address, uint32_t seconds) {
  UI_STORAGE& storage = *context.storage;
  const std::string leaf = address.Leaf();
  UI_STORAGE_ITEM item(&storage, leaf.c_str(), 0, 0);
  int code = item.error != 0 ? FailureCode(storage, &item) : 0;
  if (code == 0 && item.SetModifiedTime(seconds) != 0) code = FailureCode(storage, &item);
  if (code == 0 && item.Close() != 0) code = FailureCode(storage, &item);
  if (code != 0) Failed(context, address.Display(), code);
  return code == 0;
}

bool EnsureDirectory(VerbContext& context, const Address& address, bool* made) {
  if (made != nullptr) *made = false;
  Found found;
  if (!EnterAndLook(context, address, LeafMust::kAnything, found)) return false;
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

}  // namespace stowtool
