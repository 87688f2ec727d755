// The put verb: an object stored from a host file or standard input, or
// with -r host folders' trees stored below a directory.
//
// - Sources first, the destination last, as cp and mcopy take them:
//   `put HOSTFILE... FILE~DIR[~NAME]`; a directory (or the root) takes each
//   file under its own name. The order `put FILE~PATH HOSTFILE|-` still
//   works where the operands leave no doubt (an address first, a host file
//   or "-" last).
// - What can be stored is; a source that cannot be read (or, with -r, an
//   entry that cannot be stored: a link without -L, a pipe, a device) is
//   reported and skipped, and the status is then 1, as for cp -r.
// - Changes are saved once at the end; a failure of the storage itself
//   saves nothing, so the file stays exactly as it was (storage_change.hpp).
// - A host file is read whole first, refusing more than an object can hold.
// - -p gives each object (and with -r each directory, once its entries are
//   in) the host's modified time, clamped to the storage's 32-bit range.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "access/storage_io.hpp"
#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/entry_writing.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/progress.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {

namespace {

// Reads a whole host file (or standard input for "-"), refusing more than an
// object can hold. 0, or an errno (EFBIG when too large).
int ReadDescriptor(int fd, std::vector<uint8_t>& data) {
  int result = 0;
  std::vector<uint8_t> chunk(65536);
  for (;;) {
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result = errno;
      break;
    }
    if (got == 0) break;
    if (data.size() + static_cast<size_t>(got) > storage::kMaxObjectSize) {
      result = EFBIG;
      break;
    }
    data.insert(data.end(), chunk.begin(), chunk.begin() + got);
  }
  return result;
}

// The modified time of an open host file as a storage keeps it; none for a
// pipe, socket or terminal, whose time says nothing of their bytes.
std::optional<uint32_t> HostTime(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) return std::nullopt;
  return StoredTime(info.st_mtime);
}

int ReadHostInput(const std::string& source, std::vector<uint8_t>& data, std::optional<uint32_t>& modified) {
  int fd = source == "-" ? STDIN_FILENO : ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int result = ReadDescriptor(fd, data);
  modified = HostTime(fd);
  if (fd != STDIN_FILENO) ::close(fd);
  return result;
}

// The last name of a host path ("a/b/" gives "b"); empty for "/" or "".
std::string HostBaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Stores host trees below a directory as cp -r copies them: what can be
// stored is, each entry that cannot (a symbolic link without -L, a pipe or
// device, an unreadable or too large file, a name holding '~') is reported
// and skipped, and the status is then 1. A failure of the storage itself
// ends the run: nothing is saved.
struct TreePutter {
  VerbContext& context;
  Clobber clobber = Clobber::kRefuse;
  bool follow = false;    // -L: symbolic links stand for what they point at
  bool preserve = false;  // -p: the host's modified times
  Progress* progress = nullptr;  // counts each host file handled
  int status = kExitOk;
  std::set<std::pair<dev_t, ino_t>> ancestors;  // folders being walked (loops with -L)

  void Skip(const std::string& shown, const std::string& text, int code) {
    ReportCoded(context.verb, shown, text, code);
    status = kExitFailure;
  }

