// Saving: the working copy replaces the real file, older generations move
// through NAME.BK1 to NAME.BK9, and a save that fails part way leaves a
// complete real file and the backups as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/ui_storage.hpp"
#include "tests/support/faulty_host.hpp"
#include "tests/support/storage_content.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::FailAnyCall;
using test_support::FailCall;
using test_support::FaultyHost;
using test_support::HostCall;
using test_support::ReadFileBytes;
using test_support::ScopedHost;
using test_support::ShortCall;
using test_support::TempDir;
using Bytes = std::vector<uint8_t>;
using Folder = std::map<std::string, Bytes>;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

uint32_t HeaderModifiedTime(const Bytes& file) { return test_support::Le32(file, 0x48); }

mode_t Mode(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

bool IsWorkingCopy(const std::string& name) {
  return name.rfind(".stow-", 0) == 0 && name.size() > 4 &&
         name.compare(name.size() - 4, 4, ".tmp") == 0;
}

class StorageSaveTest : public ::testing::Test {
 protected:
  StorageSaveTest() : dir_(std::make_unique<TempDir>()) {}
  ~StorageSaveTest() override { storage_.reset(); }

  // Starts again in an empty folder.
  void FreshFolder() {
    storage_.reset();
    dir_ = std::make_unique<TempDir>();
  }

  std::string Path(const std::string& name) const { return dir_->File(name); }

  // Every file of the folder but the working copy, with its content.
  Folder Files() const {
    Folder files;
    for (const std::string& name : dir_->List())
      if (!IsWorkingCopy(name)) files[name] = ReadFileBytes(dir_->File(name));
    return files;
  }

  void Put(const Folder& files) const {
    for (const auto& [name, bytes] : files) test_support::WriteFileBytes(Path(name), bytes);
  }

  // A saved storage named `name` with one directory.
  void MakeStorage(const std::string& name) {
    UI_STORAGE s(Path(name).c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(s.error, 0);
    ASSERT_EQ(s.MakeDirectory("FIRST"), 0);
    ASSERT_EQ(s.SaveStorage(0), 0);
  }

  // Opens `name` for change and changes it; the working copy after a flush.
  Bytes OpenAndChange(const std::string& name, const char* directory = "CHANGE") {
    storage_ = std::make_unique<UI_STORAGE>(Path(name).c_str(), STORAGE_WRITE);
    EXPECT_EQ(storage_->error, 0);
    EXPECT_EQ(storage_->MakeDirectory(directory), 0);
    EXPECT_EQ(storage_->FlushStorage(), 0);
    return WorkingCopy();
  }

  // What the storage holds now: the file it saved last with its changes.
  Bytes WorkingCopy() { return test_support::StorageContent(*storage_); }

  // How many writes a flush of the storage makes now (a save starts with one).
  int FlushWrites() {
    FaultyHost probe;
    ScopedHost installed(probe);
    EXPECT_EQ(storage_->FlushStorage(), 0);
    return probe.Count(HostCall::kPWrite);
  }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<UI_STORAGE> storage_;
};

// Runs `body` in a child process whose file-size limit (ulimit -f) is
// `limit` bytes, SIGXFSZ left as it is by default; the child's exit status,
// or 128 + the signal that ended it.
int UnderFileSizeLimit(rlim_t limit, const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    struct rlimit fsize = {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Under a file-size limit below 16 MiB (where a save writes its journal)
// every save fails with 27 (EFBIG), before anything is written: no
// SIGXFSZ, the file and its backups as they were, no empty file left by a
// new storage. Under a limit past the journal the same save succeeds.
TEST_F(StorageSaveTest, AFileSizeLimitBelowTheJournalFailsEverySaveWithEfbig) {
  MakeStorage("DATA.DAT");
  test_support::WriteFileBytes(Path("DATA.BK1"), {'1'});
  const Folder before = Files();
  auto change = [&](int revisions) {
    return [&, revisions] {
      UI_STORAGE storage(Path("DATA.DAT").c_str(), STORAGE_WRITE);
      if (storage.error != 0 || storage.MakeDirectory("MORE") != 0) return 10;
      return storage.SaveStorage(revisions) == -1 && storage.saveError == EFBIG ? 0 : 11;
    };
  };
  for (rlim_t limit : {rlim_t{0}, rlim_t{4096}, rlim_t{(16 << 20) - 1}, rlim_t{16 << 20}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    EXPECT_EQ(UnderFileSizeLimit(limit, change(0)), 0);
    EXPECT_EQ(UnderFileSizeLimit(limit, change(2)), 0);
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(UnderFileSizeLimit(limit, [&] {
                UI_STORAGE storage(Path("NEW.DAT").c_str(), STORAGE_WRITE | STORAGE_CREATE);
                if (storage.error != 0 || storage.MakeDirectory("FIRST") != 0) return 10;
                return storage.SaveStorage(0) == -1 && storage.saveError == EFBIG ? 0 : 11;
              }),
              0);
    EXPECT_EQ(Files(), before);  // no NEW.DAT
  }
  EXPECT_EQ(UnderFileSizeLimit(rlim_t{17} << 20, [&] {
              UI_STORAGE storage(Path("DATA.DAT").c_str(), STORAGE_WRITE);
              return storage.error == 0 && storage.MakeDirectory("MORE") == 0 && storage.SaveStorage(0) == 0 ? 0 : 1;
            }),
            0);
  EXPECT_NE(Files(), before);
}

TEST_F(StorageSaveTest, ANewStorageSavedWithoutRevisionsRenamesNothing) {
  Put({{"DATA.BK0", Text("zero")}, {"DATA.BK1", Text("one")}});
  storage_ = std::make_unique<UI_STORAGE>(Path("DATA.DAT").c_str(), STORAGE_WRITE | STORAGE_CREATE);
  ASSERT_EQ(storage_->error, 0);
  ASSERT_EQ(storage_->SaveStorage(0), 0);
  EXPECT_EQ(Files(), (Folder{{"DATA.BK1", Text("one")}, {"DATA.DAT", WorkingCopy()}}));
  EXPECT_EQ(storage_->saveError, 0);
  EXPECT_EQ(storage_->backupPending, 0);
}

struct RotationCase {
  const char* storageName;
  int revisions;
  Folder before;  // files besides the storage before the first save
  Folder after;   // files besides the storage after it; "OLD" = the old real file
};

TEST_F(StorageSaveTest, TheFirstSaveRotatesTheBackupsOnceAndLaterSavesDoNot) {
  const Bytes old = Text("OLD");
  const RotationCase cases[] = {
      {"DATA.DAT", 0, {{"DATA.BK0", Text("0")}, {"DATA.BK1", Text("1")}}, {{"DATA.BK1", Text("1")}}},
      {"DATA.DAT", 1, {{"DATA.BK1", Text("1")}, {"DATA.BK2", Text("2")}},
       {{"DATA.BK1", old}, {"DATA.BK2", Text("2")}}},
      {"DATA.DAT", 1, {}, {{"DATA.BK1", old}}},
      {"DATA.DAT", 3,
       {{"DATA.BK1", Text("1")}, {"DATA.BK2", Text("2")}, {"DATA.BK3", Text("3")},
        {"DATA.BK4", Text("4")}},
       {{"DATA.BK1", old}, {"DATA.BK2", Text("1")}, {"DATA.BK3", Text("2")},
        {"DATA.BK4", Text("4")}}},
      // A missing revision is simply not renamed.
      {"DATA.DAT", 3, {{"DATA.BK2", Text("2")}}, {{"DATA.BK1", old}, {"DATA.BK3", Text("2")}}},
      // A name without an extension gets one; other extensions stay out of it.
      {"DATA", 2, {{"DATA.BK1", Text("1")}, {"DATA.DAT", Text("other")}},
       {{"DATA.BK1", old}, {"DATA.BK2", Text("1")}, {"DATA.DAT", Text("other")}}},
      // Counts outside 0..9 are limited to it: never a name with another
      // character in place of the digit.
      {"DATA.DAT", 12,
       {{"DATA.BK1", Text("1")}, {"DATA.BK8", Text("8")}, {"DATA.BK9", Text("9")}},
       {{"DATA.BK1", old}, {"DATA.BK2", Text("1")}, {"DATA.BK9", Text("8")}}},
      {"DATA.DAT", -4, {{"DATA.BK0", Text("0")}, {"DATA.BK1", Text("1")}}, {{"DATA.BK1", Text("1")}}},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(std::string(c.storageName) + " with " + std::to_string(c.revisions) +
                 " revisions and " + std::to_string(c.before.size()) + " files before");
    FreshFolder();
    MakeStorage(c.storageName);
    const Bytes oldFile = ReadFileBytes(Path(c.storageName));
    Put(c.before);
    Folder expected;
    for (const auto& [name, bytes] : c.after) expected[name] = bytes == old ? oldFile : bytes;

    OpenAndChange(c.storageName, "ONE");
    ASSERT_EQ(storage_->SaveStorage(c.revisions), 0);
    expected[c.storageName] = WorkingCopy();
    EXPECT_EQ(Files(), expected);

    // The same storage object saves again: nothing rotates.
    ASSERT_EQ(storage_->MakeDirectory("TWO"), 0);
    ASSERT_EQ(storage_->SaveStorage(c.revisions), 0);
    expected[c.storageName] = WorkingCopy();
    EXPECT_EQ(Files(), expected);
  }
}

TEST_F(StorageSaveTest, SaveAsRotatesTheNewNameOnceAndLeavesTheOldFile) {
  MakeStorage("DATA.DAT");
  const Bytes data = ReadFileBytes(Path("DATA.DAT"));
  Put({{"NEW.DAT", Text("N0")}, {"NEW.BK1", Text("N1")}, {"NEW.BK2", Text("N2")},
       {"DATA.BK1", Text("D1")}});
  OpenAndChange("DATA.DAT");
  ASSERT_EQ(storage_->SaveStorageAs(Path("NEW.DAT").c_str(), 2), 0);
  Folder expected{{"DATA.DAT", data},        {"DATA.BK1", Text("D1")}, {"NEW.DAT", WorkingCopy()},
                  {"NEW.BK1", Text("N0")},   {"NEW.BK2", Text("N1")}};
  EXPECT_EQ(Files(), expected);
  EXPECT_EQ(storage_->hostFileName, "NEW.DAT");
  // Later saves go to the new name without rotating again.
  ASSERT_EQ(storage_->MakeDirectory("MORE"), 0);
  ASSERT_EQ(storage_->SaveStorage(2), 0);
  expected["NEW.DAT"] = WorkingCopy();
  EXPECT_EQ(Files(), expected);
  // A further SaveStorageAs rotates its own name once.
  ASSERT_EQ(storage_->SaveStorageAs(Path("DATA.DAT").c_str(), 1), 0);
  expected["DATA.BK1"] = data;
  expected["DATA.DAT"] = WorkingCopy();
  EXPECT_EQ(Files(), expected);
}

TEST_F(StorageSaveTest, OnlyAWritableStorageWithoutErrorSaves) {
  MakeStorage("DATA.DAT");
  const Folder before = Files();
  FaultyHost host;
  {
    UI_STORAGE readOnly(Path("DATA.DAT").c_str(), 0);
    ASSERT_EQ(readOnly.error, 0);
    ScopedHost installed(host);
    EXPECT_EQ(readOnly.SaveStorage(1), -1);
    EXPECT_EQ(readOnly.error, STORAGE_ERROR_DENIED);
    readOnly.error = 0;
    EXPECT_EQ(readOnly.SaveStorageAs(Path("NEW.DAT").c_str(), 1), -1);
    EXPECT_EQ(readOnly.error, STORAGE_ERROR_DENIED);
  }
  OpenAndChange("DATA.DAT");
  {
    ScopedHost installed(host);
    storage_->error = ENOSPC;  // left by an earlier failure
    EXPECT_EQ(storage_->SaveStorage(1), -1);
    EXPECT_EQ(storage_->SaveStorageAs(Path("NEW.DAT").c_str(), 1), -1);
    EXPECT_EQ(storage_->error, ENOSPC);
  }
  EXPECT_EQ(host.Count(HostCall::kOpen) + host.Count(HostCall::kPWrite) +
                host.Count(HostCall::kRename) + host.Count(HostCall::kLink) +
                host.Count(HostCall::kUnlink),
            0);
  EXPECT_EQ(Files(), before);
}

TEST_F(StorageSaveTest, TheHeaderIsStampedOnlyAfterObjectWrites) {
  {
    UI_STORAGE s(Path("DATA.DAT").c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(s.error, 0);
    UI_STORAGE_ITEM object(&s, "OBJ", 0, ITEM_CREATE);
    ASSERT_EQ(object.error, 0);
    ASSERT_EQ(object.Close(), 0);
    ASSERT_EQ(s.SaveStorage(0), 0);
  }
  {
    // Put an old time stamp in the file.
    Bytes file = ReadFileBytes(Path("DATA.DAT"));
    file[0x48] = 0xE8, file[0x49] = 0x03, file[0x4A] = 0, file[0x4B] = 0;  // 1000
    test_support::WriteFileBytes(Path("DATA.DAT"), file);
  }
  storage_ = std::make_unique<UI_STORAGE>(Path("DATA.DAT").c_str(), STORAGE_WRITE);
  ASSERT_EQ(storage_->error, 0);
  ASSERT_EQ(storage_->SaveStorage(0), 0);
  EXPECT_EQ(HeaderModifiedTime(ReadFileBytes(Path("DATA.DAT"))), 1000u);
  uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  {
    UI_STORAGE_ITEM object(storage_.get(), "OBJ", 0, ITEM_WRITE);
    ASSERT_EQ(object.error, 0);
    ASSERT_EQ(object.WriteBytes("x", 1), 1);
  }
  EXPECT_EQ(storage_->stampPending, 1);
  ASSERT_EQ(storage_->SaveStorage(0), 0);
  EXPECT_GE(HeaderModifiedTime(ReadFileBytes(Path("DATA.DAT"))), before);
}

// A save renames the working copy over the real file: nothing is copied.
// The storage goes on reading the saved file; the first write that would
// change a byte of it makes a new working copy first, so the saved file stays
// as saved until the next save.
// A save writes the changed blocks into the file itself: same inode, no
// copy of the storage, and a journal that is gone when the save returns.
TEST_F(StorageSaveTest, ASaveWritesTheChangedBlocksIntoTheFileInPlace) {
  using Names = std::vector<std::string>;
  MakeStorage("DATA.DAT");
  struct stat before;
  ASSERT_EQ(::stat(Path("DATA.DAT").c_str(), &before), 0);
  OpenAndChange("DATA.DAT", "ONE");
  const Bytes saving = WorkingCopy();
  {
    FaultyHost probe;
    ScopedHost installed(probe);
    ASSERT_EQ(storage_->SaveStorage(0), 0);
    EXPECT_EQ(probe.Count(HostCall::kCopyRange), 0);
    EXPECT_EQ(probe.Count(HostCall::kRename), 0);
    size_t written = 0;
    for (const auto& write : probe.Calls(HostCall::kPWrite)) written += write.count;
    EXPECT_LT(written, saving.size() * 2);  // the journal and the changed blocks only
  }
  EXPECT_EQ(ReadFileBytes(Path("DATA.DAT")), saving);
  struct stat after;
  ASSERT_EQ(::stat(Path("DATA.DAT").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(dir_->List(), Names{"DATA.DAT"});

  // Unsaved changes never reach the file.
  ASSERT_EQ(storage_->MakeDirectory("TWO"), 0);
  ASSERT_EQ(storage_->FlushStorage(), 0);
  EXPECT_EQ(ReadFileBytes(Path("DATA.DAT")), saving);
  ASSERT_EQ(storage_->SaveStorage(0), 0);
  storage_.reset();
  UI_STORAGE reopened(Path("DATA.DAT").c_str(), 0);
  ASSERT_EQ(reopened.error, 0);
  EXPECT_NE(reopened.SearchFirstByName("ONE"), nullptr);
  EXPECT_NE(reopened.SearchFirstByName("TWO"), nullptr);
  EXPECT_EQ(dir_->List(), Names{"DATA.DAT"});
}

// Destroying a storage writes nothing: the working copy is deleted anyway,
// and a file it saved is not changed afterwards (not even the time stamp its
// current directory would take when closed).
TEST_F(StorageSaveTest, DestroyingAStorageAfterItsSaveLeavesTheSavedFileAsSaved) {
  MakeStorage("DATA.DAT");
  OpenAndChange("DATA.DAT");
  ASSERT_EQ(storage_->SaveStorage(0), 0);
  const Bytes saved = ReadFileBytes(Path("DATA.DAT"));
  FaultyHost probe;
  {
    ScopedHost installed(probe);
    storage_.reset();
  }
  EXPECT_EQ(probe.Count(HostCall::kPWrite), 0);
  EXPECT_EQ(probe.Count(HostCall::kOpen), 0);
  EXPECT_EQ(ReadFileBytes(Path("DATA.DAT")), saved);
}

TEST_F(StorageSaveTest, TheSavedFileKeepsThePermissionsOfTheFileItReplaces) {
  mode_t oldMask = umask(022);
  MakeStorage("DATA.DAT");
  EXPECT_EQ(Mode(Path("DATA.DAT")), 0644u);  // a new file: 0666 less the umask
  for (mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0600}}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(Path("DATA.DAT").c_str(), mode), 0);
    OpenAndChange("DATA.DAT", std::string("D").append(std::to_string(mode)).c_str());
    ASSERT_EQ(storage_->SaveStorage(1), 0);
    EXPECT_EQ(Mode(Path("DATA.DAT")), mode);
    EXPECT_EQ(Mode(Path("DATA.BK1")), mode);
    storage_.reset();
  }
  umask(oldMask);
}

TEST_F(StorageSaveTest, WithoutHardLinksTheBackupIsACopyAndTheTargetNeverGoes) {
  MakeStorage("DATA.DAT");
  ASSERT_EQ(::chmod(Path("DATA.DAT").c_str(), 0640), 0);
  const Bytes old = ReadFileBytes(Path("DATA.DAT"));
  Put({{"DATA.BK1", Text("1")}});
  OpenAndChange("DATA.DAT");
  FaultyHost host;
  host.Add(FailCall(HostCall::kLink, 1, EPERM, true));
  {
    ScopedHost installed(host);
    ASSERT_EQ(storage_->SaveStorage(2), 0);
  }
  EXPECT_EQ(Files(), (Folder{{"DATA.DAT", WorkingCopy()}, {"DATA.BK1", old}, {"DATA.BK2", Text("1")}}));
  EXPECT_EQ(Mode(Path("DATA.BK1")), 0640u);
  for (const auto& call : host.Calls(HostCall::kRename))
    EXPECT_NE(call.path.rfind(Path("DATA.DAT") + " -> ", 0), 0u) << call.path;
}

// A save that fails at any step of its commit (the old file's copy for
// BK1, the journal, the rotation, the writes in place, the commit point)
// leaves every file as it was and keeps the changes; a retry rotates the
// backups once. The same for a save into another file (SaveStorageAs).
TEST_F(StorageSaveTest, AFailedCommitChangesNoFileAndTheRetryRotatesOnce) {
  MakeStorage("DATA.DAT");
  const Folder before = [&] {
    Put({{"DATA.BK1", Text("1")}, {"DATA.BK2", Text("2")}});
    return Files();
  }();
  const Bytes old = before.at("DATA.DAT");
  TempDir elsewhere;
  const std::string source = elsewhere.File("DATA.DAT");
  struct Case {
    const char* what;
    bool fromElsewhere;  // opened in another folder, saved as DATA.DAT here
    std::vector<test_support::Fault> faults;
    int saveError;
  };
  const test_support::Fault noKernelCopy = FailCall(HostCall::kCopyRange, 1, ENOSYS, true);
  // Fsyncs of a save with backups: the journal (in the file), the copy, the
  // folder after the rotation, the file, the file after the cut.
  const Case cases[] = {
      {"the copy for BK1 cannot be made", false, {FailCall(HostCall::kOpen, 1, EACCES)}, EACCES},
      {"the disk fills while copying", false,
       {ShortCall(HostCall::kCopyRange, 1, 300), FailCall(HostCall::kCopyRange, 2, ENOSPC, true)},
       ENOSPC},
      {"the copy cannot be read", false, {noKernelCopy, FailCall(HostCall::kPRead, 1, EIO, true)}, EIO},
      {"the copy cannot be flushed", false, {FailCall(HostCall::kFsync, 2, EIO)}, EIO},
      {"the journal cannot be written", false, {FailCall(HostCall::kPWrite, 1, ENOSPC)}, ENOSPC},
      {"the journal cannot be flushed", false, {FailCall(HostCall::kFsync, 1, EIO)}, EIO},
      {"the folder cannot be flushed", false, {FailCall(HostCall::kFsync, 3, EIO)}, EIO},
      // Renames: DATA.BK2 set aside, DATA.BK1 to DATA.BK2, the copy to DATA.BK1.
      {"the rotation's second rename fails", false, {FailCall(HostCall::kRename, 2, EXDEV)}, EXDEV},
      {"the rotation's last rename fails", false, {FailCall(HostCall::kRename, 3, EXDEV)}, EXDEV},
      {"the file cannot be flushed", false, {FailCall(HostCall::kFsync, 4, EIO)}, EIO},
      {"the cut to the new length fails", false, {FailCall(HostCall::kTruncate, 1, EIO)}, EIO},
      {"the cut cannot be flushed", false, {FailCall(HostCall::kFsync, 5, EIO)}, EIO},
      {"the target cannot be opened", true, {FailCall(HostCall::kOpen, 1, EACCES)}, EACCES},
      {"the target cannot be written", true, {FailCall(HostCall::kPWrite, 2, ENOSPC)}, ENOSPC},
      {"the target cannot be flushed", true, {FailCall(HostCall::kFsync, 5, EIO)}, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put(before);
    test_support::WriteFileBytes(source, old);
    Bytes now;
    if (c.fromElsewhere) {
      storage_ = std::make_unique<UI_STORAGE>(source.c_str(), STORAGE_WRITE);
      ASSERT_EQ(storage_->error, 0);
      ASSERT_EQ(storage_->MakeDirectory("CHANGE"), 0);
      ASSERT_EQ(storage_->FlushStorage(), 0);
      now = WorkingCopy();
    } else {
      now = OpenAndChange("DATA.DAT");
    }
    auto save = [&] {
      return c.fromElsewhere ? storage_->SaveStorageAs(Path("DATA.DAT").c_str(), 2)
                             : storage_->SaveStorage(2);
    };
    FaultyHost host;
    for (const auto& f : c.faults) host.Add(f);
    {
      ScopedHost installed(host);
      EXPECT_EQ(save(), -1);
    }
    EXPECT_GT(host.FiredCount(), 0);
    EXPECT_EQ(storage_->error, 0);
    EXPECT_EQ(storage_->saveError, c.saveError);
    // The rotation is undone; the changes are still there.
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(WorkingCopy(), now);
    // Tried again, it rotates once in all.
    ASSERT_EQ(save(), 0);  // (the save stamps the header again)
    EXPECT_EQ(Files(), (Folder{{"DATA.DAT", WorkingCopy()}, {"DATA.BK1", old}, {"DATA.BK2", Text("1")}}));
    EXPECT_EQ(test_support::ReadFileBytes(source), old);
    storage_.reset();
    ASSERT_EQ(::unlink(Path("DATA.BK1").c_str()), 0);
    ASSERT_EQ(::unlink(Path("DATA.BK2").c_str()), 0);
  }
}

TEST_F(StorageSaveTest, EveryHostCallOfASaveMayFailWithoutLosingTheRealFile) {
  MakeStorage("DATA.DAT");
  Put({{"DATA.BK1", Text("1")}, {"DATA.BK2", Text("2")}});
  const Folder before = Files();
  const Bytes old = before.at("DATA.DAT");

  // Count the calls of one save.
  OpenAndChange("DATA.DAT");
  FaultyHost probe;
  {
    ScopedHost installed(probe);
    ASSERT_EQ(storage_->SaveStorage(3), 0);
  }
  const int total = probe.Total();
  ASSERT_GT(total, 10);

  for (int n = 1; n <= total + 1; ++n) {
    storage_.reset();
    for (const std::string& name : dir_->List()) ::unlink(Path(name).c_str());
    Put(before);
    const Bytes now = OpenAndChange("DATA.DAT");
    FaultyHost host;
    host.Add(FailAnyCall(n, EIO));
    int result;
    {
      ScopedHost installed(host);
      result = storage_->SaveStorage(3);
    }
    ASSERT_LE(host.FiredCount(), 1);
    const std::string failed = [&] {
      for (const auto& call : host.log)
        if (call.failed) return std::string(test_support::HostCallName(call.kind)) + " " + call.path;
      return std::string("nothing");
    }();
    SCOPED_TRACE("call " + std::to_string(n) + " failed: " + failed);
    Folder files = Files();
    // The real file is whole at all times: the old one or the new one.
    ASSERT_TRUE(files.count("DATA.DAT"));
    EXPECT_TRUE(files["DATA.DAT"] == old || files["DATA.DAT"] == WorkingCopy());
    // No file of the save is left behind, but for one whose deletion was
    // the call that failed.
    for (const auto& [name, bytes] : files)
      EXPECT_TRUE(name == "DATA.DAT" || name.rfind("DATA.BK", 0) == 0 ||
                  failed == "Unlink " + Path(name))
          << name;
    if (result != 0) {
      EXPECT_EQ(files["DATA.DAT"], old);
      bool finalRename = !host.Calls(HostCall::kRename).empty() &&
                         host.Calls(HostCall::kRename).back().failed;
      if (!finalRename) {
        EXPECT_EQ(files, before);
      }
      // The storage is writable again once a failed flush's code is cleared.
      storage_->error = 0;
      ASSERT_EQ(storage_->SaveStorage(3), 0);
      files = Files();
    }
    EXPECT_EQ(files["DATA.DAT"], WorkingCopy());
    EXPECT_EQ(files["DATA.BK1"], old);
    EXPECT_EQ(files.count("DATA.BK4"), 0u);
  }
}

}  // namespace
