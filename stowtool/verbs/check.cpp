// The check verb: runs the consistency check and prints its report.
//
// - Text: one line per problem ("kind: detail"), then a summary line (not
//   with -q: the problems only, or nothing).
//   --json: one document with the status, the problems and the figures.
// - Exit status: 0 consistent, 1 problems, 3 unreadable (the check's 2;
//   stowtool's 2 is a usage error), 4 the report could not be written.
// - --repair [--backups N] [--dry-run]: mends in place what the storage
//   library can mend without losing anything a reader reaches (one
//   journaled save), and prints what it mended; damage it cannot mend is
//   printed and the file left as it was. With -q only what cannot be
//   mended is printed. Exit 0 repaired or consistent, 1
//   damage left, 3 unreadable.
#include <string>

#include "storage/ui_storage.hpp"
#include "storage/ui_storage_check.hpp"
#include "storage/upkeep.hpp"
#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/json.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

// Repairs FILE in place, then prints what was done. The storage is opened for writing; if that
// fails, the exit status is kExitUnreadable, with a hint to use recover. The report is split into
// mended problems, printed unless -q, and problems left, which are always printed. A summary line
// chosen by report.status follows: 0 consistent, 1 repaired, 2 damage that cannot be mended. Only
// status 2 gives kExitFailure.
int RunRepair(VerbContext& context, const Address& address) {
  const ParsedArguments& arguments = context.arguments;
  const std::string& verb = context.verb;
  if (arguments.Has("json")) ThrowUsage(verb, "--json does not go with --repair");
  // --backups is bounded to 0..9 by ParseNumber and defaults to 0.
  const int backups =
      arguments.Has("backups") ? static_cast<int>(ParseNumber(verb, "--backups", arguments.Value("backups"), 0, 9)) : 0;
  const bool dryRun = arguments.Has("dry-run");
  const bool quiet = Quiet(verb, arguments);
  int code = 0;
  context.storage = OpenStorage(address.hostFile, STORAGE_WRITE, code);
  if (!context.storage) {
    ReportMessage(verb, Printable(address.hostFile),
                  "cannot be opened for repair: " + ReasonText(code) + " (use stowtool recover)");
    return kExitUnreadable;
  }
  UI_STORAGE& storage = *context.storage;
  RepairReport report;
  // A nonzero return is a failure of the repair itself, not damage found. It is reported with the
  // storage's failure code, and no report lines are printed.
  if (storage.Repair(backups, dryRun, report) != 0) {
    ReportError(verb, Printable(address.hostFile), FailureCode(storage));
    return kExitFailure;
  }
  std::string out;
  if (!quiet)
    for (const RepairProblem& problem : report.repaired)
      out += (dryRun ? "would repair " : "repaired ") + problem.kind + ": " + Printable(problem.detail) + "\n";
  // Problems left unmended are listed even with -q; with -q they are the only output.
  for (const RepairProblem& problem : report.left)
    out += "cannot repair " + problem.kind + ": " + Printable(problem.detail) + "\n";
  const std::string file = Printable(address.hostFile);
  if (!quiet && report.status == 0) out += file + ": consistent, nothing to repair\n";
  if (!quiet && report.status == 1)
    out += file + (dryRun ? ": would be repaired (dry run: nothing changed)\n" : ": repaired\n");
  if (!quiet && report.status == 2)
    out += file + ": damage that cannot be repaired in place; nothing was changed (use stowtool recover)\n";
  // With nothing to print (for example -q and no damage left), nothing is written, so no output
  // failure can occur.
  if (!out.empty() && !context.Print(out)) return OutputFailed(verb);
  // Status 1 (repaired) and 0 (consistent) both exit 0.
  return report.status == 2 ? kExitFailure : kExitOk;
}

}  // namespace

