// The images view of a mount (-o images): beside each image object NAME (a
// record of width, height and colour indices, see image/image_object.hpp) a
// read-only file NAME.png, its picture as a 4-bit indexed PNG with index 15
// transparent, as `stowtool png --transparent` renders it.
//
// - Names: NAME.png is shown only where no real entry has that name, NAME
//   does not itself end in ".png", and NAME.png fits in 63 bytes.
// - A rendering is kept per inode while the object's modified time, size and
//   the storage file's reading (generation) stay the same; its size is the
//   PNG's true size, so readers see the whole file.
// - Its storage inode number is kVirtualBase + the object's, above every
//   real one (shown + 1, as every inode number). It cannot be removed or
//   renamed (EPERM); setting its times succeeds without effect.
// - Writing (read-write mounts): a file created or truncated as DIR/X.png
//   gathers its bytes in memory; when it is closed (flushed) they are read as
//   a picture, converted as `stowtool import` converts, and stored as an
//   image object (replacing its content): X where an entry X exists, else
//   the name `import` gives the file X.png (image/image_name.hpp), so
//   "calc32.png" makes CALC32. X.png then also names that image's view. A
//   plain file renamed to X.png is stored the same way and its name removed.
//   A picture that cannot be read fails the close with EINVAL and stores
//   nothing; so does a storage too full for it (ENOSPC): a new image is
//   taken away again, an existing one keeps its bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "image/image_object.hpp"

namespace stowtool {

// Picture file bytes to the image to store; false with the reason when the
// picture is refused.
using PictureConverter =
    std::function<bool(const std::vector<uint8_t>& bytes, image::IndexedImage& out, std::string& why)>;

class ImagesView {
 public:
  static constexpr uint32_t kVirtualBase = 0x10000;
  static constexpr std::string_view kSuffix = ".png";

  explicit ImagesView(PictureConverter convert) : convert_(std::move(convert)) {}

  // NAME.png for an entry NAME, or empty when it gets none.
  static std::string PngNameOf(std::string_view name);
  // NAME for a name NAME.png that could be a view, or empty.
  static std::string BaseOf(std::string_view name);

  // The PNG of an object whose bytes `read` gives (0 or -errno), or null
  // when the object is not an image (or its bytes cannot be read).
  const std::vector<uint8_t>* Render(uint32_t inode, uint32_t modified, uint32_t size, uint64_t generation,
                                     const std::function<int(std::vector<uint8_t>&)>& read);
  void Forget(uint32_t inode) { cache_.erase(inode); }

  // A picture's bytes made into an image object's bytes: 0, or -EINVAL with
  // `why` when the picture is refused.
  int Convert(const std::vector<uint8_t>& picture, std::vector<uint8_t>& object, std::string& why) const;

 private:
  struct Rendered {
    uint32_t modified = 0;
    uint32_t size = 0;
    uint64_t generation = 0;
    bool image = false;
    std::vector<uint8_t> png;
  };
  PictureConverter convert_;
  std::unordered_map<uint32_t, Rendered> cache_;
};

}  // namespace stowtool
