// Helpers of the benchmark program: see bench_support.hpp.
#include "bench/bench_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "storage/ui_storage.hpp"
#include "image/icon_decode.hpp"

// The process environment, which SpawnChild copies for the child.
extern char** environ;

namespace bench {
namespace {

// Set by SetWorkFolder; WorkFolder exits through Fail while it is empty.
std::string workFolder;

std::string Errno() { return std::strerror(errno); }

}  // namespace

const char* DurabilityName(Durability durability) {
  return durability == Durability::kDurable ? "durable" : "no sync";
}

// Never returns: it clears any progress line, flushes standard output so earlier results come
// first, prints the message and exits with status 1.
void Fail(const std::string& message) {
  ClearProgress();
  std::fflush(stdout);
  std::fprintf(stderr, "\npixstow_bench: FAILED: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

void ShowProgress(const std::string& benchmark) {
  // Runs are counted even when standard error is not a terminal, so the number shown is how many
  // benchmarks have started.
  static int runs = 0;
  ++runs;
  if (!::isatty(2)) return;
  // The carriage return and the clear-line escape make each call overwrite the previous progress
  // line in place.
  std::fprintf(stderr, "\r\033[K  [%d] %s", runs, benchmark.c_str());
  std::fflush(stderr);
}

void ClearProgress() {
  if (::isatty(2)) std::fputs("\r\033[K", stderr);
}

void SetWorkFolder(const std::string& path) { workFolder = path; }

const std::string& WorkFolder() {
  if (workFolder.empty()) Fail("no work folder set");
  return workFolder;
}

std::string WorkPath(const std::string& relative) {
  std::filesystem::path path = std::filesystem::path(WorkFolder()) / relative;
  std::error_code error;
  // Each call creates any missing parent folders, so for example "samples/a.png" makes "samples"
  // under the work folder.
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) Fail("cannot make folder " + path.parent_path().string() + ": " + error.message());
  return path.string();
}

std::string SamplePath(const std::string& name) { return WorkPath("samples/" + name); }

std::vector<uint8_t> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open " + path + ": " + Errno());
  struct stat info;
  if (::fstat(fd, &info) != 0) Fail("cannot stat " + path + ": " + Errno());
  // The size comes from fstat, and pread reads at explicit offsets up to it. A file that shrinks
  // in the meantime fails, and bytes added after fstat are not read.
  std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) Fail("cannot read " + path + ": " + (got < 0 ? Errno() : "file shrank"));
    done += static_cast<size_t>(got);
  }
  ::close(fd);
  return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // O_TRUNC replaces any earlier content. close is checked because a write error can first show up
  // there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("cannot create " + path + ": " + Errno());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) Fail("cannot write " + path + ": " + Errno());
    done += static_cast<size_t>(put);
  }
  if (::close(fd) != 0) Fail("cannot close " + path + ": " + Errno());
}

void CopyFileSynced(const std::string& from, const std::string& to) {
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  if (error) Fail("cannot copy " + from + " to " + to + ": " + error.message());
  // The copy is reopened and fsynced so its bytes reach the disk, and Settle then flushes
  // everything else.
  int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) Fail("cannot flush " + to + ": " + Errno());
  ::close(fd);
  Settle();
}

// sync() flushes every file system, not just one file.
void Settle() { ::sync(); }

void RemoveFile(const std::string& path) {
  // A file that is already gone is not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    Fail("cannot remove " + path + ": " + Errno());
}

bool FileExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code error;
  // Listing errors arrive through `error`: if the folder can't be opened the loop runs zero times,
  // and the check after the loop catches it.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  if (error) Fail("cannot list " + folder + ": " + error.message());
  // Sorted so that callers see the same order whatever order the directory gives.
  std::sort(names.begin(), names.end());
  return names;
}

void SyncDirectory(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing the folder makes its entries (new or removed names) durable, not just the files'
  // bytes.
  if (fd < 0 || ::fsync(fd) != 0) Fail("cannot flush folder " + folder + ": " + Errno());
  ::close(fd);
}

// --- Durability -------------------------------------------------------------

DurabilityScope::DurabilityScope(Durability durability) {
  // One shared host replaces the storage's host only for kNoSync. The previous one is kept and
  // restored, so scopes must end in reverse order of starting.
  static NoSyncHost noSync;
  if (durability == Durability::kNoSync) {
    previous_ = storage::SetHost(&noSync);
    installed_ = true;
  }
}

