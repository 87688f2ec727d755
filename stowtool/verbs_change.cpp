// The changing verbs: put, mkdir, rm, rmdir, mv, cp, ln, new.
//
// - Each opens the storage for change (its changes stay in memory), makes
//   its changes and saves once with SaveStorage(--backups, default 0). Every
//   operand of one call lies in the same storage file. The save writes the
//   file in place, all or nothing; after any failed step nothing is saved, so
//   the file stays exactly as it was.
// - Paths are checked before the library is asked to change anything: a
//   parent that cannot be walked, a name that exists or is missing, a
//   directory where an object is needed (and the reverse) are reported with
//   their own reason instead of the library's generic refusal.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/operands.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

const char* const kStandardDirectories[] = {"UIW_WINDOW", "UI_BITMAP", "UI_ICON", "UI_HELP"};

int Backups(const std::string& verb, const ParsedArguments& arguments) {
  if (!arguments.Has("backups")) return 0;
  return static_cast<int>(ParseNumber(verb, "--backups", arguments.Value("backups"), 0, 9));
}

Address ObjectAddress(const std::string& verb, const std::string& text) {
  Address address = ParseAddress(verb, text);
  if (address.IsRoot())
    ThrowUsage(verb, "'" + Printable(text) + "' is a storage's root; give FILE~PATH");
  return address;
}

// Opens an existing storage for change; reports failures.
std::unique_ptr<UI_STORAGE> OpenForChange(const std::string& verb, const std::string& hostFile) {
  // A missing file or a folder is named as such before the library is asked.
  struct stat info;
  if (::stat(hostFile.c_str(), &info) != 0) {
    ReportError(verb, Printable(hostFile), errno);
    return nullptr;
  }
  return OpenReporting(verb, hostFile, STORAGE_WRITE);
}

int Save(const std::string& verb, UI_STORAGE& storage, const std::string& hostFile, int backups) {
  if (storage.SaveStorage(backups) == 0) return kExitOk;
  ReportError(verb, Printable(hostFile), FailureCode(storage));
  return kExitFailure;
}

int Failed(const std::string& verb, const std::string& subject, int code) {
  ReportError(verb, subject, code);
  return kExitFailure;
}

// What the current directory holds under `name`.
struct Found {
  bool exists = false;
  bool directory = false;
  DirectoryEntry entry;
  int code = 0;  // reading failed
};

Found Look(UI_STORAGE& storage, const std::string& name) {
  Found found;
  UI_STORAGE_ITEM& directory = *storage.currentDirectory;
  if (!directory.LocateEntry(name.c_str())) return found;
  found.exists = true;
  if (directory.ReadEntry(found.entry) < 0) {
    found.code = FailureCode(storage, &directory);
    return found;
  }
  Inode inode;
  found.code = ReadInodeOf(storage, found.entry.inodeNumber, inode);
  found.directory = found.code == 0 && inode.IsDirectory();
  return found;
}

// What a changing verb needs its leaf to be before the change.
enum class LeafMust { kAnything, kExist, kNotExist };

// Makes the parent of `address` the current directory and looks the leaf up
// there. False after a failure, reported: a parent that cannot be walked, a
// leaf that is missing (STORAGE_ERROR_NOT_FOUND) or there (EEXIST) against
// `must`, or one that cannot be read.
bool EnterAndLook(const std::string& verb, UI_STORAGE& storage, const Address& address,
                  LeafMust must, Found& found) {
  std::string subject;
  int code = EnterParent(storage, address, subject);
  if (code == 0) {
    subject = address.Display();
    found = Look(storage, address.Leaf());
    if (must == LeafMust::kExist && !found.exists)
      code = STORAGE_ERROR_NOT_FOUND;
    else if (must == LeafMust::kNotExist && found.exists)
      code = EEXIST;
    else
      code = found.code;
  }
  if (code == 0) return true;
  ReportError(verb, subject, code);
  return false;
}

// The start every changing verb shares: the storage of `address` opened for
// change, at the leaf's parent, with the leaf looked up. Null after a failure
// (reported).
std::unique_ptr<UI_STORAGE> OpenAtLeaf(const std::string& verb, const Address& address,
                                       LeafMust must, Found& found) {
  auto storage = OpenForChange(verb, address.hostFile);
  if (storage && !EnterAndLook(verb, *storage, address, must, found)) storage.reset();
  return storage;
}

