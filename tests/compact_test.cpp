// Compaction: everything a program observes stays, the file holds no free
// space and is no larger than its content written afresh; the layout is
// byte for byte the fresh one; damage and open handles are refused; a kill
// at any host call leaves the old or the compacted storage.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "storage/commit.hpp"
#include "storage/ui_storage.hpp"
#include "storage/upkeep.hpp"
#include "storage/ui_storage_check.hpp"
#include "tests/support/faulty_host.hpp"
#include "tests/support/reliability.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/storage_changes.hpp"
#include "tests/support/storage_tree.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::InodeFields;
using test_support::ReadFileBytes;
using test_support::ReadTree;
using test_support::StorageTree;
using test_support::TempDir;
using test_support::TreeDifference;

std::string Problems(const std::string& path) {
  storage::CheckReport report = storage::CheckStorage(path);
  std::string text = report.status == 0 ? "" : "status " + std::to_string(report.status) + " " + report.error;
  for (const auto& p : report.problems) text += "\n  " + p.kind + ": " + p.detail;
  return text;
}

// Makes the flush after the cut of the save that `log` recorded fail and,
// with `rewriteFails`, the first write after it (the journal written again).
void FailAtTheCut(const std::vector<test_support::HostCallRecord>& log, bool rewriteFails,
                  test_support::FaultyHost& host) {
  int fsyncsToCut = 0, writesToCut = 0;
  for (const auto& call : log) {
    if (call.kind == test_support::HostCall::kTruncate) break;
    fsyncsToCut += call.kind == test_support::HostCall::kFsync;
    writesToCut += call.kind == test_support::HostCall::kPWrite;
  }
  host.Add(test_support::FailCall(test_support::HostCall::kFsync, fsyncsToCut + 1, EIO));
  if (rewriteFails) host.Add(test_support::FailCall(test_support::HostCall::kPWrite, writesToCut + 1, ENOSPC));
}

void MakeChanged(const std::string& path, uint32_t seed, int steps) {
  ::unlink(path.c_str());
  UI_STORAGE storage(path.c_str(), STORAGE_WRITE | STORAGE_CREATE);
  ASSERT_EQ(storage.error, 0);
  test_support::RandomChanges(storage, seed, steps);
  // Some objects go, so that there is free space to give back.
  for (const char* dir : {"~", "~D1~", "~D2~"})
    for (int i = 0; i < 12; i += 2) storage.EraseObject((std::string(dir) + "O" + std::to_string(i)).c_str());
  storage.error = 0;
  ASSERT_EQ(storage.SaveStorage(0), 0);
}

TEST(Compact, KeepsWhatAProgramSeesAfterRandomChanges) {
  TempDir dir;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string path = dir.File("c.dat");
    MakeChanged(path, seed, 160);
    const StorageTree before = ReadTree(path);
    ASSERT_EQ(before.error, "");
    CompactReport report;
    {
      UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
      ASSERT_EQ(storage.error, 0);
      const uint16_t openCount = storage.header->openCount;
      ASSERT_EQ(storage.Compact(0, false, report), 0) << storage.error << " " << storage.saveError;
      EXPECT_EQ(storage.header->openCount, openCount);
      // The same storage object goes on working on the compacted content.
      EXPECT_EQ(TreeDifference(before, ReadTree(storage)), "");
      test_support::RandomChanges(storage, seed + 100, 20);
      ASSERT_EQ(storage.SaveStorage(0), 0);
    }
    EXPECT_EQ(Problems(path), "");
    EXPECT_LE(report.newLength, report.oldLength);
    EXPECT_EQ(report.newLength % 256, 0u);

    // Compacted again from the original: identical tree, no free space, not
    // larger than the content written afresh in the same order.
    MakeChanged(path, seed, 160);
    const StorageTree again = ReadTree(path);  // times may differ from the first round's
    {
      UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
      ASSERT_EQ(storage.Compact(0, false, report), 0);
    }
    EXPECT_EQ(TreeDifference(again, ReadTree(path)), "");
    storage::CheckReport check = storage::CheckStorage(path);
    EXPECT_EQ(check.status, 0) << Problems(path);
    EXPECT_EQ(check.freeBlocks, 0u);
    EXPECT_LT(check.inodesFree, 16u);
    EXPECT_EQ(ReadFileBytes(path).size(), report.newLength);
    test_support::WriteFresh(dir.File("fresh.dat"), again);
    EXPECT_LE(report.newLength, ReadFileBytes(dir.File("fresh.dat")).size());
  }
}

