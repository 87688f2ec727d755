// Every input kept for the fuzz targets, run through them once: the seed
// corpora (fuzz/corpus/<target>/) and the inputs that once found a fault
// (fuzz/regressions/<target>/). A target that finds something prints it and
// aborts, which fails this test; the input's name is printed before it runs.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/targets.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Target = int (*)(const uint8_t*, size_t);

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> files;
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return files;
  while (dirent* entry = readdir(directory))
    if (entry->d_name[0] != '.') files.push_back(folder + "/" + entry->d_name);
  closedir(directory);
  std::sort(files.begin(), files.end());
  return files;
}

// Runs every kept input of the target; the number run.
size_t Replay(const std::string& name, Target target) {
  size_t count = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    for (const std::string& file : FilesIn(std::string(PIXSTOW_SOURCE_DIR) + "/fuzz/" + kind + "/" + name)) {
      std::fprintf(stderr, "%s\n", file.c_str());
      std::vector<uint8_t> bytes = test_support::ReadFileBytes(file);
      target(bytes.data(), bytes.size());
      ++count;
    }
  }
  return count;
}

TEST(FuzzReplay, Icon) { EXPECT_GT(Replay("icon", fuzz::IconTarget), 0u); }

TEST(FuzzReplay, Picture) { EXPECT_GT(Replay("picture", fuzz::PictureTarget), 0u); }

TEST(FuzzReplay, StorageWalk) { EXPECT_GT(Replay("storage_walk", fuzz::StorageWalkTarget), 0u); }

#ifdef PIXSTOW_FUZZ_WITH_CHECK
TEST(FuzzReplay, Check) { EXPECT_GT(Replay("check", fuzz::CheckTarget), 0u); }

TEST(FuzzReplay, Sequence) { EXPECT_GT(Replay("sequence", fuzz::SequenceTarget), 0u); }

TEST(FuzzReplay, Recover) { EXPECT_GT(Replay("recover", fuzz::RecoverTarget), 0u); }

TEST(FuzzReplay, Repair) { EXPECT_GT(Replay("repair", fuzz::RepairTarget), 0u); }
#endif

}  // namespace
