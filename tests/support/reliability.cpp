// Workloads and folder comparisons for the reliability tests: see
// reliability.hpp.
#include "tests/support/reliability.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "storage/ui_storage.hpp"
#include "tests/support/storage_builder.hpp"
#include "tests/support/temp_dir.hpp"
#include "tool/command_line.hpp"
#include "image/icon_decode.hpp"
#include "tool/store_image.hpp"

namespace test_support {

// A folder that cannot be opened gives an empty set, as does one with no regular files. Keys are
// bare entry names, not paths.
FileSet SnapshotFolder(const std::string& folder) {
  FileSet files;
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return files;
  while (dirent* entry = readdir(directory)) {
    std::string path = folder + "/" + entry->d_name;
    struct stat info;
    // stat follows symbolic links, so a link to a regular file is stored under the link's name
    // with the target's bytes. Directories, including "." and "..", fail S_ISREG and are left out.
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
      files[entry->d_name] = ReadFileBytes(path);
  }
  closedir(directory);
  return files;
}

void RestoreFolder(const std::string& folder, const FileSet& files) {
  // Only writes: files already in the folder but absent from the set are neither removed nor
  // changed.
  for (const auto& [name, bytes] : files) WriteFileBytes(folder + "/" + name, bytes);
}

std::vector<uint8_t> WithoutTimes(std::vector<uint8_t> bytes) {
  // Anything shorter than one block has no complete header, so it is returned untouched.
  if (bytes.size() < kStorageBlock) return bytes;
  // Offsets 0x44 and 0x48 hold the header's created and modified times, as EncodeHeader lays them
  // out.
  PutLe32(bytes, 0x44, 0);
  PutLe32(bytes, 0x48, 0);
  StorageReader reader(bytes);
  // first is the number of each inode block's first inode, because InodeBlock divides its argument
  // by 16. The loop ends at the first inode block the tables do not name or that does not fit in
  // the file, so blocks after a gap are left alone.
  for (uint32_t first = 0;; first += 16) {
    std::optional<uint16_t> block = reader.InodeBlock(first);
    // The reader holds a copy made after the header times were cleared. Zeroing inode times in
    // bytes does not touch the tables it reads.
    if (!block || (size_t{*block} * kStorageBlock + kStorageUnit) > bytes.size()) break;
    for (size_t k = 0; k < 16; ++k) {
      size_t inode = size_t{*block} * kStorageBlock + k * 64;
      // Offsets 4 and 8 of each 64-byte inode are its created and modified times, as EncodeInode
      // lays them out. All 16 slots are cleared, free ones included.
      PutLe32(bytes, inode + 4, 0);
      PutLe32(bytes, inode + 8, 0);
    }
  }
  return bytes;
}

int OpenDescriptorCount() {
  int count = 0;
  DIR* directory = opendir("/proc/self/fd");
  // Returns -1 when /proc/self/fd cannot be listed, and callers can tell that apart from a real
  // count.
  if (directory == nullptr) return -1;
  while (dirent* entry = readdir(directory))
    if (entry->d_name[0] != '.') ++count;
  closedir(directory);
  return count - 1;  // the listing's own descriptor
}

WorkloadReport RunPixstow(const std::vector<std::string>& arguments, bool captureOutput) {
  WorkloadReport report;
  // Capture starts before anything can print. GetCapturedStdout runs on every path below, so the
  // capture never stays open.
  if (captureOutput) testing::internal::CaptureStdout();
  CommandLine line = ParseCommandLine(arguments);
  if (!line.ok) {
    PrintMessage(line.message);
    report.status = 1;
  } else {
    ImageRecord image;
    IconResult decoded = DecodeIcon(line.names.sourceName, image);
    // A failed parse or decode prints its message and sets status 1 without reaching the later
    // steps. Otherwise the status is whatever StoreImage returns.
    if (decoded != IconResult::kDecoded) {
      PrintMessage(IconFailureMessage(decoded, line.names.sourceName));
      report.status = 1;
    } else {
      report.status = StoreImage(line.names.outputName, line.names.imageName, image);
    }
  }
  if (captureOutput) report.output = testing::internal::GetCapturedStdout();
  report.success = report.status == 0;
  return report;
}

std::vector<uint8_t> LargeObjectBytes() {
  std::vector<uint8_t> bytes(40000);
  // Each byte depends on its position, so a block stored in the wrong place changes the content.
  // For example, byte 1 is 13, and byte 256 is (3328 + 1) mod 256 = 1.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
  return bytes;
}

namespace {

// Creates (replacing) the object at path and writes bytes into it in calls
// of at most 10,000 bytes; the failing step's name, or empty.
std::string WriteObject(UI_STORAGE& storage, const char* path, const std::vector<uint8_t>& bytes,
                        int& code) {
  UI_STORAGE_ITEM item(&storage, path, 3, ITEM_WRITE | ITEM_CREATE);
  auto fail = [&](const char* step) {
    // The handle's own error takes precedence over the storage's.
    code = item.error != 0 ? item.error : storage.error;
    return std::string(step) + " " + path;
  };
  if (item.error != 0) return fail("create");
  for (size_t done = 0; done < bytes.size();) {
    // Each chunk fits the uint16_t count. For example, 40,000 bytes go out as four writes of
    // 10,000.
    auto count = static_cast<uint16_t>(std::min<size_t>(bytes.size() - done, 10000));
    // A short write counts as a failure, not only a negative result.
    if (item.WriteBytes(bytes.data() + done, count) != count) return fail("write");
    done += count;
  }
  if (item.Close() != 0) return fail("close");
  return {};
}

}  // namespace

WorkloadReport RunLibrarySequence(const std::string& path) {
  WorkloadReport report;
  // The storage is opened without STORAGE_CREATE, so the file at path must already exist.
  UI_STORAGE storage(path.c_str(), STORAGE_WRITE);
  auto failed = [&](const std::string& step, int itemCode = 0) {
    report.failedStep = step;
    // Example: an item code of 0 with storage.error 0 reports saveError.
    report.code = itemCode != 0 ? itemCode : storage.error != 0 ? storage.error : storage.saveError;
    return report;
  };
  if (storage.error != 0) return failed("open");
  if (storage.MakeDirectory("DOCS") != 0) return failed("MakeDirectory");
  int code = 0;
  std::string step = WriteObject(storage, "~DOCS~BIG", LargeObjectBytes(), code);
  if (!step.empty()) return failed(step, code);
  step = WriteObject(storage, "NOTE", std::vector<uint8_t>(300, 0x4E), code);
  if (!step.empty()) return failed(step, code);
  if (storage.RenameEntry("NOTE", "MEMO") != 0) return failed("RenameEntry");
  // The link goes into OLD, which MakeLibraryFixture made, not DOCS.
  if (storage.AddObjectLink("~DOCS~BIG", "~OLD~BIGLINK") != 0) return failed("AddObjectLink");
  // ~GONE and ~EMPTY come from the fixture's first generation. Running the sequence a second time
  // on its own result fails at this step.
  if (storage.EraseObject("~GONE") != 0) return failed("EraseObject");
  if (storage.EraseDirectory("~EMPTY") != 0) return failed("EraseDirectory");
  if (storage.SaveStorage(3) != 0) return failed("SaveStorage");
  report.success = true;
  return report;
}

void MakeLibraryFixture(const std::string& path) {
  // Generation 0 creates the file with OLD, EMPTY and a 2,000-byte ~GONE. Every generation n adds
  // ~OLD~KEEPn, 600 bytes of 0x30 + n, and saves with 3 revisions.
  for (int generation = 0; generation < 4; ++generation) {
    UI_STORAGE storage(path.c_str(), generation == 0 ? STORAGE_WRITE | STORAGE_CREATE : STORAGE_WRITE);
    // A failed ASSERT_ returns only from this helper, so callers must check for a fatal failure
    // themselves.
    ASSERT_EQ(storage.error, 0);
    int code = 0;
    if (generation == 0) {
      ASSERT_EQ(storage.MakeDirectory("OLD"), 0);
      ASSERT_EQ(storage.MakeDirectory("EMPTY"), 0);
      ASSERT_EQ(WriteObject(storage, "~GONE", std::vector<uint8_t>(2000, 0x47), code), "");
    }
    std::string name = "~OLD~KEEP" + std::to_string(generation);
    ASSERT_EQ(WriteObject(storage, name.c_str(), std::vector<uint8_t>(600, 0x30 + generation), code), "");
    ASSERT_EQ(storage.SaveStorage(3), 0);
  }
}

}  // namespace test_support
