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

// "/dev/fd/7" and "/proc/self/fd/7" both give 7, if descriptor 7 is open; the two prefixes cannot
// both match one path.
int DescriptorOfPath(const std::string& path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  std::string number;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const std::string text = prefix;
    if (path.compare(0, text.size(), text) == 0) number = path.substr(text.size());
  }
  // At most 9 digits keep std::stoi within int; "/dev/fd/" alone or "/dev/fd/x" gives -1.
  if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int fd = std::stoi(number);
  // F_GETFD fails on a closed descriptor, so "/dev/fd/N" for an unopened N is -1.
  return ::fcntl(fd, F_GETFD) == -1 ? -1 : fd;
}

int OpenDeviceOutput(int dirfd, const std::string& path) {
  struct stat info;
  // fstatat with flags 0 follows links. A missing path also lands here, and errno 0 marks "not a
  // device", so WriteHostFile goes on to create a file.
  if (::fstatat(dirfd, path.c_str(), &info, 0) != 0 || S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) {
    errno = 0;
    return -1;
  }
  // A pipe waits for its reader here, as it does for cp.
  return ::openat(dirfd, path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

bool IsTerminalOutput(const std::string& path) {
  if (path == "-") return ::isatty(STDOUT_FILENO) == 1;
  if (const int named = DescriptorOfPath(path); named >= 0) return ::isatty(named) == 1;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return false;
  // Only character devices can be terminals; O_NONBLOCK keeps the open from waiting on the device.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool terminal = ::isatty(fd) == 1;
  ::close(fd);
  return terminal;
}

bool RefusedAtTerminal(const std::string& verb, const std::string& path, const std::string& what) {
  if (!IsTerminalOutput(path)) return false;
  ReportCoded(verb, path == "-" ? "standard output" : Printable(path),
              "is a terminal; " + what + " are not written to one (redirect it, or give a file name)", EINVAL);
  return true;
}

int RenameNoReplace(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only "flag not supported" errors fall back; any other errno, EEXIST included, is returned as
  // is.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a new link fails on an existing name.
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return errno;
  ::unlinkat(folder, from.c_str(), 0);
  return 0;
}

int WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes, Clobber rule) {
  // "-" and descriptor paths are written in place; the clobber rule does not apply.
  if (path == "-") return WriteAll(STDOUT_FILENO, bytes.data(), bytes.size()) ? 0 : errno;
  if (const int named = DescriptorOfPath(path); named >= 0)
    return WriteAll(named, bytes.data(), bytes.size()) ? 0 : errno;
  int device = OpenDeviceOutput(AT_FDCWD, path);
  // A negative device with errno set means the device could not be opened, which is reported;
  // errno 0 means an ordinary path.
  if (device >= 0 || errno != 0) {
    if (device < 0) return errno;
    int result = WriteAll(device, bytes.data(), bytes.size()) ? 0 : errno;
    if (::close(device) != 0 && result == 0) result = errno;
    return result;
  }
  struct stat info;
  // stat follows links, so a link to a folder is refused too.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return EISDIR;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  if (rule != Clobber::kReplace && ::lstat(path.c_str(), &info) == 0) return rule == Clobber::kSkip ? 0 : EEXIST;
  const size_t slash = path.rfind('/');
  // The temporary file sits in the target's folder so the rename stays on one file system:
  // "out/a.png" gives "out/.stowtool-XXXXXX", "a.png" gives ".stowtool-XXXXXX".
  std::string pattern = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".stowtool-XXXXXX";
  std::vector<char> temporary(pattern.begin(), pattern.end());
  temporary.push_back('\0');
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return errno;
  // The umask can only be read by setting it; it is put back at once. With umask 022 the file
  // becomes 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int result = 0;
  // fsync before the rename, so the name never points at unwritten data.
  if (::fchmod(fd, 0666 & ~mask) != 0 || !WriteAll(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0)
    result = errno;
  if (::close(fd) != 0 && result == 0) result = errno;
  if (result == 0 && rule == Clobber::kReplace && std::rename(temporary.data(), path.c_str()) != 0) result = errno;
  if (result == 0 && rule != Clobber::kReplace) {
    // Without -f the name is claimed only if still free, catching a file made since the lstat
    // above.
    result = RenameNoReplace(AT_FDCWD, temporary.data(), path);
    if (result == EEXIST && rule == Clobber::kSkip) {
      ::unlink(temporary.data());  // -n: what came in between is kept
      result = 0;
    }
  }
  // On any failure the temporary file is removed.
  if (result != 0) ::unlink(temporary.data());
  return result;
}

bool IsHostFolder(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string JoinHostPath(const std::string& folder, const std::string& name) {
  // "out/" and "a" give "out/a"; "out" and "a" give the same.
  return folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + name;
}

}  // namespace stowtool
