// Whole files written to the host: see host_output.hpp.
#include "stowtool/host_output.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "stowtool/cli.hpp"

namespace stowtool {

int OpenDeviceOutput(const std::string& path) {
  struct stat info;
  errno = 0;
  if (::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) {
    errno = 0;
    return -1;
  }
  return ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
}

int WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (path == "-") return WriteAll(STDOUT_FILENO, bytes.data(), bytes.size()) ? 0 : errno;
  int device = OpenDeviceOutput(path);
  if (device >= 0 || errno != 0) {
    if (device < 0) return errno;
    int result = WriteAll(device, bytes.data(), bytes.size()) ? 0 : errno;
    if (::close(device) != 0 && result == 0) result = errno;
    return result;
  }
  const size_t slash = path.rfind('/');
  std::string pattern = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".stowtool-XXXXXX";
  std::vector<char> temporary(pattern.begin(), pattern.end());
  temporary.push_back('\0');
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return errno;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int result = 0;
  if (::fchmod(fd, 0666 & ~mask) != 0 || !WriteAll(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0)
    result = errno;
  if (::close(fd) != 0 && result == 0) result = errno;
  if (result == 0 && std::rename(temporary.data(), path.c_str()) != 0) result = errno;
  if (result != 0) ::unlink(temporary.data());
  return result;
}

bool IsHostFolder(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string JoinHostPath(const std::string& folder, const std::string& name) {
  return folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + name;
}

}  // namespace stowtool
