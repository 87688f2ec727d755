// The image objects that the png and ico verbs are given.
//
// - Each operand (patterns expanded) names an image object, or a directory
//   whose image objects are taken in directory order (objects that are not
//   images, and subdirectories, are skipped there).
// - An object named directly that is not an image, and anything that cannot
//   be read, is reported; the rest are still collected.
#pragma once

#include <string>
#include <vector>

#include "image/png_encode.hpp"
#include "stowtool/verb_context.hpp"

namespace stowtool {

struct NamedImage {
  std::string name;     // the entry's name
  std::string display;  // its address as messages show it
  image::IndexedImage image;
};

struct ImageSources {
  std::vector<NamedImage> images;
  bool failed = false;          // something was reported
  bool directoryGiven = false;  // an operand was a directory
  bool patternGiven = false;
};

// Opens each operand's storage in turn into context.storage, and closes the
// last before returning.
ImageSources CollectImages(VerbContext& context, const std::vector<std::string>& operands);

}  // namespace stowtool