  // Stores the host file `name` of `folder` as the object `child` (a
  // symbolic link followed when `followLink`).
  bool File(int folder, const std::string& name, const std::string& shown, const Address& child, bool followLink) {
    ProgressStep done{progress};
    std::vector<uint8_t> data;
    int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW) | O_CLOEXEC);
    int hostError = fd < 0 ? errno : ReadDescriptor(fd, data);
    const std::optional<uint32_t> modified = fd >= 0 && preserve ? HostTime(fd) : std::nullopt;
    if (fd >= 0) ::close(fd);
    done.bytes = data.size();
    if (hostError == EFBIG) {
      Skip(shown, "more than 4,232,448 bytes, the most an object can hold; skipped", EFBIG);
      return true;
    }
    if (hostError != 0) {
      Skip(shown, ReasonText(hostError) + "; skipped", hostError);
      return true;
    }
    Found found;
    if (!EnterAndLook(context, child, LeafMust::kAnything, found)) return false;
    if (found.exists && !found.directory && clobber != Clobber::kReplace) {
      // -n keeps the object quietly; without it the object is reported and kept.
      if (clobber == Clobber::kRefuse) {
        ReportInTheWay(context.verb, child.Display());
        status = kExitFailure;
      }
      return true;
    }
    if (!StoreObject(context, child, found, data, false, 0, true, modified)) return false;
    Tell(context, shown + " -> " + child.Display());
    return true;
  }

  // Stores the tree below the open host folder `folder` into directory
  // `target` (with -p given the folder's time once its entries are in).
  // False after a failure of the storage (reported).
  bool Tree(int folder, const std::string& hostShown, const Address& target, int depth) {
    if (depth > 1000) {
      Skip(hostShown, "more than 1000 folders deep; skipped", ELOOP);
      return true;
    }
    struct stat self;
    if (::fstat(folder, &self) != 0 || !ancestors.insert({self.st_dev, self.st_ino}).second) {
      Skip(hostShown, "a symbolic link loop back to a folder above; skipped", ELOOP);
      return true;
    }
    bool ok = Entries(folder, hostShown, target, depth);
    ancestors.erase({self.st_dev, self.st_ino});
    if (ok && preserve) ok = KeepTime(target, StoredTime(self.st_mtime));
    return ok;
  }

  bool Entries(int folder, const std::string& hostShown, const Address& target, int depth) {
    int listing = ::dup(folder);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
      const int error = errno;
      if (listing >= 0) ::close(listing);
      Skip(hostShown, ReasonText(error) + "; skipped", error);
      return true;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string shown = JoinShown(hostShown, name);
      if (name.find('~') != std::string::npos) {
        // The library's path separator: such a name cannot be stored.
        Skip(shown, "a name inside a storage cannot hold '~'; skipped", EINVAL);
        continue;
      }
      Address child = target;
      child.components.push_back(name);
      struct stat info;
      if (::fstatat(folder, name.c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        Skip(shown, ReasonText(error) + "; skipped", error);
        continue;
      }
      if (S_ISDIR(info.st_mode)) {
        int sub = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW) | O_CLOEXEC);
        if (sub < 0) {
          const int error = errno;
          Skip(shown, ReasonText(error) + "; skipped", error);
          continue;
        }
        bool ok = EnsureDirectory(context, child) && Tree(sub, shown, child, depth + 1);
        ::close(sub);
        if (!ok) return false;
      } else if (S_ISREG(info.st_mode)) {
        if (!File(folder, name, shown, child, follow)) return false;
      } else if (S_ISLNK(info.st_mode)) {
        Skip(shown, "a symbolic link; skipped (-L follows links)", ELOOP);
      } else {
        Skip(shown, "neither a file nor a folder; skipped", ENODEV);
      }
    }
    return true;
  }

  // The host files Tree will store from below the open `folder`, counted
  // by the same rules, for the progress line's total.
  uint64_t Count(int folder, int depth) {
    struct stat self;
    if (depth > 1000 || ::fstat(folder, &self) != 0 || !ancestors.insert({self.st_dev, self.st_ino}).second) return 0;
    uint64_t files = 0;
    int listing = ::dup(folder);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr && listing >= 0) ::close(listing);
    while (dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
      const std::string name = entry->d_name;
      struct stat info;
      if (name == "." || name == ".." || name.find('~') != std::string::npos ||
          ::fstatat(folder, name.c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      if (S_ISREG(info.st_mode)) ++files;
      if (!S_ISDIR(info.st_mode)) continue;
      const int sub = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW) | O_CLOEXEC);
      if (sub < 0) continue;
      files += Count(sub, depth + 1);
      ::close(sub);
    }
    if (dir != nullptr) ::closedir(dir);
    ancestors.erase({self.st_dev, self.st_ino});
    return files;
  }

  // The host files that `sources` (put -r's operands, the destination
  // left out) will store, for the progress line's total.
  uint64_t CountSources(const std::vector<std::string>& sources) {
    uint64_t files = 0;
    for (const std::string& source : sources) {
      // Several sources go in under their own names; one folder's tree below DIR.
      const std::string name = HostBaseName(source);
      if (sources.size() > 1 && (name.empty() || IsDotName(name) || name.find('~') != std::string::npos)) continue;
      struct stat info;
      if (::stat(source.c_str(), &info) != 0) continue;
      if (S_ISREG(info.st_mode)) ++files;
      if (!S_ISDIR(info.st_mode)) continue;
      const int folder = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder < 0) continue;
      files += Count(folder, 0);
      ::close(folder);
    }
    return files;
  }

  // The directory `target` given the modified time `seconds`.
  bool KeepTime(const Address& target, uint32_t seconds) {
    std::string subject;
    if (target.IsRoot()) {
      UI_STORAGE& storage = *context.storage;
      if (storage.ChangeCurrentDirectory("~") == 0 && storage.currentDirectory->SetModifiedTime(seconds) == 0)
        return true;
      return Failed(context, target.Display(), FailureCode(storage, storage.currentDirectory.get())) == kExitOk;
    }
    if (int code = EnterParent(*context.storage, target, subject)) return Failed(context, subject, code) == kExitOk;
    return SetEntryTime(context, target, seconds);
  }

  static std::string JoinShown(const std::string& folder, const std::string& name) {
    return folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + Printable(name);
  }
};

