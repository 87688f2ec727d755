// Reaching the entries that addresses name: see storage_access.hpp.
#include "stowtool/storage_access.hpp"

#include <cerrno>

#include "access/messages.hpp"
#include "stowtool/storage_change.hpp"

namespace stowtool {
namespace {

std::string DisplayPrefix(const Address& address, size_t count) {
  // The address cut to its first count components, so a report names the component where walking
  // stopped.
  Address prefix = address;
  prefix.components.resize(count);
  return prefix.Display();
}

}  // namespace

UI_STORAGE* OpenReporting(VerbContext& context, const std::string& hostFile, uint16_t flags) {
  int code = 0;
  // Any storage the context already held is dropped before the new one is taken, including when
  // that fails.
  context.storage.reset();
  if (context.batch != nullptr) {
    // A batch changes one storage: its lines address no other file.
    if (!SameHostFile(hostFile, context.batch->hostFile)) {
      ReportCoded(context.verb, Printable(hostFile),
                  "not the batch's storage; a batch works inside " + Printable(context.batch->hostFile) +
                      " only (write paths there as ~PATH)",
                  EINVAL);
      return nullptr;
    }
    // Every line of a batch works on the batch's one open storage rather than opening the file
    // again.
    context.storage.Lend(context.batch->storage);
    return context.storage.get();
  }
  context.storage = OpenStorage(hostFile, flags, code);
  // A null result always comes after a report, so callers only have to return.
  if (!context.storage) ReportError(context.verb, Printable(hostFile), code);
  return context.storage.get();
}

bool OpenTarget(VerbContext& context, const Address& address, Target& target) {
  if (!OpenReporting(context, address.hostFile, 0)) return false;
  std::string subject;
  int code = Resolve(*context.storage, address, 0, target, subject);
  if (code != 0) {
    ReportError(context.verb, subject, code);
    return false;
  }
  return true;
}

std::string TargetName(const Address& address) { return address.IsRoot() ? "~" : address.Leaf(); }

// Fast path: enter the whole parent path at once. Only on failure is the walk repeated to find
// which component is at fault, and storage.error is cleared after each failed step so a stale code
// does not reach the next call.
int EnterParent(UI_STORAGE& storage, const Address& address, std::string& subject) {
  if (storage.ChangeCurrentDirectory(address.ParentPath().c_str()) == 0) return 0;
  storage.error = 0;
  // Walk again one component at a time to name the one that failed.
  storage.ChangeCurrentDirectory("~");
  storage.error = 0;
  for (size_t k = 0; k + 1 < address.components.size(); ++k) {
    const std::string& component = address.components[k];
    if (storage.ChangeCurrentDirectory(component.c_str()) == 0) continue;
    subject = DisplayPrefix(address, k + 1);
    int code = storage.error;
    storage.error = 0;
    if (code != 0) return ExplainCode(storage, code);
    // The step failed without an error code: a component that exists but cannot be entered is not
    // a directory (ENOTDIR), one that is absent is not found.
    return storage.currentDirectory->LocateEntry(component.c_str()) ? ENOTDIR
                                                                    : STORAGE_ERROR_NOT_FOUND;
  }
  subject = address.Display();
  // Each component entered one at a time although the whole path failed: reported as corrupt,
  // naming the whole address.
  return STORAGE_ERROR_CORRUPT;
}

int Resolve(UI_STORAGE& storage, const Address& address, uint16_t flags, Target& target,
            std::string& subject) {
  // The subject defaults to the whole address; EnterParent narrows it to a prefix when a component
  // on the way fails.
  subject = address.Display();
  target = Target{};
  if (address.IsRoot()) {
    if (storage.ChangeCurrentDirectory("~") != 0) {
      int code = FailureCode(storage);
      storage.error = 0;
      return code;
    }
    // The root's handle is the current directory, not owned by the target; target.owned stays
    // empty.
    target.handle = storage.currentDirectory.get();
    OpenObjectSlot* slot = target.handle->AttachedSlot();
    if (slot == nullptr) return FailureCode(storage, target.handle);
    target.directory = slot->inode.IsDirectory();
    return 0;
  }
  int code = EnterParent(storage, address, subject);
  if (code != 0) return code;
  const std::string leaf = address.Leaf();
  target.owned = std::make_unique<UI_STORAGE_ITEM>(&storage, leaf.c_str(), 0, flags);
  if (target.owned->error != 0) {
    code = ExplainCode(storage, target.owned->error);
    storage.error = 0;
    // Dropping the failed item leaves the target empty, as it was reset above.
    target.owned.reset();
    return code;
  }
  target.handle = target.owned.get();
  target.directory = target.handle->AttachedSlot()->inode.IsDirectory();
  return 0;
}

}  // namespace stowtool
