// The mount's file-system logic (MountedStorage) without FUSE, on the host
// seam's power-cut model: a cut at any fsync, with the writes since each
// file's last fsync lost, kept or torn, leaves a storage that the check finds
// consistent and that holds everything the last successful Sync saved (or
// what the Sync under way was saving).
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mount/mount_fs.hpp"
#include "storage/ui_storage_check.hpp"
#include "tests/support/faulty_host.hpp"
#include "tests/support/reliability.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::PowerCutHost;
using test_support::ScopedHost;
using Bytes = std::vector<uint8_t>;
// Every object of a storage by its path ("d/a"), with its bytes; a folder
// as its path and "/".
using Tree = std::map<std::string, Bytes>;

Bytes Pattern(size_t size, uint32_t seed) {
  Bytes bytes(size);
  std::mt19937 random(seed);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The tree a storage file holds, decoded from its bytes by the format.
Tree TreeOf(const std::string& file) {
  const test_support::StorageReader reader = test_support::StorageReader::FromFile(file);
  Tree tree;
  std::vector<std::pair<uint32_t, std::string>> pending{{0, ""}};
  while (!pending.empty()) {
    auto [inode, path] = pending.back();
    pending.pop_back();
    const auto entries = reader.Directory(inode);
    if (!entries) return {{"unreadable", {}}};
    for (size_t i = 2; i < entries->size(); ++i) {
      const auto& entry = (*entries)[i];
      const std::string child = path + entry.name;
      const auto fields = reader.Inode(entry.inodeNumber);
      if (!fields) return {{"unreadable", {}}};
      if (fields->links & 0x8000) {
        tree[child + "/"] = {};
        pending.push_back({entry.inodeNumber, child + "/"});
      } else {
        auto content = reader.Content(*fields);
        tree[child] = content ? *content : Bytes{'?'};
      }
    }
  }
  return tree;
}

class MountFsTest : public ::testing::Test {
 protected:
  std::string Name() const { return dir_.File("s.dat"); }
  test_support::TempDir dir_;
};

// Writes a whole new file at `path` through the mount's calls.
int WriteNew(stowtool::MountedStorage& fs, const char* path, const Bytes& bytes) {
  uint64_t handle = 0;
  if (int result = fs.Create(path, handle)) return result;
  int written = fs.Write(path, handle, reinterpret_cast<const char*>(bytes.data()), bytes.size(), 0);
  fs.Flush(handle);
  fs.Release(handle);
  return written == static_cast<int>(bytes.size()) ? 0 : -1;
}

TEST_F(MountFsTest, APowerCutAtEveryFlushKeepsWhatTheLastSyncSaved) {
  {
    UI_STORAGE made(Name().c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(made.error, 0);
    ASSERT_EQ(made.SaveStorage(0), 0);
  }
  const test_support::FileSet before = test_support::SnapshotFolder(dir_.path());
  // Three rounds of changes, each ended by a Sync; returns how many Syncs
  // succeeded (they stop at the first failure, as the cut stops the host).
  auto run = [&](storage::HostFileSystem& host) {
    ScopedHost installed(host);
    stowtool::MountedStorage fs(Name(), true, [](const std::string&) {});
    std::string message;
    if (fs.Start(message) != 0) return 0;
    int synced = 0;
    if (WriteNew(fs, "/a", Pattern(3000, 1)) != 0 || fs.Sync() != 0) return synced;
    ++synced;
    if (fs.MakeDirectory("/d") != 0 || WriteNew(fs, "/d/b", Pattern(9000, 2)) != 0 ||
        fs.Rename("/a", "/d/a2", 0) != 0 || fs.Sync() != 0)
      return synced;
    ++synced;
    if (fs.Unlink("/d/b") != 0 || fs.Truncate("/d/a2", 10, 0, false) != 0 ||
        WriteNew(fs, "/c", Pattern(40000, 3)) != 0 || fs.Sync() != 0)
      return synced;
    return ++synced;
  };
  // The states after each Sync, from a run without a cut.
  std::vector<Tree> states{TreeOf(Name())};
  PowerCutHost probe(0, PowerCutHost::Loss::kNone, 0);
  {
    ScopedHost installed(probe);
    stowtool::MountedStorage fs(Name(), true, [](const std::string&) {});
    std::string message;
    ASSERT_EQ(fs.Start(message), 0);
    ASSERT_EQ(WriteNew(fs, "/a", Pattern(3000, 1)), 0);
    ASSERT_EQ(fs.Sync(), 0);
    states.push_back(TreeOf(Name()));
    ASSERT_EQ(fs.MakeDirectory("/d"), 0);
    ASSERT_EQ(WriteNew(fs, "/d/b", Pattern(9000, 2)), 0);
    ASSERT_EQ(fs.Rename("/a", "/d/a2", 0), 0);
    ASSERT_EQ(fs.Sync(), 0);
    states.push_back(TreeOf(Name()));
    ASSERT_EQ(fs.Unlink("/d/b"), 0);
    ASSERT_EQ(fs.Truncate("/d/a2", 10, 0, false), 0);
    ASSERT_EQ(WriteNew(fs, "/c", Pattern(40000, 3)), 0);
    ASSERT_EQ(fs.Sync(), 0);
    states.push_back(TreeOf(Name()));
  }
  ASSERT_EQ(states[3].count("c"), 1u);
  ASSERT_EQ(states[3]["d/a2"], Pattern(10, 1));
  const int fsyncs = probe.fsyncs();
  ASSERT_GE(fsyncs, 6);

  int cuts = 0;
  std::vector<int> seen(states.size(), 0);
  for (int cutAt = 1; cutAt <= fsyncs + 1; ++cutAt) {
    for (auto loss : {PowerCutHost::Loss::kAll, PowerCutHost::Loss::kNone, PowerCutHost::Loss::kTorn}) {
      for (unsigned seed = 1; seed <= (loss == PowerCutHost::Loss::kTorn ? 3u : 1u); ++seed) {
        SCOPED_TRACE("cut at fsync " + std::to_string(cutAt) + ", loss " + std::to_string(static_cast<int>(loss)) +
                     ", seed " + std::to_string(seed));
        test_support::RestoreFolder(dir_.path(), before);
        for (const auto& [name, bytes] : test_support::SnapshotFolder(dir_.path()))
          if (!before.count(name)) ::unlink(dir_.File(name).c_str());
        PowerCutHost host(cutAt, loss, seed);
        const int synced = run(host);
        host.ApplyCut();
        ++cuts;
        { UI_STORAGE next(Name().c_str(), STORAGE_WRITE); }  // the next open recovers
        EXPECT_EQ(storage::CheckStorage(Name()).status, 0);
        // What the last successful Sync saved, or what the next was saving
        // when the power went (its commit may have been durable already).
        const Tree now = TreeOf(Name());
        bool matched = false;
        for (size_t state = static_cast<size_t>(synced); state < states.size() && state <= static_cast<size_t>(synced) + 1; ++state)
          if (now == states[state]) {
            matched = true;
            ++seen[state];
          }
        EXPECT_TRUE(matched) << "synced " << synced << ", the storage holds " << now.size() << " entries";
      }
    }
  }
  for (size_t state = 0; state < states.size(); ++state) EXPECT_GT(seen[state], 0) << "state " << state;
  std::printf("power cuts: %d\n", cuts);
}

// An object whose block map points past the end of the file: erasing it
// removes its entry, then cannot give its blocks back, so the change stays
// made in part. The session ends: that call and every later one get EIO,
// nothing is saved, and the file keeps its last save.
TEST_F(MountFsTest, AChangeLeftInPartEndsTheSessionAndTheFileKeepsItsLastSave) {
  {
    UI_STORAGE made(Name().c_str(), STORAGE_WRITE | STORAGE_CREATE);
    ASSERT_EQ(made.error, 0);
    for (const char* name : {"bad", "good"}) {
      UI_STORAGE_ITEM item(&made, name, 0, ITEM_WRITE | ITEM_CREATE);
      ASSERT_EQ(item.error, 0);
      const Bytes bytes = Pattern(600, 1);
      ASSERT_EQ(item.WriteBytes(bytes.data(), 600), 600);
    }
    ASSERT_EQ(made.SaveStorage(0), 0);
  }
  test_support::StorageReader reader = test_support::StorageReader::FromFile(Name());
  uint32_t bad = 0;
  const auto root = reader.Directory(0);
  ASSERT_TRUE(root.has_value());
  for (const auto& entry : *root)
    if (entry.name == "bad") bad = entry.inodeNumber;
  ASSERT_NE(bad, 0u);
  Bytes bytes = reader.bytes();
  test_support::PutLe16(bytes, size_t{*reader.InodeBlock(bad)} * 256 + (bad % 16) * 64 + 0x0C, 0xFFF0);
  test_support::WriteFileBytes(Name(), bytes);

  std::vector<std::string> log;
  stowtool::MountedStorage fs(Name(), true, [&log](const std::string& line) { log.push_back(line); });
  std::string message;
  ASSERT_EQ(fs.Start(message), 0) << message;
  ASSERT_EQ(WriteNew(fs, "/new", Pattern(100, 2)), 0);
  EXPECT_EQ(fs.Unlink("/bad"), -EIO);
  struct stat info;
  EXPECT_EQ(fs.GetAttr("/good", &info, 0), -EIO);
  uint64_t handle = 0;
  EXPECT_EQ(fs.Create("/other", handle), -EIO);
  EXPECT_EQ(fs.Sync(), -EIO);
  EXPECT_EQ(fs.Finish([] { return true; }, [](const std::string&) {}), -EIO);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("every request now fails with EIO"), std::string::npos) << log.back();
  EXPECT_EQ(test_support::ReadFileBytes(Name()), bytes);
}

}  // namespace
