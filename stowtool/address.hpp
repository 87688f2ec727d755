// FILE~PATH addresses: a host storage file and a path inside it.
//
// - Rule: the first '~' ends the host file name and every later '~'
//   separates names inside the storage; "\~" stands for a '~', "\*" for a
//   '*', "\?" for a '?' and "\\" for a backslash that belong to a name, and
//   every other byte (a '/' inside the storage, any other backslash) stands
//   for itself. So every host file name and every name a storage can hold
//   can be written.
// - A '*' or '?' typed without a backslash in the last component makes it a
//   pattern (operands.hpp); escaped, it is the byte itself.
// - A bare FILE is the storage's root; FILE~ names the root explicitly.
// - Inside the storage the path is walked as the library walks paths: an
//   empty component (as in "A~~B") goes back to the root, a trailing '~' ends
//   the path.
#pragma once

#include <string>
#include <vector>

#include "access/messages.hpp"

namespace stowtool {

struct Address {
  std::string hostFile;                 // the host file name, unescaped; never empty
  std::vector<std::string> components;  // from the root, unescaped; empty = the root
  bool pathTyped = false;               // a '~' followed the host file name
  // The last component as a pattern when it holds an unescaped '*' or '?':
  // escapes kept ("\*" a literal '*'), wildcards bare; empty otherwise.
  // Only meaningful while `components` keeps the size it had when parsed.
  std::string leafPattern;
  size_t patternDepth = 0;

  // True when the last component is a pattern.
  bool IsPattern() const { return !leafPattern.empty() && patternDepth == components.size() && patternDepth > 0; }
  // The last component replaced by a plain name (no longer a pattern).
  void SetLeaf(const std::string& name) {
    components.back() = name;
    leafPattern.clear();
    patternDepth = 0;
  }

  bool IsRoot() const { return components.empty(); }
  // "~A~B" for the library, or "~" for the root. Only meaningful when no
  // component holds a '~' (see HasTildeName).
  std::string StoragePath() const;
  // The parent's storage path; the root's own for the root.
  std::string ParentPath() const;
  // The last component; empty for the root.
  std::string Leaf() const;
  // How messages name it: as it would be typed (escapes included), with
  // control bytes shown as \xNN.
  std::string Display() const;
  // True when a component holds a '~': the library cannot walk such a name.
  bool HasTildeName() const;
};

// Splits an address. Throws UsageError when no host file is named, or when a
// name inside the storage holds a '~' (the library's separator).
Address ParseAddress(const std::string& verb, const std::string& text);

// True when the text holds a '~' that is not escaped: it is an address, not
// a plain name.
bool HoldsSeparator(const std::string& text);
// A plain name as typed, with "\~", "\*", "\?" and "\\" unescaped.
std::string UnescapeName(const std::string& text);

// True for "." and "..", a directory's own entries.
inline bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

// A name written as it would be typed in an address ('~' as "\~", '*' as
// "\*", '?' as "\?", '\' as "\\") with control bytes as \xNN: it can be
// pasted back and names exactly that entry.
std::string DisplayName(const std::string& name);

// True when `name` matches `pattern` (a leafPattern): '*' any run of bytes,
// '?' one byte, "\c" the byte c itself; byte for byte, case matters.
bool MatchPattern(const std::string& pattern, const std::string& name);

}  // namespace stowtool
