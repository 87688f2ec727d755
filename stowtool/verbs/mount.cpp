// The mount verb: a storage file as a folder that every program can use.
//
// - `stowtool mount [-o ro|rw] [-f] FILE MOUNTPOINT`; read-only unless
//   `-o rw`; `-f` stays in the foreground; `fusermount3 -u MOUNTPOINT` (or
//   umount) ends it.
// - Both paths are made absolute before the mount (a daemon works from "/").
//   A storage file at or below the mount point is refused: the mount would
//   hide the file (and the journal beside it) behind itself.
// - Built without libfuse3, the verb says so and fails.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/verbs.hpp"
#ifdef STOWTOOL_HAVE_FUSE
#include "mount/mount_fuse.hpp"
#endif

namespace stowtool {

int RunMount(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  bool writable = false;
  if (arguments.Has("o")) {
    const std::string& mode = arguments.Value("o");
    if (mode != "ro" && mode != "rw")
      throw UsageError{"stowtool mount: -o takes ro or rw, not '" + Printable(mode) +
                       "'\nTry 'stowtool mount --help'."};
    writable = mode == "rw";
  }
  const std::string& file = arguments.operands[0];
  const std::string& mountPoint = arguments.operands[1];
#ifndef STOWTOOL_HAVE_FUSE
  (void)writable;
  (void)file;
  (void)mountPoint;
  ReportCoded(context.verb, "", "this stowtool was built without FUSE (libfuse3); mounting is not available", ENOSYS);
  return kExitFailure;
#else
  char resolved[PATH_MAX];
  if (realpath(file.c_str(), resolved) == nullptr) {
    ReportError(context.verb, Printable(file), errno);
    return kExitFailure;
  }
  const std::string hostFile = resolved;
  struct stat info;
  if (::stat(hostFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    ReportCoded(context.verb, Printable(file), "not a regular file", EINVAL);
    return kExitFailure;
  }
  if (realpath(mountPoint.c_str(), resolved) == nullptr) {
    ReportError(context.verb, Printable(mountPoint), errno);
    return kExitFailure;
  }
  const std::string point = resolved;
  if (::stat(point.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    ReportCoded(context.verb, Printable(mountPoint), "not a folder", ENOTDIR);
    return kExitFailure;
  }
  if (point == "/" || hostFile.rfind(point + "/", 0) == 0) {
    ReportCoded(context.verb, Printable(file), "lies inside the mount point " + Printable(mountPoint) +
                                             ", which would hide it; mount it elsewhere", EINVAL);
    return kExitFailure;
  }
  MountRequest request;
  request.hostFile = hostFile;
  request.mountPoint = point;
  request.writable = writable;
  request.foreground = arguments.Has("foreground");
  return ServeMount(request);
#endif
}

Verb MountVerb() {
  return {{"mount", "mount [-o ro|rw] [-f] FILE MOUNTPOINT", "Show a storage file as a folder (FUSE).",
           "Mounts FILE at the folder MOUNTPOINT, so that every program (ls, cp -r, find,\n"
           "diff -r, rsync, editors) works on its directories and objects as folders and\n"
           "files. Objects show their size, times, link count and inode number; each\n"
           "one's object ID is the extended attribute user.stow.id. Names holding '~' or\n"
           "longer than 63 bytes cannot be made; an object holds at most 4,232,448 bytes.\n"
           "  -o ro   read-only (the default): the file is opened only while a request\n"
           "          runs, so other programs may change it meanwhile.\n"
           "  -o rw   read-write: the mount holds the storage for change for its whole\n"
           "          life, and saves each change when a written file is closed or\n"
           "          synced and after every rename, unlink, mkdir, rmdir and link.\n"
           "  -f      stay in the foreground and log to standard error (else the mount\n"
           "          runs in the background and logs to syslog).\n"
           "End it with 'fusermount3 -u MOUNTPOINT' (or umount).\n",
           {{"", 'o', true}, {"foreground", 'f', false}}, 2, 2},
          RunMount};
}

}  // namespace stowtool
