// The get verb: objects (and with -r directories) copied to the host.
//
// - Opens each storage read-only (flags 0) and changes no storage file.
// - Host files are written only through descriptors relative to the target
//   folder, created O_CREAT | O_EXCL | O_NOFOLLOW under a temporary name and
//   renamed to theirs when complete: an entry name is never a path, an
//   interrupted run leaves no partial file under a real name, and an
//   existing file or symbolic link is never overwritten or followed, but
//   with --force, whose rename replaces the name itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/copy_out.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/host_output.hpp"
#include "stowtool/operands.hpp"
#include "stowtool/progress.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verbs.hpp"
#include "stowtool/walk_depth.hpp"

namespace stowtool {
namespace {

// A name no entry of a folder bears, for a file that is renamed into place.
int CreateTemporary(int folder, std::string& name) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = ".stowtool-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

struct Copier {
  VerbContext& context;
  Clobber clobber = Clobber::kRefuse;
  std::set<InodeNumber> visited;
  int status = kExitOk;
  int depth = 0;
  bool preserve = false;  // -p: the entry's modified time on the host copy
  bool verbose = false;   // -v: one line per entry copied
  Progress* progress = nullptr;  // counts each object copied or skipped

  // -v: "SOURCE -> HOST" on standard output, or standard error when the
  // copies themselves go to standard output.
  void Tell(const std::string& where, const std::string& hostShown) const {
    const std::string line = where + " -> " + hostShown + "\n";
    if (!verbose) return;
    ClearProgressLine();
    WriteAll(context.output == STDOUT_FILENO ? STDOUT_FILENO : STDERR_FILENO, line.data(), line.size());
  }

  // -p: the modified time of `item` on the open host file or folder.
  void KeepTime(int fd, UI_STORAGE_ITEM& item) const {
    if (!preserve) return;
    const ObjectStatistics* statistics = item.Statistics();
    if (statistics == nullptr) return;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(statistics->modifiedTime);
    times[1].tv_nsec = 0;
    ::futimens(fd, times);
  }

  void Fail(const std::string& subject, int code) {
    ReportError(context.verb, subject, code);
    status = std::max(status, kExitFailure);
  }

  void InTheWay(const std::string& subject) {
    ReportInTheWay(context.verb, subject);
    status = std::max(status, kExitFailure);
  }

  // Copies an object into the host file `name` in folder `folder`: a new
  // file, or with --force a file renamed over the old name (which replaces a
  // symbolic link itself, never its target). A device, pipe or socket, or a
  // link to one, is written into as cp does (renaming a file over it would
  // replace the node or the link). A file left incomplete by a failure is
  // removed again.
  void Object(UI_STORAGE_ITEM& item, int folder, const std::string& name, const std::string& where,
              const std::string& hostShown) {
    ProgressStep done{progress};
    int fd = OpenDeviceOutput(folder, name);
    const bool into = fd >= 0;
    if (!into && errno != 0) {
      Fail(hostShown, errno);
      return;
    }
    struct stat info;
    if (!into && ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(info.st_mode)) {
        Fail(hostShown, EISDIR);
        return;
      }
      if (clobber == Clobber::kSkip) return;  // -n: kept, so a run can be resumed
      if (clobber == Clobber::kRefuse) {
        InTheWay(hostShown);
        return;
      }
    }
    std::string temporary;
    if (!into) fd = CreateTemporary(folder, temporary);
    const std::string& written = into ? name : temporary;
    if (fd < 0) {
      if (errno == ENOENT) {
        ReportCoded(context.verb, hostShown, "its folder does not exist", ENOENT);
        status = std::max(status, kExitFailure);
      } else {
        Fail(hostShown, errno);
      }
      return;
    }
    int hostError = 0;
    int code = ReadObject(item, [&](const uint8_t* bytes, size_t count) {
      done.bytes += count;
      if (WriteAll(fd, bytes, count)) return true;
      hostError = errno;
      return false;
    });
    if (code == 0 && !into) KeepTime(fd, item);
    if (::close(fd) != 0 && code == 0) {
      hostError = errno;
      code = kSinkFailed;
    }
    if (code == 0 && !into) {
      hostError = clobber == Clobber::kReplace
                      ? (::renameat(folder, written.c_str(), folder, name.c_str()) == 0 ? 0 : errno)
                      : RenameNoReplace(folder, written, name);
      if (hostError == EEXIST) {  // made by another program meanwhile: kept
        ::unlinkat(folder, written.c_str(), 0);
        if (clobber == Clobber::kRefuse) InTheWay(hostShown);
        return;
      }
      if (hostError != 0) code = kSinkFailed;
    }
    if (code == 0) {
      Tell(where, hostShown);
      return;
    }
    if (!into) ::unlinkat(folder, written.c_str(), 0);
    if (code == kSinkFailed) {
      ReportError(context.verb, hostShown, hostError);
      status = kExitOutput;
    } else {
      Fail(where, code);
    }
  }

