// The check verb: runs the consistency check and prints its report.
//
// - Text: one line per problem ("kind: detail"), then a summary line.
//   --json: one document with the status, the problems and the figures.
// - Exit status: 0 consistent, 1 problems, 3 unreadable (the check's 2;
//   stowtool's 2 is a usage error), 4 the report could not be written.
// - Built without the check module (stow_check), the verb says so and fails.
#include <string>

#include "storage/ui_storage.hpp"
#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/json.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"

#ifdef STOWTOOL_HAVE_CHECK
#include "stowtool/check.hpp"
#endif

namespace stowtool {

#ifndef STOWTOOL_HAVE_CHECK
// Without the check module the arguments are ignored, and the verb reports and fails.
int RunCheck(const ParsedArguments&) {
  ReportMessage("check", "", "this stowtool was built without the check module");
  return kExitFailure;
}
#else

int RunCheck(const ParsedArguments& arguments) {
  Address address = ParseAddress("check", arguments.operands[0]);
  // Only a bare storage FILE is checked; a path inside one is a usage error.
  if (!address.IsRoot()) ThrowUsage("check", "give a storage FILE, not a path inside it");
  const CheckReport report = CheckStorage(ReadablePath(address.hostFile).path);
  // The check's 2 (unreadable) becomes kExitUnreadable; 0 and 1 pass through unchanged.
  const int status = report.status == 2 ? kExitUnreadable : report.status;
  // The count is listed problems plus unlisted ones, less one when any are unlisted: 50 listed and
  // 3 unlisted give 52.
  const size_t found = report.problems.size() + report.unlistedProblems -
                       (report.unlistedProblems != 0 ? 1 : 0);

  if (arguments.Has("json")) {
    JsonWriter json;
    json.BeginObject().Key("file").String(address.hostFile).Key("status").Number(status);
    json.Key("consistent").Bool(report.status == 0);
    // An unreadable file gets only its error and code; the figures and problem list are written
    // otherwise.
    if (report.status == 2) {
      json.Key("error").String(report.error).Key("errorCode").Number(report.errorCode);
    } else {
      json.Key("problemCount").Number(static_cast<int64_t>(found));
      json.Key("problems").BeginArray();
      for (const CheckProblem& problem : report.problems)
        json.BeginObject().Key("kind").String(problem.kind).Key("detail").String(problem.detail).EndObject();
      json.EndArray().Key("unlistedProblems").Number(report.unlistedProblems);
      // A formatVersion of 102 is written "1.2", from 102 / 100 and 102 % 100.
      json.Key("formatVersion").String(std::to_string(report.formatVersion / 100) + "." +
                                       std::to_string(report.formatVersion % 100));
      json.Key("fileSize").Number(static_cast<int64_t>(report.fileSize));
      json.Key("blocks").Number(report.blocks).Key("freeBlocks").Number(report.freeBlocks);
      json.Key("inodeBlocks").Number(report.inodeBlocks);
      json.Key("inodesInUse").Number(report.inodesInUse).Key("inodesFree").Number(report.inodesFree);
      json.Key("directories").Number(report.directories).Key("objects").Number(report.objects);
    }
    json.EndObject();
    // A failed write returns OutputFailed's status in place of the check's.
    if (!Print(json.Text())) return OutputFailed("check");
    return status;
  }

  if (report.status == 2) {
    std::string reason = report.error;
    // An empty reason falls back to the code's text, so an empty error with code 5 gives
    // ReasonText(5) plus " (error 5)"; nothing goes to the output.
    if (report.errorCode != 0 && reason.empty()) reason = ReasonText(report.errorCode);
    if (report.errorCode != 0) reason += " (error " + std::to_string(report.errorCode) + ")";
    ReportMessage("check", Printable(address.hostFile), reason);
    return status;
  }
  // A count of 1 gives "1 block"; 0 or 2 give "0 blocks" or "2 blocks".
  auto count = [](uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::string out;
  for (const CheckProblem& problem : report.problems)
    out += problem.kind + ": " + Printable(problem.detail) + "\n";
  if (report.status == 0) {
    out += Printable(address.hostFile) + ": consistent (" + count(report.blocks, "block", "blocks") + ", " +
           count(report.directories, "directory", "directories") + ", " +
           count(report.objects, "object", "objects") + ")\n";
  } else {
    // The summary uses found, so unlisted problems are counted too.
    out += Printable(address.hostFile) + ": " + count(found, "problem", "problems") + " found\n";
  }
  if (!Print(out)) return OutputFailed("check");
  return status;
}
#endif

}  // namespace stowtool
