// How stowtool reaches the entries its addresses name (FILE~PATH), through
// the library's public interface.
//
// - Changing verbs open for change (STORAGE_WRITE) and save once at the end.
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

namespace stowtool {

// Opens a storage as OpenStorage does, reporting a failure for `verb` on
// standard error.
std::unique_ptr<UI_STORAGE> OpenReporting(const std::string& verb, const std::string& hostFile,
                                          uint16_t flags);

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

// Makes the address's parent the current directory. 0, or a code and subject.
int EnterParent(UI_STORAGE& storage, const Address& address, std::string& subject);

}  // namespace stowtool
