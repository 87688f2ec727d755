// Operands that name several entries at once.
//
// - A last component holding '*' or '?' is a pattern: it is matched against
//   the entries of its directory with the library's wildcard search ('*' any
//   run of bytes, '?' one byte, case matters), in directory order; "." and
//   ".." never match. A pattern that matches nothing is an error.
// - Any other address stands for itself, whether or not it exists.
#pragma once

#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "stowtool/address.hpp"
#include "stowtool/verb_context.hpp"

namespace stowtool {

// True when the address's last component is a pattern.
bool IsPattern(const Address& address);

// The addresses an operand stands for. 0, or a code with `subject` naming
// what failed; a pattern without a match gives STORAGE_ERROR_NOT_FOUND.
// Leaves the pattern's directory as the storage's current directory.
int Expand(UI_STORAGE& storage, const Address& address, std::vector<Address>& out, std::string& subject);

// Expand in context.storage for a verb: reports a failure on standard error
// ("no match" for a pattern that matched nothing) and returns false.
bool ExpandReporting(VerbContext& context, const Address& address, std::vector<Address>& out);

}  // namespace stowtool
