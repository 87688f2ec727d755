// What `stowtool mount -o` chooses (parsed by the mount verb even where
// stowtool is built without FUSE).
#pragma once

namespace stowtool {

struct MountOptions {
  bool writable = false;
  // Save at every change, as a disk mounted with -o sync writes through.
  bool syncEveryChange = false;
  // Otherwise changes are saved at most this long after the first one not
  // yet saved (and at fsync and unmount).
  int commitSeconds = 5;
  // Show each image object NAME also as NAME.png (see mount_images.hpp).
  bool images = false;
  // Let users other than the one who mounted in (FUSE's allow_other; a user
  // who is not root needs user_allow_other in /etc/fuse.conf).
  bool allowOther = false;
};

}  // namespace stowtool