// A storage of one object "A" (300 bytes, ID 7) left after another was
// erased compacts to: header, inode block 0 (root; A as inode 1; inodes 2 to
// 15 free, linked in order), the root's 34 bytes, A's two blocks.
TEST(Compact, LaysTheStorageOutAfresh) {
  TempDir dir;
  const std::string path = dir.File("a.dat");
  std::vector<uint8_t> a(300);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i ^ 0x5A);
  {
    UI_STORAGE storage(path.c_str(), STORAGE_WRITE | STORAGE_CREATE);
    {
      UI_STORAGE_ITEM x(&storage, "X", 0, ITEM_WRITE | ITEM_CREATE);
      std::vector<uint8_t> filler(3000, 1);
      ASSERT_EQ(x.WriteBytes(filler.data(), 3000), 3000);
    }
    {
      UI_STORAGE_ITEM item(&storage, "A", 7, ITEM_WRITE | ITEM_CREATE);
      ASSERT_EQ(item.WriteBytes(a.data(), 300), 300);
    }
    ASSERT_EQ(storage.EraseObject("X"), 0);
    ASSERT_EQ(storage.SaveStorage(0), 0);
  }
  const test_support::StorageReader old = test_support::StorageReader::FromFile(path);
  const InodeFields oldRoot = old.Inode(0).value();
  const InodeFields oldA = old.Inode(2).value();  // X took inode 1
  CompactReport report;
  {
    UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
    ASSERT_EQ(storage.Compact(0, false, report), 0);
  }

  test_support::HeaderFields header = old.Header();
  header.openCount = static_cast<uint16_t>(header.openCount + 1);  // the compaction's own open
  header.freeInodeHead = 2;
  header.freeBlockHead = 0;
  header.inodeTable = {};
  header.inodeTable[0] = 1;
  std::vector<uint8_t> expected = test_support::EncodeHeader(header);
  std::vector<uint8_t> unit = test_support::FreshInodeBlockBytes(0);
  InodeFields root = oldRoot;
  root.size = 34;
  root.direct = {};
  root.direct[0] = 5;
  root.links = 0x8002;
  InodeFields object = oldA;
  object.direct = {};
  object.direct[0] = 6;
  object.direct[1] = 7;
  object.links = 1;
  std::vector<uint8_t> r = test_support::EncodeInode(root), o = test_support::EncodeInode(object);
  std::copy(r.begin(), r.end(), unit.begin());
  std::copy(o.begin(), o.end(), unit.begin() + 64);
  expected.insert(expected.end(), unit.begin(), unit.end());
  std::vector<test_support::EntryFields> entries = test_support::DotEntries(0, 0);
  entries.push_back(test_support::Entry(1, "A", 7));
  std::vector<uint8_t> content = test_support::EncodeEntries(entries);
  content.resize(256);
  expected.insert(expected.end(), content.begin(), content.end());
  a.resize(512);
  expected.insert(expected.end(), a.begin(), a.end());
  std::vector<uint8_t> actual = ReadFileBytes(path);
  actual.resize(std::max(actual.size(), expected.size()));
  // Bytes past an object's size are undefined: only A's 300 are compared.
  std::fill(actual.begin() + 7 * 256 + 44, actual.begin() + 8 * 256, 0);
  std::fill(expected.begin() + 7 * 256 + 44, expected.begin() + 8 * 256, 0);
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(report.newLength, 8u * 256);
}

