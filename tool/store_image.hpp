// Storing a decoded image in a storage file.
//
// - The image becomes the object imageName in the storage's "~UI_ICON"
//   directory; a storage that does not exist yet is created first.
// - Prints its own messages; returns the command's exit status.
#pragma once

#include <string>

#include "tool/icon.hpp"

int StoreImage(const std::string& outputName, const std::string& imageName, ImageRecord& image);
