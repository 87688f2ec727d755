// Saving in place: what a save writes, what a crash or a power cut leaves,
// what the next open puts back, and that the file stays the user's.
//
// (Longer than 600 lines: the save protocol is tested as one piece: every case shares the journal
// decoder and the power-cut harness here.)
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
#include <optional>
#include <string>
#include <vector>

#include "storage/commit.hpp"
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

// Runs a writer in a child process that changes the storage at `path` and
// saves it with `revisions`, killed by SIGKILL at the first host call that
// `dieAt` picks. True when it died there.
bool SaveKilled(const std::string& path, int revisions,
                const std::function<bool(const char* call, off_t argument)>& dieAt) {
  class Killing final : public storage::ForwardingHost {
   public:
    explicit Killing(const std::function<bool(const char*, off_t)>& at) : at_(at) {}
    int Truncate(int fd, off_t length) override {
      if (at_("Truncate", length)) ::raise(SIGKILL);
      return ForwardingHost::Truncate(fd, length);
    }
    ssize_t PWrite(int fd, const void* buffer, size_t count, off_t offset) override {
      if (at_("PWrite", offset)) ::raise(SIGKILL);
      return ForwardingHost::PWrite(fd, buffer, count, offset);
    }
    int Fsync(int fd) override {
      if (at_("Fsync", 0)) ::raise(SIGKILL);
      return ForwardingHost::Fsync(fd);
    }
    int Rename(const char* from, const char* to) override {
      if (at_("Rename", 0)) ::raise(SIGKILL);
      return ForwardingHost::Rename(from, to);
    }

   private:
    const std::function<bool(const char*, off_t)>& at_;
  };
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    Killing host(dieAt);
    storage::SetHost(&host);
    UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
    if (storage.error != 0 || !Change(storage)) ::_exit(1);
    storage.SaveStorage(revisions);
    ::_exit(2);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status);
}

// The commit point: the cut that takes the journal away.
bool AtTheCut(const char* call, off_t length) {
  return std::strcmp(call, "Truncate") == 0 && length <= storage::kJournalOffset;
}

