// Host file access and host path names: see host_file.hpp.
#include "storage/host_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace storage {
namespace {

// Each call goes straight to the POSIX function of the same name. Open, Truncate, Allocate and
// Lock repeat their call while it fails with EINTR; the rest return the first result as it is.
class PosixFileSystem final : public HostFileSystem {
 public:
  int Open(const char* path, int flags, mode_t mode) override {
    int fd;
    // O_CLOEXEC is added to every open, so a descriptor of the library is not inherited by a
    // program started with exec.
    do fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
  }
  int Close(int fd) override { return ::close(fd); }
  // No EINTR loop here: TransferAt repeats an interrupted or short pread or pwrite itself.
  ssize_t PRead(int fd, void* buffer, size_t count, off_t offset) override {
    return ::pread(fd, buffer, count, offset);
  }
  ssize_t PWrite(int fd, const void* buffer, size_t count, off_t offset) override {
    return ::pwrite(fd, buffer, count, offset);
  }
  off_t SeekEnd(int fd) override { return ::lseek(fd, 0, SEEK_END); }
  int Fsync(int fd) override { return ::fsync(fd); }
  int SyncData(int fd) override { return ::fdatasync(fd); }
  int Truncate(int fd, off_t length) override {
    int result;
    do result = ::ftruncate(fd, length);
    while (result != 0 && errno == EINTR);
    return result;
  }
  int Allocate(int fd, off_t offset, off_t length) override {
    int result;
    do result = ::fallocate(fd, 0, offset, length);
    while (result != 0 && errno == EINTR);
    return result;
  }
  int Fstat(int fd, struct stat* info) override { return ::fstat(fd, info); }
  int Fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int Fchown(int fd, uid_t owner, gid_t group) override { return ::fchown(fd, owner, group); }
  int Stat(const char* path, struct stat* info) override { return ::stat(path, info); }
  int Rename(const char* from, const char* to) override { return ::rename(from, to); }
  int Unlink(const char* path) override { return ::unlink(path); }
  int Link(const char* existing, const char* created) override {
    return ::link(existing, created);
  }
  // Passing pointers to local copies makes copy_file_range move from and to these offsets and
  // leave both descriptors' file positions alone. The advanced copies are dropped; the caller gets
  // only the byte count.
  ssize_t CopyRange(int from, off_t fromOffset, int to, off_t toOffset, size_t count) override {
    loff_t in = fromOffset;
    loff_t out = toOffset;
    return ::copy_file_range(from, &in, to, &out, count, 0);
  }
  int Lock(int fd, short type, off_t start, off_t length) override {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    int result;
    do result = ::fcntl(fd, F_OFD_SETLK, &lock);
    while (result != 0 && errno == EINTR);
    return result;
  }
  int TestLock(int fd, short type, off_t start, off_t length) override {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    // F_OFD_GETLK rewrites lock.l_type to F_UNLCK when no other description holds a conflicting
    // lock; otherwise it describes the conflicting lock, so any other type means 1.
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return -1;
    return lock.l_type == F_UNLCK ? 0 : 1;
  }
  int RealPath(const char* path, std::string& resolved) override {
    // With a null buffer realpath allocates the result with malloc, which is why it is released
    // with std::free after the copy into resolved.
    char* full = ::realpath(path, nullptr);
    if (full == nullptr) return -1;
    resolved = full;
    std::free(full);
    return 0;
  }
};

// Null means PosixHost(). Only SetHost changes it, and Host() reads it again on every call.
HostFileSystem* installedHost = nullptr;

// Only the rules' own separator counts, so under the DOS rules '/' is an ordinary character.
bool IsSeparator(char c, const PathRules& rules) { return c == rules.separator; }

// Only ASCII a to z change; every other byte, including non-ASCII ones, is kept.
void UpperCase(std::string& text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

// Moves count bytes at offset, retrying interrupted and partial transfers.
template <typename Transfer>
int TransferAt(uint32_t offset, size_t count, Transfer transfer) {
  size_t done = 0;
  while (done < count) {
    // errno is cleared so that a result of 0 can be told apart. Asking 512 bytes where only 200
    // remain: the first pread gives 200, the second gives 0 with errno still 0, so the result is
    // EIO.
    errno = 0;
    // The offset and done are added as off_t, not in uint32_t arithmetic.
    ssize_t moved = transfer(done, static_cast<off_t>(offset) + static_cast<off_t>(done),
                             count - done);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) return moved < 0 ? LastHostError() : (errno != 0 ? errno : EIO);
    done += static_cast<size_t>(moved);
  }
  return 0;
}

}  // namespace

