// Saving in place: what a save writes, what a crash or a power cut leaves,
// what the next open puts back, and that the file stays the user's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/host_file.hpp"
#include "storage/ui_storage.hpp"
#include "storage/ui_storage_check.hpp"
#include "tests/support/faulty_host.hpp"
#include "tests/support/icon_writer.hpp"
#include "tests/support/reliability.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::FaultyHost;
using test_support::FileSet;
using test_support::HostCall;
using test_support::PowerCutHost;
using test_support::ReadFileBytes;
using test_support::ScopedHost;
using test_support::TempDir;
using test_support::WriteFileBytes;
using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
  return bytes;
}

bool WriteObject(UI_STORAGE& storage, const char* path, const Bytes& bytes) {
  UI_STORAGE_ITEM item(&storage, path, 0, ITEM_WRITE | ITEM_CREATE);
  if (item.error != 0) return false;
  for (size_t at = 0; at < bytes.size();) {
    auto part = static_cast<uint16_t>(std::min<size_t>(bytes.size() - at, 30000));
    if (item.WriteBytes(bytes.data() + at, part) != part) return false;
    at += part;
  }
  return item.Close() == 0;
}

// A saved storage with a few objects.
void MakeStorage(const std::string& path) {
  ::unlink(path.c_str());
  UI_STORAGE storage(path.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  ASSERT_EQ(storage.error, 0);
  ASSERT_EQ(storage.MakeDirectory("UI_ICON"), 0);
  ASSERT_TRUE(WriteObject(storage, "~UI_ICON~ONE", Pattern(3000, 1)));
  ASSERT_TRUE(WriteObject(storage, "~UI_ICON~TWO", Pattern(600, 2)));
  ASSERT_EQ(storage.SaveStorage(0), 0);
}

// The change the tests save: blocks overwritten in place, blocks appended.
bool Change(UI_STORAGE& storage) {
  return WriteObject(storage, "~UI_ICON~ONE", Pattern(3000, 9)) &&
         WriteObject(storage, "~UI_ICON~BIG", Pattern(40000, 3)) && storage.MakeDirectory("NEWDIR") == 0;
}


bool Consistent(const std::string& path) { return storage::CheckStorage(path).status == 0; }

// Runs `body` in a child process as the user nobody; its exit status, or -1
// when the test cannot drop privileges here (not root, no such user).
int AsNobody(const std::function<int()>& body) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) return -1;
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeStorage(path_); }
  TempDir dir_;
  std::string path_ = dir_.File("data.dat");
};

// --------------------------------------------------------------- saving

TEST_F(CommitTest, UnchangedStorageWritesNothing) {
  UI_STORAGE storage(path_.c_str(), STORAGE_WRITE);
  ASSERT_EQ(storage.error, 0);
  ASSERT_TRUE(Change(storage));
  ASSERT_EQ(storage.SaveStorage(2), 0);
  const Bytes saved = ReadFileBytes(path_);
  FaultyHost probe;
  {
    ScopedHost installed(probe);
    ASSERT_EQ(storage.SaveStorage(2), 0);  // nothing changed since
  }
  EXPECT_EQ(probe.Count(HostCall::kPWrite), 0);
  EXPECT_EQ(probe.Count(HostCall::kOpen), 0);  // no journal, no copy
  EXPECT_EQ(probe.Count(HostCall::kRename), 0);
  EXPECT_EQ(ReadFileBytes(path_), saved);
}