// put -r HOSTDIR FILE~DIR: the tree below HOSTDIR into DIR, made when
// missing.
int PutTree(VerbContext& context, int backups, TreePutter& putter) {
  const ParsedArguments& arguments = context.arguments;
  const std::string hostFolder = arguments.operands[0];
  Address target = ParseAddress(context.verb, arguments.operands[1]);
  int folder = ::open(hostFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return Failed(context, Printable(hostFolder), errno);
  bool ok = OpenForChange(context, target.hostFile);
  for (size_t k = 1; ok && k <= target.components.size(); ++k) {
    Address prefix = target;
    prefix.components.resize(k);
    ok = EnsureDirectory(context, prefix);
  }
  if (ok) ok = putter.Tree(folder, Printable(hostFolder), target, 0);
  ::close(folder);
  if (!ok) return kExitFailure;
  return std::max(Save(context, target.hostFile, backups), putter.status);
}

// put -r SOURCE... FILE~DIR with several sources, as cp -r takes them: each
// folder's tree and each file goes into the existing directory DIR under
// its own name (a folder merged into a directory of that name). Links named
// as operands are followed.
int PutSeveral(VerbContext& context, int backups, TreePutter& putter) {
  const ParsedArguments& arguments = context.arguments;
  const std::vector<std::string> sources(arguments.operands.begin(), arguments.operands.end() - 1);
  const Address directory = ParseAddress(context.verb, arguments.operands.back());
  if (!OpenForChange(context, directory.hostFile)) return kExitFailure;
  Found found;
  if (!directory.IsRoot() && !EnterAndLook(context, directory, LeafMust::kAnything, found)) return kExitFailure;
  if (!directory.IsRoot() && !found.directory) {
    ReportCoded(context.verb, directory.Display(),
                found.exists ? "not a directory (several sources go into a directory)"
                             : "no such directory (several sources go into an existing directory)",
                found.exists ? ENOTDIR : ENOENT);
    return kExitFailure;
  }
  for (const std::string& source : sources) {
    const std::string shown = Printable(source);
    const std::string name = HostBaseName(source);
    if (name.empty() || IsDotName(name)) {
      putter.Skip(shown, "has no name to store under; skipped", EINVAL);
      continue;
    }
    if (name.find('~') != std::string::npos) {
      putter.Skip(shown, "a name inside a storage cannot hold '~'; skipped", EINVAL);
      continue;
    }
    Address child = directory;
    child.components.push_back(name);
    struct stat info;
    if (::stat(source.c_str(), &info) != 0) {
      const int error = errno;
      putter.Skip(shown, ReasonText(error) + "; skipped", error);
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      const int folder = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder < 0) {
        const int error = errno;
        putter.Skip(shown, ReasonText(error) + "; skipped", error);
        continue;
      }
      const bool ok = EnsureDirectory(context, child) && putter.Tree(folder, shown, child, 0);
      ::close(folder);
      if (!ok) return kExitFailure;
    } else if (S_ISREG(info.st_mode)) {
      if (!putter.File(AT_FDCWD, source, shown, child, true)) return kExitFailure;
    } else {
      putter.Skip(shown, "neither a file nor a folder; skipped", ENODEV);
    }
  }
  return std::max(Save(context, directory.hostFile, backups), putter.status);
}

