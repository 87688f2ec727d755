// The compact verb: rebuilds a storage with no free space and saves it.
//
// - Opens FILE for change and calls UI_STORAGE::Compact: one journaled save
//   (backups with --backups N), so the file is the old or the compacted
//   storage whatever happens. --dry-run saves nothing.
// - Prints "FILE: OLD -> NEW bytes" (with -q only for --dry-run, whose
//   result it is); exit 0, or 1 (damage: run check).
#include <string>

#include "storage/ui_storage.hpp"
#include "storage/upkeep.hpp"
#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

int RunCompact(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  const std::string& verb = context.verb;
  Address address = ParseAddress(verb, arguments.operands[0]);
  if (!address.IsRoot()) ThrowUsage(verb, "give a storage FILE, not a path inside it");
  const int backups =
      arguments.Has("backups") ? static_cast<int>(ParseNumber(verb, "--backups", arguments.Value("backups"), 0, 9)) : 0;
  const bool dryRun = arguments.Has("dry-run");
  const bool quiet = Quiet(verb, arguments);
  UI_STORAGE* storage = OpenReporting(context, address.hostFile, STORAGE_WRITE);
  if (storage == nullptr) return kExitFailure;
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
  if (quiet && !dryRun) return kExitOk;
  std::string line = Printable(address.hostFile) + ": " + std::to_string(report.oldLength) + " -> " +
                     std::to_string(report.newLength) + " bytes" + (dryRun ? " (dry run: nothing changed)" : "") +
                     "\n";
  if (!context.Print(line)) return OutputFailed(verb);
  return kExitOk;
}

Verb CompactVerb() {
  return {{"compact", "compact [-q] [--dry-run] [--backups N] FILE", "Shrink a storage file to what it holds.",
           Sections({"Rebuilds FILE with no free block and no more inode blocks than its objects\n"
                     "need, in one save: the file is the old or the compacted storage whatever\n"
                     "happens. Every directory and object keeps its name, entry order, object ID,\n"
                     "extra words, size, bytes, times and hard links; the header keeps its times\n"
                     "and open count. Inode numbers change (objects are numbered afresh, breadth\n"
                     "first from the root). A damaged storage is refused (see check --repair).\n"
                     "Prints \"FILE: OLD -> NEW bytes\".\n"
                     "  --dry-run   print what the file would shrink to, change nothing.\n"
                     "  -q, --quiet print nothing (but with --dry-run).\n",
                     kChangeHelp}),
           {{"dry-run", 0, false}, kBackups, kQuiet}, 1, 1},
          RunCompact};
}

}  // namespace stowtool
