// The FUSE side of `stowtool mount`: serves a MountedStorage at a mount point
// until it is unmounted. Built only when libfuse3 is found.
#pragma once

#include <string>

namespace stowtool {

struct MountRequest {
  std::string hostFile;    // absolute path of the storage file
  std::string mountPoint;  // absolute path of an existing folder
  bool writable = false;
  bool foreground = false;
};

// Mounts, serves requests one at a time and unmounts. In the background the
// process forks: the parent ends with status 0 once the mount stands, or 1
// (after the child's message on standard error) when it could not be made.
// Returns the exit status.
int ServeMount(const MountRequest& request);

}  // namespace stowtool