// A process killed at the commit point (the journal's deletion) has written
// every block in place; the next open, even a read-only one, rolls the file
// back byte for byte (length included) and puts every backup back.
TEST_F(CommitTest, RecoveryRestoresOriginalsAndLength) {
  WriteFileBytes(dir_.File("data.BK1"), {'1'});
  WriteFileBytes(dir_.File("data.BK2"), {'2'});
  const FileSet before = test_support::SnapshotFolder(dir_.path());
  class DieAtCommitPoint final : public storage::ForwardingHost {
   public:
    int Unlink(const char* path) override {
      if (std::string(path).ends_with("-journal")) ::raise(SIGKILL);
      return ForwardingHost::Unlink(path);
    }
  };
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    DieAtCommitPoint host;
    storage::SetHost(&host);
    UI_STORAGE storage(path_.c_str(), STORAGE_WRITE);
    if (storage.error != 0 || !Change(storage)) ::_exit(1);
    storage.SaveStorage(2);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(test_support::FileExists(path_ + "-journal"));
  EXPECT_GT(ReadFileBytes(path_).size(), before.at("data.dat").size());  // the new blocks are there
  EXPECT_EQ(ReadFileBytes(dir_.File("data.BK1")), before.at("data.dat"));  // rotated

  {
    UI_STORAGE reader(path_.c_str(), 0);
    ASSERT_EQ(reader.error, 0);
    UI_STORAGE_ITEM big(&reader, "~UI_ICON~BIG", 0, ITEM_READ);
    EXPECT_EQ(big.error, STORAGE_ERROR_NOT_FOUND);
  }
  EXPECT_EQ(test_support::SnapshotFolder(dir_.path()), before);
}

// A journal that is not complete was cut short before the file was touched:
// it is deleted and the file used as it is. A file of that name that is no
// journal of ours (another magic) is left alone.
TEST_F(CommitTest, TornJournalIsRemovedUnused) {
  const Bytes saved = ReadFileBytes(path_);
  const std::string journal = path_ + "-journal";
  const std::vector<Bytes> torn = {
      {},                                            // made, nothing written
      {'S', 'T', 'O', 'W', 'J', 'N', 'L', '1', 0},   // cut inside the header
      Bytes(300, 0),                                 // zeros where the header was not written
  };
  for (const Bytes& bytes : torn) {
    SCOPED_TRACE(bytes.size());
    WriteFileBytes(journal, bytes);
    UI_STORAGE storage(path_.c_str(), 0);
    EXPECT_EQ(storage.error, 0);
    EXPECT_FALSE(test_support::FileExists(journal));
    EXPECT_EQ(ReadFileBytes(path_), saved);
  }
  // A journal cut short after its header: its save failed when the journal
  // was to be flushed, before the file was touched (and the journal could
  // not be deleted then).
  {
    class KeepJournal final : public storage::ForwardingHost {
     public:
      int Unlink(const char* path) override {
        if (std::string(path).ends_with("-journal")) {
          errno = EACCES;
          return -1;
        }
        return ForwardingHost::Unlink(path);
      }
      int Fsync(int) override {
        errno = EIO;
        return -1;
      }
    } host;
    // Installed for the storage's whole life: the rollback a writer tries
    // again when it is destroyed cannot delete the journal either.
    ScopedHost installed(host);
    UI_STORAGE storage(path_.c_str(), STORAGE_WRITE);
    ASSERT_TRUE(Change(storage));
    EXPECT_EQ(storage.SaveStorage(0), -1);
  }
  EXPECT_EQ(ReadFileBytes(path_), saved);
  Bytes kept = ReadFileBytes(journal);
  ASSERT_GT(kept.size(), 300u);
  kept.resize(kept.size() - 100);
  WriteFileBytes(journal, kept);
  {
    UI_STORAGE storage(path_.c_str(), STORAGE_WRITE);
    EXPECT_EQ(storage.error, 0);
  }
  EXPECT_FALSE(test_support::FileExists(journal));
  EXPECT_EQ(ReadFileBytes(path_), saved);

  WriteFileBytes(journal, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
  {
    UI_STORAGE storage(path_.c_str(), 0);
    EXPECT_EQ(storage.error, 0);
  }
  EXPECT_EQ(ReadFileBytes(journal), (Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}));
}

