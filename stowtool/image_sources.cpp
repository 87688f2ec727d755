// The image objects the image verbs are given: see image_sources.hpp.
#include "stowtool/image_sources.hpp"

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/operands.hpp"
#include "stowtool/storage_access.hpp"

namespace stowtool {
namespace {

int ReadBytes(UI_STORAGE_ITEM& item, std::vector<uint8_t>& bytes) {
  bytes.clear();
  return ReadObject(item, [&bytes](const uint8_t* data, size_t count) {
    bytes.insert(bytes.end(), data, data + count);
    return true;
  });
}

// The pixels collected so far are bounded: a picture of them all could not
// be written anyway.
bool Room(const std::string& verb, ImageSources& sources, const std::string& where, size_t more) {
  uint64_t pixels = more;
  for (const NamedImage& image : sources.images) pixels += image.image.pixels.size();
  if (pixels <= image::kMaxOutputPixels) return true;
  ReportMessage(verb, where, "the images hold more than " + std::to_string(image::kMaxOutputPixels) + " pixels");
  sources.failed = true;
  return false;
}

void FromDirectory(const std::string& verb, UI_STORAGE& storage, const Address& address, UI_STORAGE_ITEM& handle,
                   ImageSources& sources) {
  std::vector<Entry> entries;
  int code = ReadDirectory(handle, entries);
  if (code != 0) {
    ReportError(verb, address.Display(), code);
    sources.failed = true;
  }
  std::vector<uint8_t> bytes;
  std::string why;
  for (const Entry& entry : entries) {
    if (entry.name == "." || entry.name == "..") continue;
    const std::string path = address.Display() + "~" + DisplayName(entry.name);
    Inode inode;
    code = ReadInodeOf(storage, entry.raw.inodeNumber, inode);
    if (code == 0 && inode.IsDirectory()) continue;
    std::unique_ptr<UI_STORAGE_ITEM> item;
    if (code == 0) code = AttachEntry(storage, entry.raw, item);
    if (code == 0) code = ReadBytes(*item, bytes);
    if (code != 0) {
      ReportError(verb, path, code);
      sources.failed = true;
      continue;
    }
    NamedImage image{entry.name, path, {}};
    if (!image::ParseImage(bytes, image.image, why)) continue;
    if (!Room(verb, sources, address.Display(), image.image.pixels.size())) return;
    sources.images.push_back(std::move(image));
  }
}

}  // namespace

ImageSources CollectImages(const std::string& verb, const std::vector<std::string>& operands) {
  ImageSources sources;
  for (const std::string& operand : operands) {
    Address typed = ParseAddress(verb, operand);
    sources.patternGiven = sources.patternGiven || IsPattern(typed);
    int code = 0;
    auto storage = OpenStorage(typed.hostFile, 0, code);
    if (!storage) {
      ReportError(verb, Printable(typed.hostFile), code);
      sources.failed = true;
      continue;
    }
    std::vector<Address> addresses;
    if (!ExpandReporting(verb, *storage, typed, addresses)) {
      sources.failed = true;
      continue;
    }
    for (const Address& address : addresses) {
      Target target;
      std::string subject;
      code = Resolve(*storage, address, 0, target, subject);
      if (code != 0) {
        ReportError(verb, subject, code);
        sources.failed = true;
        continue;
      }
      if (target.directory) {
        sources.directoryGiven = true;
        FromDirectory(verb, *storage, address, *target.handle, sources);
        continue;
      }
      std::vector<uint8_t> bytes;
      code = ReadBytes(*target.handle, bytes);
      NamedImage image{address.IsRoot() ? "~" : address.Leaf(), address.Display(), {}};
      std::string why;
      if (code != 0) {
        ReportError(verb, address.Display(), code);
        sources.failed = true;
      } else if (!image::ParseImage(bytes, image.image, why)) {
        ReportMessage(verb, address.Display(), "not an image object: " + why);
        sources.failed = true;
      } else if (Room(verb, sources, address.Display(), image.image.pixels.size())) {
        sources.images.push_back(std::move(image));
      }
    }
  }
  return sources;
}

}  // namespace stowtool