// The code of a library call that returned -1, or `fallback` when it set none.
int CodeOr(UI_STORAGE& storage, int fallback) {
  int code = storage.error != 0 ? storage.error : fallback;
  storage.error = 0;
  return code;
}

bool SameHostFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat first;
  struct stat second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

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

int ReadHostInput(const std::string& source, std::vector<uint8_t>& data) {
  int fd = source == "-" ? STDIN_FILENO : ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int result = ReadDescriptor(fd, data);
  if (fd != STDIN_FILENO) ::close(fd);
  return result;
}

}  // namespace

// ---------------------------------------------------------------- put

namespace {

// Stores `data` as the object at `address` (its parent is entered and the
// leaf looked up by the caller). False after a report.
bool StoreObject(const std::string& verb, UI_STORAGE& storage, const Address& address, const Found& found,
                 const std::vector<uint8_t>& data, bool idGiven, uint16_t objectId, bool noClobber) {
  if (found.directory) {
    Failed(verb, address.Display(), EISDIR);
    return false;
  }
  if (found.exists && noClobber) {
    ReportMessage(verb, address.Display(), "exists (and --no-clobber was given)");
    return false;
  }
  if (found.exists && !idGiven) objectId = found.entry.objectId;
  const std::string leaf = address.Leaf();
  UI_STORAGE_ITEM item(&storage, leaf.c_str(), objectId, ITEM_WRITE | ITEM_CREATE);
  int code = item.error != 0 ? FailureCode(storage, &item) : WriteObject(item, data);
  if (code == 0 && item.Close() != 0) code = FailureCode(storage, &item);
  if (code != 0) Failed(verb, address.Display(), code);
  return code == 0;
}

// Makes the directory at `address` unless it is one already (its parent
// exists). False after a report.
bool EnsureDirectory(const std::string& verb, UI_STORAGE& storage, const Address& address) {
  Found found;
  if (!EnterAndLook(verb, storage, address, LeafMust::kAnything, found)) return false;
  if (found.exists && found.directory) return true;
  if (found.exists) {
    Failed(verb, address.Display(), ENOTDIR);
    return false;
  }
  if (storage.MakeDirectory(address.Leaf().c_str()) == 0) return true;
  Failed(verb, address.Display(), CodeOr(storage, STORAGE_ERROR_DENIED));
  return false;
}

// Stores the tree below the open host folder `folder` into directory
// `target`. False after a report.
bool PutTree(UI_STORAGE& storage, int folder, const std::string& hostShown, const Address& target,
             bool noClobber, int depth) {
  if (depth > 1000) {
    ReportMessage("put", hostShown, "more than 1000 folders deep");
    return false;
  }
  int listing = ::dup(folder);
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    Failed("put", hostShown, errno);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string shown = hostShown + "/" + Printable(name);
    Address child = target;
    child.components.push_back(name);
    if (name.find('~') != std::string::npos) {
      ReportMessage("put", shown, "a name inside a storage cannot hold '~'");
      return false;
    }
    struct stat info;
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      Failed("put", shown, errno);
      return false;
    }
    if (S_ISDIR(info.st_mode)) {
      int sub = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        Failed("put", shown, errno);
        return false;
      }
      bool ok = EnsureDirectory("put", storage, child) &&
                PutTree(storage, sub, shown, child, noClobber, depth + 1);
      ::close(sub);
      if (!ok) return false;
    } else if (S_ISREG(info.st_mode)) {
      std::vector<uint8_t> data;
      int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      int hostError = fd < 0 ? errno : ReadDescriptor(fd, data);
      if (fd >= 0) ::close(fd);
      if (hostError == EFBIG) {
        ReportMessage("put", shown, "more than 4,232,448 bytes, the most an object can hold");
        return false;
      }
      if (hostError != 0) {
        Failed("put", shown, hostError);
        return false;
      }
      Found found;
      if (!EnterAndLook("put", storage, child, LeafMust::kAnything, found) ||
          !StoreObject("put", storage, child, found, data, false, 0, noClobber))
        return false;
    } else {
      ReportMessage("put", shown, "neither a file nor a folder; skipped");
    }
  }
  return true;
}

