// Whole files written to the host by the image verbs.
//
// - "-" is standard output; any other path gets a new file beside it
//   (created exclusively, permissions 0666 less the umask), flushed to disk
//   and renamed over the path: the old file, or a symbolic link standing
//   there, is replaced whole, never written through or left half-written.
// - A path that names a device, a pipe or a socket is written into, as
//   standard output is: renaming a file over it would replace the device
//   node itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stowtool {

// 0, or an errno.
int WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Opens `path` for writing into it when it is a device, pipe or socket
// (not followed when it is a symbolic link): the descriptor, -1 when the
// path is something else (errno 0) or cannot be opened (errno set).
int OpenDeviceOutput(const std::string& path);

// True when `path` is a real folder (a symbolic link to one does not count).
bool IsHostFolder(const std::string& path);

// folder + "/" + name, without doubling a trailing '/'.
std::string JoinHostPath(const std::string& folder, const std::string& name);

}  // namespace stowtool
