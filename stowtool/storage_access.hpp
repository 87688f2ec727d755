// How stowtool reaches the entries its addresses name (FILE~PATH), through
// the library's public interface.
//
// - A verb's storage is opened into its context (verb_context.hpp); reading
//   verbs open read-only (flags 0), changing verbs for change (STORAGE_WRITE)
//   and save once at the end (storage_change.hpp).
// - Paths are walked with ChangeCurrentDirectory to the parent, then the leaf
//   is opened there: a parent that cannot be walked is an error, never a
//   quiet fall-back to another directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "access/storage_io.hpp"
#include "storage/ui_storage.hpp"
#include "stowtool/address.hpp"
#include "stowtool/verb_context.hpp"

namespace stowtool {

// Opens a storage as OpenStorage does into context.storage (closing the one
// open before); null after a failure, reported on standard error. Inside a
// batch it lends the batch's storage, and refuses any other file.
UI_STORAGE* OpenReporting(VerbContext& context, const std::string& hostFile, uint16_t flags);

// A handle on the object or directory an address names.
struct Target {
  std::unique_ptr<UI_STORAGE_ITEM> owned;  // null when `handle` is the current directory
  UI_STORAGE_ITEM* handle = nullptr;
  bool directory = false;
};

// Walks to the parent (it becomes the current directory) and opens the leaf
// with `flags`. 0, or a code with `subject` naming the part that failed.
int Resolve(UI_STORAGE& storage, const Address& address, uint16_t flags, Target& target,
            std::string& subject);

// Opens the address's storage read-only and resolves the address into
// `target`; false after a failure, reported. `target` must close before the
// storage does: declare it after the context.
bool OpenTarget(VerbContext& context, const Address& address, Target& target);

// The name an address shows for its target: the leaf, "~" for the root.
std::string TargetName(const Address& address);

// Makes the address's parent the current directory. 0, or a code and subject.
int EnterParent(UI_STORAGE& storage, const Address& address, std::string& subject);

}  // namespace stowtool
