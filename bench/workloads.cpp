// The workloads, each run by this project and by its peer on the same data
// with the same durability:
//
//   W1  one pixstow run adding an icon to a storage of 1,000 images, against
//       one sqlite3 command-line run inserting the same 1,028-byte record
//       into a table of 1,000 rows (whole processes, timed spawn to reap;
//       the file is copied once per repetition and each run adds one more);
//       again with three objects of 4,200,000 bytes beside the images (a
//       14 MB storage, and three rows of that size in the table).
//   W2  N objects of 1,028 bytes created in one directory and saved, against
//       N rows inserted in one SQLite transaction (new file each time).
//   W3  4 MiB written in 32 KiB calls and saved / opened and read back,
//       against SQLite incremental blob I/O and pwrite/pread of a file.
//   W4  a 16 MB storage opened for change and saved unchanged, against a
//       kernel copy (copy_file_range, as cp does) and fsync of the copy.
//   W5  8 lanes side by side, each 25 pixstow runs one after another, adding
//       200 icons to one storage of 1,000 images, against the same with
//       sqlite3 and a busy timeout; every image must land and the storage
//       pass the consistency check.
//   Memory: peak resident size of pixstow adding an icon to the 16 MB
//       storage and to a new one.
//
// The library's byte stream moves at most 32,767 bytes a call, so each of
// W3's 32 KiB calls is two 16 KiB calls on this project's side.
// After every timed iteration both sides' files are read back and compared
// with what was written; a difference ends the program.
//
// (Longer than 600 lines: each workload runs this project and its peer on the same data side by
// side; the peers' set-up is shared.)
#include "bench/workloads.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <functional>
#include <map>

#include "bench/bench_support.hpp"
#include "storage/host_file.hpp"
#include "storage/ui_storage.hpp"
#include "storage/ui_storage_check.hpp"