// True when `path` is (or a link leads to) a regular file.
bool IsHostFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int PutRecursive(VerbContext& context, int backups) {
  const ParsedArguments& arguments = context.arguments;
  const std::vector<std::string>& operands = arguments.operands;
  for (size_t i = 0; i + 1 < operands.size(); ++i) {
    if (operands[i] == "-") ThrowUsage(context.verb, "put -r stores host files and folders, not standard input");
    if (operands[i].empty()) ThrowUsage(context.verb, "a host source is empty");
  }
  if (HoldsSeparator(operands[0]) && !HoldsSeparator(operands.back()))
    ThrowUsage(context.verb, "write the host sources first: put -r HOSTDIR... FILE~DIR");
  if (arguments.Has("id")) ThrowUsage(context.verb, "--id cannot be given with -r");
  Progress progress(context);
  TreePutter putter{context, ClobberRule(context.verb, arguments), arguments.Has("dereference"),
                    arguments.Has("preserve"), &progress, kExitOk, {}};
  if (progress.Shown()) progress.SetTotal(putter.CountSources({operands.begin(), operands.end() - 1}));
  return operands.size() == 2 ? PutTree(context, backups, putter) : PutSeveral(context, backups, putter);
}

// True when a host file of that very name exists (a link counts).
bool HostPathExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// The order documented first, `put FILE~PATH HOSTFILE|-`: an address first
// and a host file (or "-") last, which the operands leave no doubt about.
bool AddressFirst(const std::vector<std::string>& operands) {
  if (operands.size() != 2 || !HoldsSeparator(operands[0]) || HostPathExists(operands[0])) return false;
  return operands[1] == "-" || !HoldsSeparator(operands[1]) || HostPathExists(operands[1]);
}

// Reads one host source for put; false after a report.
bool ReadSource(const VerbContext& context, const std::string& source, std::vector<uint8_t>& data,
                std::optional<uint32_t>& modified) {
  const std::string shown = source == "-" ? "standard input" : Printable(source);
  if (source == "-" && ::isatty(STDIN_FILENO)) {
    ReportCoded(context.verb, "standard input",
                "is a terminal; give a HOSTFILE, or send the bytes through a pipe or redirection", ENOTTY);
    return false;
  }
  struct stat info;
  if (source != "-" && ::stat(source.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    ReportCoded(context.verb, shown, "is a folder (put -r stores a folder's tree)", EISDIR);
    return false;
  }
  int hostError = ReadHostInput(source, data, modified);
  if (hostError == EFBIG) {
    ReportCoded(context.verb, shown, "more than 4,232,448 bytes, the most an object can hold", EFBIG);
    return false;
  }
  if (hostError != 0) {
    Failed(context, shown, hostError);
    return false;
  }
  return true;
}

}  // namespace