DurabilityScope::~DurabilityScope() {
  if (installed_) storage::SetHost(previous_);
}

// --- Child processes --------------------------------------------------------

pid_t SpawnChild(const std::vector<std::string>& arguments, const std::string& log, bool noSync) {
  std::vector<char*> argv;
  // argv points into `arguments`' strings, which live until posix_spawn returns. argv[0] must be a
  // path, since posix_spawn does no PATH search.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The environment as it is, with the shim added in front of any preload.
  std::vector<std::string> environment;
  std::string preload;
  for (char** e = environ; *e != nullptr; ++e) {
    // Any existing LD_PRELOAD is taken out here and put back below with the shim first, so "a.so"
    // becomes the shim path, then ":a.so".
    if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0)
      preload = *e + 11;
    else
      environment.emplace_back(*e);
  }
  if (noSync)
    preload = std::string(PIXSTOW_NOSYNC_PRELOAD) + (preload.empty() ? "" : ":" + preload);
  if (!preload.empty()) environment.push_back("LD_PRELOAD=" + preload);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads /dev/null, standard output appends to the log, and standard error is a
  // copy of it, so both streams land in the log in order.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number rather than setting errno, hence strerror(spawned).
  if (spawned != 0) Fail("cannot run " + arguments[0] + ": " + std::strerror(spawned));
  return pid;
}

// A child ended by a signal yields -1.
int ExitStatusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

ChildResult RunChild(const std::vector<std::string>& arguments, const std::string& log,
                     bool noSync) {
  ChildResult result;
  Stopwatch watch;
  pid_t pid = SpawnChild(arguments, log, noSync);
  int status = 0;
  pid_t reaped;
  // waitpid is retried on EINTR. The timed span includes the spawn itself.
  do reaped = ::waitpid(pid, &status, 0);
  while (reaped < 0 && errno == EINTR);
  result.seconds = watch.Seconds();
  if (reaped != pid) Fail("cannot wait for " + arguments[0] + ": " + Errno());
  result.exitStatus = ExitStatusOf(status);
  return result;
}

namespace {

// VmHWM of a live process, in KiB; -1 when it cannot be read.
long PeakOf(pid_t pid) {
  // Reads VmHWM from the process's /proc status. This only works while the process still exists,
  // which is why RunMeasured calls it at the exit stop.
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return -1;
  long peak = -1;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld kB", &peak) == 1) break;
  std::fclose(file);
  return peak;
}

}  // namespace

