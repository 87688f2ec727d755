// The mount verb: a storage file as a folder that every program can use.
//
// - `stowtool mount [-o OPTIONS] [-f] FILE MOUNTPOINT`; OPTIONS is a comma
//   separated list of ro (the default), rw, sync (save at every change, not
//   only at fsync, at unmount and `commit` seconds after a change) and
//   commit=N (1 to 86400, default 5), and images (each image object NAME
//   also shown as NAME.png; a picture written there is imported, named as
//   `import` names it, through ImportPicture, as `stowtool import` reads a
//   file); `-f` stays in
//   the foreground;
//   `fusermount3 -u MOUNTPOINT` (or umount) ends it.
// - A mount point whose mount's process died ("Transport endpoint is not
//   connected") is named as such, with the command that clears it.
// - Both paths are made absolute before the mount (a daemon works from "/").
//   A storage file at or below the mount point is refused: the mount would
//   hide the file (and the journal beside it) behind itself.
// - Built without libfuse3, the verb says so and fails.
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>
#include <climits>
#include <cstdlib>
#include <string>

#include "mount/mount_options.hpp"
#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/picture_import.hpp"
#include "stowtool/verbs.hpp"
#ifdef STOWTOOL_HAVE_FUSE
#include "mount/mount_fuse.hpp"
#endif

namespace stowtool {

namespace {

// Reads -o's list into `options`; a word it does not know is a usage error.
void ReadOptions(const std::string& list, MountOptions& options) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string word = list.substr(start, end - start);
    start = end + 1;
    bool known = true;
    if (word == "ro" || word == "rw") {
      options.writable = word == "rw";
    } else if (word == "images") {
      options.images = true;
    } else if (word == "allow_other") {
      options.allowOther = true;
    } else if (word == "sync") {
      options.syncEveryChange = true;
    } else if (word.rfind("commit=", 0) == 0) {
      const std::string number = word.substr(7);
      known = !number.empty() && number.size() <= 5 &&
              number.find_first_not_of("0123456789") == std::string::npos && std::stoi(number) >= 1 &&
              std::stoi(number) <= 86400;
      if (known) options.commitSeconds = std::stoi(number);
    } else {
      known = false;
    }
    if (!known)
      ThrowUsage("mount", "-o takes ro, rw, sync, images, allow_other and commit=SECONDS (1 to 86400), not '" +
                              Printable(word) + "'");
  }
}

#ifdef STOWTOOL_HAVE_FUSE
// A picture written to the mount as NAME.png, converted exactly as `stowtool
// import` converts a file (without dithering): the bytes are given to
// ImportPicture as an unnamed in-memory file.
bool ConvertPicture(const std::vector<uint8_t>& bytes, image::IndexedImage& out, std::string& why) {
  const int fd = ::memfd_create("picture", MFD_CLOEXEC);
  if (fd < 0) {
    why = std::string("no room for the picture: ") + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  ImportedPicture picture;
  why = done == bytes.size() ? ImportPicture(path, image::Dither::kNone, false, picture) : "the picture could not be kept";
  ::close(fd);
  if (why.rfind(path + ": ", 0) == 0) why.erase(0, path.size() + 2);
  if (!why.empty()) return false;
  out.width = picture.record.width;
  out.height = picture.record.height;
  out.pixels = std::move(picture.record.pixels);
  return true;
}
#endif

// A folder whose FUSE mount's process has ended answers every call with
// ENOTCONN until it is unmounted.
void ReportStale(const std::string& verb, const std::string& mountPoint) {
  ReportCoded(verb, Printable(mountPoint),
              "is the mount point of a mount whose process has ended; clear it with 'fusermount3 -u " +
                  Printable(mountPoint) + "' and mount again",
              ENOTCONN);
}

}  // namespace