// Takes exactly one operand, which must be a storage's root rather than a path inside it. --repair
// branches off before the plain check's option rules apply. --backups or --dry-run without
// --repair is a usage error. The check works on the host file's path and does not go through
// context.storage.
int RunCheck(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  Address address = ParseAddress(context.verb, arguments.operands[0]);
  if (!address.IsRoot()) ThrowUsage(context.verb, "give a storage FILE, not a path inside it");
  if (arguments.Has("repair")) return RunRepair(context, address);
  const bool quiet = Quiet(context.verb, arguments);
  if (arguments.Has("backups") || arguments.Has("dry-run"))
    ThrowUsage(context.verb, "--backups and --dry-run go with --repair");
  const storage::CheckReport report = storage::CheckStorage(ReadablePath(address.hostFile).path);
  // The check's status 2 (unreadable) becomes kExitUnreadable, because stowtool's own 2 means a
  // usage error; 0 and 1 pass through unchanged.
  const int status = report.status == 2 ? kExitUnreadable : report.status;
  // Worked example: 100 listed problems and 4 unlisted give 103 found; with 0 unlisted the count
  // is just the 100 listed.
  const size_t found = report.problems.size() + report.unlistedProblems -
                       (report.unlistedProblems != 0 ? 1 : 0);

  // The JSON document is printed even with -q. Its status field carries the mapped exit status. An
  // unreadable file gets error and errorCode; any other file gets the problem list and the storage
  // figures.
  if (arguments.Has("json")) {
    JsonWriter json;
    json.BeginObject().Key("file").String(address.hostFile).Key("status").Number(status);
    json.Key("consistent").Bool(report.status == 0);
    if (report.status == 2) {
      json.Key("error").String(report.error).Key("errorCode").Number(report.errorCode);
    } else {
      json.Key("problemCount").Number(static_cast<int64_t>(found));
      json.Key("problems").BeginArray();
      for (const storage::CheckProblem& problem : report.problems)
        json.BeginObject().Key("kind").String(problem.kind).Key("detail").String(problem.detail).EndObject();
      json.EndArray().Key("unlistedProblems").Number(report.unlistedProblems);
      // formatVersion holds major*100+minor: 205 prints as "2.5" and 210 as "2.10". The minor part
      // is not zero-padded.
      json.Key("formatVersion").String(std::to_string(report.formatVersion / 100) + "." +
                                       std::to_string(report.formatVersion % 100));
      json.Key("fileSize").Number(static_cast<int64_t>(report.fileSize));
      json.Key("blocks").Number(report.blocks).Key("freeBlocks").Number(report.freeBlocks);
      json.Key("inodeBlocks").Number(report.inodeBlocks);
      json.Key("inodesInUse").Number(report.inodesInUse).Key("inodesFree").Number(report.inodesFree);
      json.Key("directories").Number(report.directories).Key("objects").Number(report.objects);
    }
    json.EndObject();
    if (!context.Print(json.Text())) return OutputFailed(context.verb);
    return status;
  }

  // An unreadable file is reported through ReportMessage, not printed with context.Print. When the
  // error text is empty, the reason comes from the code: for example, errorCode 5 gives
  // ReasonText(5) followed by " (error 5)".
  if (report.status == 2) {
    std::string reason = report.error;
    if (report.errorCode != 0 && reason.empty()) reason = ReasonText(report.errorCode);
    if (report.errorCode != 0) reason += " (error " + std::to_string(report.errorCode) + ")";
    ReportMessage(context.verb, Printable(address.hostFile), reason);
    return status;
  }
  // Picks the singular only for exactly 1: 1 gives "1 block", while 0 and 2 give "0 blocks" and "2
  // blocks".
  auto count = [](uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::string out;
  // The listed problems are printed in text mode whether or not -q is given.
  for (const storage::CheckProblem& problem : report.problems)
    out += problem.kind + ": " + Printable(problem.detail) + "\n";
  if (quiet) {
    // The problems only.
  } else if (report.status == 0) {
    out += Printable(address.hostFile) + ": consistent (" + count(report.blocks, "block", "blocks") + ", " +
           count(report.directories, "directory", "directories") + ", " +
           count(report.objects, "object", "objects") + ")\n";
  } else {
    // The summary counts found, so unlisted problems are included, as in the JSON problemCount.
    out += Printable(address.hostFile) + ": " + count(found, "problem", "problems") + " found\n";
  }
  if (!out.empty() && !context.Print(out)) return OutputFailed(context.verb);
  return status;
}

// Both the minimum and maximum operand counts are 1, so RunCheck may read operands[0] without
// checking.
Verb CheckVerb() {
  return {{"check", "check [-q] [--json] FILE\n       stowtool check --repair [-q] [--dry-run] [--backups N] FILE",
           "Check a storage file's consistency; repair it in place.",
           "Checks every block, inode, link count, directory and the free lists of FILE\n"
           "and lists each problem found. Status 0: consistent; 1: problems found; 2: usage\n"
           "error; 3: the file cannot be read as a storage; 4: the report could not be\n"
           "written.\n"
           "  --json      print one JSON document.\n"
           "  -q, --quiet no summary line: the problems only (with --repair what cannot\n"
           "              be mended only); --json prints its document all the same.\n"
           "  --repair    mend in place, in one save, what can be mended without losing\n"
           "              anything a reader reaches: blocks and inodes nothing owns go\n"
           "              back to their lists, a damaged free-block list or free-inode\n"
           "              chain is built anew, link counts are set right, entries naming\n"
           "              inodes not in use are removed, a directory's size is cut to its\n"
           "              last whole entry. Other damage is listed and the file left as\n"
           "              it was (use recover). Status 0 repaired or consistent, 1 not.\n"
           "  --dry-run   with --repair: tell what would be mended, change nothing.\n"
           "  --backups N with --repair: keep N older generations (as for put).\n",
           {kJson, {"repair", 0, false}, {"dry-run", 0, false}, kBackups, kQuiet}, 1, 1},
          RunCheck};
}

}  // namespace stowtool
