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
  std::string text = hostFile;
  for (const std::string& component : components) text += "~" + component;
  return Printable(text);
}

Address ParseAddress(const std::string& verb, const std::string& text) {
  size_t slash = text.rfind('/');
  size_t tilde = text.find('~', slash == std::string::npos ? 0 : slash);
  Address address;
  address.hostFile = text.substr(0, tilde);
  if (address.hostFile.empty() || address.hostFile.back() == '/')
    throw UsageError{"stowtool " + verb + ": '" + Printable(text) +
                     "' names no storage file (write FILE or FILE~PATH)"};
  if (tilde == std::string::npos) return address;
  // Components after the '~' that ends the host part; "" restarts at the root.
  size_t start = tilde + 1;
  while (start <= text.size()) {
    size_t end = text.find('~', start);
    if (end == std::string::npos) end = text.size();
    std::string component = text.substr(start, end - start);
    if (component.empty()) {
      if (end < text.size()) address.components.clear();  // "~~": back to the root
    } else {
      address.components.push_back(component);
    }
    start = end + 1;
  }
  return address;
}

bool SafeHostName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace stowtool
