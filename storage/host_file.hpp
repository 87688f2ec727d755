// Host file access and host path names.
//
// - Every host file operation of the library goes through one HostFileSystem
//   object. The default is plain POSIX; tests install another to count calls
//   and inject failures. Nothing else in the library calls the OS directly.
// - A host file handle is a POSIX descriptor; -1 means none.
// - Host error numbers are errno values, passed through unchanged.
// - ReadAt/WriteAt/ReadRun move a whole count at an offset or fail: a short transfer
//   is always a failure (errno, or EIO when the host set none).
// - The path operations follow a PathRules value: the DOS preset keeps the
//   storage format's own rules (backslashes, drive letters, upper case); the
//   POSIX preset is what this machine uses.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace storage {

// The host calls the library makes, one virtual function each, so that a test
// can replace any of them. Results and errno follow the POSIX calls of the
// same name.
class HostFileSystem {
 public:
  virtual ~HostFileSystem() = default;
  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  virtual int Close(int fd) = 0;
  virtual ssize_t PRead(int fd, void* buffer, size_t count, off_t offset) = 0;
  virtual ssize_t PWrite(int fd, const void* buffer, size_t count, off_t offset) = 0;
  // Length of the file: lseek(fd, 0, SEEK_END).
  virtual off_t SeekEnd(int fd) = 0;
  virtual int Fsync(int fd) = 0;
  // Flushes the file's bytes and what reading them back needs (its length,
  // where its blocks lie), not its times: fdatasync(2). A host that does not
  // tell the two apart (every test host) makes it an Fsync.
  virtual int SyncData(int fd) { return Fsync(fd); }
  virtual int Truncate(int fd, off_t length) = 0;  // ftruncate(2)
  // Gives a range disk space, extending the file with zeros where the range
  // runs past its end (fallocate(2), mode 0); -1 with errno, EOPNOTSUPP where
  // the file system cannot.
  virtual int Allocate(int fd, off_t offset, off_t length) = 0;
  virtual int Fstat(int fd, struct stat* info) = 0;
  virtual int Fchmod(int fd, mode_t mode) = 0;
  virtual int Fchown(int fd, uid_t owner, gid_t group) = 0;
  virtual int Stat(const char* path, struct stat* info) = 0;
  virtual int Rename(const char* from, const char* to) = 0;
  virtual int Unlink(const char* path) = 0;
  virtual int Link(const char* existing, const char* created) = 0;
  // copy_file_range(2); returns -1 with errno when the file system cannot.
  virtual ssize_t CopyRange(int from, off_t fromOffset, int to, off_t toOffset, size_t count) = 0;
  // An open-file-description lock (fcntl F_OFD_SETLK, never waiting) of
  // `type` (F_RDLCK, F_WRLCK or F_UNLCK) on a byte range: 0, or -1 with errno
  // (EAGAIN or EACCES while another description holds a conflicting lock).
  virtual int Lock(int fd, short type, off_t start, off_t length) = 0;
  // Whether another open file description holds a lock on the range that
  // conflicts with `type` (fcntl F_OFD_GETLK): 1 yes, 0 no, -1 with errno.
  virtual int TestLock(int fd, short type, off_t start, off_t length) = 0;
  // realpath(3): the absolute name with every symbolic link resolved; 0, or
  // -1 with errno.
  virtual int RealPath(const char* path, std::string& resolved) = 0;
};

// The plain POSIX implementation, used unless a test installs another.
HostFileSystem& PosixHost();

// Forwards every call to another host (which must outlive it), PosixHost() by
// default. Derive from it and override only the calls to change; override
// Target() to see every forwarded call in one place (to count or stop them).
// The target is a pointer so that wrapping another ForwardingHost cannot pick
// the copy constructor instead.
class ForwardingHost : public HostFileSystem {
 public:
  explicit ForwardingHost(HostFileSystem* target = &PosixHost()) : target_(target) {}

  int Open(const char* path, int flags, mode_t mode) override;
  int Close(int fd) override;
  ssize_t PRead(int fd, void* buffer, size_t count, off_t offset) override;
  ssize_t PWrite(int fd, const void* buffer, size_t count, off_t offset) override;
  off_t SeekEnd(int fd) override;
  int Fsync(int fd) override;
  int Truncate(int fd, off_t length) override;
  int Allocate(int fd, off_t offset, off_t length) override;
  int Fstat(int fd, struct stat* info) override;
  int Fchmod(int fd, mode_t mode) override;
  int Fchown(int fd, uid_t owner, gid_t group) override;
  int Stat(const char* path, struct stat* info) override;
  int Rename(const char* from, const char* to) override;
  int Unlink(const char* path) override;
  int Link(const char* existing, const char* created) override;
  ssize_t CopyRange(int from, off_t fromOffset, int to, off_t toOffset, size_t count) override;
  int Lock(int fd, short type, off_t start, off_t length) override;
  int TestLock(int fd, short type, off_t start, off_t length) override;
  int RealPath(const char* path, std::string& resolved) override;

 protected:
  // The host that receives a forwarded call; asked once per call.
  virtual HostFileSystem& Target() { return *target_; }

 private:
  HostFileSystem* target_;
};

// The host in force. SetHost(nullptr) restores PosixHost(); the previous one is
// returned so that a test can put it back.
HostFileSystem& Host();
HostFileSystem* SetHost(HostFileSystem* host);

// Positioned transfers. Result: 0, or the host error number (never 0 after a
// short transfer). Interrupted calls and partial transfers are retried first.
int ReadAt(int fd, uint32_t offset, void* buffer, uint16_t count);
int WriteAt(int fd, uint32_t offset, const void* buffer, uint16_t count);
// A read of any length, asked of the host in one call.
int ReadRun(int fd, uint32_t offset, void* buffer, size_t count);

// errno after a failed call, or EIO when the call failed without setting one.
int LastHostError();

// How host path names are built and split.
struct PathRules {
  char separator;                  // '\\' or '/'
  bool driveLetters;               // "C:" names a drive
  bool upperCase;                  // names are upper-cased when built or split
  bool extensionInLastComponent;   // ReplaceExtension only looks at the last component
};

inline constexpr PathRules kDosPathRules{'\\', true, true, false};
inline constexpr PathRules kPosixPathRules{'/', false, false, true};

// The rules this build uses for real host files.
inline constexpr const PathRules& kHostPathRules = kPosixPathRules;

// Joins directory and name with one separator (none after an empty directory,
// a separator or a drive colon), then replaces the extension when one is given,
// then upper-cases the result where the rules say so.
std::string MakePath(const std::string& directory, const std::string& name,
                     const char* extension = nullptr, const PathRules& rules = kHostPathRules);

// Cuts the name at its last '.' (see PathRules) and appends the extension, if
// any; a name without '.' just gets the extension appended. Case is kept.
void ReplaceExtension(std::string& name, const char* extension,
                      const PathRules& rules = kHostPathRules);

// Parts of a full storage path "host/dir/file.dat~objdir~objname".
struct SplitPathResult {
  std::string hostDirectory;  // the drive root (or POSIX "/") stays in it
  std::string hostFileName;
  std::string objectPath;     // starts with '~' when not empty
  std::string objectName;
};
SplitPathResult SplitPath(const std::string& path, const PathRules& rules = kHostPathRules);

// 1 when a file of this name could be created (mustBeNew 1) or exists
// (mustBeNew 0); else 0. Leaves the file system as it found it.
int ValidFileName(const char* name, int mustBeNew);

// True when the host reports that the file exists.
bool HostFileExists(const std::string& name);

}  // namespace storage
