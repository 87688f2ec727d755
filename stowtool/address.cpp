// FILE~PATH addresses: see address.hpp.
#include "stowtool/address.hpp"

#include "stowtool/cli.hpp"

namespace stowtool {

std::string Address::StoragePath() const {
  std::string path;
  for (const std::string& component : components) path += "~" + component;
  return path.empty() ? "~" : path;
}

std::string Address::ParentPath() const {
  std::string path;
  for (size_t i = 0; i + 1 < components.size(); ++i) path += "~" + components[i];
  return path.empty() ? "~" : path;
}

std::string Address::Leaf() const { return components.empty() ? std::string() : components.back(); }

std::string Address::Display() const {
  std::string text = DisplayName(hostFile);
  for (const std::string& component : components) {
    text += '~';
    text += DisplayName(component);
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
    if (c == '~')
      out += "\\~";
    else
      out += Printable(std::string(1, c));
  }
  return out;
}

namespace {

// Splits at every '~' that is not escaped; "\~" and "\\" are unescaped.
std::vector<std::string> SplitAddress(const std::string& text) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '~' || text[i + 1] == '\\')) {
      parts.back() += text[++i];
    } else if (c == '~') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

}  // namespace

bool HoldsSeparator(const std::string& text) { return SplitAddress(text).size() > 1; }

std::string UnescapeName(const std::string& text) { return SplitAddress(text).front(); }

Address ParseAddress(const std::string& verb, const std::string& text) {
  const std::vector<std::string> parts = SplitAddress(text);
  Address address;
  address.hostFile = parts[0];
  address.pathTyped = parts.size() > 1;
  if (address.hostFile.empty() || address.hostFile.back() == '/')
    ThrowUsage(verb, "'" + Printable(text) + "' names no storage file (write FILE or FILE~PATH)");
  for (size_t k = 1; k < parts.size(); ++k) {
    if (parts[k].empty()) {
      if (k + 1 < parts.size()) address.components.clear();  // "~~": back to the root
    } else {
      address.components.push_back(parts[k]);
    }
  }
  if (address.HasTildeName())
    ThrowUsage(verb, "'" + Printable(text) + "': a name inside a storage cannot hold '~', its path separator");
  return address;
}

}  // namespace stowtool
