// Fuzz target: the consistency check on arbitrary file bytes.
//
// The report must agree with itself (status 0 with no problem, status 1 with
// some, at most the listed maximum). A file found consistent must also be
// usable: storing an object in it and saving with a backup gives a file, and
// a backup, that are still found consistent.
#include <cstring>
#include <string>

#include "fuzz/targets.hpp"
#include "storage/ui_storage.hpp"
#include "storage/ui_storage_check.hpp"

namespace fuzz {

namespace {

std::string Describe(const storage::CheckReport& report) {
  std::string text = "status " + std::to_string(report.status) + " " + report.error;
  for (const storage::CheckProblem& problem : report.problems)
    text += "\n  " + problem.kind + ": " + problem.detail;
  return text;
}

void ExpectSane(const storage::CheckReport& report) {
  bool sane = (report.status == 0 && report.problems.empty()) ||
              (report.status == 1 && !report.problems.empty() &&
               report.problems.size() <= storage::kMaxListedProblems) ||
              (report.status == 2 && !report.error.empty());
  if (!sane) Finding("check", "report contradicts itself: " + Describe(report));
}

// Stores and saves in a storage that the check found consistent.
void StoreAndSave(const std::string& path) {
  static uint8_t content[6000];
  for (size_t i = 0; i < sizeof content; ++i) content[i] = static_cast<uint8_t>(i * 7);
  UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
  if (storage.error != 0) Finding("check", "a consistent file cannot be opened for change");
  if (storage.MakeDirectory("FZDIR") != 0) storage.error = 0;
  {
    UI_STORAGE_ITEM item(&storage, "FZOBJ", 7, ITEM_WRITE | ITEM_CREATE);
    storage.error = 0;
    if (item.error == 0) item.WriteBytes(content, sizeof content);
  }
  storage.error = 0;
  if (storage.EraseObject("FZOBJ") != 0) storage.error = 0;
  {
    UI_STORAGE_ITEM item(&storage, "~FZDIR~OBJ", 7, ITEM_WRITE | ITEM_CREATE);
    storage.error = 0;
    if (item.error == 0) item.WriteBytes(content, 300);
  }
  storage.error = 0;
  if (storage.SaveStorage(1) != 0)
    Finding("check", "save of a consistent file failed, code " + std::to_string(storage.error) +
                         " / " + std::to_string(storage.saveError));
}

}  // namespace

int CheckTarget(const uint8_t* data, size_t size) {
  static const std::string path = ScratchFile("check.dat");
  static const std::string backup = ScratchFile("check.BK1");
  WriteWholeFile(path, data, size);
  storage::CheckReport report = storage::CheckStorage(path);
  ExpectSane(report);
  if (report.status == 0) {
    StoreAndSave(path);
    storage::CheckReport after = storage::CheckStorage(path);
    ExpectSane(after);
    if (after.status != 0) Finding("check", "consistent file broken by a store: " + Describe(after));
    storage::CheckReport old = storage::CheckStorage(backup);
    if (old.status != 0) Finding("check", "the backup is not the consistent file: " + Describe(old));
  }
  ExpectNoTemporaryFiles("check");
  return 0;
}

}  // namespace fuzz