// A power cut at each fsync of a save (and after the last), with the
// writes since each file's last fsync lost, kept, or kept in part and torn:
// the next open finds the old storage or the new one, byte for byte, every
// backup generation under its own name, and nothing else.
TEST_F(CommitTest, PowerCutAtEveryFsyncLeavesOldOrNew) {
  WriteFileBytes(dir_.File("data.BK1"), {'1'});
  WriteFileBytes(dir_.File("data.BK2"), {'2'});
  const FileSet before = test_support::SnapshotFolder(dir_.path());
  auto run = [&](storage::HostFileSystem& host) {
    ScopedHost installed(host);
    UI_STORAGE storage(path_.c_str(), STORAGE_WRITE);
    return storage.error == 0 && Change(storage) && storage.SaveStorage(2) == 0;
  };
  PowerCutHost probe(0, PowerCutHost::Loss::kNone, 0);
  ASSERT_TRUE(run(probe));
  const FileSet after = test_support::SnapshotFolder(dir_.path());
  const Bytes newFile = test_support::WithoutTimes(after.at("data.dat"));
  const int fsyncs = probe.fsyncs();
  ASSERT_GE(fsyncs, 5);

  int cuts = 0, oldSeen = 0, newSeen = 0;
  for (int cutAt = 1; cutAt <= fsyncs + 1; ++cutAt) {
    for (auto loss : {PowerCutHost::Loss::kAll, PowerCutHost::Loss::kNone, PowerCutHost::Loss::kTorn}) {
      for (unsigned seed = 1; seed <= (loss == PowerCutHost::Loss::kTorn ? 4u : 1u); ++seed) {
        SCOPED_TRACE("cut at fsync " + std::to_string(cutAt) + ", loss " +
                     std::to_string(static_cast<int>(loss)) + ", seed " + std::to_string(seed));
        test_support::RestoreFolder(dir_.path(), before);
        for (const auto& [name, bytes] : test_support::SnapshotFolder(dir_.path()))
          if (!before.count(name)) ::unlink(dir_.File(name).c_str());
        PowerCutHost host(cutAt, loss, seed);
        bool saved = run(host);
        host.ApplyCut();
        ++cuts;
        // The last fsync (the folder's, after the commit point) may fail
        // without failing the save: the storage is saved by then.
        if (cutAt < fsyncs) {
          EXPECT_FALSE(saved);
        } else if (cutAt > fsyncs) {
          EXPECT_TRUE(saved);
        }
        { UI_STORAGE next(path_.c_str(), STORAGE_WRITE); }  // the next open recovers
        FileSet now = test_support::SnapshotFolder(dir_.path());
        ASSERT_TRUE(now.count("data.dat"));
        bool isOld = now == before;
        bool isNew = test_support::WithoutTimes(now["data.dat"]) == newFile &&
                     now.size() == after.size() && now["data.BK1"] == after.at("data.BK1") &&
                     now["data.BK2"] == after.at("data.BK2");
        EXPECT_TRUE(isOld || isNew);
        oldSeen += isOld;
        newSeen += isNew;
        EXPECT_TRUE(Consistent(path_));
      }
    }
  }
  EXPECT_GT(oldSeen, 0);
  EXPECT_GT(newSeen, 0);
  std::printf("power cuts: %d (old storage after %d, new after %d)\n", cuts, oldSeen, newSeen);
}

// ---------------------------------------------------- the file is the user's