ChildResult RunMeasured(const std::vector<std::string>& arguments, const std::string& log) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  ChildResult result;
  Stopwatch watch;
  // fork and ptrace are used here instead of posix_spawn so the child can be stopped at its exit,
  // while its /proc status still holds the peak.
  pid_t pid = ::fork();
  if (pid < 0) Fail("cannot fork: " + Errno());
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
      _exit(126);
    // Being traced makes the coming execv stop the child with SIGTRAP, which is the first stop
    // waited for below.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  // The first stop is the exec; from there on, stop once more at the exit.
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
    Fail("cannot trace " + arguments[0]);
  // TRACEEXIT adds a stop just before the child exits; EXITKILL kills it if this process dies
  // first.
  if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) != 0 ||
      ::ptrace(PTRACE_CONT, pid, nullptr, nullptr) != 0)
    Fail("cannot trace " + arguments[0] + ": " + Errno());
  for (;;) {
    if (::waitpid(pid, &status, 0) != pid) {
      if (errno == EINTR) continue;
      Fail("cannot wait for " + arguments[0] + ": " + Errno());
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    int signal = WSTOPSIG(status);
    // For an event stop, the event number sits above the low 16 bits of the wait status.
    if (signal == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) {
      result.peakKib = PeakOf(pid);
      signal = 0;
    } else if (signal == SIGTRAP) {
      // Tracing traps are swallowed; any other signal is handed on to the child when it is
      // continued.
      signal = 0;
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
  }
  result.seconds = watch.Seconds();
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A peak of zero or -1 means the exit stop was never seen or /proc could not be read.
  if (result.peakKib <= 0) Fail("no peak resident size for " + arguments[0]);
  return result;
}

// --- Objects ----------------------------------------------------------------

const std::vector<uint8_t>& SampleImageRecord() {
  // Built once on first use: a width word, a height word, then the decoded pixels. Anything other
  // than 1,028 bytes ends the run.
  static const std::vector<uint8_t> record = [] {
    ImageRecord image;
    if (DecodeIcon(SampleIconPath(), image) != IconResult::kDecoded)
      Fail(std::string("cannot decode ") + SampleIconPath());
    std::vector<uint8_t> bytes(4 + image.pixels.size());
    storage::PutWord(bytes.data(), image.width);
    storage::PutWord(bytes.data() + 2, image.height);
    std::copy(image.pixels.begin(), image.pixels.end(), bytes.begin() + 4);
    if (bytes.size() != 1028) Fail("the sample icon did not give a 1,028-byte record");
    return bytes;
  }();
  return record;
}

std::vector<uint8_t> NumberedObject(uint32_t k) {
  std::vector<uint8_t> bytes = SampleImageRecord();
  for (size_t i = 4; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>((bytes[i] + k + (k >> 4) + i / 32) % 16);
  return bytes;
}

void WriteObject(UI_STORAGE& storage, const char* name, const std::vector<uint8_t>& bytes,
                 size_t callSize) {
  UI_STORAGE_ITEM item(&storage, name, 0, ITEM_WRITE | ITEM_CREATE);
  if (item.error != 0)
    Fail(std::string("cannot create object ") + name + ": error " + std::to_string(item.error));
  for (size_t done = 0; done < bytes.size();) {
    // Each WriteBytes call moves at most callSize bytes, so callers can measure different call
    // sizes; any short count ends the run.
    auto count = static_cast<uint16_t>(std::min(callSize, bytes.size() - done));
    if (item.WriteBytes(bytes.data() + done, count) != static_cast<int16_t>(count))
      Fail(std::string("cannot write object ") + name + ": error " +
           std::to_string(item.error ? item.error : storage.error));
    done += count;
  }
  // Close is checked here because the item is only destroyed at the end of scope, and its error
  // would otherwise go unseen.
  if (item.Close() != 0)
    Fail(std::string("cannot close object ") + name + ": error " + std::to_string(item.error));
}

std::vector<uint8_t> ReadObject(UI_STORAGE& storage, const char* path, size_t callSize) {
  UI_STORAGE_ITEM item(&storage, path, 0, ITEM_READ);
  if (item.error != 0)
    Fail(std::string("cannot open object ") + path + ": error " + std::to_string(item.error));
  // Sized from the object, then read whole in callSize pieces; a short read ends the run.
  std::vector<uint8_t> bytes(item.Size());
  for (size_t done = 0; done < bytes.size();) {
    auto count = static_cast<uint16_t>(std::min(callSize, bytes.size() - done));
    if (item.ReadBytes(bytes.data() + done, count) != static_cast<int16_t>(count))
      Fail(std::string("cannot read object ") + path);
    done += count;
  }
  return bytes;
}

void MakeStandardDirectories(UI_STORAGE& storage) {
  // Any failure exits with the storage's error code.
  for (const char* name : {"UIW_WINDOW", "UI_BITMAP", "UI_ICON", "UI_HELP"})
    if (storage.MakeDirectory(name) != 0)
      Fail(std::string("cannot make directory ") + name + ": error " +
           std::to_string(storage.error));
}

void VerifyDirectory(const std::string& storageFile, const char* directory,
                     const std::vector<std::string>& names,
                     const std::function<std::vector<uint8_t>(size_t)>& content) {
  const std::string where = storageFile + " " + directory;
  // The file is opened afresh, read-only with flags 0, so the check sees what was saved, not what
  // a writer still holds in memory.
  UI_STORAGE storage(storageFile.c_str(), 0);
  if (storage.error != 0)
    Fail("cannot open " + storageFile + ": error " + std::to_string(storage.error));
  if (storage.ChangeCurrentDirectory(directory) != 0) Fail("no directory " + where);
  UI_STORAGE_ITEM& list = *storage.currentDirectory;
  list.position = 0;
  const uint32_t size = list.Size();
  DirectoryEntry entry;
  // "." and ".." must come first; after them, entry i must carry names[i] and hold exactly
  // content(i).
  if (list.ReadEntry(entry) < 0 || std::strcmp(entry.name, ".") != 0 || list.ReadEntry(entry) < 0 ||
      std::strcmp(entry.name, "..") != 0)
    Fail(where + " does not start with . and ..");
  size_t i = 0;
  std::vector<uint8_t> bytes;
  while (static_cast<uint32_t>(list.position) < size) {
    if (list.ReadEntry(entry) < 0) Fail(where + ": entry " + std::to_string(i) + " cannot be read");
    if (i >= names.size())
      Fail(where + ": more entries than the " + std::to_string(names.size()) + " written");
    if (names[i] != entry.name)
      Fail(where + ": entry " + std::to_string(i) + " is " + entry.name + ", not " + names[i]);
    Inode inode;
    if (storage.ReadInode(entry.inodeNumber, inode) != 0) Fail(where + ": inode of " + names[i]);
    UI_STORAGE_ITEM item;
    item.accessFlags = ITEM_READ;
    item.AttachToSlot(&storage, entry, inode, 0);
    if (item.error != 0) Fail(where + ": cannot open " + names[i]);
    bytes.assign(item.Size(), 0);
    for (size_t done = 0; done < bytes.size();) {
      // Reads in pieces of 16,384 bytes, below what a single ReadBytes can move.
      auto count = static_cast<uint16_t>(std::min<size_t>(16384, bytes.size() - done));
      if (item.ReadBytes(bytes.data() + done, count) != static_cast<int16_t>(count))
        Fail(where + ": cannot read " + names[i]);
      done += count;
    }
    if (bytes != content(i)) Fail(where + ": " + names[i] + " does not hold the bytes written");
    ++i;
  }
  // Fewer entries than names also fails, as more entries already did inside the loop.
  if (i != names.size())
    Fail(where + ": " + std::to_string(i) + " entries, expected " + std::to_string(names.size()));
}

// --- SQLite -----------------------------------------------------------------

Database::Database(const std::string& path, Durability durability, int openFlags) : path_(path) {
  int result = sqlite3_open_v2(path.c_str(), &db_, openFlags, nullptr);
  if (result != SQLITE_OK) Fail("sqlite3_open " + path + ": " + sqlite3_errstr(result));
  // DELETE journalling for both modes; EXTRA syncing for durable runs, none for no-sync runs.
  Exec("PRAGMA journal_mode=DELETE");
  Exec(durability == Durability::kDurable ? "PRAGMA synchronous=EXTRA" : "PRAGMA synchronous=OFF");
}

Database::~Database() {
  // A failed close exits the process through Fail, even from the destructor.
  if (sqlite3_close(db_) != SQLITE_OK) Fail("sqlite3_close " + path_ + ": " + sqlite3_errmsg(db_));
}

void Database::Exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // message can stay null, in which case "?" is reported instead.
    std::string text = message ? message : "?";
    sqlite3_free(message);
    Fail(path_ + ": " + sql + ": " + text);
  }
}