int RunMount(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  const std::string& verb = context.verb;
  MountOptions options;
  if (arguments.Has("o")) ReadOptions(arguments.Value("o"), options);
  const std::string& file = arguments.operands[0];
  const std::string& mountPoint = arguments.operands[1];
#ifndef STOWTOOL_HAVE_FUSE
  (void)ReportStale;
  (void)file;
  (void)mountPoint;
  ReportCoded(context.verb, "", "this stowtool was built without FUSE (libfuse3); mounting is not available", ENOSYS);
  return kExitFailure;
#else
  char resolved[PATH_MAX];
  if (realpath(file.c_str(), resolved) == nullptr) {
    ReportError(verb, Printable(file), errno);
    return kExitFailure;
  }
  const std::string hostFile = resolved;
  struct stat info;
  if (::stat(hostFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    ReportCoded(context.verb, Printable(file), "not a regular file", EINVAL);
    return kExitFailure;
  }
  if (realpath(mountPoint.c_str(), resolved) == nullptr) {
    if (errno == ENOTCONN)
      ReportStale(verb, mountPoint);
    else
      ReportError(verb, Printable(mountPoint), errno);
    return kExitFailure;
  }
  const std::string point = resolved;
  if (::stat(point.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    if (errno == ENOTCONN)
      ReportStale(verb, mountPoint);
    else
      ReportCoded(verb, Printable(mountPoint), "not a folder", ENOTDIR);
    return kExitFailure;
  }
  // The kernel may still answer stat from the attributes a mount gave
  // before its process ended; statfs always asks the mount.
  struct statvfs space;
  if (::statvfs(point.c_str(), &space) != 0 && errno == ENOTCONN) {
    ReportStale(verb, mountPoint);
    return kExitFailure;
  }
  if (point == "/" || hostFile.rfind(point + "/", 0) == 0) {
    ReportCoded(verb, Printable(file), "lies inside the mount point " + Printable(mountPoint) +
                                        ", which would hide it; mount it elsewhere", EINVAL);
    return kExitFailure;
  }
  MountRequest request;
  request.hostFile = hostFile;
  request.mountPoint = point;
  request.options = options;
  request.foreground = arguments.Has("foreground");
  request.convertPicture = ConvertPicture;
  return ServeMount(request);
#endif
}

Verb MountVerb() {
  return {{"mount", "mount [-o OPTIONS] [-f] FILE MOUNTPOINT", "Show a storage file as a folder (FUSE).",
           "Mounts FILE at the folder MOUNTPOINT, so that every program (ls, cp -r, find,\n"
           "diff -r, rsync, editors) works on its directories and objects as folders and\n"
           "files. Objects show their size, times, link count and inode number; each\n"
           "one's object ID is the extended attribute user.stow.id. Names holding '~' or\n"
           "longer than 63 bytes cannot be made; an object holds at most 4,232,448 bytes.\n"
           "  -o ro   read-only (the default): the file is opened only while a request\n"
           "          runs, so other programs may change it meanwhile; a file opened\n"
           "          on the mount reads as one whole version of its object.\n"
           "  -o rw   read-write: the mount holds the storage for change for its whole\n"
           "          life. Changes are saved (durably) at fsync of any file or folder\n"
           "          on it, at unmount, at SIGTERM, and at most 5 seconds after the\n"
           "          first change not yet saved. A last save that cannot run (readers\n"
           "          hold the file, the disk is full) is tried again until it can; a\n"
           "          second SIGTERM, a file that is gone or a disk full for a minute\n"
           "          has the storage written whole to FILE.unsaved-PID instead.\n"
           "  -o commit=N  that interval in seconds (1 to 86400).\n"
           "  -o sync      save at every change instead: each close of a written file,\n"
           "          each rename, unlink, mkdir, rmdir, link, truncate and ID change.\n"
           "  -o images    show each image object NAME (width, height, pixels) also as\n"
           "          a read-only NAME.png beside it, rendered as 'png --transparent'\n"
           "          renders it. With rw, a picture copied (or a file renamed) to\n"
           "          DIR/NAME.png is stored when the file is closed, converted as\n"
           "          'import' converts it (not dithered), as the image 'import' names\n"
           "          the file (calc32.png: CALC32), or as NAME where that exists; a\n"
           "          picture that cannot be read fails the close (EINVAL) and stores\n"
           "          nothing. NAME.png\n"
           "          cannot be removed or renamed (EPERM); a real entry of that\n"
           "          name, a NAME ending in .png, or one too long for the suffix\n"
           "          gets no view.\n"
           "  -o allow_other  let other users in too (as 0755 folders and 0644\n"
           "          files owned by the user who mounted); without it the user who\n"
           "          mounted alone may enter. A user who is not root needs the line\n"
           "          user_allow_other in /etc/fuse.conf.\n"
           "  Options combine with commas: -o rw,commit=30.\n"
           "  -f      stay in the foreground and log to standard error (else the mount\n"
           "          runs in the background and logs to syslog).\n"
           "End it with 'fusermount3 -u MOUNTPOINT' (or umount).\n",
           {{"", 'o', true}, {"foreground", 'f', false}}, 2, 2},
          RunMount};
}

}  // namespace stowtool
