// Icon decoding: see icon_decode.hpp.
//
// Parts of the icon file that are read (little-endian):
//   0   reserved word (0)   2 type word (1)   4 image count (ignored)
//   6   first directory entry: width, height, colour count (bytes 6, 7, 8),
//       image offset (32 bits at 18)
//   image offset + 40    palette, 16 x {blue, green, red, reserved}
//   image offset + 104   colour bitmap, 32 rows of 16 bytes, bottom row first,
//                        high nibble = left pixel
//   image offset + 616   mask, 32 rows of 4 bytes, bottom row first,
//                        most significant bit = leftmost pixel, 1 = transparent
// The 40 bytes at the image offset (the bitmap information header) are skipped.
#include "image/icon_decode.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>


namespace {

static_assert(sizeof(off_t) >= 8, "icon offsets past 2 GiB need a 64-bit off_t");

constexpr size_t kHeaderSize = 6;
constexpr size_t kEntryOffset = 6;
constexpr size_t kEntrySize = 16;
constexpr size_t kInfoHeaderSize = 40;
constexpr size_t kPaletteSize = 64;
constexpr size_t kRowBytes = kIconSide / 2;
constexpr size_t kColorBytes = kRowBytes * kIconSide;  // 512
constexpr size_t kMaskRowBytes = kIconSide / 8;
constexpr size_t kMaskBytes = kMaskRowBytes * kIconSide;  // 128
constexpr size_t kImageBytes = kPaletteSize + kColorBytes + kMaskBytes;

enum class ReadResult { kFull, kShort, kError };

ReadResult ReadFully(int fd, uint64_t offset, uint8_t* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t moved = ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
    if (moved < 0) {
      if (errno == EINTR) continue;
      return ReadResult::kError;
    }
    if (moved == 0) return ReadResult::kShort;
    done += static_cast<size_t>(moved);
  }
  return ReadResult::kFull;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Long(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A short read means the file ends too soon: that is the given failure.
IconResult Failure(ReadResult read, IconResult whenShort) {
  return read == ReadResult::kError ? IconResult::kCannotOpen : whenShort;
}

}  // namespace

std::array<uint8_t, 16> MapPalette(const uint8_t palette[64]) {
  std::array<uint8_t, 16> paletteMap{};
  for (size_t p = 0; p < paletteMap.size(); ++p) {
    const uint8_t* entry = palette + p * 4;
    for (size_t i = 0; i < ColorTable.size(); ++i) {
      const ColorEntry& color = ColorTable[i];
      if (entry[0] == color.blue && entry[1] == color.green && entry[2] == color.red) {
        paletteMap[p] = static_cast<uint8_t>(i);
        break;
      }
    }
  }
  return paletteMap;
}

IconResult DecodeIcon(const std::string& sourceName, ImageRecord& image) {
  int fd;
  do fd = ::open(sourceName.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return IconResult::kCannotOpen;
  FileDescriptor file(fd);

  uint8_t header[kHeaderSize];
  ReadResult read = ReadFully(file.get(), 0, header, sizeof header);
  if (read != ReadResult::kFull) return Failure(read, IconResult::kNotIcon);
  if (Word(header) != 0 || Word(header + 2) != 1) return IconResult::kNotIcon;

  uint8_t entry[kEntrySize];
  read = ReadFully(file.get(), kEntryOffset, entry, sizeof entry);
  if (read != ReadResult::kFull) return Failure(read, IconResult::kIncompatible);
  uint8_t width = entry[0];
  uint8_t height = entry[1];
  uint8_t colorCount = entry[2];
  if (width != kIconSide || height != kIconSide || colorCount != 16)
    return IconResult::kIncompatible;

  // Computed in 64 bits: an offset near 4 GiB lies past the end of the file,
  // it does not wrap round to the file's first bytes.
  uint64_t imageStart = static_cast<uint64_t>(Long(entry + 12)) + kInfoHeaderSize;
  uint8_t data[kImageBytes];
  read = ReadFully(file.get(), imageStart, data, sizeof data);
  if (read != ReadResult::kFull) return Failure(read, IconResult::kIncompatible);

  const std::array<uint8_t, 16> paletteMap = MapPalette(data);
  const uint8_t* color = data + kPaletteSize;
  const uint8_t* mask = color + kColorBytes;

  std::vector<uint8_t> pixels(kIconPixels);
  size_t out = 0;
  // File rows run from the bottom of the picture up.
  for (size_t r = kIconSide; r-- > 0;) {
    for (size_t k = 0; k < kRowBytes; ++k) {
      uint8_t b = color[r * kRowBytes + k];
      uint8_t m = mask[r * kMaskRowBytes + k / 4];
      unsigned leftBit = 7 - 2 * (k % 4);
      pixels[out] = (m >> leftBit) & 1 ? kTransparentIndex : paletteMap[b >> 4];
      pixels[out + 1] = (m >> (leftBit - 1)) & 1 ? kTransparentIndex : paletteMap[b & 15];
      out += 2;
    }
  }

  image.width = width;
  image.height = height;
  image.pixels = std::move(pixels);
  return IconResult::kDecoded;
}