HostFileSystem& PosixHost() {
  // Built on first use and kept until exit, so the default ForwardingHost target and Host() can
  // always point at it.
  static PosixFileSystem host;
  return host;
}

// Each forwarding method asks Target() once and passes the arguments and result through unchanged,
// so an override of Target() sees every call.
int ForwardingHost::Open(const char* path, int flags, mode_t mode) {
  return Target().Open(path, flags, mode);
}
int ForwardingHost::Close(int fd) { return Target().Close(fd); }
ssize_t ForwardingHost::PRead(int fd, void* buffer, size_t count, off_t offset) {
  return Target().PRead(fd, buffer, count, offset);
}
ssize_t ForwardingHost::PWrite(int fd, const void* buffer, size_t count, off_t offset) {
  return Target().PWrite(fd, buffer, count, offset);
}
off_t ForwardingHost::SeekEnd(int fd) { return Target().SeekEnd(fd); }
int ForwardingHost::Fsync(int fd) { return Target().Fsync(fd); }
int ForwardingHost::Truncate(int fd, off_t length) { return Target().Truncate(fd, length); }
int ForwardingHost::Allocate(int fd, off_t offset, off_t length) {
  return Target().Allocate(fd, offset, length);
}
int ForwardingHost::Fstat(int fd, struct stat* info) { return Target().Fstat(fd, info); }
int ForwardingHost::Fchmod(int fd, mode_t mode) { return Target().Fchmod(fd, mode); }
int ForwardingHost::Fchown(int fd, uid_t owner, gid_t group) { return Target().Fchown(fd, owner, group); }
int ForwardingHost::Stat(const char* path, struct stat* info) { return Target().Stat(path, info); }
int ForwardingHost::Rename(const char* from, const char* to) { return Target().Rename(from, to); }
int ForwardingHost::Unlink(const char* path) { return Target().Unlink(path); }
int ForwardingHost::Link(const char* existing, const char* created) {
  return Target().Link(existing, created);
}
ssize_t ForwardingHost::CopyRange(int from, off_t fromOffset, int to, off_t toOffset,
                                  size_t count) {
  return Target().CopyRange(from, fromOffset, to, toOffset, count);
}

int ForwardingHost::Lock(int fd, short type, off_t start, off_t length) {
  return Target().Lock(fd, type, start, length);
}
int ForwardingHost::TestLock(int fd, short type, off_t start, off_t length) {
  return Target().TestLock(fd, type, start, length);
}
int ForwardingHost::RealPath(const char* path, std::string& resolved) {
  return Target().RealPath(path, resolved);
}

HostFileSystem& Host() { return installedHost ? *installedHost : PosixHost(); }

// Installing nullptr makes Host() fall back to PosixHost().
HostFileSystem* SetHost(HostFileSystem* host) {
  HostFileSystem* previous = installedHost;
  installedHost = host;
  return previous;
}

int LastHostError() { return errno != 0 ? errno : EIO; }

// Same transfer as ReadRun, but the uint16_t count caps one request at 65535 bytes.
int ReadAt(int fd, uint32_t offset, void* buffer, uint16_t count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  return TransferAt(offset, count, [&](size_t done, off_t at, size_t left) {
    return Host().PRead(fd, bytes + done, left, at);
  });
}

int ReadRun(int fd, uint32_t offset, void* buffer, size_t count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  return TransferAt(offset, count, [&](size_t done, off_t at, size_t left) {
    return Host().PRead(fd, bytes + done, left, at);
  });
}

