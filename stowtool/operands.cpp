// Operands that name several entries at once: see operands.hpp.
#include "stowtool/operands.hpp"

#include "stowtool/cli.hpp"
#include "stowtool/storage_access.hpp"

namespace stowtool {

int Expand(UI_STORAGE& storage, const Address& address, std::vector<Address>& out, std::string& subject) {
  out.clear();
  // An address without a pattern is returned unchanged, without touching the storage, whether or
  // not it exists.
  if (!IsPattern(address)) {
    out.push_back(address);
    return 0;
  }
  if (int code = EnterParent(storage, address, subject)) return code;
  // Every entry ("*" matches any name), compared with the escapes honoured.
  static const char kEveryName[] = "*";
  // The whole directory is listed with "*", and each name is matched by MatchPattern, which
  // honours the escapes; matches stay in directory order.
  for (const char* name = storage.SearchFirstByName(kEveryName); name != nullptr;
       name = storage.SearchNextByName()) {
    const std::string found = name;
    if (found == "." || found == ".." || !MatchPattern(address.leafPattern, found)) continue;
    Address match = address;
    match.SetLeaf(found);
    out.push_back(match);
  }
  // The search's error is taken from the storage and cleared there. A search that fails part way
  // returns its code even if some names were collected.
  int code = storage.error;
  storage.error = 0;
  subject = address.Display();
  if (code != 0) return code;
  return out.empty() ? STORAGE_ERROR_NOT_FOUND : 0;
}

bool ExpandReporting(VerbContext& context, const Address& address, std::vector<Address>& out) {
  std::string subject;
  int code = Expand(*context.storage, address, out, subject);
  if (code == 0) return true;
  // "no match" is reported only when the not-found code comes with the pattern's own address as
  // subject, as Expand sets it after the search. Any other failure goes through ReportError with
  // its subject.
  if (code == STORAGE_ERROR_NOT_FOUND && IsPattern(address) && subject == address.Display())
    ReportCoded(context.verb, subject, "no match", STORAGE_ERROR_NOT_FOUND);
  else
    ReportError(context.verb, subject, code);
  return false;
}

bool ExpandEachReading(VerbContext& context, const std::vector<Address>& typed, std::vector<Address>& out) {
  bool all = true;
  for (const Address& address : typed) {
    std::vector<Address> matches;
    // An operand whose storage cannot be opened, or whose expansion fails, is dropped; the later
    // operands are still tried.
    if (!OpenReporting(context, address.hostFile, 0) || !ExpandReporting(context, address, matches)) {
      all = false;
      continue;
    }
    out.insert(out.end(), matches.begin(), matches.end());
  }
  return all;
}

}  // namespace stowtool
