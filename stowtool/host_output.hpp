// Whole files written to the host by the image verbs.
//
// - "/dev/fd/N", "/dev/stdout" and the like are that descriptor.
// - The path is resolved as cp resolves it: a path that is (or is a
//   symbolic link to) a device, a pipe or a socket, such as /dev/null,
//   /dev/stdout or a shell's /dev/fd/N, is written into, as standard output
//   is; renaming a file over it would replace the node or the link itself.
// - Any other path gets a new file beside it (created exclusively,
//   permissions 0666 less the umask), flushed to disk and renamed over the
//   path: the old file, or a symbolic link to a file standing there, is
//   replaced whole, never written through or left half-written. A folder
//   (or a link to one) is never replaced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stowtool/cli.hpp"

namespace stowtool {

// The descriptor a path names, as the shell's process substitution and
// redirections hand them out: "/dev/fd/N" and "/proc/self/fd/N" (N open),
// "/dev/stdout" and "/dev/stderr". -1 for any other path. Such a path is
// written through the descriptor itself, sharing its offset and mode
// (append stays append), never replaced.
int DescriptorOfPath(const std::string& path);

// True when writing to `path` ("-" standard output, a descriptor's path or a
// terminal device) would put the bytes on a terminal.
bool IsTerminalOutput(const std::string& path);

// Refuses binary output to a terminal, as gzip does: true after a report
// naming the output and `what` is written (e.g. "PNG bytes").
bool RefusedAtTerminal(const std::string& verb, const std::string& path, const std::string& what);

// Renames `from` to `to` (both in `folder`) unless `to` exists: 0, or an
// errno (EEXIST when something stands there).
int RenameNoReplace(int folder, const std::string& from, const std::string& to);

// 0, or an errno. A file that exists is replaced with `rule` kReplace, kept
// with kSkip (0, nothing written), else left alone with EEXIST; a device,
// pipe or socket is written into whatever the rule.
int WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes, Clobber rule);

// Opens `path` for writing into it when it is, or links to, a device, pipe
// or socket: the descriptor, -1 when the path is something else (errno 0)
// or cannot be opened (errno set). `dirfd` and `path` as for openat.
int OpenDeviceOutput(int dirfd, const std::string& path);

// True when `path` is a folder or a symbolic link to one: an output operand
// typed by the user that names a folder is that folder.
bool IsHostFolder(const std::string& path);

// folder + "/" + name, without doubling a trailing '/'.
std::string JoinHostPath(const std::string& folder, const std::string& name);

}  // namespace stowtool
