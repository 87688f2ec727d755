// A temporary folder for one test, and small whole-file helpers.
//
// - TempDir makes a fresh folder under $TMPDIR (or /tmp) and removes it, with
//   everything in it, when destroyed.
// - The file helpers abort the test program on a host failure: a fixture that
//   cannot be written is a broken test, not a result.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;
  // Names in the folder (not recursive), sorted.
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteFileText(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// The length and the whole content of the file behind an open descriptor
// (a storage's fileHandle), by lseek and pread: no file position is relied on.
off_t DescriptorLength(int fd);
std::vector<uint8_t> ReadDescriptorBytes(int fd);

}  // namespace test_support