int RunPut(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  const int backups = Backups(context);
  Quiet(context.verb, arguments);
  if (arguments.Has("dereference") && !arguments.Has("recursive"))
    ThrowUsage(context.verb, "-L is for put -r");
  // put -r with one host file is put, as cp -r copies one file.
  if (arguments.Has("recursive") && !(arguments.operands.size() == 2 && IsHostFile(arguments.operands[0])))
    return PutRecursive(context, backups);
  const bool idGiven = arguments.Has("id");
  auto objectId = static_cast<uint16_t>(idGiven ? ParseNumber(context.verb, "--id", arguments.Value("id"), 0, 65535) : 0);
  const Clobber clobber = ClobberRule(context.verb, arguments);
  const bool preserve = arguments.Has("preserve");

  std::vector<std::string> sources = arguments.operands;
  Address destination;
  const bool addressFirst = AddressFirst(sources);
  if (addressFirst) {
    destination = ObjectAddress(context, sources[0]);
    sources.erase(sources.begin());
  } else {
    destination = ParseAddress(context.verb, sources.back());
    sources.pop_back();
  }
  for (const std::string& source : sources)
    if (source.empty()) ThrowUsage(context.verb, "HOSTFILE is empty (write - for standard input)");
  if (std::count(sources.begin(), sources.end(), "-") > 1)
    ThrowUsage(context.verb, "standard input can be read only once");

  if (idGiven && sources.size() > 1) ThrowUsage(context.verb, "--id is for a single HOSTFILE");

  // Every source is read before the storage is opened: a slow pipe never
  // keeps other programs waiting for the storage.
  struct Source {
    std::string name;
    std::vector<uint8_t> data;
    std::optional<uint32_t> modified;  // -p: the host file's time
  };
  std::vector<Source> read;
  int status = kExitOk;
  for (const std::string& source : sources) {
    Source entry{source, {}, std::nullopt};
    if (ReadSource(context, source, entry.data, entry.modified))
      read.push_back(std::move(entry));
    else
      status = kExitFailure;
  }
  if (read.empty()) return status;

  // A destination that is a directory (or the root) takes each source under
  // its own name, as cp and mcopy do; otherwise it is the object to store.
  Found found;
  if (destination.IsRoot()) {
    if (!OpenForChange(context, destination.hostFile)) return kExitFailure;
  } else if (!OpenAtLeaf(context, destination, LeafMust::kAnything, found)) {
    return kExitFailure;
  }
  // In the order FILE~PATH HOSTFILE, PATH is the object itself.
  const bool intoDirectory = !addressFirst && (destination.IsRoot() || (found.exists && found.directory));
  if (!intoDirectory && sources.size() > 1) {
    ReportCoded(context.verb, destination.Display(),
                found.exists ? "not a directory (several files go into a directory)" : "no such directory",
                found.exists ? ENOTDIR : ENOENT);
    return kExitFailure;
  }

  size_t stored = 0;
  Progress progress(context);
  progress.SetTotal(read.size());
  for (const Source& entry : read) {
    const std::string& source = entry.name;
    const std::vector<uint8_t>& data = entry.data;
    ProgressStep done{&progress, data.size()};
    Address target = destination;
    if (intoDirectory) {
      const std::string name = HostBaseName(source);
      if (source == "-" || name.empty() || name == "." || name == "..") {
        ReportCoded(context.verb, source == "-" ? "standard input" : Printable(source),
                    "has no name to store under; give FILE~DIR~NAME", EINVAL);
        status = kExitFailure;
        continue;
      }
      if (name.find('~') != std::string::npos) {
        ReportCoded(context.verb, Printable(source), "a name inside a storage cannot hold '~'; give FILE~DIR~NAME",
                    EINVAL);
        status = kExitFailure;
        continue;
      }
      target.components.push_back(name);
      if (!EnterAndLook(context, target, LeafMust::kAnything, found)) return kExitFailure;
    }
    // -n keeps an object quietly; a name that cannot be replaced is
    // reported and skipped; the storage stays sound.
    if (found.exists && !found.directory && clobber == Clobber::kSkip) continue;
    if (found.directory || (found.exists && clobber == Clobber::kRefuse)) {
      StoreObject(context, target, found, data, idGiven, objectId, false);  // reports it
      status = kExitFailure;
      continue;
    }
    if (!StoreObject(context, target, found, data, idGiven, objectId, true,
                     preserve ? entry.modified : std::nullopt))
      return kExitFailure;
    Tell(context, (source == "-" ? std::string("-") : Printable(source)) + " -> " + target.Display());
    ++stored;
  }
  if (stored == 0) return status;  // nothing changed: the file is left alone
  return std::max(Save(context, destination.hostFile, backups), status);
}