// The example of many icons stored and most removed: the file shrinks to
// what the remaining ones need.
TEST(Compact, ShrinksAStorageOfManyRemovedIcons) {
  TempDir dir;
  const std::string path = dir.File("icons.dat");
  {
    UI_STORAGE storage(path.c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(storage.MakeDirectory("~UI_ICON"), 0);
    std::vector<uint8_t> icon(1028, 9);
    for (int i = 0; i < 3000; ++i) {
      UI_STORAGE_ITEM item(&storage, ("~UI_ICON~I" + std::to_string(i)).c_str(), 0, ITEM_WRITE | ITEM_CREATE);
      ASSERT_EQ(item.WriteBytes(icon.data(), 1028), 1028);
    }
    for (int i = 0; i < 3000; ++i)
      if (i % 10 != 0) {
        ASSERT_EQ(storage.EraseObject(("~UI_ICON~I" + std::to_string(i)).c_str()), 0);
      }
    ASSERT_EQ(storage.SaveStorage(0), 0);
  }
  const StorageTree before = ReadTree(path);
  CompactReport report;
  {
    UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
    ASSERT_EQ(storage.Compact(0, false, report), 0);
  }
  EXPECT_EQ(TreeDifference(before, ReadTree(path)), "");
  test_support::WriteFresh(dir.File("fresh.dat"), before);
  const size_t fresh = ReadFileBytes(dir.File("fresh.dat")).size();
  EXPECT_LE(report.newLength, fresh);
  EXPECT_LT(report.newLength, report.oldLength / 5);
  std::printf("3000 icons, 2700 removed: %u -> %u bytes (fresh %zu)\n", report.oldLength, report.newLength, fresh);
}

TEST(Compact, DryRunDamageAndOpenHandlesChangeNothing) {
  TempDir dir;
  const std::string path = dir.File("d.dat");
  MakeChanged(path, 5, 80);
  const std::vector<uint8_t> original = ReadFileBytes(path);
  CompactReport report;
  {
    UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
    ASSERT_EQ(storage.Compact(0, true, report), 0);
    EXPECT_LT(report.newLength, report.oldLength);
  }
  EXPECT_EQ(ReadFileBytes(path), original);
  {
    UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
    UI_STORAGE_ITEM open(&storage, "~D1", 0, ITEM_READ);
    storage.error = 0;
    EXPECT_EQ(storage.Compact(0, false, report), -1);
    EXPECT_EQ(storage.error, STORAGE_ERROR_DENIED);
  }
  {
    UI_STORAGE storage(path.c_str(), 0);
    EXPECT_EQ(storage.Compact(0, false, report), -1);
    EXPECT_EQ(storage.error, STORAGE_ERROR_DENIED);
  }
  EXPECT_EQ(ReadFileBytes(path), original);

  // A wrong link count is damage: laying the storage out afresh would hide it.
  std::vector<uint8_t> damaged = original;
  test_support::StorageReader reader(damaged);
  const size_t rootAt = size_t{reader.InodeBlock(0).value()} * 256;
  test_support::PutLe16(damaged, rootAt + 0x3C, 0x8009);
  test_support::WriteFileBytes(path, damaged);
  {
    UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
    ASSERT_EQ(storage.error, 0);
    EXPECT_EQ(storage.Compact(0, false, report), -1);
    EXPECT_EQ(storage.error, STORAGE_ERROR_CORRUPT);
  }
  EXPECT_EQ(ReadFileBytes(path), damaged);
}

TEST(Compact, KeepsTheOldFileAsABackup) {
  TempDir dir;
  const std::string path = dir.File("b.dat");
  MakeChanged(path, 9, 100);
  const std::vector<uint8_t> original = ReadFileBytes(path);
  CompactReport report;
  {
    UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
    ASSERT_EQ(storage.Compact(2, false, report), 0);
  }
  EXPECT_EQ(ReadFileBytes(dir.File("b.BK1")), original);
  EXPECT_EQ(Problems(path), "");
}

// Kills the process before each host call of a compaction (and lets one run
// finish): the next open finds the old storage or the compacted one, byte
// for byte, and a backup, when there is one, is the old file.
class KillingHost final : public storage::ForwardingHost {
 public:
  explicit KillingHost(int killAt) : killAt_(killAt) {}
  int Open(const char* p, int f, mode_t m) override { return Tick(), ForwardingHost::Open(p, f, m); }
  int Close(int fd) override { return Tick(), ForwardingHost::Close(fd); }
  ssize_t PRead(int fd, void* b, size_t c, off_t o) override { return Tick(), ForwardingHost::PRead(fd, b, c, o); }
  ssize_t PWrite(int fd, const void* b, size_t c, off_t o) override {
    return Tick(), ForwardingHost::PWrite(fd, b, c, o);
  }
  off_t SeekEnd(int fd) override { return Tick(), ForwardingHost::SeekEnd(fd); }
  int Fsync(int fd) override { return Tick(), ForwardingHost::Fsync(fd); }
  int Truncate(int fd, off_t l) override { return Tick(), ForwardingHost::Truncate(fd, l); }
  int Allocate(int fd, off_t o, off_t l) override { return Tick(), ForwardingHost::Allocate(fd, o, l); }
  int Fstat(int fd, struct stat* i) override { return Tick(), ForwardingHost::Fstat(fd, i); }
  int Fchmod(int fd, mode_t m) override { return Tick(), ForwardingHost::Fchmod(fd, m); }
  int Stat(const char* p, struct stat* i) override { return Tick(), ForwardingHost::Stat(p, i); }
  int Rename(const char* a, const char* b) override { return Tick(), ForwardingHost::Rename(a, b); }
  int Unlink(const char* p) override { return Tick(), ForwardingHost::Unlink(p); }
  int Link(const char* a, const char* b) override { return Tick(), ForwardingHost::Link(a, b); }
  ssize_t CopyRange(int a, off_t ao, int b, off_t bo, size_t c) override {
    return Tick(), ForwardingHost::CopyRange(a, ao, b, bo, c);
  }
  int Lock(int fd, short t, off_t s, off_t l) override { return Tick(), ForwardingHost::Lock(fd, t, s, l); }
  int TestLock(int fd, short t, off_t s, off_t l) override { return Tick(), ForwardingHost::TestLock(fd, t, s, l); }
  int RealPath(const char* p, std::string& r) override { return Tick(), ForwardingHost::RealPath(p, r); }
  int calls = 0;

 private:
  void Tick() {
    if (++calls == killAt_) raise(SIGKILL);
  }
  int killAt_;
};

int CompactIn(const std::string& path) {
  UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
  CompactReport report;
  return storage.error == 0 ? storage.Compact(1, false, report) : -1;
}

TEST(Compact, KilledAtEveryHostCallLeavesTheOldOrTheCompactedStorage) {
  TempDir source;
  MakeChanged(source.File("k.dat"), 3, 60);
  const test_support::FileSet before = test_support::SnapshotFolder(source.path());
  const std::vector<uint8_t> oldBytes = before.at("k.dat");

  TempDir reference;
  test_support::RestoreFolder(reference.path(), before);
  KillingHost probe(0);
  storage::HostFileSystem* previous = storage::SetHost(&probe);
  ASSERT_EQ(CompactIn(reference.File("k.dat")), 0);
  storage::SetHost(previous);
  const std::vector<uint8_t> newBytes = ReadFileBytes(reference.File("k.dat"));
  ASSERT_LT(newBytes.size(), oldBytes.size());

  int problems = 0;
  for (int n = 1; n <= probe.calls + 1 && problems < 10; ++n) {
    TempDir folder;
    test_support::RestoreFolder(folder.path(), before);
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      KillingHost host(n);
      storage::SetHost(&host);
      _exit(CompactIn(folder.File("k.dat")) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WIFSIGNALED(status), n <= probe.calls) << n;
    { UI_STORAGE recovery(folder.File("k.dat").c_str(), STORAGE_WRITE); }
    const test_support::FileSet now = test_support::SnapshotFolder(folder.path());
    const std::vector<uint8_t>& bytes = now.at("k.dat");
    std::string problem;
    if (bytes != oldBytes && bytes != newBytes) problem = "the file is neither the old nor the compacted one";
    for (const auto& [name, content] : now)
      if (name != "k.dat" && !(name == "k.BK1" && content == oldBytes)) problem += " stray file " + name;
    if (problem.empty()) problem = Problems(folder.File("k.dat"));
    if (!problem.empty()) {
      ADD_FAILURE() << "killed before call " << n << " of " << probe.calls << ": " << problem;
      ++problems;
    }
  }
  std::printf("compaction: %d kill points\n", probe.calls + 1);
}

// Keeps, at each flush of a file longer than 16 MiB, what lies past 16 MiB:
// the journal as the commit wrote it.
class JournalWatcher final : public storage::ForwardingHost {
 public:
  explicit JournalWatcher(storage::HostFileSystem* target) : ForwardingHost(target) {}
  int Fsync(int fd) override {
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > storage::kJournalOffset) {
      std::vector<uint8_t> tail(static_cast<size_t>(info.st_size - storage::kJournalOffset));
      if (::pread(fd, tail.data(), tail.size(), storage::kJournalOffset) == static_cast<ssize_t>(tail.size()))
        journals.push_back(std::move(tail));
    }
    return ForwardingHost::Fsync(fd);
  }
  std::vector<std::vector<uint8_t>> journals;
};

