// The recover verb: copies what a damaged storage still holds into a new one.
//
// - FILE is opened read-only, without the library (whose open may refuse a
//   damaged file), and never changed. OUT must not exist; it is made and
//   saved once with everything recovered (UI_STORAGE::RecoverFrom).
// - Prints what was kept in part, what was lost and what went to
//   LOST_FOUND, then a summary; with -q nothing (the status tells). Exit 0 when everything was recovered whole
//   and in place, 1 otherwise (or on failure).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "storage/upkeep.hpp"
#include "storage/ui_storage.hpp"
#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

int RunRecover(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  const std::string& verb = context.verb;
  Address in = ParseAddress(verb, arguments.operands[0]);
  Address out = ParseAddress(verb, arguments.operands[1]);
  if (!in.IsRoot() || !out.IsRoot()) ThrowUsage(verb, "give storage FILEs, not paths inside them");
  const bool quiet = Quiet(verb, arguments);
  const int fd = ::open(in.hostFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ReportError(verb, Printable(in.hostFile), errno);
    return kExitFailure;
  }
  struct stat info;
  if (::lstat(out.hostFile.c_str(), &info) == 0) {
    ::close(fd);
    ReportError(verb, Printable(out.hostFile), EEXIST);
    return kExitFailure;
  }
  UI_STORAGE* storage = OpenReporting(context, out.hostFile, STORAGE_WRITE | STORAGE_CREATE);
  if (storage == nullptr) {
    ::close(fd);
    return kExitFailure;
  }
  RecoverReport report;
  const int recovered = storage->RecoverFrom(fd, report);
  ::close(fd);
  if (recovered != 0) {
    ReportError(verb, Printable(in.hostFile), FailureCode(*storage));
    return kExitFailure;
  }
  if (storage->SaveStorage(0) != 0) {
    ReportError(verb, Printable(out.hostFile), FailureCode(*storage));
    return kExitFailure;
  }
  std::string text;
  if (!report.headerReadable) text += "header: not a storage header; read as one anyway\n";
  for (const std::string& line : report.partial) text += "partial: " + Printable(line) + "\n";
  for (const std::string& line : report.lost) text += "lost: " + Printable(line) + "\n";
  for (const std::string& line : report.damagedDirectories)
    text += "directory read in part: " + Printable(line) + "\n";
  for (const std::string& line : report.placed) text += "lost and found: " + Printable(line) + "\n";
  text += Printable(out.hostFile) + ": " + std::to_string(report.objectsWhole) + " objects whole, " +
          std::to_string(report.objectsPartial) + " in part, " + std::to_string(report.entriesLost) +
          " entries lost, " + std::to_string(report.directories) + " directories, " +
          std::to_string(report.lostAndFound) + " placed in LOST_FOUND\n";
  if (!quiet && !context.Print(text)) return OutputFailed(verb);
  return report.Complete() ? kExitOk : kExitFailure;
}

Verb RecoverVerb() {
  return {{"recover", "recover [-q] FILE OUT", "Copy what a damaged storage still holds into a new one.",
           "Reads FILE as far as it can be read (FILE is never changed) and writes every\n"
           "directory and object it reaches into the new storage OUT (which must not\n"
           "exist): objects are cut at the first block that cannot be read, inodes in use\n"
           "that no name reaches go to ~LOST_FOUND as #INODE. Inode numbers change. Prints\n"
           "what was kept in part and what was lost. Status 0 when everything came back\n"
           "whole and in place, 1 otherwise.\n"
           "  -q, --quiet   print nothing: the status tells whether all came back.\n",
           {kQuiet}, 2, 2},
          RunRecover};
}

}  // namespace stowtool
