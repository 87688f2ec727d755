// A storage made as a build's output: see build_output.hpp.
#include "stowtool/build_output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "access/messages.hpp"

namespace stowtool {
namespace {

std::string FolderOf(const std::string& file) {
  const size_t slash = file.find_last_of('/');
  // "out/a" gives "out", "/a" gives "/", "a" gives ".".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

mode_t NewFileMode() {
  // The umask can only be read by setting it, so it is set to 0 and restored at once; with 022 the
  // mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Writes `text` to `file` through a temporary file renamed over it.
int ReplaceFile(const std::string& file, const std::string& text) {
  std::string temporary = file + ".XXXXXX";
  // mkstemp rewrites the trailing XXXXXX in place, so it needs the string's own writable buffer.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return errno;
  int code = 0;
  // mkstemp makes the file 0600, so the usual mode is set before the rename; the first errno is
  // kept.
  if (!WriteAll(fd, text.data(), text.size()) || ::fchmod(fd, NewFileMode()) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) code = errno;
  // On any failure the temporary file is removed and `file` is left as it was.
  if (code != 0) ::unlink(temporary.c_str());
  return code;
}

std::string Absolute(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath needs an existing path; otherwise the working folder is prefixed, with "." and ".."
  // left as written.
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  if (!path.empty() && path[0] == '/') return path;
  char here[PATH_MAX];
  if (::getcwd(here, sizeof here) == nullptr) return path;
  return std::string(here) + "/" + path;
}

std::string Escaped(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '$') out += '$';
    else if (c == ' ' || c == '#' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void CollectBelow(const std::string& path, std::vector<std::string>& inputs, int depth) {
  // The depth limit bounds the recursion; unreadable folders are skipped silently.
  if (depth > 1000) return;
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(folder);
  // Sorted for byte order, so the same tree always lists the same way.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string below = path + "/" + name;
    inputs.push_back(below);
    struct stat info;
    // lstat keeps symbolic links to folders from being entered.
    if (::lstat(below.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) CollectBelow(below, inputs, depth + 1);
  }
}

}  // namespace

FreshOutput::~FreshOutput() {
  // An uncommitted run, including an early return, leaves no temporary file behind.
  if (!temporary_.empty() && !committed_) ::unlink(temporary_.c_str());
}

int FreshOutput::Create(const std::string& file) {
  file_ = file;
  const std::string folder = FolderOf(file);
  // At the root "/" is dropped so the name does not start with "//".
  std::string name = (folder == "/" ? "" : folder) + "/.stowtool-output-XXXXXX";
  if (folder == ".") name = ".stowtool-output-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return errno;
  ::close(fd);
  temporary_ = name;
  return 0;
}

int FreshOutput::Commit() {
  // The mode is set before the rename, so FILE never appears with 0600.
  if (::chmod(temporary_.c_str(), NewFileMode()) != 0) return errno;
  if (::rename(temporary_.c_str(), file_.c_str()) != 0) return errno;
  committed_ = true;
  // Flushing the folder makes the rename durable; if it cannot be opened, Commit still returns 0.
  const int folder = ::open(FolderOf(file_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return 0;
}

void CollectInputs(const std::string& path, std::vector<std::string>& inputs) {
  inputs.push_back(path);
  // A folder named by the operand is followed; below it, links are not
  // (put -r stores them only with -L), which also keeps a loop out.
  struct stat info;
  // stat follows a link named by the operand; a path that is not a folder, or that stat cannot
  // read, adds only itself.
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  CollectBelow(path, inputs, 0);
}

int WriteDepfile(const std::string& depfile, const std::string& target, const std::vector<std::string>& inputs) {
  std::set<std::string> seen;
  std::string text = Escaped(Absolute(target)) + ":";
  for (const std::string& input : inputs) {
    const std::string name = Absolute(input);
    // Duplicates are dropped after making names absolute; each input goes on its own continued
    // line.
    if (seen.insert(name).second) text += " \\\n  " + Escaped(name);
  }
  return ReplaceFile(depfile, text + "\n");
}

}  // namespace stowtool