TEST_F(CommitTest, LinksOwnerModeAndAttributesStay) {
  // Through a symbolic link: the link stays a link, its target is saved.
  ASSERT_EQ(::symlink(path_.c_str(), dir_.File("link.dat").c_str()), 0);
  ASSERT_EQ(::link(path_.c_str(), dir_.File("hard.dat").c_str()), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  const passwd* nobody = ::getpwnam("nobody");
  const bool chowned = ::geteuid() == 0 && nobody != nullptr &&
                       ::chown(path_.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
  const bool attributed = ::setxattr(path_.c_str(), "user.pixstow-test", "kept", 4, 0) == 0;
  struct stat before;
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  {
    UI_STORAGE storage(dir_.File("link.dat").c_str(), STORAGE_WRITE);
    ASSERT_EQ(storage.error, 0);
    ASSERT_TRUE(Change(storage));
    ASSERT_EQ(storage.SaveStorage(0), 0);
  }
  struct stat link;
  ASSERT_EQ(::lstat(dir_.File("link.dat").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  struct stat after;
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  if (chowned) {
    EXPECT_EQ(after.st_uid, nobody->pw_uid);
  }
  if (attributed) {
    char value[8] = {};
    EXPECT_EQ(::getxattr(path_.c_str(), "user.pixstow-test", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }
  EXPECT_EQ(ReadFileBytes(dir_.File("hard.dat")), ReadFileBytes(path_));
  UI_STORAGE reader(dir_.File("hard.dat").c_str(), 0);
  ASSERT_EQ(reader.error, 0);
  EXPECT_NE(reader.SearchFirstByName("NEWDIR"), nullptr);
}

// As a user who may not write (or read) the file: opening fails with the
// host's code, nothing changes; a reader that meets a journal it cannot
// roll back reads nothing.
TEST_F(CommitTest, AUserWhoMayNotWriteCannotChangeTheStorage) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to become nobody";
  ASSERT_EQ(::chown(dir_.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chown(path_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const Bytes saved = ReadFileBytes(path_);

  ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
  EXPECT_EQ(AsNobody([&] {
              UI_STORAGE storage(path_.c_str(), STORAGE_WRITE);
              if (storage.error != EACCES) return 1;
              UI_STORAGE created(path_.c_str(), STORAGE_OPEN_OR_CREATE);
              if (created.error != EACCES) return 2;
              UI_STORAGE reader(path_.c_str(), 0);
              return reader.error == 0 ? 0 : 3;
            }),
            0);
  // pixstow says so and ends with status 1.
  test_support::WriteIcon(dir_.File("face.ico"), test_support::IconPicture{});
  std::fflush(nullptr);
  EXPECT_EQ(AsNobody([&] {
              test_support::ProgramResult result =
                  test_support::RunProgram(PIXSTOW_BINARY, {"face.ico", "data.dat", "FACE"}, dir_.path());
              return result.exitStatus == 1 &&
                             result.standardOutput == "\nError (13) opening output file: data.dat"
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(ReadFileBytes(path_), saved);

  // Mode 200: not readable, by a reader either: 13, not 22.
  ASSERT_EQ(::chmod(path_.c_str(), 0200), 0);
  EXPECT_EQ(AsNobody([&] {
              UI_STORAGE reader(path_.c_str(), 0);
              return reader.error == EACCES ? 0 : 1;
            }),
            0);

  // A journal left by root's interrupted save, met by nobody reading.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  WriteFileBytes(path_ + "-journal", {'S', 'T', 'O', 'W', 'J', 'N', 'L', '1'});
  ASSERT_EQ(::chown((path_ + "-journal").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(path_.c_str(), 0, 0), 0);
  EXPECT_EQ(AsNobody([&] {
              UI_STORAGE reader(path_.c_str(), 0);
              return reader.error == STORAGE_ERROR_RECOVERY ? 0 : 1;
            }),
            0);
  EXPECT_EQ(ReadFileBytes(path_), saved);
}

// Too few descriptors: 24, not 22.
TEST_F(CommitTest, TooFewDescriptorsGiveEmfile) {
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    int highest = ::open("/dev/null", O_RDONLY);
    rlimit limit{static_cast<rlim_t>(highest), static_cast<rlim_t>(highest)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    for (uint16_t flags : {uint16_t{0}, STORAGE_WRITE}) {
      UI_STORAGE storage(path_.c_str(), flags);
      if (storage.error != EMFILE) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What is not a storage is refused with 22 before any byte is read or
// written: only the header is ever read, and only from a regular file of a
// storage's possible length.
TEST_F(CommitTest, HeaderFirstRefusals) {
  struct Case {
    const char* what;
    std::function<std::string()> make;  // the name to open
    bool headerRead;                    // a regular file of a storage's length: its header is read
  } cases[] = {
      {"a link to /dev/zero",
       [&] {
         ::symlink("/dev/zero", dir_.File("zero.dat").c_str());
         return dir_.File("zero.dat");
       },
       false},
      {"a sparse file of 512 MB",
       [&] {
         int fd = ::open(dir_.File("sparse.dat").c_str(), O_WRONLY | O_CREAT, 0644);
         EXPECT_EQ(::ftruncate(fd, off_t{512} << 20), 0);
         ::close(fd);
         return dir_.File("sparse.dat");
       },
       false},
      {"one block past 16 MiB",
       [&] {
         Bytes bytes = ReadFileBytes(path_);
         bytes.resize((size_t{65536} + 1) * 256);
         WriteFileBytes(dir_.File("big.dat"), bytes);
         return dir_.File("big.dat");
       },
       false},
      {"not whole blocks",
       [&] {
         Bytes bytes = ReadFileBytes(path_);
         bytes.resize(bytes.size() - 100);
         WriteFileBytes(dir_.File("cut.dat"), bytes);
         return dir_.File("cut.dat");
       },
       false},
      {"a folder",
       [&] {
         std::filesystem::create_directory(dir_.File("folder.dat"));
         return dir_.File("folder.dat");
       },
       false},
      {"another magic",
       [&] {
         Bytes bytes = ReadFileBytes(path_);
         bytes[0x42] ^= 0xFF;
         WriteFileBytes(dir_.File("magic.dat"), bytes);
         return dir_.File("magic.dat");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.make();
    struct stat before;
    ASSERT_EQ(::stat(name.c_str(), &before), 0);
    for (uint16_t flags : {uint16_t{0}, STORAGE_WRITE, STORAGE_OPEN_OR_CREATE}) {
      FaultyHost host;
      {
        ScopedHost installed(host);
        UI_STORAGE storage(name.c_str(), flags);
        EXPECT_EQ(storage.error, (flags != 0 && S_ISDIR(before.st_mode)) ? EISDIR : STORAGE_ERROR_INVALID);
      }
      EXPECT_EQ(host.Count(HostCall::kPRead), c.headerRead ? 1 : 0);
      EXPECT_EQ(host.Count(HostCall::kPWrite), 0);
      EXPECT_EQ(host.Count(HostCall::kTruncate), 0);
      EXPECT_EQ(host.Count(HostCall::kCopyRange), 0);
    }
    struct stat after;
    ASSERT_EQ(::stat(name.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
  }
}

// ------------------------------------------------------------------ backups

TEST_F(CommitTest, AnUnrotatableBackupNameFailsTheSaveAndChangesNothing) {
  WriteFileBytes(dir_.File("data.BK1"), {'1'});
  std::filesystem::create_directory(dir_.File("data.BK2"));
  const FileSet before = test_support::SnapshotFolder(dir_.path());
  UI_STORAGE storage(path_.c_str(), STORAGE_WRITE);
  ASSERT_EQ(storage.error, 0);
  ASSERT_TRUE(Change(storage));
  EXPECT_EQ(storage.SaveStorage(3), -1);
  EXPECT_EQ(storage.saveError, EISDIR);
  EXPECT_EQ(storage.error, 0);
  EXPECT_EQ(test_support::SnapshotFolder(dir_.path()), before);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("data.BK2")));
  // Without the folder, the retried save keeps every generation.
  std::filesystem::remove(dir_.File("data.BK2"));
  ASSERT_EQ(storage.SaveStorage(3), 0);
  EXPECT_EQ(ReadFileBytes(dir_.File("data.BK1")), before.at("data.dat"));
  EXPECT_EQ(ReadFileBytes(dir_.File("data.BK2")), Bytes{'1'});
  EXPECT_FALSE(test_support::FileExists(dir_.File("data.BK3")));
}

}  // namespace
