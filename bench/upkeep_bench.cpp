// pixstow_upkeep_bench: compaction against SQLite's VACUUM of the same
// content and free share, and the time of a recovery. Prints one Markdown
// table of medians.
//
// - The storage: 840 objects of 16,384 bytes in four directories (a file of
//   about 14 MB), then three objects of every four removed, so that three
//   quarters of the file is free. The database: one table (name, directory,
//   blob) with the same rows, removed the same way (auto_vacuum off, page
//   size 4096, journal_mode DELETE, synchronous EXTRA: durable as a save).
// - Each repetition starts from a synced copy of the thinned file; the timed
//   region is UI_STORAGE construction, Compact and destruction against
//   opening the database, VACUUM and closing it. Both end on disk.
// - Recovery: RecoverFrom of the thinned storage into a new file and its
//   save, timed the same way.
// - Usage: pixstow_upkeep_bench [REPETITIONS] (default 5). Work files go to a
//   new folder under $TMPDIR (or /tmp), removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "storage/ui_storage.hpp"
#include "storage/upkeep.hpp"

namespace {

constexpr int kObjects = 840;
constexpr size_t kObjectSize = 16384;
const char* const kDirectories[] = {"UIW_WINDOW", "UI_BITMAP", "UI_ICON", "UI_HELP"};

std::vector<uint8_t> Content(int k) {
  std::vector<uint8_t> bytes(kObjectSize);
  uint32_t state = static_cast<uint32_t>(k) * 2654435761u + 1;
  for (uint8_t& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

std::string Name(int k) { return "OBJECT" + std::to_string(k); }
bool Removed(int k) { return k % 4 != 0; }

void MakeStorage(const std::string& path) {
  bench::RemoveFile(path);
  UI_STORAGE storage(path.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  if (storage.error != 0) bench::Fail("create " + path);
  for (const char* d : kDirectories)
    if (storage.MakeDirectory(d) != 0) bench::Fail("mkdir");
  for (int k = 0; k < kObjects; ++k) {
    const std::string path = std::string("~") + kDirectories[k % 4] + "~" + Name(k);
    bench::WriteObject(storage, path.c_str(), Content(k), 32000);
  }
  for (int k = 0; k < kObjects; ++k)
    if (Removed(k) && storage.EraseObject((std::string("~") + kDirectories[k % 4] + "~" + Name(k)).c_str()) != 0)
      bench::Fail("erase");
  if (storage.SaveStorage(0) != 0) bench::Fail("save");
}

void MakeDatabase(const std::string& path) {
  bench::RemoveFile(path);
  bench::Database db(path, bench::Durability::kDurable);
  db.Exec("PRAGMA page_size=4096; PRAGMA auto_vacuum=NONE;");
  db.Exec("CREATE TABLE objects(name TEXT PRIMARY KEY, directory TEXT, data BLOB)");
  db.Exec("BEGIN");
  sqlite3_stmt* insert = db.Prepare("INSERT INTO objects VALUES(?1, ?2, ?3)");
  for (int k = 0; k < kObjects; ++k) {
    const std::vector<uint8_t> bytes = Content(k);
    const std::string name = Name(k);
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, kDirectories[k % 4], -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 3, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    bench::StepDone(db, insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  db.Exec("COMMIT");
  db.Exec("DELETE FROM objects WHERE CAST(substr(name, 7) AS INTEGER) % 4 != 0");
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string folder = base + "/pixstow-upkeep-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) bench::Fail("mkdtemp");
  bench::SetWorkFolder(folder);
  const std::string storageTemplate = bench::WorkPath("thinned.dat");
  const std::string databaseTemplate = bench::WorkPath("thinned.db");
  MakeStorage(storageTemplate);
  MakeDatabase(databaseTemplate);
  const size_t storageBefore = bench::ReadFile(storageTemplate).size();
  const size_t databaseBefore = bench::ReadFile(databaseTemplate).size();

  std::vector<double> compact, vacuum, recover;
  size_t storageAfter = 0, databaseAfter = 0;
  for (int r = 0; r < repetitions; ++r) {
    const std::string path = bench::WorkPath("work.dat");
    bench::CopyFileSynced(storageTemplate, path);
    auto start = std::chrono::steady_clock::now();
    {
      UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
      CompactReport report;
      if (storage.error != 0 || storage.Compact(0, false, report) != 0) bench::Fail("compact");
    }
    compact.push_back(Seconds(start));
    storageAfter = bench::ReadFile(path).size();

    const std::string db = bench::WorkPath("work.db");
    bench::CopyFileSynced(databaseTemplate, db);
    start = std::chrono::steady_clock::now();
    {
      bench::Database database(db, bench::Durability::kDurable, SQLITE_OPEN_READWRITE);
      database.Exec("VACUUM");
    }
    vacuum.push_back(Seconds(start));
    databaseAfter = bench::ReadFile(db).size();

    const std::string out = bench::WorkPath("recovered.dat");
    bench::RemoveFile(out);
    bench::Settle();
    start = std::chrono::steady_clock::now();
    {
      int fd = ::open(storageTemplate.c_str(), O_RDONLY);
      UI_STORAGE storage(out.c_str(), STORAGE_WRITE | STORAGE_CREATE);
      RecoverReport report;
      if (fd < 0 || storage.RecoverFrom(fd, report) != 0 || storage.SaveStorage(0) != 0 || !report.Complete())
        bench::Fail("recover");
      ::close(fd);
    }
    recover.push_back(Seconds(start));
  }
  std::printf("| workload | pixstow | peer | ratio | target |\n|---|---|---|---|---|\n");
  std::printf("| compact, %zu -> %zu bytes (3/4 free) | %.1f ms | sqlite3 VACUUM, %zu -> %zu bytes: %.1f ms | %.2f | <= 1.0 |\n",
              storageBefore, storageAfter, Median(compact) * 1000, databaseBefore, databaseAfter,
              Median(vacuum) * 1000, Median(compact) / Median(vacuum));
  std::printf("| recover of the same storage into a new file | %.1f ms | | | |\n", Median(recover) * 1000);
  std::printf("\nMedians of %d repetitions; both sides durable (fsync as a save does).\n", repetitions);
  std::system(("rm -rf '" + folder + "'").c_str());
  return 0;
}
