// Fuzz targets: recovery and repair on arbitrary file bytes.
//
// - Recover: whatever the bytes, the new storage is found consistent by the
//   check, and the input file is not changed.
// - Repair: whatever the bytes, the file afterwards is exactly as it was or
//   found consistent; a repair that reports success leaves it consistent,
//   and one that finds nothing to repair was given a consistent file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/targets.hpp"
#include "storage/ui_storage.hpp"
#include "storage/upkeep.hpp"
#include "storage/ui_storage_check.hpp"

namespace fuzz {
namespace {

std::vector<uint8_t> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Describe(const storage::CheckReport& report) {
  std::string text = "status " + std::to_string(report.status) + " " + report.error;
  for (const storage::CheckProblem& problem : report.problems)
    text += "\n  " + problem.kind + ": " + problem.detail;
  return text;
}

}  // namespace

int RecoverTarget(const uint8_t* data, size_t size) {
  static const std::string in = ScratchFile("recover-in.dat");
  static const std::string out = ScratchFile("recover-out.dat");
  WriteWholeFile(in, data, size);
  ::unlink(out.c_str());
  {
    int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Finding("recover", "input cannot be opened");
    UI_STORAGE storage(out.c_str(), STORAGE_WRITE | STORAGE_CREATE);
    if (storage.error != 0) Finding("recover", "output cannot be made");
    RecoverReport report;
    if (storage.RecoverFrom(fd, report) != 0)
      Finding("recover", "recovery failed with code " + std::to_string(storage.error));
    ::close(fd);
    if (storage.SaveStorage(0) != 0) Finding("recover", "the recovered storage cannot be saved");
  }
  if (ReadWhole(in) != std::vector<uint8_t>(data, data + size)) Finding("recover", "the input was changed");
  storage::CheckReport report = storage::CheckStorage(out);
  if (report.status != 0) Finding("recover", "the recovered storage is not consistent: " + Describe(report));
  ExpectNoTemporaryFiles("recover");
  return 0;
}

int RepairTarget(const uint8_t* data, size_t size) {
  static const std::string path = ScratchFile("repair.dat");
  WriteWholeFile(path, data, size);
  const std::vector<uint8_t> before(data, data + size);
  RepairReport report;
  bool opened = false;
  {
    UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
    if (storage.error == 0) {
      opened = true;
      if (storage.Repair(0, false, report) != 0)
        Finding("repair", "repair failed with code " + std::to_string(storage.error) + " / " +
                              std::to_string(storage.saveError));
    }
  }
  const bool unchanged = ReadWhole(path) == before;
  if (!opened || report.status == 2) {
    if (!unchanged) Finding("repair", "a file not repaired was changed");
  } else {
    storage::CheckReport check = storage::CheckStorage(path);
    if (check.status != 0)
      Finding("repair", std::string(report.status == 0 ? "nothing to repair in" : "repair left") +
                            " an inconsistent file: " + Describe(check));
    if (report.status == 0 && !unchanged) Finding("repair", "nothing to repair, yet the file changed");
  }
  ExpectNoTemporaryFiles("repair");
  return 0;
}

}  // namespace fuzz