  // Copies the entries of directory `handle` into the open host folder.
  void Directory(UI_STORAGE_ITEM& handle, int folder, const std::string& where,
                 const std::string& hostShown) {
    DepthGuard guard(depth);
    if (guard.TooDeep()) {
      ReportCoded(context.verb, where, "more than " + std::to_string(kMaxDepth) + " directories deep; not copied", ELOOP);
      status = std::max(status, kExitFailure);
      return;
    }
    std::vector<Entry> entries;
    int code = ReadDirectory(handle, entries);
    if (code != 0) Fail(where, code);
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& entry = entries[i];
      // A directory's own first two entries.
      if ((i == 0 && entry.name == ".") || (i == 1 && entry.name == "..")) continue;
      const std::string path = where + "~" + DisplayName(entry.name);
      if (!SafeHostName(entry.name)) {
        ReportCoded(context.verb, path, "name is not safe as a host file name; refused and skipped", EINVAL);
        status = std::max(status, kExitFailure);
        continue;
      }
      const std::string hostPath = hostShown + "/" + Printable(entry.name);
      Inode inode;
      code = ReadInodeOf(*context.storage, entry.raw.inodeNumber, inode);
      if (code != 0) {
        Fail(path, code);
        continue;
      }
      std::unique_ptr<UI_STORAGE_ITEM> item;
      if (inode.IsDirectory()) {
        if (!visited.insert(entry.raw.inodeNumber).second) {
          ReportCoded(context.verb, path, "directory reached twice (run stowtool check); skipped", ELOOP);
          status = std::max(status, kExitFailure);
          continue;
        }
        int sub = MakeFolder(folder, entry.name, hostPath);
        if (sub < 0) continue;
        code = AttachEntry(*context.storage, entry.raw, item);
        if (code != 0) {
          Fail(path, code);
        } else {
          Directory(*item, sub, path, hostPath);
          KeepTime(sub, *item);
        }
        ::close(sub);
      } else {
        code = AttachEntry(*context.storage, entry.raw, item);
        if (code != 0)
          Fail(path, code);
        else
          Object(*item, folder, entry.name, path, hostPath);
      }
    }
  }