namespace bench {
namespace {

constexpr int kPreparedImages = 1000;
constexpr size_t kLargeSize = 4194304;
constexpr size_t kLargeCall = 32768;
constexpr size_t kLibraryCall = 16384;   // half of kLargeCall, within 32,767
constexpr uint32_t kFillBlocks = 65000;  // W4's storage: about this many blocks
constexpr size_t kFillObjectSize = 65536;
const std::vector<int> kManyCounts = {2500, 5000, 10000, 12000};
// The counter of W2's runs by turns that holds the mean time at `count`.
std::string CountCounter(int count) {
  std::string name(1, 'n');  // not "n" + ...: GCC 12 warns of a false overlap there
  name += std::to_string(count);
  name += "_ms";
  return name;
}
constexpr int kMidObjects = 3;  // W1 at 14 MB: objects beside the images
constexpr size_t kMidObjectSize = 4200000;
constexpr int kLanes = 8;  // W5
constexpr int kRunsPerLane = 25;

std::string Name(const char* format, int n) {
  char text[32];
  std::snprintf(text, sizeof text, format, n);
  return text;
}

std::string DurabilityTag(Durability durability) {
  return durability == Durability::kDurable ? "durable" : "nosync";
}

void KeepSample(const std::string& file, const std::string& name) {
  std::error_code error;
  std::filesystem::copy_file(file, SamplePath(name),
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error) Fail("cannot keep sample " + file + ": " + error.message());
}

// No working copy or new file of the library may be left behind.
void ExpectNoLeftovers(const std::string& folder) {
  std::vector<std::string> left = FilesStartingWith(folder, ".stow-");
  if (!left.empty()) Fail("left behind in " + folder + ": " + left.front());
}

std::vector<std::string> ImageNames(int count) {
  std::vector<std::string> names;
  for (int k = 0; k < count; ++k) names.push_back(Name("IMG%04d", k));
  return names;
}

// --- Prepared files, made once per run ---------------------------------------

// A new storage file with the standard directories and the 1,000 images of W1
// in ~UI_ICON, not saved yet; its current directory is ~UI_ICON.
std::unique_ptr<UI_STORAGE> NewImageStorage(const std::string& file) {
  RemoveFile(file);
  auto storage = std::make_unique<UI_STORAGE>(file.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  if (storage->error != 0) Fail("cannot create " + file);
  MakeStandardDirectories(*storage);
  if (storage->ChangeCurrentDirectory("~UI_ICON") != 0) Fail("no ~UI_ICON in " + file);
  for (int k = 0; k < kPreparedImages; ++k)
    WriteObject(*storage, Name("IMG%04d", k).c_str(), NumberedObject(k), 1028);
  return storage;
}

// The 1,000 images read back from a saved file.
void VerifyImages(const std::string& file) {
  VerifyDirectory(file, "~UI_ICON", ImageNames(kPreparedImages),
                  [](size_t i) { return NumberedObject(static_cast<uint32_t>(i)); });
}

const std::string& PreparedImageStorage() {
  static const std::string path = [] {
    std::string file = WorkPath("prepared/icons1000.dat");
    {
      auto storage = NewImageStorage(file);
      if (storage->SaveStorage(0) != 0) Fail("cannot save " + file);
    }
    VerifyImages(file);
    KeepSample(file, "prepared-icons1000.dat");
    return file;
  }();
  return path;
}

const std::string& PreparedImageDatabase() {
  static const std::string path = [] {
    std::string file = WorkPath("prepared/icons1000.db");
    RemoveFile(file);
    Database db(file, Durability::kDurable);
    db.Exec("CREATE TABLE images(name TEXT PRIMARY KEY, data BLOB NOT NULL)");
    db.Exec("BEGIN");
    sqlite3_stmt* insert = db.Prepare("INSERT INTO images(name, data) VALUES(?1, ?2)");
    for (int k = 0; k < kPreparedImages; ++k) {
      std::string name = Name("IMG%04d", k);
      std::vector<uint8_t> bytes = NumberedObject(k);
      sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      StepDone(db, insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    db.Exec("COMMIT");
    return file;
  }();
  return path;
}

// Object k (0 to 2) of the 14 MB storage: 4,200,000 bytes.
const std::vector<uint8_t>& MidObject(size_t k) {
  static const std::vector<std::vector<uint8_t>> objects = [] {
    std::vector<std::vector<uint8_t>> all(kMidObjects, std::vector<uint8_t>(kMidObjectSize));
    for (size_t i = 0; i < all.size(); ++i) {
      uint64_t x = 0x2545F4914F6CDD1Dull * (i + 1);
      for (uint8_t& b : all[i]) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 32);
      }
    }
    return all;
  }();
  return objects.at(k);
}

std::vector<std::string> MidNames() { return {"LARGE1", "LARGE2", "LARGE3"}; }

// About 14 MB: the 1,000 images of W1 in ~UI_ICON and the three objects in
// ~DATA.
const std::string& PreparedMidStorage() {
  static const std::string path = [] {
    std::string file = WorkPath("prepared/icons14.dat");
    {
      auto storage = NewImageStorage(file);
      if (storage->MakeDirectory("~DATA") != 0 || storage->ChangeCurrentDirectory("~DATA") != 0)
        Fail("cannot make ~DATA in " + file);
      for (int k = 0; k < kMidObjects; ++k)
        WriteObject(*storage, MidNames()[k].c_str(), MidObject(k), kLibraryCall);
      if (storage->SaveStorage(0) != 0) Fail("cannot save " + file);
    }
    size_t size = ReadFile(file).size();
    if (size < 13500000 || size > 14500000)
      Fail(file + " has " + std::to_string(size) + " bytes, not about 14 MB");
    VerifyImages(file);
    VerifyDirectory(file, "~DATA", MidNames(), [](size_t i) { return MidObject(i); });
    KeepSample(file, "prepared-icons14.dat");
    return file;
  }();
  return path;
}

// The images table of W1 with the three objects as rows after the images.
const std::string& PreparedMidDatabase() {
  static const std::string path = [] {
    std::string file = WorkPath("prepared/icons14.db");
    RemoveFile(file);
    CopyFileSynced(PreparedImageDatabase(), file);
    Database db(file, Durability::kDurable);
    db.Exec("BEGIN");
    sqlite3_stmt* insert = db.Prepare("INSERT INTO images(name, data) VALUES(?1, ?2)");
    for (int k = 0; k < kMidObjects; ++k) {
      sqlite3_bind_text(insert, 1, MidNames()[k].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 2, MidObject(k).data(), static_cast<int>(kMidObjectSize),
                        SQLITE_STATIC);
      StepDone(db, insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    db.Exec("COMMIT");
    return file;
  }();
  return path;
}

std::vector<uint8_t> FillObject(uint32_t k) {
  std::vector<uint8_t> bytes(kFillObjectSize);
  uint32_t x = 2654435761u * (k + 1);
  for (uint8_t& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

// About 65,000 blocks (16.6 MB): the 1,000 images of W1 in ~UI_ICON, then
// 64 KiB objects in ~DATA until the file is nearly full.
const std::string& PreparedLargeStorage() {
  static const std::string path = [] {
    std::string file = WorkPath("prepared/big16.dat");
    RemoveFile(file);
    int filled = 0;
    {
      UI_STORAGE storage(file.c_str(), STORAGE_WRITE | STORAGE_CREATE);
      if (storage.error != 0) Fail("cannot create " + file);
      MakeStandardDirectories(storage);
      if (storage.ChangeCurrentDirectory("~UI_ICON") != 0) Fail("no ~UI_ICON in " + file);
      for (int k = 0; k < kPreparedImages; ++k)
        WriteObject(storage, Name("IMG%04d", k).c_str(), NumberedObject(k), 1028);
      if (storage.MakeDirectory("~DATA") != 0 || storage.ChangeCurrentDirectory("~DATA") != 0)
        Fail("cannot make ~DATA in " + file);
      // A 64 KiB object takes 259 blocks (256 data, 3 index) and the entry.
      while (storage.Statistics()->size / storage::kBlockSize + 262 < kFillBlocks) {
        WriteObject(storage, Name("BLK%04d", filled).c_str(), FillObject(filled), kLibraryCall);
        ++filled;
      }
      if (storage.SaveStorage(0) != 0) Fail("cannot save " + file);
    }
    std::vector<uint8_t> bytes = ReadFile(file);
    if (bytes.size() / storage::kBlockSize >= storage::kMaxBlocks || bytes.size() < 16000000)
      Fail(file + " has " + std::to_string(bytes.size()) + " bytes, not about 16 MB");
    std::vector<std::string> names;
    for (int k = 0; k < filled; ++k) names.push_back(Name("BLK%04d", k));
    VerifyDirectory(file, "~DATA", names,
                    [](size_t i) { return FillObject(static_cast<uint32_t>(i)); });
    VerifyDirectory(file, "~UI_ICON", ImageNames(kPreparedImages),
                    [](size_t i) { return NumberedObject(static_cast<uint32_t>(i)); });
    KeepSample(file, "prepared-big16.dat");
    return file;
  }();
  return path;
}

// --- W1: one run of each command -------------------------------------------

int nextImage = 0;  // a new image name for every run, on both sides

// W1's two sizes: the 1,000 images alone (1.3 MB), or with the three large
// objects beside them (14 MB).
enum class W1Size { kImages, kMid };

std::string W1Tag(W1Size size) { return size == W1Size::kImages ? "1000" : "14mb"; }

// A storage that W1's runs add images to, copied from the prepared one, and
// the names it must hold.
class W1Storage {
 public:
  W1Storage(W1Size size, const std::string& tag)
      : size_(size),
        folder_(WorkPath("w1/" + tag + "-" + W1Tag(size) + "/")),
        target_(folder_ + "icons.dat"),
        names_(ImageNames(kPreparedImages)) {
    // One copy per repetition, and each run adds its image to what the runs
    // before left: copying 14 MB (and flushing it) right before every timed
    // run slowed the run that followed on both sides, measuring the copy's
    // after-effects rather than the run.
    CopyFileSynced(size == W1Size::kImages ? PreparedImageStorage() : PreparedMidStorage(), target_);
  }
  // One pixstow run adding a new image, timed spawn to reap; then the
  // storage is read back.
  double Run(Durability durability) {
    const std::string log = WorkPath("w1/pixstow.log");
    std::string name = Name("NEW%05d", ++nextImage);
    ChildResult run = RunChild({PixstowProgram(), SampleIconPath(), target_, name}, log,
                               durability == Durability::kNoSync);
    if (run.exitStatus != 0)
      Fail("pixstow ended with status " + std::to_string(run.exitStatus) + "; see " + log);
    ExpectNoLeftovers(folder_);
    names_.push_back(name);
    VerifyDirectory(target_, "~UI_ICON", names_, [](size_t i) {
      return i < kPreparedImages ? NumberedObject(static_cast<uint32_t>(i)) : SampleImageRecord();
    });
    if (size_ == W1Size::kMid)
      VerifyDirectory(target_, "~DATA", MidNames(), [](size_t i) { return MidObject(i); });
    return run.seconds;
  }
  const std::string& target() const { return target_; }

 private:
  W1Size size_;
  std::string folder_;
  std::string target_;
  std::vector<std::string> names_;
};

void W1Pixstow(benchmark::State& state, Durability durability, W1Size size) {
  W1Storage storage(size, "pixstow");
  for (auto _ : state) state.SetIterationTime(storage.Run(durability));
  KeepSample(storage.target(), "w1-pixstow-" + W1Tag(size) + "-" + DurabilityTag(durability) + ".dat");
}

// Runs into the 1.3 MB and the 14 MB storage by turns (each size first every
// other time), so that both sizes see the same machine: for the scaling row,
// whose two sides measured apart moved with whatever ran before each.
void W1PixstowPair(benchmark::State& state, Durability durability) {
  W1Storage small(W1Size::kImages, "pair");
  W1Storage large(W1Size::kMid, "pair");
  double smallSeconds = 0, largeSeconds = 0;
  int64_t turn = 0;
  for (auto _ : state) {
    double s, l;
    if (turn++ % 2 == 0) {
      s = small.Run(durability);
      l = large.Run(durability);
    } else {
      l = large.Run(durability);
      s = small.Run(durability);
    }
    smallSeconds += s;
    largeSeconds += l;
    state.SetIterationTime(s + l);
  }
  if (turn > 0) {
    state.counters[kPairSmallCounterName] = smallSeconds * 1e3 / static_cast<double>(turn);
    state.counters[kPairLargeCounterName] = largeSeconds * 1e3 / static_cast<double>(turn);
  }
  const std::string tag = DurabilityTag(durability);
  KeepSample(small.target(), "w1-pair-1000-" + tag + ".dat");
  KeepSample(large.target(), "w1-pair-14mb-" + tag + ".dat");
}

// Every row of the table: names and bytes in insertion order.
void VerifyRows(const std::string& file, const char* table, const std::vector<std::string>& names,
                const std::function<std::vector<uint8_t>(size_t)>& content) {
  Database db(file, Durability::kDurable, SQLITE_OPEN_READONLY);
  std::string sql = std::string("SELECT name, data FROM ") + table + " ORDER BY rowid";
  sqlite3_stmt* select = db.Prepare(sql.c_str());
  size_t i = 0;
  while (StepRow(db, select)) {
    if (i >= names.size()) Fail(file + ": more rows than written");
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(select, 1));
    std::vector<uint8_t> bytes(data, data + sqlite3_column_bytes(select, 1));
    if (name == nullptr || names[i] != name)
      Fail(file + ": row " + std::to_string(i) + " has another name");
    if (bytes != content(i)) Fail(file + ": row " + names[i] + " does not hold the bytes written");
    ++i;
  }
  sqlite3_finalize(select);
  if (i != names.size())
    Fail(file + ": " + std::to_string(i) + " rows, expected " + std::to_string(names.size()));
}

// `synchronous`: SQLite's durable setting (EXTRA, or FULL, what its users
// get by default); OFF without syncing.
void W1Sqlite(benchmark::State& state, Durability durability, W1Size size, const char* durableSetting = "EXTRA") {
  const std::string folder = WorkPath("w1/sqlite-" + W1Tag(size) + "/");
  const std::string target = folder + "icons.db";
  const std::string log = WorkPath("w1/sqlite.log");
  const std::string& prepared =
      size == W1Size::kImages ? PreparedImageDatabase() : PreparedMidDatabase();
  const std::string record = HexLiteral(SampleImageRecord());
  const char* synchronous = durability == Durability::kDurable ? durableSetting : "OFF";
  std::vector<std::string> names = ImageNames(kPreparedImages);
  if (size == W1Size::kMid)
    for (const std::string& name : MidNames()) names.push_back(name);
  const size_t before = names.size();
  CopyFileSynced(prepared, target);  // once per repetition, as for pixstow
  for (auto _ : state) {
    std::string name = Name("NEW%05d", ++nextImage);
    std::string sql = std::string("PRAGMA journal_mode=DELETE; PRAGMA synchronous=") + synchronous +
                      "; INSERT OR REPLACE INTO images(name, data) VALUES('" + name + "', " +
                      record + ");";
    ChildResult run = RunChild({Sqlite3Program(), "-batch", "-bail", target, sql}, log,
                               durability == Durability::kNoSync);
    state.SetIterationTime(run.seconds);
    if (run.exitStatus != 0)
      Fail("sqlite3 ended with status " + std::to_string(run.exitStatus) + "; see " + log);
    if (FileExists(target + "-journal")) Fail("sqlite3 left its journal behind");
    names.push_back(name);
    VerifyRows(target, "images", names, [before](size_t i) {
      if (i < kPreparedImages) return NumberedObject(static_cast<uint32_t>(i));
      if (i < before) return MidObject(i - kPreparedImages);
      return SampleImageRecord();
    });
  }
}

// --- W5: runs side by side on one file ---------------------------------------

// Runs `lanes` lanes at once, each `runs` commands one after another
// (command(lane, run) gives the arguments); returns the wall time from the
// first spawn to the last exit and counts the commands that ended with a
// status other than 0.
double RunLanes(int lanes, int runs,
                const std::function<std::vector<std::string>(int, int)>& command,
                const std::string& log, bool noSync, int& failed) {
  failed = 0;
  std::map<pid_t, std::pair<int, int>> running;  // pid -> lane, run
  Stopwatch watch;
  for (int lane = 0; lane < lanes; ++lane)
    running[SpawnChild(command(lane, 0), log, noSync)] = {lane, 0};
  while (!running.empty()) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      Fail(std::string("cannot wait for the lanes: ") + std::strerror(errno));
    }
    auto it = running.find(pid);
    if (it == running.end()) continue;
    auto [lane, run] = it->second;
    running.erase(it);
    if (ExitStatusOf(status) != 0) ++failed;
    if (run + 1 < runs) running[SpawnChild(command(lane, run + 1), log, noSync)] = {lane, run + 1};
  }
  return watch.Seconds();
}

std::string LaneImageName(int lane, int run) {
  char text[16];
  std::snprintf(text, sizeof text, "L%dR%02d", lane, run);
  return text;
}

// How many of the objects `names` the storage holds in `directory` with the
// bytes content(i); no more than were found when the file cannot be opened
// or read, never a failure of the benchmark.
int CountStored(const std::string& file, const std::string& directory,
                const std::vector<std::string>& names,
                const std::function<std::vector<uint8_t>(size_t)>& content) {
  UI_STORAGE storage(file.c_str(), 0);
  if (storage.error != 0) return 0;
  int found = 0;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < names.size(); ++i) {
    storage.error = 0;
    std::string path = directory + "~" + names[i];
    UI_STORAGE_ITEM item(&storage, path.c_str(), 0, ITEM_READ);
    if (item.error != 0 || storage.error != 0) continue;
    bytes.assign(item.Size(), 0);
    bool read = true;
    for (size_t done = 0; read && done < bytes.size(); done += 16384) {
      auto count = static_cast<uint16_t>(std::min<size_t>(16384, bytes.size() - done));
      read = item.ReadBytes(bytes.data() + done, count) == static_cast<int16_t>(count);
    }
    if (read && bytes == content(i)) ++found;
  }
  return found;
}

void W5Pixstow(benchmark::State& state, Durability durability) {
  const std::string folder = WorkPath("w5/pixstow/");
  const std::string target = folder + "icons.dat";
  const std::string log = WorkPath("w5/pixstow.log");
  const std::string program = PixstowProgram(), icon = SampleIconPath();
  std::vector<std::string> added;
  for (int lane = 0; lane < kLanes; ++lane)
    for (int run = 0; run < kRunsPerLane; ++run) added.push_back(LaneImageName(lane, run));
  double stored = added.size(), landed = added.size(), kept = kPreparedImages, consistent = 1;
  for (auto _ : state) {
    CopyFileSynced(PreparedImageStorage(), target);
    int failed = 0;
    double seconds = RunLanes(
        kLanes, kRunsPerLane,
        [&](int lane, int run) {
          return std::vector<std::string>{program, icon, target, LaneImageName(lane, run)};
        },
        log, durability == Durability::kNoSync, failed);
    state.SetIterationTime(seconds);
    // Lost images and a damaged file are this row's result, not a failure of
    // the benchmark: they are counted and shown.
    int found = CountStored(target, "~UI_ICON", added, [](size_t) { return SampleImageRecord(); });
    int earlier = CountStored(target, "~UI_ICON", ImageNames(kPreparedImages),
                              [](size_t i) { return NumberedObject(static_cast<uint32_t>(i)); });
    stored = std::min<double>(stored, found);
    kept = std::min<double>(kept, earlier);
    landed = std::min<double>(landed, static_cast<double>(added.size()) - failed);
    if (storage::CheckStorage(target).status != 0) consistent = 0;
  }
  state.counters[kStoredCounter] = std::max(stored, 0.0);
  state.counters[kExpectedCounter] = static_cast<double>(added.size());
  state.counters[kLandedRunsCounter] = landed;
  state.counters[kConsistentCounter] = consistent;
  state.counters[kKeptCounter] = kept;
  state.counters[kKeptExpectedCounter] = kPreparedImages;
  ExpectNoLeftovers(folder);
  KeepSample(target, "w5-pixstow-" + DurabilityTag(durability) + ".dat");
}

void W5Sqlite(benchmark::State& state, Durability durability) {
  const std::string folder = WorkPath("w5/sqlite/");
  const std::string target = folder + "icons.db";
  const std::string log = WorkPath("w5/sqlite.log");
  const std::string program = Sqlite3Program();
  const std::string record = HexLiteral(SampleImageRecord());
  const std::string pragmas =
      std::string("PRAGMA busy_timeout=60000; PRAGMA journal_mode=DELETE; ") +
      "PRAGMA synchronous=" + (durability == Durability::kDurable ? "EXTRA" : "OFF") + "; ";
  for (auto _ : state) {
    CopyFileSynced(PreparedImageDatabase(), target);
    int failed = 0;
    double seconds = RunLanes(
        kLanes, kRunsPerLane,
        [&](int lane, int run) {
          std::string sql = pragmas + "INSERT INTO images(name, data) VALUES('" +
                            LaneImageName(lane, run) + "', " + record + ");";
          return std::vector<std::string>{program, "-batch", "-bail", target, sql};
        },
        log, durability == Durability::kNoSync, failed);
    state.SetIterationTime(seconds);
    if (failed != 0) Fail(std::to_string(failed) + " sqlite3 runs failed; see " + log);
    if (FileExists(target + "-journal")) Fail("sqlite3 left its journal behind");
    Database db(target, Durability::kDurable, SQLITE_OPEN_READONLY);
    sqlite3_stmt* select = db.Prepare("SELECT data FROM images WHERE name = ?1");
    for (int lane = 0; lane < kLanes; ++lane) {
      for (int run = 0; run < kRunsPerLane; ++run) {
        std::string name = LaneImageName(lane, run);
        sqlite3_bind_text(select, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        if (!StepRow(db, select)) Fail(target + ": row " + name + " missing");
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(select, 0));
        if (std::vector<uint8_t>(data, data + sqlite3_column_bytes(select, 0)) !=
            SampleImageRecord())
          Fail(target + ": row " + name + " does not hold the bytes written");
        sqlite3_reset(select);
      }
    }
    sqlite3_finalize(select);
  }
}

// --- W2: many objects in one directory ---------------------------------------

struct ManyObjects {
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> bytes;
};

const ManyObjects& ManyObjectsOf(int count) {
  static ManyObjects all;
  while (all.names.size() < static_cast<size_t>(count)) {
    auto k = static_cast<uint32_t>(all.names.size());
    all.names.push_back(Name("OBJ%05d", static_cast<int>(k)));
    all.bytes.push_back(NumberedObject(k));
  }
  return all;
}

// Creates `target` with `count` objects and saves it; the time of that, then
// the file is read back.
double W2PixstowRun(const std::string& target, Durability durability, int count) {
  const ManyObjects& objects = ManyObjectsOf(count);
  RemoveFile(target);
  Settle();
  double seconds;
  {
    DurabilityScope scope(durability);
    Stopwatch watch;
    {
      UI_STORAGE storage(target.c_str(), STORAGE_WRITE | STORAGE_CREATE);
      if (storage.error != 0) Fail("cannot create " + target);
      if (storage.MakeDirectory("OBJECTS") != 0 || storage.ChangeCurrentDirectory("~OBJECTS") != 0)
        Fail("cannot make ~OBJECTS");
      for (int k = 0; k < count; ++k) WriteObject(storage, objects.names[k].c_str(), objects.bytes[k], 1028);
      if (storage.SaveStorage(0) != 0) Fail("cannot save " + target);
    }
    seconds = watch.Seconds();
  }
  ExpectNoLeftovers(std::filesystem::path(target).parent_path());
  std::vector<std::string> names(objects.names.begin(), objects.names.begin() + count);
  VerifyDirectory(target, "~OBJECTS", names, [&](size_t i) { return objects.bytes[i]; });
  return seconds;
}

void W2Pixstow(benchmark::State& state, Durability durability, int count) {
  const std::string target = WorkPath("w2/pixstow/many.dat");
  for (auto _ : state) state.SetIterationTime(W2PixstowRun(target, durability, count));
  KeepSample(target,
             "w2-pixstow-" + DurabilityTag(durability) + "-" + std::to_string(count) + ".dat");
}

// Every count of W2 by turns (each iteration starts at another count), so
// that the scaling rows compare runs that saw the same machine.
void W2PixstowCounts(benchmark::State& state, Durability durability) {
  const std::string target = WorkPath("w2/pixstow-counts/many.dat");
  std::vector<double> seconds(kManyCounts.size(), 0);
  int64_t turn = 0;
  for (auto _ : state) {
    double total = 0;
    for (size_t k = 0; k < kManyCounts.size(); ++k) {
      size_t i = (static_cast<size_t>(turn) + k) % kManyCounts.size();
      double s = W2PixstowRun(target, durability, kManyCounts[i]);
      seconds[i] += s;
      total += s;
    }
    ++turn;
    state.SetIterationTime(total);
  }
  for (size_t i = 0; turn > 0 && i < kManyCounts.size(); ++i)
    state.counters[CountCounter(kManyCounts[i])] = seconds[i] * 1e3 / static_cast<double>(turn);
}

void W2Sqlite(benchmark::State& state, Durability durability, int count) {
  const std::string target = WorkPath("w2/sqlite/many.db");
  const ManyObjects& objects = ManyObjectsOf(count);
  for (auto _ : state) {
    RemoveFile(target);
    Settle();
    Stopwatch watch;
    {
      Database db(target, durability);
      db.Exec("CREATE TABLE objects(name TEXT PRIMARY KEY, data BLOB NOT NULL)");
      db.Exec("BEGIN");
      sqlite3_stmt* insert = db.Prepare("INSERT INTO objects(name, data) VALUES(?1, ?2)");
      for (int k = 0; k < count; ++k) {
        sqlite3_bind_text(insert, 1, objects.names[k].c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_blob(insert, 2, objects.bytes[k].data(),
                          static_cast<int>(objects.bytes[k].size()), SQLITE_STATIC);
        StepDone(db, insert);
        sqlite3_reset(insert);
      }
      sqlite3_finalize(insert);
      db.Exec("COMMIT");
    }
    state.SetIterationTime(watch.Seconds());
    std::vector<std::string> names(objects.names.begin(), objects.names.begin() + count);
    VerifyRows(target, "objects", names, [&](size_t i) { return objects.bytes[i]; });
  }
}

// --- W3: one large object -----------------------------------------------------

const std::vector<uint8_t>& LargeContent() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> content(kLargeSize);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint8_t& b : content) {
      x ^= x << 7;
      x ^= x >> 9;
      b = static_cast<uint8_t>(x >> 24);
    }
    return content;
  }();
  return bytes;
}

void WriteLargePixstow(const std::string& target) {
  const std::vector<uint8_t>& content = LargeContent();
  UI_STORAGE storage(target.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  if (storage.error != 0) Fail("cannot create " + target);
  {
    UI_STORAGE_ITEM item(&storage, "BLOB", 0, ITEM_WRITE | ITEM_CREATE);
    if (item.error != 0) Fail("cannot create BLOB in " + target);
    for (size_t at = 0; at < kLargeSize; at += kLargeCall)
      for (size_t half = 0; half < kLargeCall; half += kLibraryCall)
        if (item.WriteBytes(content.data() + at + half, kLibraryCall) !=
            static_cast<int16_t>(kLibraryCall))
          Fail("cannot write BLOB in " + target + ": error " + std::to_string(storage.error));
    if (item.Close() != 0) Fail("cannot close BLOB in " + target);
  }
  if (storage.SaveStorage(0) != 0) Fail("cannot save " + target);
}

void ReadLargePixstow(const std::string& target, std::vector<uint8_t>& into) {
  UI_STORAGE storage(target.c_str(), 0);
  if (storage.error != 0) Fail("cannot open " + target);
  UI_STORAGE_ITEM item(&storage, "BLOB", 0, ITEM_READ);
  if (item.error != 0 || item.Size() != kLargeSize) Fail("no 4 MiB BLOB in " + target);
  for (size_t at = 0; at < kLargeSize; at += kLargeCall)
    for (size_t half = 0; half < kLargeCall; half += kLibraryCall)
      if (item.ReadBytes(into.data() + at + half, kLibraryCall) !=
          static_cast<int16_t>(kLibraryCall))
        Fail("cannot read BLOB in " + target);
}

void WriteLargeSqlite(const std::string& target, Durability durability) {
  const std::vector<uint8_t>& content = LargeContent();
  Database db(target, durability);
  db.Exec("CREATE TABLE blobs(id INTEGER PRIMARY KEY, data BLOB NOT NULL)");
  db.Exec("BEGIN");
  db.Exec("INSERT INTO blobs(id, data) VALUES(1, zeroblob(4194304))");
  sqlite3_blob* blob = nullptr;
  db.Check(sqlite3_blob_open(db.get(), "main", "blobs", "data", 1, 1, &blob), "blob_open");
  for (size_t at = 0; at < kLargeSize; at += kLargeCall)
    db.Check(sqlite3_blob_write(blob, content.data() + at, kLargeCall, static_cast<int>(at)),
             "blob_write");
  db.Check(sqlite3_blob_close(blob), "blob_close");
  db.Exec("COMMIT");
}

void ReadLargeSqlite(const std::string& target, std::vector<uint8_t>& into) {
  Database db(target, Durability::kDurable, SQLITE_OPEN_READONLY);
  sqlite3_blob* blob = nullptr;
  db.Check(sqlite3_blob_open(db.get(), "main", "blobs", "data", 1, 0, &blob), "blob_open");
  if (sqlite3_blob_bytes(blob) != static_cast<int>(kLargeSize)) Fail("no 4 MiB blob in " + target);
  for (size_t at = 0; at < kLargeSize; at += kLargeCall)
    db.Check(sqlite3_blob_read(blob, into.data() + at, kLargeCall, static_cast<int>(at)),
             "blob_read");
  db.Check(sqlite3_blob_close(blob), "blob_close");
}

void WriteLargeFile(const std::string& target, Durability durability) {
  const std::vector<uint8_t>& content = LargeContent();
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot create " + target);
  for (size_t at = 0; at < kLargeSize; at += kLargeCall)
    if (::pwrite(fd, content.data() + at, kLargeCall, static_cast<off_t>(at)) !=
        static_cast<ssize_t>(kLargeCall))
      Fail("cannot write " + target);
  if (durability == Durability::kDurable && ::fsync(fd) != 0) Fail("cannot flush " + target);
  if (::close(fd) != 0) Fail("cannot close " + target);
  // A new file is durable only once its directory entry is.
  if (durability == Durability::kDurable)
    SyncDirectory(std::filesystem::path(target).parent_path());
}

void ReadLargeFile(const std::string& target, std::vector<uint8_t>& into) {
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open " + target);
  for (size_t at = 0; at < kLargeSize; at += kLargeCall)
    if (::pread(fd, into.data() + at, kLargeCall, static_cast<off_t>(at)) !=
        static_cast<ssize_t>(kLargeCall))
      Fail("cannot read " + target);
  ::close(fd);
}

void ExpectLarge(const std::vector<uint8_t>& read, const std::string& what) {
  if (read != LargeContent()) Fail(what + " did not read back the 4 MiB written");
}

enum class Side { kPixstow, kSqlite, kFile };

std::string LargeFile(Side side, const std::string& tag) {
  switch (side) {
    case Side::kPixstow:
      return WorkPath("w3/" + tag + "/large.dat");
    case Side::kSqlite:
      return WorkPath("w3/" + tag + "/large.db");
    case Side::kFile:
      return WorkPath("w3/" + tag + "/large.bin");
  }
  return {};
}

void WriteLarge(Side side, const std::string& target, Durability durability) {
  switch (side) {
    case Side::kPixstow:
      WriteLargePixstow(target);
      break;
    case Side::kSqlite:
      WriteLargeSqlite(target, durability);
      break;
    case Side::kFile:
      WriteLargeFile(target, durability);
      break;
  }
}

void ReadLarge(Side side, const std::string& target, std::vector<uint8_t>& into) {
  switch (side) {
    case Side::kPixstow:
      ReadLargePixstow(target, into);
      break;
    case Side::kSqlite:
      ReadLargeSqlite(target, into);
      break;
    case Side::kFile:
      ReadLargeFile(target, into);
      break;
  }
}

void W3Write(benchmark::State& state, Side side, Durability durability) {
  const std::string target = LargeFile(side, DurabilityTag(durability));
  std::vector<uint8_t> read(kLargeSize);
  for (auto _ : state) {
    RemoveFile(target);
    Settle();
    {
      DurabilityScope scope(durability);
      Stopwatch watch;
      WriteLarge(side, target, durability);
      state.SetIterationTime(watch.Seconds());
    }
    std::fill(read.begin(), read.end(), 0);
    ReadLarge(side, target, read);
    ExpectLarge(read, target);
  }
  if (side == Side::kPixstow) {
    ExpectNoLeftovers(std::filesystem::path(target).parent_path());
    KeepSample(target, "w3-pixstow-" + DurabilityTag(durability) + ".dat");
  }
}

void W3Read(benchmark::State& state, Side side) {
  const std::string target = LargeFile(side, "read");
  if (!FileExists(target)) {
    WriteLarge(side, target, Durability::kDurable);
    if (side == Side::kPixstow) KeepSample(target, "w3-read.dat");
  }
  std::vector<uint8_t> read(kLargeSize);
  for (auto _ : state) {
    std::fill(read.begin(), read.end(), 0);
    Stopwatch watch;
    ReadLarge(side, target, read);
    state.SetIterationTime(watch.Seconds());
    ExpectLarge(read, target);
  }
}

// --- W4: the working copy ----------------------------------------------------

constexpr size_t kOpenCountOffset = 0x52;

void W4Pixstow(benchmark::State& state, Durability durability) {
  const std::string folder = WorkPath("w4/pixstow/");
  const std::string target = folder + "big.dat";
  CopyFileSynced(PreparedLargeStorage(), target);
  for (auto _ : state) {
    // Opening for change raises the header's open count by one; nothing
    // else in the file may change.
    std::vector<uint8_t> expected = ReadFile(target);
    uint16_t opened =
        static_cast<uint16_t>(storage::GetWord(expected.data() + kOpenCountOffset) + 1);
    storage::PutWord(expected.data() + kOpenCountOffset, opened);
    Settle();  // as before each copy of the peer
    {
      DurabilityScope scope(durability);
      Stopwatch watch;
      {
        UI_STORAGE storage(target.c_str(), STORAGE_WRITE);
        if (storage.error != 0)
          Fail("cannot open " + target + " for change: error " + std::to_string(storage.error));
        if (storage.SaveStorage(0) != 0) Fail("cannot save " + target);
      }
      state.SetIterationTime(watch.Seconds());
    }
    ExpectNoLeftovers(folder);
    if (ReadFile(target) != expected) Fail(target + " changed by a save without changes");
  }
  KeepSample(target, "w4-pixstow-" + DurabilityTag(durability) + ".dat");
}

// What `cp FROM TO` and `sync TO` do, in this process: a kernel copy where
// the file system allows it (else read and write), then fsync of the copy.
void CopyAndSync(const std::string& from, const std::string& to, Durability durability) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) Fail("cannot open " + from + " or " + to);
  for (;;) {
    ssize_t moved = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (moved > 0) continue;
    if (moved == 0) break;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
      Fail("cannot copy " + from + ": " + std::strerror(errno));
    std::vector<uint8_t> chunk(128 * 1024);
    for (;;) {
      ssize_t got = ::read(in, chunk.data(), chunk.size());
      if (got == 0) break;
      if (got < 0 || ::write(out, chunk.data(), static_cast<size_t>(got)) != got)
        Fail("cannot copy " + from);
    }
    break;
  }
  if (durability == Durability::kDurable && ::fsync(out) != 0) Fail("cannot flush " + to);
  ::close(in);
  if (::close(out) != 0) Fail("cannot close " + to);
}

