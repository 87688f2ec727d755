// Scratch folder and findings shared by the fuzz targets.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/targets.hpp"

namespace fuzz {

namespace {

// A function-local static holding the scratch path; it stays empty until ScratchDirectory creates
// the folder, which is how RemoveScratch knows there is nothing to remove.
std::string& Directory() {
  static std::string directory;
  return directory;
}

// Returns an empty list when the folder cannot be opened, and never includes "." or "..".
std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  DIR* folder = opendir(directory.c_str());
  if (folder == nullptr) return names;
  while (dirent* entry = readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  closedir(folder);
  return names;
}

void RemoveScratch() {
  const std::string& directory = Directory();
  if (directory.empty()) return;
  // Only plain files can be unlinked, so rmdir succeeds only if no subfolder was made inside.
  for (const std::string& name : Names(directory)) unlink((directory + "/" + name).c_str());
  rmdir(directory.c_str());
}

}  // namespace

const std::string& ScratchDirectory() {
  std::string& directory = Directory();
  if (directory.empty()) {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern is copied into a writable,
    // NUL-terminated buffer.
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/stow-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    directory = buffer.data();
    // Registered once, on first creation. std::abort skips atexit handlers, so the folder survives
    // a Finding.
    std::atexit(RemoveScratch);
  }
  return directory;
}

std::string ScratchFile(const std::string& name) { return ScratchDirectory() + "/" + name; }

void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  // write may store fewer bytes than asked, so this loops until all are written. An empty input
  // just leaves the file truncated.
  for (size_t done = 0; done < size;) {
    ssize_t wrote = write(fd, data + done, size - done);
    if (wrote <= 0) {
      std::perror(path.c_str());
      std::abort();
    }
    done += static_cast<size_t>(wrote);
  }
  close(fd);
}

void ExpectNoTemporaryFiles(const char* target) {
  for (const std::string& name : Names(ScratchDirectory()))
    if (name.rfind(".stow-", 0) == 0) Finding(target, "left behind: " + name);
}

void Finding(const char* target, const std::string& what) {
  std::fprintf(stderr, "\n%s: %s\n", target, what.c_str());
  std::fflush(stderr);
  // Aborting makes libFuzzer keep the current input as a crash.
  std::abort();
}

}  // namespace fuzz