uint32_t Le32(const uint8_t* in) {
  return in[0] | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

// A journal's lengths and record block numbers, read from its format:
// 256-byte frames of 224 stream bytes; the stream's header (old length, new
// length, records, generations, flags, name length), 12 bytes per identity
// (the copy's and each generation's), the name, then per record its block
// number and 256 original bytes.
struct JournalView {
  uint32_t oldLength = 0, newLength = 0;
  std::vector<uint32_t> blocks;
};
JournalView ViewJournal(const std::vector<uint8_t>& tail) {
  std::vector<uint8_t> stream;
  for (size_t at = 0; at + 256 <= tail.size(); at += 256) stream.insert(stream.end(), &tail[at], &tail[at] + 224);
  JournalView view;
  if (stream.size() < 24) return view;
  view.oldLength = Le32(&stream[0]);
  view.newLength = Le32(&stream[4]);
  const size_t records = Le32(&stream[8]);
  size_t at = 24 + (Le32(&stream[12]) + 1) * 12 + Le32(&stream[20]);
  for (size_t i = 0; i < records && at + 260 <= stream.size(); ++i, at += 260) view.blocks.push_back(Le32(&stream[at]));
  return view;
}

// A compaction shrinks the file: its journal keeps only the blocks below the
// new length that it overwrites, read a run at a time; the blocks cut off are
// never journaled, yet a power cut at any flush, or a failed flush after the
// cut (the journal then written again, or not even that), leaves the old or
// the compacted storage.
TEST(Compact, ShrinkingSaveJournalsNoBlockItCutsOff) {
  TempDir source;
  {
    // Three quarters of the icons removed: most of the file is cut off.
    UI_STORAGE storage(source.File("k.dat").c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(storage.MakeDirectory("~UI_ICON"), 0);
    std::vector<uint8_t> icon(1028);
    for (int i = 0; i < 400; ++i) {
      for (size_t k = 0; k < icon.size(); ++k) icon[k] = static_cast<uint8_t>(i * 31 + k);
      UI_STORAGE_ITEM item(&storage, ("~UI_ICON~I" + std::to_string(i)).c_str(), 0, ITEM_WRITE | ITEM_CREATE);
      ASSERT_EQ(item.WriteBytes(icon.data(), 1028), 1028);
    }
    for (int i = 0; i < 400; ++i)
      if (i % 4 != 0) {
        ASSERT_EQ(storage.EraseObject(("~UI_ICON~I" + std::to_string(i)).c_str()), 0);
      }
    ASSERT_EQ(storage.SaveStorage(0), 0);
  }
  const test_support::FileSet before = test_support::SnapshotFolder(source.path());
  const std::vector<uint8_t>& oldBytes = before.at("k.dat");

  TempDir reference;
  test_support::RestoreFolder(reference.path(), before);
  test_support::FaultyHost counter;
  JournalWatcher watcher(&counter);
  {
    test_support::ScopedHost installed(watcher);
    ASSERT_EQ(CompactIn(reference.File("k.dat")), 0);
  }
  const test_support::FileSet after = test_support::SnapshotFolder(reference.path());
  const std::vector<uint8_t> newBytes = test_support::WithoutTimes(after.at("k.dat"));
  ASSERT_LT(newBytes.size() * 2, oldBytes.size());

  // Flushed after the journal's write and after the blocks' (the same journal).
  ASSERT_EQ(watcher.journals.size(), 2u);
  EXPECT_EQ(watcher.journals[0], watcher.journals[1]);
  const JournalView journal = ViewJournal(watcher.journals[0]);
  EXPECT_EQ(journal.oldLength, oldBytes.size());
  EXPECT_EQ(journal.newLength, newBytes.size());
  EXPECT_FALSE(journal.blocks.empty());
  for (uint32_t block : journal.blocks) EXPECT_LT(size_t{block} * 256, newBytes.size()) << block;
  // One read per run of blocks, not one per block: far fewer reads than the
  // blocks the commit compares, let alone those it cuts off.
  const int reads = counter.Count(test_support::HostCall::kPRead);
  EXPECT_LT(size_t(reads) * 4, (oldBytes.size() - newBytes.size()) / 256);
  std::printf("shrinking compaction: %zu -> %zu bytes, %zu journal records, %d host reads\n", oldBytes.size(),
              newBytes.size(), journal.blocks.size(), reads);

  auto isOldOrNew = [&](const std::string& folder) {
    test_support::FileSet now = test_support::SnapshotFolder(folder);
    if (!now.count("k.dat")) return std::string("no file");
    if (now == before) return std::string();
    if (test_support::WithoutTimes(now["k.dat"]) == newBytes && now.size() == after.size() &&
        now["k.BK1"] == after.at("k.BK1"))
      return std::string();
    return "neither the old nor the compacted storage" + Problems(folder + "/k.dat");
  };

  int cuts = 0, oldSeen = 0;
  test_support::PowerCutHost probe(0, test_support::PowerCutHost::Loss::kNone, 0);
  {
    TempDir folder;
    test_support::RestoreFolder(folder.path(), before);
    test_support::ScopedHost installed(probe);
    ASSERT_EQ(CompactIn(folder.File("k.dat")), 0);
  }
  for (int cutAt = 1; cutAt <= probe.fsyncs(); ++cutAt) {
    for (auto loss : {test_support::PowerCutHost::Loss::kAll, test_support::PowerCutHost::Loss::kNone,
                      test_support::PowerCutHost::Loss::kTorn}) {
      for (unsigned seed = 1; seed <= (loss == test_support::PowerCutHost::Loss::kTorn ? 3u : 1u); ++seed) {
        SCOPED_TRACE("power cut at fsync " + std::to_string(cutAt) + ", loss " +
                     std::to_string(static_cast<int>(loss)) + ", seed " + std::to_string(seed));
        TempDir folder;
        test_support::RestoreFolder(folder.path(), before);
        test_support::PowerCutHost host(cutAt, loss, seed);
        {
          test_support::ScopedHost installed(host);
          CompactIn(folder.File("k.dat"));
        }
        host.ApplyCut();
        { UI_STORAGE next(folder.File("k.dat").c_str(), STORAGE_WRITE); }
        EXPECT_EQ(isOldOrNew(folder.path()), "");
        oldSeen += test_support::SnapshotFolder(folder.path()) == before;
        ++cuts;
      }
    }
  }
  EXPECT_GT(oldSeen, 0);

  // The flush after the cut fails: the journal is written again, now with
  // the blocks cut off, and the save rolled back; or (its write failing too)
  // it is kept in memory and the next open rolls the file back.
  for (bool rewriteFails : {false, true}) {
    SCOPED_TRACE(rewriteFails ? "the journal cannot be written again" : "the journal is written again");
    TempDir folder;
    test_support::RestoreFolder(folder.path(), before);
    test_support::FaultyHost host;
    FailAtTheCut(counter.log, rewriteFails, host);
    {
      test_support::ScopedHost installed(host);
      UI_STORAGE storage(folder.File("k.dat").c_str(), STORAGE_WRITE);
      ASSERT_EQ(storage.error, 0);
      CompactReport report;
      EXPECT_NE(storage.Compact(1, false, report), 0);
      EXPECT_GE(host.FiredCount(), 1);
    }
    { UI_STORAGE next(folder.File("k.dat").c_str(), STORAGE_WRITE); }
    EXPECT_EQ(test_support::SnapshotFolder(folder.path()), before);
  }
  std::printf("shrinking compaction: %d power cuts (old storage after %d)\n", cuts, oldSeen);
}

// A compaction over changes not saved yet journals the file's own bytes, not
// the unsaved ones: the writer's copy of the file has the blocks those
// changes touched read back from the file. A power cut at any flush, or a
// failed flush after the cut, leaves the file as last saved or compacted.
TEST(Compact, OverUnsavedChangesRollsBackToTheFileAsSaved) {
  TempDir source;
  MakeChanged(source.File("k.dat"), 7, 120);
  const test_support::FileSet before = test_support::SnapshotFolder(source.path());
  const std::vector<uint8_t>& oldBytes = before.at("k.dat");
  auto compactChanged = [](const std::string& path) {
    UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
    if (storage.error != 0) return -1;
    test_support::RandomChanges(storage, 99, 60);
    storage.error = 0;
    CompactReport report;
    return storage.Compact(0, false, report);
  };

  TempDir reference;
  test_support::RestoreFolder(reference.path(), before);
  test_support::FaultyHost counter;
  {
    test_support::ScopedHost installed(counter);
    ASSERT_EQ(compactChanged(reference.File("k.dat")), 0);
  }
  const std::vector<uint8_t> newBytes = test_support::WithoutTimes(ReadFileBytes(reference.File("k.dat")));
  ASSERT_LT(newBytes.size(), oldBytes.size());
  // The unsaved changes are in the result: compacting the file as saved
  // gives other bytes.
  {
    TempDir unchanged;
    test_support::RestoreFolder(unchanged.path(), before);
    ASSERT_EQ(CompactIn(unchanged.File("k.dat")), 0);
    ASSERT_NE(test_support::WithoutTimes(ReadFileBytes(unchanged.File("k.dat"))), newBytes);
  }

  int oldSeen = 0, newSeen = 0;
  test_support::PowerCutHost probe(0, test_support::PowerCutHost::Loss::kNone, 0);
  {
    TempDir folder;
    test_support::RestoreFolder(folder.path(), before);
    test_support::ScopedHost installed(probe);
    ASSERT_EQ(compactChanged(folder.File("k.dat")), 0);
  }
  for (int cutAt = 1; cutAt <= probe.fsyncs(); ++cutAt) {
    for (auto loss : {test_support::PowerCutHost::Loss::kAll, test_support::PowerCutHost::Loss::kNone,
                      test_support::PowerCutHost::Loss::kTorn}) {
      SCOPED_TRACE("power cut at fsync " + std::to_string(cutAt) + ", loss " + std::to_string(static_cast<int>(loss)));
      TempDir folder;
      test_support::RestoreFolder(folder.path(), before);
      test_support::PowerCutHost host(cutAt, loss, 1);
      {
        test_support::ScopedHost installed(host);
        compactChanged(folder.File("k.dat"));
      }
      host.ApplyCut();
      { UI_STORAGE next(folder.File("k.dat").c_str(), STORAGE_WRITE); }
      const test_support::FileSet now = test_support::SnapshotFolder(folder.path());
      ASSERT_EQ(now.size(), 1u);
      if (now.at("k.dat") == oldBytes) {
        ++oldSeen;
      } else {
        EXPECT_EQ(test_support::WithoutTimes(now.at("k.dat")), newBytes) << Problems(folder.File("k.dat"));
        ++newSeen;
      }
    }
  }
  EXPECT_GT(oldSeen, 0);
  EXPECT_GT(newSeen, 0);

  // The flush after the cut fails: the file is put back as saved, the blocks
  // cut off included, whether the journal can be written again or not.
  for (bool rewriteFails : {false, true}) {
    SCOPED_TRACE(rewriteFails ? "the journal cannot be written again" : "the journal is written again");
    TempDir folder;
    test_support::RestoreFolder(folder.path(), before);
    test_support::FaultyHost host;
    FailAtTheCut(counter.log, rewriteFails, host);
    {
      test_support::ScopedHost installed(host);
      EXPECT_NE(compactChanged(folder.File("k.dat")), 0);
      EXPECT_GE(host.FiredCount(), 1);
    }
    { UI_STORAGE next(folder.File("k.dat").c_str(), STORAGE_WRITE); }
    EXPECT_EQ(test_support::SnapshotFolder(folder.path()), before);
  }
}

}  // namespace
