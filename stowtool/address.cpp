// FILE~PATH addresses: see address.hpp.
#include "stowtool/address.hpp"

#include "stowtool/cli.hpp"

namespace stowtool {

// Puts a '~' before each component, so {"A","B"} gives "~A~B"; with no components the loop adds
// nothing and the root's "~" is returned.
std::string Address::StoragePath() const {
  std::string path;
  for (const std::string& component : components) path += "~" + component;
  return path.empty() ? "~" : path;
}

// Stops one component short, so {"A","B"} gives "~A", and a single component gives "~", the root.
std::string Address::ParentPath() const {
  std::string path;
  for (size_t i = 0; i + 1 < components.size(); ++i) path += "~" + components[i];
  return path.empty() ? "~" : path;
}

std::string Address::Leaf() const { return components.empty() ? std::string() : components.back(); }

std::string Address::Display() const {
  std::string text = DisplayName(hostFile);
  for (size_t k = 0; k < components.size(); ++k) {
    text += '~';
    // Only the last component, and only while IsPattern holds, is shown from leafPattern, so its
    // wildcards stay bare instead of being escaped.
    if (k + 1 == components.size() && IsPattern()) {
      // The pattern as typed: its escapes are already there.
      for (size_t i = 0; i < leafPattern.size(); ++i) {
        // An escape "\c" is shown through DisplayName of c, so "\*" stays "\*"; a bare byte goes
        // through Printable, leaving '*' and '?' unescaped.
        if (leafPattern[i] == '\\' && i + 1 < leafPattern.size())
          text += DisplayName(std::string(1, leafPattern[++i]));
        else
          text += Printable(std::string(1, leafPattern[i]));
      }
    } else {
      text += DisplayName(components[k]);
    }
  }
  return text;
}

bool Address::HasTildeName() const {
  for (const std::string& component : components)
    if (component.find('~') != std::string::npos) return true;
  return false;
}

std::string DisplayName(const std::string& name) {
  std::string out;
  for (char c : name) {
    // The separator and the two wildcards get a backslash; every other byte goes through
    // Printable.
    if (c == '~' || c == '*' || c == '?')
      out += std::string("\\") + c;
    else
      out += Printable(std::string(1, c));
  }
  return out;
}

bool MatchPattern(const std::string& pattern, const std::string& name) {
  // Greedy matching with one point to go back to: the last '*' seen.
  size_t p = 0;
  size_t n = 0;
  size_t starP = std::string::npos;
  size_t starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // starP is the pattern index just past the '*', starN the name index where that star began,
      // matching nothing so far.
      starP = ++p;
      starN = n;
      continue;
    }
    if (p < pattern.size()) {
      // A backslash before the pattern's last byte escapes the next byte, so an escaped '?'
      // matches only a '?'; a backslash at the very end is compared as itself.
      const bool escaped = pattern[p] == '\\' && p + 1 < pattern.size();
      const char wanted = escaped ? pattern[p + 1] : pattern[p];
      if ((!escaped && wanted == '?') || wanted == name[n]) {
        p += escaped ? 2 : 1;
        ++n;
        continue;
      }
    }
    // With no star seen a mismatch is final; otherwise the last star takes one more byte. "a*c"
    // against "abcbc": the star first takes "b", 'c' matches at index 2, the pattern ends with
    // "bc" left, so the star takes "bc" and 'c' matches the last byte.
    if (starP == std::string::npos) return false;
    p = starP;
    n = ++starN;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// One '~'-separated part of an address: the name unescaped, and as a
// pattern (escapes of '*', '?' and '\\' kept) when it holds a bare wildcard.
struct Part {
  std::string name;
  std::string pattern;
  bool wild = false;
};

// Splits at every '~' that is not escaped; "\~", "\*", "\?" and "\\" are
// unescaped.
std::vector<Part> SplitAddress(const std::string& text) {
  // Starts with one part, so "" gives one empty part and "F~" gives two, the second empty.
  std::vector<Part> parts(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    Part& part = parts.back();
    if (c == '\\' && i + 1 < text.size() &&
        (text[i + 1] == '~' || text[i + 1] == '\\' || text[i + 1] == '*' || text[i + 1] == '?')) {
      const char literal = text[++i];
      part.name += literal;
      // The pattern keeps the escape so a literal '*' or '?' is not taken as a wildcard.
      if (literal != '~') part.pattern += '\\';
      part.pattern += literal;
    } else if (c == '~') {
      parts.emplace_back();
    } else {
      part.name += c;
      if (c == '\\') part.pattern += '\\';  // a lone backslash is the byte itself
      part.pattern += c;
      // Only an unescaped '*' or '?' makes the part a pattern.
      part.wild = part.wild || c == '*' || c == '?';
    }
  }
  return parts;
}

}  // namespace

bool HoldsSeparator(const std::string& text) { return SplitAddress(text).size() > 1; }

// Only the first part is returned, so anything after an unescaped '~' is dropped.
std::string UnescapeName(const std::string& text) { return SplitAddress(text).front().name; }

Address ParseAddress(const std::string& verb, const std::string& text) {
  const std::vector<Part> parts = SplitAddress(text);
  Address address;
  address.hostFile = parts[0].name;
  address.pathTyped = parts.size() > 1;
  // Refuses "~A" (no host name) and "dir/~A" (a folder).
  if (address.hostFile.empty() || address.hostFile.back() == '/')
    ThrowUsage(verb, "'" + Printable(text) + "' names no storage file (write FILE or FILE~PATH)");
  for (size_t k = 1; k < parts.size(); ++k) {
    // An empty component before the last resets to the root, so "F~A~~B" gives {"B"}; a final
    // empty one, as in "F~A~", is skipped.
    if (parts[k].name.empty()) {
      if (k + 1 < parts.size()) address.components.clear();  // "~~": back to the root
    } else {
      address.components.push_back(parts[k].name);
      // Each plain component overwrites leafPattern, so only the last component's wildcards count.
      address.leafPattern = parts[k].wild ? parts[k].pattern : std::string();
    }
  }
  // Records the component count at parse time so IsPattern turns false once components change
  // size.
  address.patternDepth = address.leafPattern.empty() ? 0 : address.components.size();
  // Checked after splitting: a '~' inside a name can only come from "\~".
  if (address.HasTildeName())
    ThrowUsage(verb, "'" + Printable(text) + "': a name inside a storage cannot hold '~', its path separator");
  return address;
}

}  // namespace stowtool
