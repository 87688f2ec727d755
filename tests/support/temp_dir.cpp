// Temporary folders and whole-file helpers: see temp_dir.hpp.
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace test_support {
namespace {

// Reports on stderr and aborts, never returning, so a failed check ends its caller's path with no
// value to return.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "test support: %s\n", what.c_str());
  std::abort();
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset TMPDIR and an empty one both fall back to /tmp; mkdtemp needs the template to end in
  // these six X characters.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/pixstow-test-XXXXXX";
  // mkdtemp rewrites the X characters in place, so it gets a writable, NUL-terminated copy rather
  // than the string's const buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) Fail("cannot make a folder from " + pattern);
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

std::vector<std::string> TempDir::List() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_))
    names.push_back(entry.path().filename().string());
  // Directory iteration order is unspecified and skips "." and "..", so sorting gives a stable
  // list to compare against.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // One check after the write covers both a failed open and a failed write, since writing to a
  // failed stream leaves it failed.
  if (!out) Fail("cannot write " + path);
}

void WriteFileText(const std::string& path, const std::string& text) {
  WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool FileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

off_t DescriptorLength(int fd) {
  off_t length = ::lseek(fd, 0, SEEK_END);
  if (length < 0) Fail("cannot find the length of descriptor " + std::to_string(fd));
  return length;
}

std::vector<uint8_t> ReadDescriptorBytes(int fd) {
  std::vector<uint8_t> bytes(static_cast<size_t>(DescriptorLength(fd)));
  // Reading at offset 0 ignores the position lseek left at the end; a short read counts as
  // failure, and an empty file reads 0 of 0 bytes and passes.
  if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    Fail("cannot read descriptor " + std::to_string(fd));
  return bytes;
}

}  // namespace test_support
