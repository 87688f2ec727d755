// FILE~PATH addresses: a host storage file and a path inside it.
//
// - The host part ends at the first '~' after the last '/', as the library
//   splits full storage paths; a bare FILE (or FILE~) is the storage's root.
// - Inside the storage the path is walked as the library walks paths: '~'
//   separates components, an empty component (as in "A~~B") goes back to the
//   root, a trailing '~' ends the path. Components are kept as typed.
#pragma once

#include <string>
#include <vector>

namespace stowtool {

struct Address {
  std::string hostFile;                 // as typed, never empty
  std::vector<std::string> components;  // from the root; empty = the root

  bool IsRoot() const { return components.empty(); }
  // "~A~B", or "~" for the root.
  std::string StoragePath() const;
  // The parent's storage path; the root's own for the root.
  std::string ParentPath() const;
  // The last component; empty for the root.
  std::string Leaf() const;
  // How messages name it: FILE~A~B, or FILE for the root.
  std::string Display() const;
};

// Splits an address. Throws UsageError when no host file is named.
Address ParseAddress(const std::string& verb, const std::string& text);

// True when a name can be used as a single host file name: not empty, not
// "." or "..", no '/' and no NUL byte.
bool SafeHostName(const std::string& name);

}  // namespace stowtool
