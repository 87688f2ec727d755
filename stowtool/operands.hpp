// Operands that name several entries at once.
//
// - A last component holding an unescaped '*' or '?' is a pattern: it is
//   matched against the entries of its directory ('*' any run of bytes, '?'
//   one byte, "\*" and "\?" the bytes themselves, case matters), in
//   directory order; "." and ".." never match. A pattern that matches nothing
//   is an error. The library's own wildcard match knows no escape, so the
//   directory is read whole and each name compared here.
// - Any other address stands for itself, whether or not it exists.
#pragma once

#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "stowtool/address.hpp"
#include "stowtool/verb_context.hpp"

namespace stowtool {

// True when the address's last component is a pattern.
inline bool IsPattern(const Address& address) { return address.IsPattern(); }

// The addresses an operand stands for. 0, or a code with `subject` naming
// what failed; a pattern without a match gives STORAGE_ERROR_NOT_FOUND.
// Leaves the pattern's directory as the storage's current directory.
int Expand(UI_STORAGE& storage, const Address& address, std::vector<Address>& out, std::string& subject);

// Expand in context.storage for a verb: reports a failure on standard error
// ("no match" for a pattern that matched nothing) and returns false.
bool ExpandReporting(VerbContext& context, const Address& address, std::vector<Address>& out);

// For a reading verb: each operand's storage opened read-only into the
// context in turn and the operand expanded there. An operand that fails is
// reported and left out, and the result is false; the others are in `out`
// in the order typed.
bool ExpandEachReading(VerbContext& context, const std::vector<Address>& typed, std::vector<Address>& out);

}  // namespace stowtool