  // The objects Directory will copy from below `handle`, counted by the
  // same rules (without a report), for the progress line's total.
  uint64_t Count(UI_STORAGE_ITEM& handle, std::set<InodeNumber>& seen, int level) {
    std::vector<Entry> entries;
    if (level > kMaxDepth || ReadDirectory(handle, entries) != 0) return 0;
    uint64_t objects = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& entry = entries[i];
      if ((i == 0 && entry.name == ".") || (i == 1 && entry.name == "..") || !SafeHostName(entry.name)) continue;
      Inode inode;
      if (ReadInodeOf(*context.storage, entry.raw.inodeNumber, inode) != 0) continue;
      if (!inode.IsDirectory()) {
        ++objects;
        continue;
      }
      std::unique_ptr<UI_STORAGE_ITEM> item;
      if (!seen.insert(entry.raw.inodeNumber).second || AttachEntry(*context.storage, entry.raw, item) != 0) continue;
      objects += Count(*item, seen, level + 1);
    }
    context.storage->error = 0;
    return objects;
  }

  // Makes (or reuses) a real folder, never through a symbolic link unless
  // `follow` (the folder the user typed); its descriptor, or -1 after a
  // report.
  int MakeFolder(int parent, const std::string& name, const std::string& hostShown, bool follow = false) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
      if (errno == ENOENT) {
        ReportCoded(context.verb, hostShown, "its parent folder does not exist", ENOENT);
        status = std::max(status, kExitFailure);
      } else {
        Fail(hostShown, errno);
      }
      return -1;
    }
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0) Fail(hostShown, errno == ELOOP ? ENOTDIR : errno);
    return fd;
  }
};

// The file name of a host path without its extension: the default folder
// for a copy of a whole storage.
std::string Stem(const std::string& hostFile) {
  size_t slash = hostFile.rfind('/');
  std::string name = slash == std::string::npos ? hostFile : hostFile.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// Opens a real folder, reporting a failure; -1 then.
int OpenFolder(const VerbContext& context, const std::string& path) {
  // The folder typed (or holding the name typed) may be a symbolic link to
  // one, as for cp; below it nothing is followed.
  int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    if (errno == ENOENT)
      ReportCoded(context.verb, Printable(path), "no such folder", ENOENT);
    else
      ReportError(context.verb, Printable(path), errno == ELOOP ? ENOTDIR : errno);
  }
  return folder;
}