int PutRecursive(const ParsedArguments& arguments, int backups) {
  const std::string verb = "put";
  const std::string hostFolder = arguments.operands[0];
  Address target = ParseAddress(verb, arguments.operands[1]);
  if (arguments.Has("id")) ThrowUsage(verb, "--id cannot be given with -r");
  int folder = ::open(hostFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return Failed(verb, Printable(hostFolder), errno);
  auto storage = OpenForChange(verb, target.hostFile);
  bool ok = storage != nullptr;
  for (size_t k = 1; ok && k <= target.components.size(); ++k) {
    Address prefix = target;
    prefix.components.resize(k);
    ok = EnsureDirectory(verb, *storage, prefix);
  }
  if (ok) ok = PutTree(*storage, folder, Printable(hostFolder), target, arguments.Has("no-clobber"), 0);
  ::close(folder);
  if (!ok) return kExitFailure;
  return Save(verb, *storage, target.hostFile, backups);
}

}  // namespace

int RunPut(const ParsedArguments& arguments) {
  const std::string verb = "put";
  const int backups = Backups(verb, arguments);
  if (arguments.Has("recursive")) return PutRecursive(arguments, backups);
  Address address = ObjectAddress(verb, arguments.operands[0]);
  const std::string source = arguments.operands[1];
  if (source.empty()) ThrowUsage(verb, "HOSTFILE is empty (write - for standard input)");
  const bool idGiven = arguments.Has("id");
  auto objectId = static_cast<uint16_t>(idGiven ? ParseNumber(verb, "--id", arguments.Value("id"), 0, 65535) : 0);
  if (source == "-" && ::isatty(STDIN_FILENO)) {
    ReportMessage(verb, "standard input",
                  "is a terminal; give a HOSTFILE, or send the bytes through a pipe or redirection");
    return kExitFailure;
  }

  std::vector<uint8_t> data;
  int hostError = ReadHostInput(source, data);
  if (hostError == EFBIG) {
    ReportMessage(verb, source == "-" ? "standard input" : Printable(source),
                  "more than 4,232,448 bytes, the most an object can hold");
    return kExitFailure;
  }
  if (hostError != 0) return Failed(verb, source == "-" ? "standard input" : Printable(source), hostError);

  Found found;
  auto storage = OpenAtLeaf(verb, address, LeafMust::kAnything, found);
  if (!storage) return kExitFailure;
  if (!StoreObject(verb, *storage, address, found, data, idGiven, objectId, arguments.Has("no-clobber")))
    return kExitFailure;
  return Save(verb, *storage, address.hostFile, backups);
}

// ---------------------------------------------------------------- several operands

