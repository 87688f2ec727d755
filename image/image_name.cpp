// The image name of a picture file: see image_name.hpp.
#include "image/image_name.hpp"

#include <cstdint>

namespace image {

// For "a/b/folder.x.png" this gives "FOLDER". With no '.', find returns npos and the whole rest is
// kept. Only the bytes 'a' to 'z' change.
std::string DerivedImageName(std::string_view fileName) {
  const size_t slash = fileName.rfind('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  std::string name(fileName.substr(0, fileName.find('.')));
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

std::string ShortenedImageName(const std::string& name) {
  if (name.size() <= kMaxImageName) return name;
  uint32_t hash = 2166136261u;
  for (char c : name) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Here 22 kept bytes, '_' and 8 digits make 31. Stepping back over 10xxxxxx continuation bytes
  // puts the cut before a character's first byte.
  size_t keep = kMaxImageName - 9;
  while (keep > 0 && (static_cast<uint8_t>(name[keep]) & 0xC0) == 0x80) --keep;  // inside a UTF-8 character
  std::string shortened = name.substr(0, keep) + "_";
  // The nibbles come out highest first, so the digits read as the hash in hexadecimal.
  for (int shift = 28; shift >= 0; shift -= 4) shortened += kDigits[(hash >> shift) & 0xF];
  return shortened;
}

}  // namespace image
