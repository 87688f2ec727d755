// The recover verb: copies what a damaged storage still holds into a new one.
//
// - FILE is opened read-only, without the library (whose open may refuse a
//   damaged file), and never changed. OUT must not exist; it is made and
//   saved once with everything recovered (UI_STORAGE::RecoverFrom).
// - Prints what was kept in part, what was lost and what went to
//   LOST_FOUND, then a summary. Exit 0 when everything was recovered whole
//   and in place, 1 otherwise (or on failure).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "storage/upkeep.hpp"
#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

int RunRecover(const ParsedArguments& arguments) {
  const std::string verb = "recover";
  Address in = ParseAddress(verb, arguments.operands[0]);
  Address out = ParseAddress(verb, arguments.operands[1]);
  if (!in.IsRoot() || !out.IsRoot()) ThrowUsage(verb, "give storage FILEs, not paths inside them");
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
  auto storage = OpenReporting(verb, out.hostFile, STORAGE_WRITE | STORAGE_CREATE);
  if (!storage) {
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
  if (!Print(text)) return OutputFailed(verb);
  return report.Complete() ? kExitOk : kExitFailure;
}

}  // namespace stowtool
