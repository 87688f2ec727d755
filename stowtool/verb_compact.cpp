// The compact verb: rebuilds a storage with no free space and saves it.
//
// - Opens FILE for change and calls UI_STORAGE::Compact: one journaled save
//   (backups with --backups N), so the file is the old or the compacted
//   storage whatever happens. --dry-run saves nothing.
// - Prints "FILE: OLD -> NEW bytes"; exit 0, or 1 (damage: run check).
#include <string>

#include "storage/upkeep.hpp"
#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

int RunCompact(const ParsedArguments& arguments) {
  const std::string verb = "compact";
  Address address = ParseAddress(verb, arguments.operands[0]);
  if (!address.IsRoot()) ThrowUsage(verb, "give a storage FILE, not a path inside it");
  const int backups =
      arguments.Has("backups") ? static_cast<int>(ParseNumber(verb, "--backups", arguments.Value("backups"), 0, 9)) : 0;
  const bool dryRun = arguments.Has("dry-run");
  auto storage = OpenReporting(verb, address.hostFile, STORAGE_WRITE);
  if (!storage) return kExitFailure;
  CompactReport report;
  if (storage->Compact(backups, dryRun, report) != 0) {
    if (storage->error == STORAGE_ERROR_CORRUPT) {
      ReportMessage(verb, Printable(address.hostFile),
                    "the storage is damaged; nothing was changed (see stowtool check, check --repair, recover)");
    } else {
      ReportError(verb, Printable(address.hostFile), FailureCode(*storage));
    }
    return kExitFailure;
  }
  std::string line = Printable(address.hostFile) + ": " + std::to_string(report.oldLength) + " -> " +
                     std::to_string(report.newLength) + " bytes" + (dryRun ? " (dry run: nothing changed)" : "") +
                     "\n";
  if (!Print(line)) return OutputFailed(verb);
  return kExitOk;
}

}  // namespace stowtool