// Splits a host path into its folder ("." when none) and its last name.
void SplitHostPath(const std::string& path, std::string& folder, std::string& name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

// Copies one entry (an object, or a directory with -r) to `hostPath`: into
// it when it is a folder (`intoFolder`), else to that name.
void GetOne(Copier& copier, bool recursive, const Address& address, Target& target,
            const std::string& hostPath, bool intoFolder) {
  const std::string display = address.Display();
  const int named = DescriptorOfPath(hostPath);
  if (hostPath == "-" || named >= 0) {
    if (target.directory) {
      ReportCoded(copier.context.verb, display, "is a directory; only objects can be written to standard output",
                  EISDIR);
      copier.status = std::max(copier.status, kExitFailure);
      return;
    }
    const int output = copier.context.output;
    if (named >= 0) copier.context.output = named;
    int code = CopyToOutput(copier.context, *target.handle);
    copier.context.output = output;
    if (code == kSinkFailed) {
      if (named >= 0)
        ReportError(copier.context.verb, Printable(hostPath), errno);
      else
        OutputFailed(copier.context.verb);
      copier.status = kExitOutput;
    } else if (code != 0) {
      copier.Fail(display, code);
    }
    return;
  }
  std::string folderPath;
  std::string name;
  if (intoFolder) {
    folderPath = hostPath;
    name = address.IsRoot() ? Stem(address.hostFile) : address.Leaf();
    if (!SafeHostName(name)) {
      ReportCoded(copier.context.verb, display, "the name is not safe as a host file name; give HOSTPATH", EINVAL);
      copier.status = std::max(copier.status, kExitFailure);
      return;
    }
  } else {
    std::string path = hostPath;
    // A directory's copy is the folder named: "out/" is "out".
    while (target.directory && path.size() > 1 && path.back() == '/') path.pop_back();
    SplitHostPath(path, folderPath, name);
    if (name.empty()) {  // "newdir/": a folder that does not exist
      ReportCoded(copier.context.verb, Printable(hostPath), "no such folder", ENOENT);
      copier.status = std::max(copier.status, kExitFailure);
      return;
    }
  }
  if (target.directory && !recursive) {
    ReportCoded(copier.context.verb, display, "is a directory (use get -r to copy it)", EISDIR);
    copier.status = std::max(copier.status, kExitFailure);
    return;
  }
  if (!IsHostFolder(folderPath) && folderPath != "/") {
    ReportCoded(copier.context.verb, Printable(folderPath) + "/", "no such folder", ENOENT);
    copier.status = std::max(copier.status, kExitFailure);
    return;
  }
  int folder = OpenFolder(copier.context, folderPath);
  if (folder < 0) {
    copier.status = std::max(copier.status, kExitFailure);
    return;
  }
  std::string shown = Printable(name);
  if (!intoFolder)
    shown = Printable(hostPath);
  else if (folderPath != ".")
    shown = Printable(folderPath) + (folderPath.back() == '/' ? "" : "/") + shown;
  if (!target.directory) {
    copier.Object(*target.handle, folder, name, display, shown);
  } else {
    int sub = copier.MakeFolder(folder, name, shown, true);
    if (sub >= 0) {
      copier.visited.insert(target.handle->Statistics()->inodeNumber);
      copier.Directory(*target.handle, sub, display, shown);
      copier.KeepTime(sub, *target.handle);
      ::close(sub);
    }
  }
  ::close(folder);
}

// True when `text` addresses an entry of a storage file that exists: such an
// operand is a source, never a host path. A usage error when the storage
// exists but the entry does not (it cannot be meant as a host path either).
bool IsStorageSource(const VerbContext& context, const std::string& text) {
  if (!HoldsSeparator(text)) return false;
  const Address address = ParseAddress(context.verb, text);
  struct stat info;
  if (::stat(address.hostFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  int code = 0;
  std::unique_ptr<UI_STORAGE> owned;
  UI_STORAGE* storage = nullptr;
  if (context.batch != nullptr && SameHostFile(address.hostFile, context.batch->hostFile)) {
    storage = context.batch->storage;  // a batch's own storage, unsaved changes included
  } else {
    owned = OpenStorage(address.hostFile, 0, code);
    storage = owned.get();
  }
  if (storage == nullptr) return false;
  std::vector<Address> found;
  std::string subject;
  if (Expand(*storage, address, found, subject) == 0) {
    Target target;
    if (address.IsPattern() || Resolve(*storage, address, 0, target, subject) == 0) return true;
  }
  storage->error = 0;
  ThrowUsage(context.verb, "'" + address.Display() +
                               "' addresses a storage, not a host path (get copies out of a storage; put copies in)");
}

}  // namespace

int RunGet(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  const bool recursive = arguments.Has("recursive");
  const Clobber clobber = ClobberRule(context.verb, arguments);
  Quiet(context.verb, arguments);
  std::vector<std::string> sources = arguments.operands;
  std::string hostPath;
  // Without a host operand (every operand an entry of a storage) the copies
  // go into the current folder.
  if (sources.size() > 1 && !IsStorageSource(context, sources.back())) {
    hostPath = sources.back();
    sources.pop_back();
    if (hostPath.empty()) ThrowUsage(context.verb, "HOSTPATH is empty");
  }
  std::vector<Address> patterns;
  for (const std::string& source : sources) patterns.push_back(ParseAddress(context.verb, source));
  // Several sources go into a folder (or to standard output).
  const bool hostIsFolder = !hostPath.empty() && hostPath != "-" && IsHostFolder(hostPath);
  bool several = sources.size() > 1;
  for (const Address& pattern : patterns) several = several || IsPattern(pattern);
  const bool toStream = hostPath == "-" || DescriptorOfPath(hostPath) >= 0;
  if (sources.size() > 1 && !hostPath.empty() && !hostIsFolder && !toStream) {
    ReportCoded(context.verb, Printable(hostPath), "no such folder (several entries are copied into a folder)", ENOENT);
    return kExitFailure;
  }

  int status = kExitOk;
  // The total grows as each operand is reached: each storage is opened in turn.
  Progress progress(context);
  uint64_t total = 0;
  for (const Address& pattern : patterns) {
    Target target;
    std::vector<Address> addresses;
    if (!OpenReporting(context, pattern.hostFile, 0) || !ExpandReporting(context, pattern, addresses)) {
      status = std::max(status, kExitFailure);
      continue;
    }
    several = several || addresses.size() > 1;
    if (addresses.size() > 1 && !hostPath.empty() && !hostIsFolder && !toStream) {
      ReportCoded(context.verb, Printable(hostPath), "no such folder (several entries are copied into a folder)", ENOENT);
      status = std::max(status, kExitFailure);
      continue;
    }
    Copier copier{context, clobber, {}, kExitOk, 0, arguments.Has("preserve"), arguments.Has("verbose"), &progress};
    for (const Address& address : addresses) {
      std::string subject;
      int code = Resolve(*context.storage, address, 0, target, subject);
      if (code != 0) {
        copier.Fail(subject, code);
        continue;
      }
      if (progress.Shown() && !toStream) {
        std::set<InodeNumber> seen;
        if (target.directory && recursive) seen.insert(target.handle->Statistics()->inodeNumber);
        total += !target.directory ? 1 : recursive ? copier.Count(*target.handle, seen, 1) : 0;
        progress.SetTotal(total);
      }
      // A single directory's entries go into HOSTPATH itself (made when
      // missing); several entries, and an object given a folder, go into it.
      const bool intoFolder = hostPath.empty() || (hostIsFolder && (several || !target.directory));
      GetOne(copier, recursive, address, target, hostPath.empty() ? "." : hostPath, intoFolder);
      target = Target{};
      copier.visited.clear();
      if (copier.status == kExitOutput) return kExitOutput;
    }
    status = std::max(status, copier.status);
  }
  return status;
}

Verb GetVerb() {
  return {{"get", "get [-r] [-f] [-n] [-p] [-q] [-v] FILE~PATH... [HOSTPATH|-]", "Copy objects (or directories, with -r) to the host.",
           Sections({"Without HOSTPATH each copy takes the entry's name in the current folder (a whole\n"
                     "storage: FILE without its extension); an object copied to an existing folder\n"
                     "takes its name there. With several entries HOSTPATH must be an existing\n"
                     "folder; when every operand addresses an entry of a storage, they all go into\n"
                     "the current folder. '-' writes objects to standard output. With -r and one\n"
                     "directory, HOSTPATH is the folder its entries go into (made when missing).\n"
                     "A HOSTPATH that is (or links to) a device, pipe or socket, such as /dev/null\n"
                     "or /dev/stdout, is written into; a link to a folder is that folder.\n"
                     "Each file is written under a temporary name and renamed to its own when\n"
                     "complete, so an interrupted run leaves no partial file under a real name;\n"
                     "an existing file or symbolic link is never written through. Entries whose\n"
                     "names are unsafe as host names (empty,\n"
                     "\".\" or \"..\" other than a directory's own first two entries, holding '/' or\n"
                     "a NUL byte) are refused with a message and skipped: nothing is written outside\n"
                     "the folder. The status is 1 when anything was skipped or failed.\n"
                     "  -r, --recursive   copy a directory and everything below it.\n"
                     "  -p, --preserve    give each copy (and folder) the entry's modified time.\n"
                     "  -v, --verbose     one line \"SOURCE -> HOSTPATH\" per object copied.\n"
                     "  -q, --quiet       no progress line (not with -v).\n",
                     kReplaceHostHelp, kAddressHelp, kPatternHelp}),
           {{"recursive", 'r', false}, kForce, kNoClobber, {"preserve", 'p', false}, {"verbose", 'v', false}, kQuiet},
           1, SIZE_MAX},
          RunGet};
}

}  // namespace stowtool