Verb PutVerb() {
  return {{"put", "put [--id N] [-fnpqv] [--backups N] HOSTFILE|-... FILE~DIR[~NAME]\n"
                  "       stowtool put [--id N] [-fnpqv] [--backups N] FILE~PATH HOSTFILE|-\n"
                  "       stowtool put -r [-Lfnpqv] [--backups N] HOSTDIR... FILE~DIR",
           "Create or replace objects from host files or standard input.",
           Sections({"Sources first and the destination last, as cp and mcopy take them: each\n"
                     "HOSTFILE ('-': standard input, refused when it is a terminal), at most\n"
                     "4,232,448 bytes, is stored in the directory FILE~DIR (or the root, FILE)\n"
                     "under its own name, or as the object FILE~DIR~NAME when that is not a\n"
                     "directory (one HOSTFILE then). The order FILE~PATH HOSTFILE|- works too where\n"
                     "the operands leave no doubt. An object of that name is kept and reported\n"
                     "unless -f replaces it by a new one (other links to the old one keep the\n"
                     "old content) or -n keeps it quietly.\n"
                     "With -r and one HOSTDIR, the files and folders below it are stored below DIR\n"
                     "(made when missing). With several sources, as for cp -r, each folder and file\n"
                     "goes into the existing directory DIR under its own name (a folder merges into\n"
                     "a directory of that name). As for cp -r, what can be stored is; a source that\n"
                     "cannot be read, a symbolic link below a folder (unless -L), a pipe, a device,\n"
                     "a name holding '~', or an object in the way (without -f or -n) is reported\n"
                     "and skipped, and the status is then 1; a directory in the place of a file\n"
                     "stops the store.\n"
                     "  --id N              object ID of a new object (0 to 65535); default: the\n"
                     "                      replaced object's, else 0 (stowtool attr changes it\n"
                     "                      later).\n"
                     "  -f, --force         replace an object of that name (a directory never is).\n"
                     "  -n, --no-clobber    keep an object of that name and go on quietly.\n"
                     "  -r, --recursive     store a host folder's tree.\n"
                     "  -L, --dereference   with -r, follow symbolic links.\n"
                     "  -p, --preserve      keep the host's modified times (of files and, with -r,\n"
                     "                      folders; outside 1970 to 2106 clamped to the nearer end;\n"
                     "                      standard input keeps one only when it is a file).\n"
                     "  -v, --verbose       one line \"HOSTFILE -> FILE~PATH\" per object stored.\n"
                     "  -q, --quiet         no progress line (not with -v).\n",
                     kChangeHelp,
                     "A failure of the storage itself saves nothing: the file stays exactly as it\n"
                     "was.\n",
                     kAddressHelp}),
           {{"id", 0, true}, kForce, kNoClobber, {"recursive", 'r', false}, {"dereference", 'L', false},
            {"preserve", 'p', false}, {"verbose", 'v', false}, kBackups, kQuiet},
           2, SIZE_MAX},
          RunPut};
}

}  // namespace stowtool
