// The put verb: an object stored from a host file or standard input, or
// with -r a host folder's tree stored below a directory.
//
// - Changes are saved once at the end, all or nothing (storage_change.hpp).
// - A host file is read whole first, refusing more than an object can hold.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/entry_writing.hpp"
#include "stowtool/help_text.hpp"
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

int ReadHostInput(const std::string& source, std::vector<uint8_t>& data) {
  int fd = source == "-" ? STDIN_FILENO : ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int result = ReadDescriptor(fd, data);
  if (fd != STDIN_FILENO) ::close(fd);
  return result;
}

// Stores the tree below the open host folder `folder` into directory
// `target`. False after a report.
bool PutTree(VerbContext& context, int folder, const std::string& hostShown, const Address& target,
             bool noClobber, int depth) {
  if (depth > 1000) {
    ReportMessage(context.verb, hostShown, "more than 1000 folders deep");
    return false;
  }
  int listing = ::dup(folder);
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    Failed(context, hostShown, errno);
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
      ReportMessage(context.verb, shown, "a name inside a storage cannot hold '~'");
      return false;
    }
    struct stat info;
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      Failed(context, shown, errno);
      return false;
    }
    if (S_ISDIR(info.st_mode)) {
      int sub = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        Failed(context, shown, errno);
        return false;
      }
      bool ok = EnsureDirectory(context, child) &&
                PutTree(context, sub, shown, child, noClobber, depth + 1);
      ::close(sub);
      if (!ok) return false;
    } else if (S_ISREG(info.st_mode)) {
      std::vector<uint8_t> data;
      int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      int hostError = fd < 0 ? errno : ReadDescriptor(fd, data);
      if (fd >= 0) ::close(fd);
      if (hostError == EFBIG) {
        ReportMessage(context.verb, shown, "more than 4,232,448 bytes, the most an object can hold");
        return false;
      }
      if (hostError != 0) {
        Failed(context, shown, hostError);
        return false;
      }
      Found found;
      if (!EnterAndLook(context, child, LeafMust::kAnything, found) ||
          !StoreObject(context, child, found, data, false, 0, noClobber))
        return false;
    } else {
      ReportMessage(context.verb, shown, "neither a file nor a folder; skipped");
    }
  }
  return true;
}

int PutRecursive(VerbContext& context, int backups) {
  const ParsedArguments& arguments = context.arguments;
  const std::string hostFolder = arguments.operands[0];
  Address target = ParseAddress(context.verb, arguments.operands[1]);
  if (arguments.Has("id")) ThrowUsage(context.verb, "--id cannot be given with -r");
  int folder = ::open(hostFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return Failed(context, Printable(hostFolder), errno);
  bool ok = OpenForChange(context, target.hostFile);
  for (size_t k = 1; ok && k <= target.components.size(); ++k) {
    Address prefix = target;
    prefix.components.resize(k);
    ok = EnsureDirectory(context, prefix);
  }
  if (ok) ok = PutTree(context, folder, Printable(hostFolder), target, arguments.Has("no-clobber"), 0);
  ::close(folder);
  if (!ok) return kExitFailure;
  return Save(context, target.hostFile, backups);
}

}  // namespace

int RunPut(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  const int backups = Backups(context);
  if (arguments.Has("recursive")) return PutRecursive(context, backups);
  Address address = ObjectAddress(context, arguments.operands[0]);
  const std::string source = arguments.operands[1];
  if (source.empty()) ThrowUsage(context.verb, "HOSTFILE is empty (write - for standard input)");
  const bool idGiven = arguments.Has("id");
  auto objectId = static_cast<uint16_t>(idGiven ? ParseNumber(context.verb, "--id", arguments.Value("id"), 0, 65535) : 0);
  if (source == "-" && ::isatty(STDIN_FILENO)) {
    ReportMessage(context.verb, "standard input",
                  "is a terminal; give a HOSTFILE, or send the bytes through a pipe or redirection");
    return kExitFailure;
  }

  std::vector<uint8_t> data;
  int hostError = ReadHostInput(source, data);
  if (hostError == EFBIG) {
    ReportMessage(context.verb, source == "-" ? "standard input" : Printable(source),
                  "more than 4,232,448 bytes, the most an object can hold");
    return kExitFailure;
  }
  if (hostError != 0) return Failed(context, source == "-" ? "standard input" : Printable(source), hostError);

  Found found;
  if (!OpenAtLeaf(context, address, LeafMust::kAnything, found)) return kExitFailure;
  if (!StoreObject(context, address, found, data, idGiven, objectId, arguments.Has("no-clobber")))
    return kExitFailure;
  return Save(context, address.hostFile, backups);
}

Verb PutVerb() {
  return {{"put", "put [--id N] [--no-clobber] [--backups N] FILE~PATH HOSTFILE|-\n"
                  "       stowtool put -r [--no-clobber] [--backups N] HOSTDIR FILE~DIR",
           "Create or replace objects from host files or standard input.",
           Sections({"Reads HOSTFILE ('-': standard input, refused when it is a terminal), at most\n"
                     "4,232,448 bytes, and stores it as the object PATH; an object of that name is\n"
                     "replaced by a new one (other links to the old one keep the old content).\n"
                     "With -r, the files and folders below HOSTDIR are stored below DIR (made when\n"
                     "missing); other kinds of host file are skipped with a message.\n"
                     "  --id N            object ID of a new object (0 to 65535); default: the\n"
                     "                    replaced object's, else 0.\n"
                     "  -n, --no-clobber  never replace an object: an existing name is an error.\n"
                     "  -r, --recursive   store a host folder's tree.\n",
                     kChangeHelp, kAllOrNothingHelp, kAddressHelp}),
           {{"id", 0, true}, {"no-clobber", 'n', false}, {"recursive", 'r', false}, kBackups}, 2, 2},
          RunPut};
}

}  // namespace stowtool
