// The image name a picture file is stored under, the same for `import` and
// for a picture written into a mount: pixstow's rule, then shortened.
//
// - pixstow's rule: the file's name (after its last '/') up to its first
//   '.', ASCII letters upper-cased: "folder.symbolic.png" gives "FOLDER".
// - An image name holds at most 31 bytes (the object name a storage handle
//   opens). A longer one keeps its first 22 bytes (fewer rather than cut a
//   UTF-8 character), then '_' and the 32-bit FNV-1a
//   hash of the whole name as 8 upper-case hexadecimal digits: the same
//   name always gives the same result, and two long names that share their
//   first bytes give two different ones (unless their hashes collide).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace image {

inline constexpr size_t kMaxImageName = 31;

// pixstow's rule, not shortened.
std::string DerivedImageName(std::string_view fileName);

// `name` if it fits in kMaxImageName bytes, else its shortened form.
std::string ShortenedImageName(const std::string& name);

}  // namespace image
