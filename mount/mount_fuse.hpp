// The FUSE side of `stowtool mount`: serves a MountedStorage at a mount point
// until it is unmounted. Built only when libfuse3 is found.
#pragma once

#include <string>

#include "mount/mount_images.hpp"
#include "mount/mount_options.hpp"

namespace stowtool {

struct MountRequest {
  std::string hostFile;    // absolute path of the storage file
  std::string mountPoint;  // absolute path of an existing folder
  MountOptions options;
  bool foreground = false;
  // With options.images: how a picture written as NAME.png becomes an image.
  PictureConverter convertPicture;
};

// Mounts, serves requests one at a time and unmounts; a read-write mount
// saves at fsync, at unmount, at SIGTERM, SIGINT or SIGHUP (exit status 0
// when that save succeeds) and `commitSeconds` after the first change not
// yet saved. In the background the
// process forks: the parent ends with status 0 once the mount stands, or 1
// (after the child's message on standard error) when it could not be made.
// Returns the exit status.
int ServeMount(const MountRequest& request);

}  // namespace stowtool