namespace {

// The addresses of every operand, patterns expanded, in one storage opened
// for change. Null after a report.
std::unique_ptr<UI_STORAGE> OpenOperands(const std::string& verb, const ParsedArguments& arguments,
                                         std::vector<Address>& addresses) {
  std::vector<Address> typed;
  for (const std::string& operand : arguments.operands) {
    typed.push_back(ObjectAddress(verb, operand));
    if (!SameHostFile(typed.front().hostFile, typed.back().hostFile))
      ThrowUsage(verb, "every operand must lie in the same storage file");
  }
  auto storage = OpenForChange(verb, typed.front().hostFile);
  if (!storage) return nullptr;
  addresses.clear();
  for (const Address& address : typed) {
    std::vector<Address> matches;
    if (!ExpandReporting(verb, *storage, address, matches)) return nullptr;
    addresses.insert(addresses.end(), matches.begin(), matches.end());
  }
  return storage;
}

bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

// Removes the directory at `address` and everything below it. False after a
// report.
bool RemoveTree(UI_STORAGE& storage, const Address& address, int depth) {
  if (depth > 1000) {
    ReportMessage("rm", address.Display(), "more than 1000 directories deep");
    return false;
  }
  std::string subject;
  Target target;
  int code = Resolve(storage, address, 0, target, subject);
  std::vector<Entry> entries;
  if (code == 0) code = ReadDirectory(*target.handle, entries);
  target = Target{};
  if (code != 0) {
    Failed("rm", subject, code);
    return false;
  }
  for (const Entry& entry : entries) {
    if (IsDotName(entry.name)) continue;
    Address child = address;
    child.components.push_back(entry.name);
    if (entry.name.find('~') != std::string::npos || entry.name.size() != std::strlen(entry.raw.name)) {
      ReportMessage("rm", child.Display(), "this name cannot be removed through the storage library");
      return false;
    }
    Found found;
    if (!EnterAndLook("rm", storage, child, LeafMust::kExist, found)) return false;
    if (found.directory) {
      if (!RemoveTree(storage, child, depth + 1)) return false;
    } else if (storage.EraseObject(entry.name.c_str()) != 0) {
      Failed("rm", child.Display(), CodeOr(storage, STORAGE_ERROR_DENIED));
      return false;
    }
  }
  Found found;
  if (!EnterAndLook("rm", storage, address, LeafMust::kExist, found)) return false;
  if (storage.EraseDirectory(address.Leaf().c_str()) != 0) {
    Failed("rm", address.Display(), CodeOr(storage, STORAGE_ERROR_NOT_EMPTY));
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- mkdir

int RunMkdir(const ParsedArguments& arguments) {
  const std::string verb = "mkdir";
  const int backups = Backups(verb, arguments);
  const bool parents = arguments.Has("parents");
  std::vector<Address> addresses;
  for (const std::string& operand : arguments.operands) {
    addresses.push_back(ObjectAddress(verb, operand));
    if (!SameHostFile(addresses.front().hostFile, addresses.back().hostFile))
      ThrowUsage(verb, "every operand must lie in the same storage file");
  }
  auto storage = OpenForChange(verb, addresses.front().hostFile);
  if (!storage) return kExitFailure;
  for (const Address& address : addresses) {
    if (parents) {
      for (size_t k = 1; k <= address.components.size(); ++k) {
        Address prefix = address;
        prefix.components.resize(k);
        if (!EnsureDirectory(verb, *storage, prefix)) return kExitFailure;
      }
      continue;
    }
    Found found;
    if (!EnterAndLook(verb, *storage, address, LeafMust::kNotExist, found)) return kExitFailure;
    if (storage->MakeDirectory(address.Leaf().c_str()) != 0)
      return Failed(verb, address.Display(), CodeOr(*storage, STORAGE_ERROR_DENIED));
  }
  return Save(verb, *storage, addresses.front().hostFile, backups);
}

// ---------------------------------------------------------------- rm

int RunRm(const ParsedArguments& arguments) {
  const std::string verb = "rm";
  const int backups = Backups(verb, arguments);
  const bool recursive = arguments.Has("recursive");
  std::vector<Address> addresses;
  auto storage = OpenOperands(verb, arguments, addresses);
  if (!storage) return kExitFailure;
  for (const Address& address : addresses) {
    if (IsDotName(address.Leaf())) {
      ReportMessage(verb, address.Display(), "a directory's \".\" and \"..\" cannot be removed");
      return kExitFailure;
    }
    Found found;
    if (!EnterAndLook(verb, *storage, address, LeafMust::kExist, found)) return kExitFailure;
    if (found.directory) {
      if (!recursive) {
        ReportMessage(verb, address.Display(), "is a directory (use rmdir, or rm -r)");
        return kExitFailure;
      }
      if (!RemoveTree(*storage, address, 0)) return kExitFailure;
      continue;
    }
    if (storage->EraseObject(address.Leaf().c_str()) != 0)
      return Failed(verb, address.Display(), CodeOr(*storage, STORAGE_ERROR_DENIED));
  }
  return Save(verb, *storage, addresses.front().hostFile, backups);
}

// ---------------------------------------------------------------- rmdir

int RunRmdir(const ParsedArguments& arguments) {
  const std::string verb = "rmdir";
  const int backups = Backups(verb, arguments);
  std::vector<Address> addresses;
  auto storage = OpenOperands(verb, arguments, addresses);
  if (!storage) return kExitFailure;
  for (const Address& address : addresses) {
    const std::string leaf = address.Leaf();
    if (IsDotName(leaf)) {
      ReportMessage(verb, address.Display(), "a directory's \".\" and \"..\" cannot be removed");
      return kExitFailure;
    }
    Found found;
    if (!EnterAndLook(verb, *storage, address, LeafMust::kExist, found)) return kExitFailure;
    if (!found.directory) return Failed(verb, address.Display(), ENOTDIR);
    if (storage->EraseDirectory(leaf.c_str()) != 0)
      return Failed(verb, address.Display(), CodeOr(*storage, STORAGE_ERROR_NOT_EMPTY));
  }
  return Save(verb, *storage, addresses.front().hostFile, backups);
}

// ---------------------------------------------------------------- mv, cp

namespace {

// The target of mv or cp: a plain new name (mv only: no unescaped '~'), or
// an address in the same storage; an existing directory there takes the
// source's own name. Checks the new name; throws a usage error or reports.
bool TargetOf(const std::string& verb, const Address& source, const std::string& text, bool plainAllowed,
              Address& target, bool& plain) {
  plain = !HoldsSeparator(text);
  if (plain) {
    if (!plainAllowed) ThrowUsage(verb, "the target must be an address FILE~PATH");
    if (text.empty()) ThrowUsage(verb, "NEW is empty");
    target = source;
    target.components.back() = UnescapeName(text);
  } else {
    Address typed = ParseAddress(verb, text);
    if (!SameHostFile(source.hostFile, typed.hostFile))
      ThrowUsage(verb, "both paths must lie in the same storage file");
    target = typed;
    target.hostFile = source.hostFile;
  }
  return true;
}

// Checks a new entry name; false after a report that names it.
bool UsableNewName(const std::string& verb, const Address& target) {
  const std::string name = target.Leaf();
  if (target.IsRoot() || name.empty()) {
    ReportMessage(verb, target.Display(), "the new name is empty");
    return false;
  }
  if (name.find('~') != std::string::npos) {
    ReportMessage(verb, target.Display(), "a name inside a storage cannot hold '~'");
    return false;
  }
  if (IsDotName(name)) {
    ReportMessage(verb, target.Display(), "\".\" and \"..\" are a directory's own entries");
    return false;
  }
  if (name.size() > storage::kMaxEntryName) {
    Failed(verb, target.Display(), STORAGE_ERROR_NAME_TOO_LONG);
    return false;
  }
  return true;
}

// The source looked up and the final target, in the storage opened for
// change: a target that is an existing directory takes the source's name.
std::unique_ptr<UI_STORAGE> OpenSourceAndTarget(const std::string& verb, const Address& source,
                                                Address& target, bool intoDirectory, Found& sourceFound) {
  auto storage = OpenAtLeaf(verb, source, LeafMust::kExist, sourceFound);
  if (!storage) return nullptr;
  Found found;
  if (!target.IsRoot()) {
    std::string subject;
    if (EnterParent(*storage, target, subject) != 0) {
      Found unused;
      EnterAndLook(verb, *storage, target, LeafMust::kAnything, unused);  // reports the parent
      return nullptr;
    }
    found = Look(*storage, target.Leaf());
  }
  if (intoDirectory && (target.IsRoot() || (found.exists && found.directory))) target.components.push_back(source.Leaf());
  if (!UsableNewName(verb, target)) return nullptr;
  if (!EnterAndLook(verb, *storage, target, LeafMust::kNotExist, found)) return nullptr;
  return storage;
}

bool SameParent(const Address& a, const Address& b) {
  return a.components.size() == b.components.size() &&
         std::equal(a.components.begin(), a.components.end() - 1, b.components.begin());
}

}  // namespace

int RunMv(const ParsedArguments& arguments) {
  const std::string verb = "mv";
  Address source = ObjectAddress(verb, arguments.operands[0]);
  Address target;
  bool plain = false;
  TargetOf(verb, source, arguments.operands[1], true, target, plain);
  const int backups = Backups(verb, arguments);
  if (IsDotName(source.Leaf())) {
    ReportMessage(verb, source.Display(), "a directory's \".\" and \"..\" cannot be renamed");
    return kExitFailure;
  }
  if (plain && !UsableNewName(verb, target)) return kExitFailure;
  Found found;
  auto storage = OpenSourceAndTarget(verb, source, target, !plain, found);
  if (!storage) return kExitFailure;
  if (SameParent(source, target)) {
    storage->ChangeCurrentDirectory(source.ParentPath().c_str());
    if (storage->RenameEntry(source.Leaf().c_str(), target.Leaf().c_str()) != 0)
      return Failed(verb, source.Display(), CodeOr(*storage, STORAGE_ERROR_DENIED));
  } else {
    // The entry moves to the end of the other directory; a directory's ".."
    // follows it. A directory never moves below itself.
    storage->ChangeCurrentDirectory("~");
    if (found.directory && target.StoragePath().rfind(source.StoragePath() + "~", 0) == 0) {
      ReportMessage(verb, target.Display(), "is inside the directory being moved");
      return kExitFailure;
    }
    if (storage->MoveEntry(source.StoragePath().c_str(), target.StoragePath().c_str()) != 0)
      return Failed(verb, source.Display(), CodeOr(*storage, STORAGE_ERROR_DENIED));
  }
  return Save(verb, *storage, source.hostFile, backups);
}

int RunCp(const ParsedArguments& arguments) {
  const std::string verb = "cp";
  Address source = ObjectAddress(verb, arguments.operands[0]);
  Address target;
  bool plain = false;
  TargetOf(verb, source, arguments.operands[1], false, target, plain);
  const int backups = Backups(verb, arguments);
  Found found;
  auto storage = OpenSourceAndTarget(verb, source, target, true, found);
  if (!storage) return kExitFailure;
  if (found.directory) {
    ReportMessage(verb, source.Display(), "is a directory; only objects can be copied");
    return kExitFailure;
  }
  std::vector<uint8_t> data;
  {
    Target from;
    std::string subject;
    int code = Resolve(*storage, source, 0, from, subject);
    if (code == 0)
      code = ReadObject(*from.handle, [&data](const uint8_t* bytes, size_t count) {
        data.insert(data.end(), bytes, bytes + count);
        return true;
      });
    if (code != 0) return Failed(verb, subject, code);
  }
  Found none;
  if (!EnterAndLook(verb, *storage, target, LeafMust::kNotExist, none)) return kExitFailure;
  if (!StoreObject(verb, *storage, target, none, data, true, found.entry.objectId, true)) return kExitFailure;
  return Save(verb, *storage, source.hostFile, backups);
}

// ---------------------------------------------------------------- ln

int RunLn(const ParsedArguments& arguments) {
  const std::string verb = "ln";
  Address existing = ObjectAddress(verb, arguments.operands[0]);
  Address created = ObjectAddress(verb, arguments.operands[1]);
  if (!SameHostFile(existing.hostFile, created.hostFile))
    ThrowUsage("ln", "both paths must lie in the same storage file");
  const int backups = Backups(verb, arguments);
  Found found;
  auto storage = OpenAtLeaf(verb, existing, LeafMust::kExist, found);
  if (!storage) return kExitFailure;
  if (found.directory) {
    ReportMessage(verb, existing.Display(), "is a directory; directories cannot be linked");
    return kExitFailure;
  }
  if (!EnterAndLook(verb, *storage, created, LeafMust::kNotExist, found)) return kExitFailure;
  // Both parents exist, so the library walks exactly these paths.
  storage->ChangeCurrentDirectory("~");
  if (storage->AddObjectLink(existing.StoragePath().c_str(), created.StoragePath().c_str()) != 0)
    return Failed(verb, created.Display(), CodeOr(*storage, STORAGE_ERROR_DENIED));
  return Save(verb, *storage, existing.hostFile, backups);
}

// ---------------------------------------------------------------- new

int RunNew(const ParsedArguments& arguments) {
  const std::string verb = "new";
  Address address = ParseAddress(verb, arguments.operands[0]);
  if (!address.IsRoot()) ThrowUsage("new", "give a storage FILE, not a path inside it");
  struct stat info;
  if (::lstat(address.hostFile.c_str(), &info) == 0) return Failed(verb, Printable(address.hostFile), EEXIST);
  auto storage = OpenReporting(verb, address.hostFile, STORAGE_WRITE | STORAGE_CREATE);
  if (!storage) return kExitFailure;
  for (const char* directory : kStandardDirectories) {
    if (storage->MakeDirectory(directory) != 0)
      return Failed(verb, Printable(address.hostFile) + "~" + directory,
                    CodeOr(*storage, STORAGE_ERROR_DENIED));
  }
  return Save(verb, *storage, address.hostFile, 0);
}

}  // namespace stowtool