sqlite3_stmt* Database::Prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  Check(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), sql);
  return statement;
}

void Database::Check(int result, const char* what) {
  if (result != SQLITE_OK) Fail(path_ + ": " + what + ": " + sqlite3_errmsg(db_));
}

void StepDone(Database& db, sqlite3_stmt* statement) {
  int result = sqlite3_step(statement);
  // Anything but SQLITE_DONE, SQLITE_ROW included, is not SQLITE_OK, so Check ends the run.
  if (result != SQLITE_DONE) db.Check(result, sqlite3_sql(statement));
}

bool StepRow(Database& db, sqlite3_stmt* statement) {
  int result = sqlite3_step(statement);
  if (result == SQLITE_ROW) return true;
  if (result != SQLITE_DONE) db.Check(result, sqlite3_sql(statement));
  return false;
}

// The paths come from build-time definitions.
const char* Sqlite3Program() { return SQLITE3_PROGRAM; }
const char* PixstowProgram() { return PIXSTOW_BINARY; }
const char* SampleIconPath() { return PIXSTOW_SAMPLE_ICON; }

// Builds an SQL blob literal: {0x01, 0xAB} becomes x'01ab', and no bytes give x''.
std::string HexLiteral(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text = "x'";
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text + "'";
}

}  // namespace bench