int WriteAt(int fd, uint32_t offset, const void* buffer, uint16_t count) {
  auto* bytes = static_cast<const unsigned char*>(buffer);
  return TransferAt(offset, count, [&](size_t done, off_t at, size_t left) {
    return Host().PWrite(fd, bytes + done, left, at);
  });
}

// MakePath("C:", "data", ".dat", kDosPathRules): no separator after the drive colon, then ".dat"
// is appended, then upper case gives "C:DATA.DAT". MakePath("/tmp", "a.txt", ".bak") gives
// "/tmp/a.bak".
std::string MakePath(const std::string& directory, const std::string& name,
                     const char* extension, const PathRules& rules) {
  std::string result = directory;
  if (!result.empty()) {
    char last = result.back();
    if (!IsSeparator(last, rules) && !(rules.driveLetters && last == ':'))
      result += rules.separator;
  }
  result += name;
  if (extension != nullptr) ReplaceExtension(result, extension, rules);
  if (rules.upperCase) UpperCase(result);
  return result;
}

void ReplaceExtension(std::string& name, const char* extension, const PathRules& rules) {
  size_t from = 0;
  // Under POSIX rules, "/a.b/c" keeps its dot: from is 5 and the dot at 2 lies before it, so
  // ".ext" is appended to give "/a.b/c.ext".
  if (rules.extensionInLastComponent) {
    size_t separator = name.find_last_of(rules.separator);
    if (separator != std::string::npos) from = separator + 1;
  }
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot >= from) name.erase(dot);
  if (extension != nullptr) name += extension;
}

// "/home/u/f.dat~dir~obj" splits as "/home/u", "f.dat", "~dir" and "obj". With one '~' only, as in
// "f.dat~obj", objectPath is empty and "obj" is objectName. Without any '~', both are empty.
SplitPathResult SplitPath(const std::string& path, const PathRules& rules) {
  // s: start of the host file name (on its separator until step 7).
  size_t s = path.find_last_of(rules.separator);
  if (s == std::string::npos) {
    s = rules.driveLetters ? path.find_last_of(':') : std::string::npos;
    if (s == std::string::npos) s = 0;
  }
  // "C:F.DAT" has no separator, so s lands on the colon and moves past it, leaving "C:" as the
  // directory.
  if (rules.driveLetters && s < path.size() && path[s] == ':') ++s;
  // The root stays in the directory part: "C:\" on DOS, "/" on POSIX.
  if (s < path.size() && IsSeparator(path[s], rules)) {
    if (rules.driveLetters ? (s == 2 && path[1] == ':') : s == 0) ++s;
  }
  // t is the first '~' at or after the file name, so a '~' in the directory part is ignored; u
  // then falls back to the end of the path.
  size_t t = path.find('~', s);
  if (t == std::string::npos) t = path.size();
  size_t u = path.find_last_of('~');
  if (u == std::string::npos || u < t) u = path.size();

  SplitPathResult result;
  result.hostDirectory = path.substr(0, s);
  if (s < path.size() && IsSeparator(path[s], rules)) ++s;
  result.hostFileName = path.substr(s, t > s ? t - s : 0);
  result.objectPath = path.substr(t, u - t);
  if (u < path.size() && path[u] == '~') ++u;
  result.objectName = path.substr(u);
  if (rules.upperCase) {
    UpperCase(result.hostDirectory);
    UpperCase(result.hostFileName);
  }
  return result;
}

// O_CREAT|O_EXCL creates the file only when no file of that name exists. A file made this way is
// closed and removed at once, and the result is mustBeNew. When creation fails, only EEXIST with
// mustBeNew 0 gives 1.
int ValidFileName(const char* name, int mustBeNew) {
  int fd = Host().Open(name, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) {
    Host().Close(fd);
    Host().Unlink(name);
    return mustBeNew;
  }
  if (mustBeNew) return 0;
  return errno == EEXIST ? 1 : 0;
}

bool HostFileExists(const std::string& name) {
  struct stat info;
  // A successful stat is enough to count the file as present.
  if (Host().Stat(name.c_str(), &info) == 0) return true;
  // Only a name that is plainly not there counts as missing: a file that
  // cannot be looked at (no permission, an I/O error) must not be created
  // anew and later saved over.
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace storage