off_t FileLength(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// A process killed at the commit point has written every block in place;
// the next open, even a read-only one through a hard link in another
// folder, rolls the file back byte for byte (length included) and puts
// every backup back. While that reader stays open, a writer in another
// process opens at once: the reader keeps no RESERVED.
TEST_F(CommitTest, RecoveryRestoresOriginalsAndLength) {
  WriteFileBytes(dir_.File("data.BK1"), {'1'});
  WriteFileBytes(dir_.File("data.BK2"), {'2'});
  const FileSet before = test_support::SnapshotFolder(dir_.path());
  TempDir other;
  const std::string link = other.File("two.dat");
  ASSERT_EQ(::link(path_.c_str(), link.c_str()), 0);
  ASSERT_TRUE(SaveKilled(path_, 2, AtTheCut));
  EXPECT_GT(FileLength(path_), storage::kJournalOffset);  // the journal is in the file
  EXPECT_EQ(ReadFileBytes(dir_.File("data.BK1")), before.at("data.dat"));  // rotated
  EXPECT_EQ(other.List(), std::vector<std::string>{"two.dat"});  // nothing beside the other name

  {
    UI_STORAGE reader(link.c_str(), 0);
    ASSERT_EQ(reader.error, 0);
    UI_STORAGE_ITEM big(&reader, "~UI_ICON~BIG", 0, ITEM_READ);
    EXPECT_EQ(big.error, STORAGE_ERROR_NOT_FOUND);
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
      UI_STORAGE::lockTimeoutMilliseconds = 0;
      UI_STORAGE writer(path_.c_str(), STORAGE_WRITE);
      ::_exit(writer.error == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(test_support::SnapshotFolder(dir_.path()), before);
  EXPECT_TRUE(Consistent(link));
}

// A save interrupted through one name is found through every other: a save
// through a hard link in another folder rolls it back first and is never
// undone by a later open through the first name.
TEST_F(CommitTest, AnInterruptedSaveIsRolledBackThroughEveryName) {
  TempDir other;
  const std::string link = other.File("two.dat");
  ASSERT_EQ(::link(path_.c_str(), link.c_str()), 0);
  const Bytes saved = ReadFileBytes(path_);
  for (bool atTheCut : {false, true}) {
    SCOPED_TRACE(atTheCut ? "killed at the cut" : "killed writing in place");
    WriteFileBytes(path_, saved);
    bool wrote = false;
    ASSERT_TRUE(SaveKilled(path_, 0, [&](const char* call, off_t at) {
      if (atTheCut) return AtTheCut(call, at);
      if (std::strcmp(call, "PWrite") == 0 && at < storage::kJournalOffset) {
        if (wrote) return true;  // the second write in place
        wrote = true;
      }
      return false;
    }));
    {
      UI_STORAGE writer(link.c_str(), STORAGE_WRITE);
      ASSERT_EQ(writer.error, 0);
      ASSERT_TRUE(WriteObject(writer, "~UI_ICON~THREE", Pattern(5000, 4)));
      ASSERT_EQ(writer.SaveStorage(0), 0);
    }
    UI_STORAGE reader(path_.c_str(), 0);
    ASSERT_EQ(reader.error, 0);
    UI_STORAGE_ITEM three(&reader, "~UI_ICON~THREE", 0, ITEM_READ);
    EXPECT_EQ(three.error, 0);
    UI_STORAGE_ITEM big(&reader, "~UI_ICON~BIG", 0, ITEM_READ);
    EXPECT_EQ(big.error, STORAGE_ERROR_NOT_FOUND);
    EXPECT_TRUE(Consistent(path_));
  }
}

// Journal frames written from the format: 224 stream bytes each, then
// "STOWJNL3", the nonce, the old length, the checksums of the old storage's
// first and last blocks, and the FNV-1a checksum of the frame's index (4
// bytes, little-endian) followed by its bytes 0..251.
uint32_t Fnv(const uint8_t* bytes, size_t count, uint32_t hash = 2166136261u) {
  for (size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}
void PutLe32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
void Reseal(uint8_t* frame, uint32_t index) {
  uint8_t position[4];
  PutLe32(position, index);
  PutLe32(frame + 252, Fnv(frame, 252, Fnv(position, 4)));
}
void SealFrame(uint8_t* frame, uint32_t index, uint32_t oldLength, uint32_t head, uint32_t last) {
  std::memcpy(frame + 224, "STOWJNL3", 8);
  PutLe32(frame + 232, 0x5eed1234u);
  PutLe32(frame + 236, 0x0badcafeu);
  PutLe32(frame + 240, oldLength);
  PutLe32(frame + 244, head);
  PutLe32(frame + 248, last);
  Reseal(frame, index);
}
// A complete journal of no records and no generations that puts the file
// back to `oldLength`, its block checksums as the file shows them.
Bytes CraftedJournal(const Bytes& file, uint32_t oldLength) {
  Bytes frame(256, 0);
  PutLe32(&frame[0], oldLength);
  PutLe32(&frame[4], oldLength);  // new length: nothing appended
  auto sum = [&](uint32_t block) {
    const size_t at = size_t{block} * 256;
    const size_t end = std::min<size_t>(oldLength, at + 256);
    return end <= at || at >= file.size() ? Fnv(nullptr, 0) : Fnv(&file[at], std::min(end, file.size()) - at);
  };
  SealFrame(frame.data(), 0, oldLength, sum(0), oldLength == 0 ? sum(0) : sum((oldLength - 1) / 256));
  return frame;
}

// A journal cut short (or damaged) was being written before the file was
// touched: the next open cuts it away and uses the storage as it was; no
// byte of it is ever taken for a block or written back. A tail past 16 MiB
// in which no frame holds is no journal: the file is no storage, left as it is.
TEST_F(CommitTest, TornJournalIsCutAwayUnused) {
  const Bytes saved = ReadFileBytes(path_);
  // Killed at the journal's flush: the journal is whole, the storage untouched.
  ASSERT_TRUE(SaveKilled(path_, 0, [](const char* call, off_t) { return std::strcmp(call, "Fsync") == 0; }));
  const Bytes whole = ReadFileBytes(path_);
  const size_t journal = static_cast<size_t>(storage::kJournalOffset);
  ASSERT_GT(whole.size(), journal + 3 * 256);
  ASSERT_TRUE(std::equal(saved.begin(), saved.end(), whole.begin()));
  const size_t frames = (whole.size() - journal) / 256;
  struct Case {
    std::string what;
    std::function<void(Bytes&)> tear;
  };
  const Case cases[] = {
      {"the last frame lost", [&](Bytes& b) { b.erase(b.end() - 256, b.end()); }},
      {"all but the first frame lost", [&](Bytes& b) { b.resize(journal + 256); }},
      {"the first frame lost (zeros)",
       [&](Bytes& b) {
         for (size_t i = journal; i < journal + 256; ++i) b[i] = 0;
       }},
      {"every frame but the last lost",
       [&](Bytes& b) {
         for (size_t i = journal; i + 256 < b.size(); ++i) b[i] = 0;
       }},
      {"the original length altered",
       [&](Bytes& b) { b[journal + 0] ^= 0x01; }},
      {"a generation altered", [&](Bytes& b) { b[journal + 24] ^= 0x40; }},
      {"a record's original altered", [&](Bytes& b) { b[journal + 256 + 100] ^= 0x10; }},
      {"a frame's length altered", [&](Bytes& b) { b[journal + 256 * (frames - 1) + 240] ^= 0x01; }},
      {"a frame moved", [&](Bytes& b) { std::copy_n(b.begin() + journal + 256, 256, b.begin() + journal + 512); }},
      // Another commit's frame (its own nonce, another original), its
      // checksum right for its place.
      {"a middle frame of another commit",
       [&](Bytes& b) {
         uint8_t* frame = &b[journal + 256 * (frames / 2)];
         frame[100] ^= 0x10;
         frame[232] ^= 0x01;
         Reseal(frame, static_cast<uint32_t>(frames / 2));
       }},
      {"half a frame past the last", [&](Bytes& b) { b.resize(b.size() + 128); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes torn = whole;
    c.tear(torn);
    WriteFileBytes(path_, torn);
    {
      UI_STORAGE storage(path_.c_str(), 0);
      EXPECT_EQ(storage.error, 0);
    }
    EXPECT_EQ(ReadFileBytes(path_), saved);
  }
  // Zeros (or anything else) past 16 MiB.
  Bytes foreign = saved;
  foreign.resize(journal + 4096, 0);
  foreign.back() = 'x';
  for (uint16_t flags : {uint16_t{0}, STORAGE_WRITE}) {
    WriteFileBytes(path_, foreign);
    UI_STORAGE storage(path_.c_str(), flags);
    EXPECT_EQ(storage.error, STORAGE_ERROR_INVALID);
    EXPECT_EQ(ReadFileBytes(path_), foreign);
  }
}

// A tail past 16 MiB whose frames hold but that is not this file's own
// interrupted save (another storage's genuine journal, crafted frames, one
// valid frame in junk) is never rolled back nor cut away: every opener,
// reader or writer (one that may create too), fails with 1011, and the file
// and the folder stay byte for byte.
TEST_F(CommitTest, AJournalNotBoundToTheFileChangesNothing) {
  const Bytes saved = ReadFileBytes(path_);
  const size_t journal = static_cast<size_t>(storage::kJournalOffset);
  // Another storage's interrupted save: killed at its cut (complete) and at
  // its journal's flush, the last frame then lost (torn).
  TempDir otherDir;
  const std::string other = otherDir.File("other.dat");
  auto foreignTail = [&](bool complete) {
    MakeStorage(other);
    {
      UI_STORAGE storage(other.c_str(), STORAGE_WRITE);
      EXPECT_TRUE(WriteObject(storage, "~UI_ICON~OTHER", Pattern(9000, 5)));
      EXPECT_EQ(storage.SaveStorage(0), 0);
    }
    EXPECT_TRUE(SaveKilled(other, 2, complete ? AtTheCut : [](const char* call, off_t) {
      return std::strcmp(call, "Fsync") == 0;
    }));
    Bytes bytes = ReadFileBytes(other);
    EXPECT_GT(bytes.size(), journal + 512);
    Bytes tail(bytes.begin() + static_cast<std::ptrdiff_t>(journal), bytes.end());
    if (!complete) tail.resize(tail.size() - 256);
    return tail;
  };
  Bytes junk = Pattern(4096, 77);
  {
    Bytes frame(256, 0);
    SealFrame(frame.data(), 3, 256, 0, 0);
    std::copy(frame.begin(), frame.end(), junk.begin() + 3 * 256);
  }
  const struct Case {
    std::string what;
    Bytes tail;
  } cases[] = {
      {"another storage's complete journal", foreignTail(true)},
      {"another storage's torn journal", foreignTail(false)},
      {"crafted frames, old length 0", CraftedJournal(saved, 0)},
      {"crafted frames, old length 1000", CraftedJournal(saved, 1000)},
      {"crafted frames, old length 8 MiB, other block checksums", [] {
         Bytes frame(256, 0);
         PutLe32(&frame[0], 8u << 20);
         PutLe32(&frame[4], 8u << 20);
         SealFrame(frame.data(), 0, 8u << 20, 0, 0);
         return frame;
       }()},
      {"one valid frame in junk", junk},
  };
  WriteFileBytes(dir_.File("data.BK1"), {'1'});
  for (const Case& c : cases) {
    for (uint16_t flags : {uint16_t{0}, STORAGE_WRITE, STORAGE_OPEN_OR_CREATE}) {
      SCOPED_TRACE(c.what + ", flags " + std::to_string(flags));
      // The storage, a hole to 16 MiB, the tail.
      WriteFileBytes(path_, saved);
      int fd = ::open(path_.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, c.tail.data(), c.tail.size(), storage::kJournalOffset),
                static_cast<ssize_t>(c.tail.size()));
      ::close(fd);
      {
        UI_STORAGE storage(path_.c_str(), flags);
        EXPECT_EQ(storage.error, STORAGE_ERROR_FOREIGN_TAIL);
      }
      // The storage, nothing written into the hole, the tail; nothing beside.
      EXPECT_EQ(FileLength(path_), storage::kJournalOffset + static_cast<off_t>(c.tail.size()));
      Bytes below(saved.size()), hole(journal - saved.size()), tail(c.tail.size());
      fd = ::open(path_.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::pread(fd, below.data(), below.size(), 0), static_cast<ssize_t>(below.size()));
      EXPECT_EQ(::pread(fd, hole.data(), hole.size(), static_cast<off_t>(saved.size())),
                static_cast<ssize_t>(hole.size()));
      EXPECT_EQ(::pread(fd, tail.data(), tail.size(), storage::kJournalOffset), static_cast<ssize_t>(tail.size()));
      ::close(fd);
      EXPECT_EQ(below, saved);
      EXPECT_TRUE(std::all_of(hole.begin(), hole.end(), [](uint8_t b) { return b == 0; }));
      EXPECT_EQ(tail, c.tail);
      EXPECT_EQ(dir_.List(), (std::vector<std::string>{"data.BK1", "data.dat"}));
      EXPECT_EQ(ReadFileBytes(dir_.File("data.BK1")), Bytes{'1'});
    }
  }
  EXPECT_NE(StorageErrorText(STORAGE_ERROR_FOREIGN_TAIL).find("stowtool recover"), std::string::npos);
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

// A power cut at each flush of an open that rolls a save back (the writes
// since the file's last flush lost, kept, or kept in part and torn, the cut
// and the originals in any order): the open after it finds the old storage
// byte for byte. The originals must be flushed before the cut that ends
// the rollback takes the journal away.
TEST_F(CommitTest, PowerCutDuringARollbackLeavesTheOldStorage) {
  const Bytes saved = ReadFileBytes(path_);
  ASSERT_TRUE(SaveKilled(path_, 0, AtTheCut));
  // The interrupted file: its storage below (the blocks written in place),
  // a hole, the journal.
  const Bytes whole = ReadFileBytes(path_);
  const size_t journal = static_cast<size_t>(storage::kJournalOffset);
  const size_t below = 1 << 20;
  ASSERT_TRUE(std::all_of(whole.begin() + below, whole.begin() + journal, [](uint8_t b) { return b == 0; }));
  const Bytes storagePart(whole.begin(), whole.begin() + below);
  const Bytes journalPart(whole.begin() + journal, whole.end());
  auto restore = [&] {
    WriteFileBytes(path_, storagePart);
    int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, journalPart.data(), journalPart.size(), storage::kJournalOffset),
              static_cast<ssize_t>(journalPart.size()));
    ::close(fd);
  };
  auto recover = [&](storage::HostFileSystem& host) {
    ScopedHost installed(host);
    UI_STORAGE storage(path_.c_str(), STORAGE_WRITE);
    return storage.error == 0;
  };
  restore();
  PowerCutHost probe(0, PowerCutHost::Loss::kNone, 0);
  ASSERT_TRUE(recover(probe));
  const int fsyncs = probe.fsyncs();
  ASSERT_GE(fsyncs, 1);
  ASSERT_EQ(ReadFileBytes(path_), saved);
  for (int cutAt = 1; cutAt <= fsyncs; ++cutAt) {
    for (auto loss : {PowerCutHost::Loss::kAll, PowerCutHost::Loss::kNone, PowerCutHost::Loss::kTorn}) {
      for (unsigned seed = 1; seed <= (loss == PowerCutHost::Loss::kTorn ? 4u : 1u); ++seed) {
        SCOPED_TRACE("cut at fsync " + std::to_string(cutAt) + ", loss " +
                     std::to_string(static_cast<int>(loss)) + ", seed " + std::to_string(seed));
        restore();
        PowerCutHost host(cutAt, loss, seed);
        EXPECT_FALSE(recover(host));
        host.ApplyCut();
        {
          UI_STORAGE next(path_.c_str(), 0);  // rolls back what is left
          EXPECT_EQ(next.error, 0);
        }
        EXPECT_EQ(ReadFileBytes(path_), saved);
      }
    }
  }
}

// A new storage's first save: a power cut at each fsync, with the folder's
// entries since its last flush lost, kept, or kept in part. A save that
// returned left the file under its name, whole; else there is no storage or
// an empty file.
TEST_F(CommitTest, PowerCutDuringTheFirstSaveOfANewStorage) {
  const std::string name = dir_.File("new.dat");
  auto run = [&](storage::HostFileSystem& host) {
    ScopedHost installed(host);
    UI_STORAGE storage(name.c_str(), STORAGE_WRITE | STORAGE_CREATE);
    return storage.error == 0 && storage.MakeDirectory("UI_ICON") == 0 &&
           WriteObject(storage, "~UI_ICON~ONE", Pattern(3000, 1)) && storage.SaveStorage(0) == 0;
  };
  PowerCutHost probe(0, PowerCutHost::Loss::kNone, 0);
  ASSERT_TRUE(run(probe));
  const Bytes saved = test_support::WithoutTimes(ReadFileBytes(name));
  const int fsyncs = probe.fsyncs();
  for (int cutAt = 1; cutAt <= fsyncs + 1; ++cutAt) {
    for (auto loss : {PowerCutHost::Loss::kAll, PowerCutHost::Loss::kNone, PowerCutHost::Loss::kTorn}) {
      SCOPED_TRACE("cut at fsync " + std::to_string(cutAt) + ", loss " + std::to_string(static_cast<int>(loss)));
      ::unlink(name.c_str());
      PowerCutHost host(cutAt, loss, static_cast<unsigned>(cutAt));
      const bool ok = run(host);
      host.ApplyCut();
      { UI_STORAGE next(name.c_str(), STORAGE_WRITE); }  // the next open recovers
      if (ok) {
        ASSERT_TRUE(test_support::FileExists(name));
        EXPECT_EQ(test_support::WithoutTimes(ReadFileBytes(name)), saved);
      } else if (test_support::FileExists(name)) {
        const Bytes now = ReadFileBytes(name);
        EXPECT_TRUE(now.empty() || test_support::WithoutTimes(now) == saved);
      }
    }
  }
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

  // An interrupted save of root's, met by nobody reading.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_EQ(::chown(path_.c_str(), 0, 0), 0);
  ASSERT_TRUE(SaveKilled(path_, 0, AtTheCut));
  const Bytes interrupted = ReadFileBytes(path_);
  EXPECT_EQ(AsNobody([&] {
              UI_STORAGE reader(path_.c_str(), 0);
              return reader.error == STORAGE_ERROR_RECOVERY ? 0 : 1;
            }),
            0);
  EXPECT_EQ(ReadFileBytes(path_), interrupted);
  { UI_STORAGE reader(path_.c_str(), 0); }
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

// What is not a storage (a folder too, for a writer) is refused with 22
// before any byte is read or written: only the header is ever read, and
// only from a regular file of a storage's possible length.
TEST_F(CommitTest, HeaderFirstRefusals) {
  struct Case {
    const char* what;
    std::function<std::string()> make;  // the name to open
    bool headerRead;                    // a regular file of a storage's length: its header is
                                        // read (past 16 MiB: what could be a journal)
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
      {"one block past 16 MiB (no journal there)",
       [&] {
         Bytes bytes = ReadFileBytes(path_);
         bytes.resize((size_t{65536} + 1) * 256);
         WriteFileBytes(dir_.File("big.dat"), bytes);
         return dir_.File("big.dat");
       },
       true},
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
        EXPECT_EQ(storage.error, STORAGE_ERROR_INVALID);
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

// After `cp -a` of a folder holding a save interrupted mid-rotation (every
// inode new), the copy rolls back to its own old storage with every
// generation under its own name, and its next save keeps them all.
TEST_F(CommitTest, ACopiedFolderRollsBackItsGenerations) {
  WriteFileBytes(dir_.File("data.BK1"), {'1'});
  WriteFileBytes(dir_.File("data.BK2"), {'2'});
  const FileSet before = test_support::SnapshotFolder(dir_.path());
  for (int renames : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(renames) + " renames made");
    test_support::RestoreFolder(dir_.path(), before);
    int seen = 0;
    ASSERT_TRUE(SaveKilled(path_, 2, [&](const char* call, off_t) {
      return renames < 3 ? std::strcmp(call, "Rename") == 0 && seen++ == renames : std::strcmp(call, "Fsync") == 0 && seen++ == 2;
    }));
    TempDir copy;
    const std::string command = "cp -a '" + dir_.path() + "/.' '" + copy.path() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    test_support::RestoreFolder(dir_.path(), before);  // the original is of no help
    {
      UI_STORAGE reader(copy.File("data.dat").c_str(), 0);
      ASSERT_EQ(reader.error, 0);
    }
    EXPECT_EQ(test_support::SnapshotFolder(copy.path()), before);
    UI_STORAGE writer(copy.File("data.dat").c_str(), STORAGE_WRITE);
    ASSERT_TRUE(Change(writer));
    ASSERT_EQ(writer.SaveStorage(2), 0);
    EXPECT_EQ(ReadFileBytes(copy.File("data.BK1")), before.at("data.dat"));
    EXPECT_EQ(ReadFileBytes(copy.File("data.BK2")), Bytes{'1'});
  }
}

// Whatever lies at the names a save used to write (NAME-journal, also as a
// symbolic link to a file elsewhere) is never followed, written, truncated
// or needed: the journal is inside the file.
TEST_F(CommitTest, PlantedNamesBesideTheFileAreNeverWritten) {
  TempDir elsewhere;
  const Bytes victim = Pattern(700, 5);
  WriteFileBytes(elsewhere.File("victim"), victim);
  ASSERT_EQ(::symlink(elsewhere.File("victim").c_str(), (path_ + "-journal").c_str()), 0);
  WriteFileBytes(dir_.File("data.BK1"), {'1'});
  ASSERT_EQ(::symlink(elsewhere.File("victim").c_str(), dir_.File("data.BK0").c_str()), 0);
  {
    UI_STORAGE storage(path_.c_str(), STORAGE_WRITE);
    ASSERT_EQ(storage.error, 0);
    ASSERT_TRUE(WriteObject(storage, "~UI_ICON~THREE", Pattern(900, 3)));
    ASSERT_EQ(storage.SaveStorage(1), 0);
  }
  ASSERT_TRUE(SaveKilled(path_, 1, AtTheCut));
  { UI_STORAGE reader(path_.c_str(), 0); }
  EXPECT_EQ(ReadFileBytes(elsewhere.File("victim")), victim);
  struct stat info;
  ASSERT_EQ(::lstat((path_ + "-journal").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_TRUE(Consistent(path_));
}

// A private storage's old blocks are never more readable than the file: no
// file beside it (the copy for BK1 included) is readable by others or owned
// by another user, at any point of a save. In a shared sticky folder,
// another user's files at the names a save once used stop nothing.
TEST_F(CommitTest, WhatHoldsOldBlocksIsAsPrivateAsTheFile) {
  // getpwnam's record is overwritten by the next call: copies.
  const passwd* found = ::getpwnam("nobody");
  const std::optional<passwd> nobody = found ? std::optional<passwd>(*found) : std::nullopt;
  found = ::getpwnam("daemon");
  const std::optional<passwd> daemon = found ? std::optional<passwd>(*found) : std::nullopt;
  if (::geteuid() != 0 || !nobody || !daemon) GTEST_SKIP() << "needs root and two users";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);
  ASSERT_EQ(::chown(path_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  for (const char* name : {"data.dat-journal", "data.dat-oldest"}) {
    WriteFileBytes(dir_.File(name), {'x'});
    ASSERT_EQ(::chown(dir_.File(name).c_str(), daemon->pw_uid, daemon->pw_gid), 0);
  }
  EXPECT_EQ(AsNobody([&] {
              UI_STORAGE storage(path_.c_str(), STORAGE_WRITE);
              if (storage.error != 0) return 10 + storage.error;
              if (!WriteObject(storage, "~UI_ICON~THREE", Pattern(900, 3))) return 2;
              return storage.SaveStorage(0) == 0 ? 0 : 3;
            }),
            0);
  // Killed at the rename of the copy and at the cut of a save with a
  // backup: every file there but daemon's is nobody's and private.
  for (bool atTheCut : {false, true}) {
    SCOPED_TRACE(atTheCut ? "at the cut" : "at the rename of the copy");
    EXPECT_EQ(AsNobody([&] {
                return SaveKilled(path_, 1, [&](const char* call, off_t length) {
                  return atTheCut ? AtTheCut(call, length) : std::strcmp(call, "Rename") == 0;
                }) ? 0 : 1;
              }),
              0);
    for (const std::string& name : dir_.List()) {
      struct stat info;
      ASSERT_EQ(::lstat(dir_.File(name).c_str(), &info), 0);
      if (info.st_uid == daemon->pw_uid) continue;
      EXPECT_EQ(info.st_uid, nobody->pw_uid) << name;
      EXPECT_EQ(info.st_mode & 077, 0u) << name;
    }
    EXPECT_EQ(AsNobody([&] {
                UI_STORAGE reader(path_.c_str(), 0);
                return reader.error;
              }),
              0);
  }
  EXPECT_TRUE(Consistent(path_));
}

// What a commit with backups leaves beside the file for a moment (the old
// file's copy, the oldest generation set aside) is deleted by the next
// open, a reader's too.
TEST_F(CommitTest, AReaderDeletesWhatACommitLeftBeside) {
  for (const char* name : {"data.dat-backup", "data.dat-oldest"}) {
    SCOPED_TRACE(name);
    WriteFileBytes(dir_.File(name), Pattern(512, 1));
    { UI_STORAGE reader(path_.c_str(), 0); }
    EXPECT_FALSE(test_support::FileExists(dir_.File(name)));
  }
}

// A storage created and never saved is deleted at destruction only while
// its name still leads to the file it made.
TEST_F(CommitTest, ANeverSavedStorageDeletesOnlyItsOwnFile) {
  const std::string name = dir_.File("new.dat");
  {
    UI_STORAGE created(name.c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(created.error, 0);
    ASSERT_EQ(::unlink(name.c_str()), 0);
    WriteFileBytes(name, {'m', 'i', 'n', 'e'});
  }
  EXPECT_EQ(ReadFileBytes(name), (Bytes{'m', 'i', 'n', 'e'}));
}

}  // namespace