void W4Copy(benchmark::State& state, Durability durability) {
  const std::string& source = PreparedLargeStorage();
  const std::string target = WorkPath("w4/copy/big.dat");
  const std::vector<uint8_t> expected = ReadFile(source);
  for (auto _ : state) {
    RemoveFile(target);
    Settle();
    Stopwatch watch;
    CopyAndSync(source, target, durability);
    state.SetIterationTime(watch.Seconds());
    if (ReadFile(target) != expected) Fail(target + " is not a copy of " + source);
  }
}

// --- Memory ------------------------------------------------------------------

void MemoryPeak(benchmark::State& state) {
  const std::string large = WorkPath("memory/big.dat");
  const std::string fresh = WorkPath("memory/new.dat");
  const std::string log = WorkPath("memory/pixstow.log");
  const std::string& prepared = PreparedLargeStorage();
  auto check = [&](const std::string& file) {
    UI_STORAGE storage(file.c_str(), 0);
    if (storage.error != 0) Fail("cannot open " + file);
    if (ReadObject(storage, "~UI_ICON~MEMTEST", kLibraryCall) != SampleImageRecord())
      Fail(file + ": the stored image does not read back");
  };
  for (auto _ : state) {
    CopyFileSynced(prepared, large);
    RemoveFile(fresh);
    ChildResult big = RunMeasured({PixstowProgram(), SampleIconPath(), large, "MEMTEST"}, log);
    ChildResult small = RunMeasured({PixstowProgram(), SampleIconPath(), fresh, "MEMTEST"}, log);
    if (big.exitStatus != 0 || small.exitStatus != 0) Fail("pixstow failed; see " + log);
    state.SetIterationTime(big.seconds + small.seconds);
    state.counters[kPeakLargeCounter] = static_cast<double>(big.peakKib);
    state.counters[kPeakNewCounter] = static_cast<double>(small.peakKib);
    check(large);
    check(fresh);
  }
  KeepSample(large, "memory-16mb.dat");
  KeepSample(fresh, "memory-new.dat");
}

