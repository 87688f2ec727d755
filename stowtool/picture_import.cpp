// Reading one picture file for the import verb: see picture_import.hpp.
#include "stowtool/picture_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "access/messages.hpp"
#include "image/color_table.hpp"
#include "image/picture.hpp"
#include "image/picture_convert.hpp"
#include "tool/command_line.hpp"

namespace stowtool {
namespace {

// The refusal of a file that is not a regular one, saying what it is.
std::string NotRegular(mode_t mode) {
  const char* kind = S_ISDIR(mode) ? "a folder, " : S_ISFIFO(mode) ? "a named pipe, " : S_ISSOCK(mode) ? "a socket, "
                     : S_ISCHR(mode) || S_ISBLK(mode)                ? "a device, "
                                                                      : "";
  return std::string(kind) + "not a regular file";
}

// The whole file, if it is a regular file no larger than a picture may be.
// Empty, or the refusal. The open never waits (a named pipe without a
// writer, a device) and takes no terminal; what it opened is then checked.
std::string ReadPictureFile(const std::string& path, std::vector<uint8_t>& bytes) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return OneLine(SourceOpenMessage(path));
  struct stat info;
  std::string refusal;
  if (::fstat(fd, &info) != 0) {
    refusal = "could not be read whole";
  } else if (!S_ISREG(info.st_mode)) {
    refusal = NotRegular(info.st_mode);
  } else if (static_cast<uint64_t>(info.st_size) > image::kMaxPictureFileBytes) {
    refusal = "larger than the " + std::to_string(image::kMaxPictureFileBytes >> 20) + " MiB a picture may take";
  } else {
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    if (done != bytes.size()) refusal = "could not be read whole";
  }
  ::close(fd);
  return refusal;
}

// Whether every palette colour of the icon's first image (pixstow's image,
// already decoded) is a table colour, so that pixstow's reading is exact.
// Its offset is at 18; the palette follows the 40-byte header.
bool FirstPaletteInTable(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 22) return false;
  const uint64_t palette = (uint64_t{bytes[18]} | uint64_t{bytes[19]} << 8 | uint64_t{bytes[20]} << 16 |
                            uint64_t{bytes[21]} << 24) + 40;
  if (palette + 64 > bytes.size()) return false;
  for (size_t p = 0; p < 16; ++p) {
    const uint8_t* entry = bytes.data() + palette + p * 4;
    bool found = false;
    for (const ColorEntry& c : ColorTable)
      found = found || (entry[0] == c.blue && entry[1] == c.green && entry[2] == c.red);
    if (!found) return false;
  }
  return true;
}

std::string Size(uint32_t width, uint32_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

// Standard input to its end, if it is no larger than a picture may be.
// Empty, or the refusal.
std::string ReadStandardInput(std::vector<uint8_t>& bytes) {
  const size_t limit = static_cast<size_t>(image::kMaxPictureFileBytes);
  for (;;) {
    const size_t done = bytes.size();
    if (done > limit) return "larger than the " + std::to_string(limit >> 20) + " MiB a picture may take";
    bytes.resize(std::min(limit + 1, done + (size_t{1} << 16)));
    const ssize_t got = ::read(STDIN_FILENO, bytes.data() + done, bytes.size() - done);
    bytes.resize(done + static_cast<size_t>(got > 0 ? got : 0));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::string("could not be read (") + std::strerror(errno) + ")";
    if (got == 0) return "";
  }
}

// Decoded bytes made into the image; empty, or the refusal.
std::string Convert(const std::vector<uint8_t>& bytes, image::Dither dither, bool measure, ImportedPicture& out) {
  image::ConvertedPicture converted;
  std::string refusal;
  if (!image::ConvertPicture(bytes.data(), bytes.size(), dither, measure, converted, refusal)) return refusal;
  out.source = Size(converted.width, converted.height) + " " + image::FormatName(converted.format) +
               (converted.animation ? ", the first frame of an animation" : "");
  out.record.width = kIconSide;
  out.record.height = kIconSide;
  out.record.pixels = std::move(converted.indices);
  out.meanError = converted.meanError;
  out.hueKept = converted.hueKept;
  return "";
}

}  // namespace

// pixstow's message as one line: without its leading and trailing breaks.
std::string OneLine(std::string message) {
  while (!message.empty() && (message.front() == '\n' || message.front() == '\t')) message.erase(0, 1);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

std::string ImportPicture(const std::string& path, image::Dither dither, bool measure, ImportedPicture& out) {
  out = ImportedPicture{};
  if (path == "-") {
    std::vector<uint8_t> bytes;
    std::string refusal = ReadStandardInput(bytes);
    return refusal.empty() ? Convert(bytes, dither, measure, out) : refusal;
  }
  // Read (and so checked to be a regular file) before pixstow's decoder
  // opens it by name, which would wait on a named pipe.
  std::vector<uint8_t> bytes;
  std::string refusal = ReadPictureFile(path, bytes);
  if (!refusal.empty()) return refusal;
  const IconResult result = DecodeIcon(path, out.record);
  if (result == IconResult::kCannotOpen) return OneLine(IconFailureMessage(result, path));
  if (result == IconResult::kDecoded && FirstPaletteInTable(bytes)) {
    out.exact = true;
    out.source = "32 x 32 16-colour icon";
    return "";
  }
  out.record = ImageRecord{};
  return Convert(bytes, dither, measure, out);
}

}  // namespace stowtool
