// The target of mv and cp: where the entry goes, checked before anything is
// changed.
#pragma once

#include <cstddef>
#include <string>

#include "stowtool/address.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verb_context.hpp"

namespace stowtool {

// The target typed: a plain new name (only when `plainAllowed`, mv: no
// unescaped '~'), or an address in the same storage file. Throws UsageError.
void TargetOf(const VerbContext& context, const Address& source, const std::string& text, bool plainAllowed,
              Address& target, bool& plain);

// Checks a new entry name; false after a report that names it.
bool UsableNewName(const VerbContext& context, const Address& target);

// Looks up the target of `count` objects in the storage open for change:
// `intoDirectory` when it is an existing directory or the root, where each
// goes under its own name. False after a report when several objects have
// no directory to go into.
bool LookUpTarget(VerbContext& context, const Address& target, size_t count, bool& intoDirectory);

// Opens the storage for change with the source looked up (`sourceFound`) and
// the final target checked to be free (unless `targetMayExist`): with
// `intoDirectory`, a target that is an existing directory (or the root)
// takes the source's own name. False after a report.
bool OpenSourceAndTarget(VerbContext& context, const Address& source, Address& target, bool intoDirectory,
                         Found& sourceFound, bool targetMayExist = false);

}  // namespace stowtool