// --- Registration -----------------------------------------------------------

template <typename Function>
benchmark::internal::Benchmark* Register(const std::string& name, int iterations,
                                         Function function) {
  return benchmark::RegisterBenchmark(name.c_str(),
                                      [name, function](benchmark::State& state) {
                                        ShowProgress(name);
                                        function(state);
                                      })
      ->Iterations(iterations)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

std::string FlushesPerSave() {
  // Counts the flushes of one save adding an image to W1's 1.3 MB storage,
  // by kind: of a file, of a folder.
  class Counting final : public storage::ForwardingHost {
   public:
    int Open(const char* path, int flags, mode_t mode) override {
      int fd = ForwardingHost::Open(path, flags, mode);
      if (fd >= 0 && (flags & O_DIRECTORY)) folders_.push_back(fd);
      return fd;
    }
    int Close(int fd) override {
      std::erase(folders_, fd);
      return ForwardingHost::Close(fd);
    }
    int Fsync(int fd) override {
      ++(std::find(folders_.begin(), folders_.end(), fd) != folders_.end() ? folderFlushes : fileFlushes);
      return ForwardingHost::Fsync(fd);
    }
    int fileFlushes = 0, folderFlushes = 0;

   private:
    std::vector<int> folders_;
  };
  std::string text;
  for (int revisions : {0, 1}) {
    const std::string target = WorkPath("flushes/icons.dat");
    std::filesystem::create_directories(WorkPath("flushes"));
    for (const std::string& name : FilesStartingWith(WorkPath("flushes"), "icons.")) RemoveFile(WorkPath("flushes/" + name));
    CopyFileSynced(PreparedImageStorage(), target);
    UI_STORAGE storage(target.c_str(), STORAGE_WRITE);
    if (storage.error != 0) Fail("cannot open " + target);
    WriteObject(storage, "~UI_ICON~NEW", SampleImageRecord(), 16384);
    Counting host;
    storage::HostFileSystem* previous = storage::SetHost(&host);
    int saved = storage.SaveStorage(revisions);
    storage::SetHost(previous);
    if (saved != 0) Fail("the counted save failed");
    text += (revisions == 0 ? "" : "; with one backup: ") + std::to_string(host.fileFlushes) + " of the file" +
            (revisions == 0 ? "" : " or the copy") + ", " + std::to_string(host.folderFlushes) + " of the folder";
  }
  return text;
}

std::vector<TableRow> RegisterWorkloads() {
  std::vector<TableRow> rows;
  const Durability modes[] = {Durability::kDurable, Durability::kNoSync};

  for (Durability d : modes) {
    std::string tag = DurabilityTag(d);
    Register("W1/pixstow/" + tag, 10,
             [d](benchmark::State& s) { W1Pixstow(s, d, W1Size::kImages); });
    Register("W1/sqlite3/" + tag, 10,
             [d](benchmark::State& s) { W1Sqlite(s, d, W1Size::kImages); });
    Register("W1/pixstow-14mb/" + tag, 10,
             [d](benchmark::State& s) { W1Pixstow(s, d, W1Size::kMid); });
    Register("W1/sqlite3-14mb/" + tag, 10,
             [d](benchmark::State& s) { W1Sqlite(s, d, W1Size::kMid); });
    // Durable: against EXTRA (the same promise) and FULL (SQLite's default).
    const double target = d == Durability::kDurable ? 0.55 : 0.8;
    const char* extra = d == Durability::kDurable ? " vs sqlite3 EXTRA" : "";
    rows.push_back({TableRow::kRatio, std::string("W1 pixstow run") + extra + " (1,000 images, 1.3 MB)",
                    DurabilityName(d), "W1/pixstow/" + tag, "W1/sqlite3/" + tag, target});
    rows.push_back({TableRow::kRatio, std::string("W1 pixstow run") + extra + " (14 MB)", DurabilityName(d),
                    "W1/pixstow-14mb/" + tag, "W1/sqlite3-14mb/" + tag, target});
    if (d == Durability::kDurable) {
      Register("W1/sqlite3-full/" + tag, 10,
               [d](benchmark::State& s) { W1Sqlite(s, d, W1Size::kImages, "FULL"); });
      Register("W1/sqlite3-full-14mb/" + tag, 10,
               [d](benchmark::State& s) { W1Sqlite(s, d, W1Size::kMid, "FULL"); });
      rows.push_back({TableRow::kRatio, "W1 pixstow run vs sqlite3 FULL (1,000 images, 1.3 MB)",
                      DurabilityName(d), "W1/pixstow/" + tag, "W1/sqlite3-full/" + tag, target});
      rows.push_back({TableRow::kRatio, "W1 pixstow run vs sqlite3 FULL (14 MB)", DurabilityName(d),
                      "W1/pixstow-14mb/" + tag, "W1/sqlite3-full-14mb/" + tag, target});
    }
    Register("W1/pixstow-pair/" + tag, 10, [d](benchmark::State& s) { W1PixstowPair(s, d); });
    rows.push_back({TableRow::kPaired, "W1 scaling 1.3 MB -> 14 MB (pixstow, by turns)",
                    DurabilityName(d), "W1/pixstow-pair/" + tag, "", 1.2});
  }

  for (Durability d : modes) {
    std::string tag = DurabilityTag(d);
    for (int count : kManyCounts) {
      std::string suffix = tag + "/" + std::to_string(count);
      // A single run of the larger counts moves too much with the machine's
      // load for the scaling rows; a few per repetition steady the medians.
      int iterations = count <= 5000 ? 4 : 3;
      Register("W2/pixstow/" + suffix, iterations,
               [d, count](benchmark::State& s) { W2Pixstow(s, d, count); });
      Register("W2/sqlite/" + suffix, iterations,
               [d, count](benchmark::State& s) { W2Sqlite(s, d, count); });
      TableRow row{TableRow::kRatio,      "W2 " + std::to_string(count) + " objects vs SQLite rows",
                   DurabilityName(d),     "W2/pixstow/" + suffix,
                   "W2/sqlite/" + suffix, 4.0};
      row.informational = count != 10000;
      rows.push_back(row);
    }
    Register("W2/pixstow-counts/" + tag, 3, [d](benchmark::State& s) { W2PixstowCounts(s, d); });
    for (size_t i = 1; i < kManyCounts.size(); ++i) {
      int small = kManyCounts[i - 1], large = kManyCounts[i];
      double allowed = 1.15 * large / small;
      char label[96];
      std::snprintf(label, sizeof label, "W2 scaling %d -> %d objects (pixstow, by turns)", small, large);
      TableRow row{TableRow::kPaired, label, DurabilityName(d), "W2/pixstow-counts/" + tag, "", allowed};
      row.largeCounter = CountCounter(large);
      row.smallCounter = CountCounter(small);
      rows.push_back(row);
    }
  }

  for (Durability d : modes) {
    std::string tag = DurabilityTag(d);
    Register("W3/write/pixstow/" + tag, 5,
             [d](benchmark::State& s) { W3Write(s, Side::kPixstow, d); });
    Register("W3/write/sqlite/" + tag, 5,
             [d](benchmark::State& s) { W3Write(s, Side::kSqlite, d); });
    Register("W3/write/file/" + tag, 5, [d](benchmark::State& s) { W3Write(s, Side::kFile, d); });
    rows.push_back({TableRow::kRatio, "W3 write 4 MiB vs SQLite blob", DurabilityName(d),
                    "W3/write/pixstow/" + tag, "W3/write/sqlite/" + tag, 1.0});
    rows.push_back({TableRow::kRatio, "W3 write 4 MiB vs plain file", DurabilityName(d),
                    "W3/write/pixstow/" + tag, "W3/write/file/" + tag, 4.0});
  }
  Register("W3/read/pixstow", 5, [](benchmark::State& s) { W3Read(s, Side::kPixstow); });
  Register("W3/read/sqlite", 5, [](benchmark::State& s) { W3Read(s, Side::kSqlite); });
  Register("W3/read/file", 5, [](benchmark::State& s) { W3Read(s, Side::kFile); });
  rows.push_back({TableRow::kRatio, "W3 read 4 MiB vs SQLite blob", "(read)", "W3/read/pixstow",
                  "W3/read/sqlite", 1.0});
  rows.push_back({TableRow::kRatio, "W3 read 4 MiB vs plain file", "(read)", "W3/read/pixstow",
                  "W3/read/file", 4.0});

  for (Durability d : modes) {
    std::string tag = DurabilityTag(d);
    Register("W4/pixstow/" + tag, 3, [d](benchmark::State& s) { W4Pixstow(s, d); });
    Register("W4/copy/" + tag, 3, [d](benchmark::State& s) { W4Copy(s, d); });
    rows.push_back({TableRow::kRatio, "W4 open 16 MB for change + save vs copy + fsync",
                    DurabilityName(d), "W4/pixstow/" + tag, "W4/copy/" + tag, 0.1});
  }

  for (Durability d : modes) {
    std::string tag = DurabilityTag(d);
    // One run of 200 processes per repetition; the table takes the worst.
    Register("W5/pixstow/" + tag, 1, [d](benchmark::State& s) {
      W5Pixstow(s, d);
    })->ComputeStatistics(kLowestStatistic, [](const std::vector<double>& values) {
      return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
    });
    Register("W5/sqlite3/" + tag, 1, [d](benchmark::State& s) { W5Sqlite(s, d); });
    rows.push_back({TableRow::kAllLand, "W5 8 x 25 pixstow runs vs sqlite3 runs into one file",
                    DurabilityName(d), "W5/pixstow/" + tag, "W5/sqlite3/" + tag, 1.0});
  }

  Register("Memory/pixstow", 1, [](benchmark::State& s) { MemoryPeak(s); });
  rows.push_back({TableRow::kMemory, "Memory: pixstow peak RSS, 16 MB vs new storage", "durable",
                  "Memory/pixstow", "", 1024.0});
  return rows;
}

}  // namespace bench
