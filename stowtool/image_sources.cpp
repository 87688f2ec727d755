// The image objects the image verbs are given: see image_sources.hpp.
#include <cerrno>

#include "stowtool/image_sources.hpp"

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/operands.hpp"
#include "stowtool/storage_access.hpp"

namespace stowtool {
namespace {

// Cleared first, as callers reuse one buffer; each chunk is appended and true keeps the read
// going.
int ReadBytes(UI_STORAGE_ITEM& item, std::vector<uint8_t>& bytes) {
  bytes.clear();
  return ReadObject(item, [&bytes](const uint8_t* data, size_t count) {
    bytes.insert(bytes.end(), data, data + count);
    return true;
  });
}

// The pixels collected so far are bounded: a picture of them all could not
// be written anyway.
bool Room(const VerbContext& context, ImageSources& sources, const std::string& where, size_t more) {
  // Counts the new image with all collected ones, so the limit bounds their total, not each image.
  uint64_t pixels = more;
  for (const NamedImage& image : sources.images) pixels += image.image.pixels.size();
  if (pixels <= image::kMaxOutputPixels) return true;
  ReportCoded(context.verb, where, "the images hold more than " + std::to_string(image::kMaxOutputPixels) + " pixels", EFBIG);
  // A refused image marks the whole collection failed.
  sources.failed = true;
  return false;
}

// Collects every image object directly in the directory; subdirectories are skipped, and objects
// that do not parse as images are skipped silently, unlike a named object.
void FromDirectory(VerbContext& context, const Address& address, UI_STORAGE_ITEM& handle, ImageSources& sources) {
  UI_STORAGE& storage = *context.storage;
  std::vector<Entry> entries;
  int code = ReadDirectory(handle, entries);
  // A read failure is reported, and the loop goes on over whatever entries were read.
  if (code != 0) {
    ReportError(context.verb, address.Display(), code);
    sources.failed = true;
  }
  std::vector<uint8_t> bytes;
  std::string why;
  for (const Entry& entry : entries) {
    if (entry.name == "." || entry.name == "..") continue;
    const std::string path = address.Display() + "~" + DisplayName(entry.name);
    Inode inode;
    code = ReadInodeOf(storage, entry.raw.inodeNumber, inode);
    // A subdirectory is skipped, not descended into.
    if (code == 0 && inode.IsDirectory()) continue;
    std::unique_ptr<UI_STORAGE_ITEM> item;
    if (code == 0) code = AttachEntry(storage, entry.raw, item);
    if (code == 0) code = ReadBytes(*item, bytes);
    if (code != 0) {
      ReportError(context.verb, path, code);
      sources.failed = true;
      continue;
    }
    NamedImage image{entry.name, path, {}};
    if (!image::ParseImage(bytes, image.image, why)) continue;
    // Once the pixel limit is reached, the rest of this directory is not read.
    if (!Room(context, sources, address.Display(), image.image.pixels.size())) return;
    sources.images.push_back(std::move(image));
  }
}

}  // namespace

// Each operand is parsed, its storage opened, patterns expanded and every address resolved. Any
// failure is reported, marks the result failed and moves on, so one bad operand does not stop the
// others.
ImageSources CollectImages(VerbContext& context, const std::vector<std::string>& operands) {
  ImageSources sources;
  for (const std::string& operand : operands) {
    Address typed = ParseAddress(context.verb, operand);
    sources.patternGiven = sources.patternGiven || IsPattern(typed);
    if (!OpenReporting(context, typed.hostFile, 0)) {
      sources.failed = true;
      continue;
    }
    std::vector<Address> addresses;
    if (!ExpandReporting(context, typed, addresses)) {
      sources.failed = true;
      continue;
    }
    for (const Address& address : addresses) {
      Target target;
      std::string subject;
      int code = Resolve(*context.storage, address, 0, target, subject);
      if (code != 0) {
        ReportError(context.verb, subject, code);
        sources.failed = true;
        continue;
      }
      if (target.directory) {
        sources.directoryGiven = true;
        FromDirectory(context, address, *target.handle, sources);
        continue;
      }
      std::vector<uint8_t> bytes;
      code = ReadBytes(*target.handle, bytes);
      // The root has no leaf and is named "~".
      NamedImage image{address.IsRoot() ? "~" : address.Leaf(), address.Display(), {}};
      std::string why;
      if (code != 0) {
        ReportError(context.verb, address.Display(), code);
        sources.failed = true;
      } else if (!image::ParseImage(bytes, image.image, why)) {
        ReportCoded(context.verb, address.Display(), "not an image object: " + why, EINVAL);
        sources.failed = true;
      } else if (Room(context, sources, address.Display(), image.image.pixels.size())) {
        sources.images.push_back(std::move(image));
      }
    }
  }
  // Closes the storage once every operand is read.
  context.storage.reset();  // the images are in memory; nothing is held while they are written
  return sources;
}

}  // namespace stowtool
