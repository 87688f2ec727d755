// The png verb: an image object, or every image object of a directory as a
// contact sheet, rendered as a PNG file.
//
// - Image objects are read whole (at most 4,232,448 bytes each) and checked
//   before anything is drawn; in a directory, objects that are not images
//   are skipped, and the sheet's cells follow directory order.
// - For a sheet, one line per image on standard output gives the top-left
//   pixel of its cell in the PNG (scaled) and its name.
#include <cerrno>
#include <string>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/png_image.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

int ReadBytes(UI_STORAGE_ITEM& item, std::vector<uint8_t>& bytes) {
  bytes.clear();
  return ReadObject(item, [&bytes](const uint8_t* data, size_t count) {
    bytes.insert(bytes.end(), data, data + count);
    return true;
  });
}

}  // namespace

int RunPng(const ParsedArguments& arguments) {
  const std::string verb = "png";
  Address address = ParseAddress(verb, arguments.operands[0]);
  const std::string output = arguments.operands[1];
  const auto scale =
      static_cast<uint32_t>(arguments.Has("scale") ? ParseNumber(verb, "--scale", arguments.Value("scale"), 1, 64) : 1);

  auto storage = OpenReporting(verb, address.hostFile, 0);
  if (!storage) return kExitFailure;
  int status = kExitOk;
  std::vector<IndexedImage> images;
  std::vector<std::string> names;
  uint64_t pixels = 0;
  {
    Target target;
    std::string subject;
    int code = Resolve(*storage, address, 0, target, subject);
    if (code != 0) {
      ReportError(verb, subject, code);
      return kExitFailure;
    }
    std::vector<uint8_t> bytes;
    std::string why;
    if (!target.directory) {
      code = ReadBytes(*target.handle, bytes);
      if (code != 0) {
        ReportError(verb, address.Display(), code);
        return kExitFailure;
      }
      IndexedImage image;
      if (!ParseImage(bytes, image, why)) {
        ReportMessage(verb, address.Display(), "not an image object: " + why);
        return kExitFailure;
      }
      images.push_back(std::move(image));
    } else {
      std::vector<Entry> entries;
      code = ReadDirectory(*target.handle, entries);
      if (code != 0) {
        ReportError(verb, address.Display(), code);
        status = kExitFailure;
      }
      for (const Entry& entry : entries) {
        if (entry.name == "." || entry.name == "..") continue;
        const std::string path = address.Display() + "~" + Printable(entry.name);
        Inode inode;
        code = ReadInodeOf(*storage, entry.raw.inodeNumber, inode);
        if (code == 0 && inode.IsDirectory()) continue;
        std::unique_ptr<UI_STORAGE_ITEM> item;
        if (code == 0) code = AttachEntry(*storage, entry.raw, item);
        if (code == 0) code = ReadBytes(*item, bytes);
        if (code != 0) {
          ReportError(verb, path, code);
          status = kExitFailure;
          continue;
        }
        IndexedImage image;
        if (!ParseImage(bytes, image, why)) continue;
        // The sheet is at least as large as its images together.
        pixels += image.pixels.size();
        if (pixels > kMaxOutputPixels) {
          ReportMessage(verb, address.Display(),
                        "its images hold more than " + std::to_string(kMaxOutputPixels) + " pixels");
          return kExitFailure;
        }
        images.push_back(std::move(image));
        names.push_back(entry.name);
      }
      if (images.empty()) {
        ReportMessage(verb, address.Display(), "holds no image objects");
        return kExitFailure;
      }
    }
  }

  const SheetLayout layout = LayOut(images);
  std::string why;
  int code = WriteSheetPng(output, images, layout, scale, why);
  if (code != 0) {
    if (why.empty())
      ReportError(verb, Printable(output), code);
    else
      ReportMessage(verb, Printable(output), why);
    return kExitFailure;
  }
  if (!names.empty()) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i)
      out += std::to_string(layout.CellX(i) * scale) + "," + std::to_string(layout.CellY(i) * scale) +
             "  " + Printable(names[i]) + "\n";
    if (!Print(out)) return kExitFailure;
  }
  return status;
}

}  // namespace stowtool
