// Storing a decoded image in a storage file.
//
// - The image becomes the object imageName in the storage's "~UI_ICON"
//   directory; a storage that does not exist yet is created first.
// - Prints its own messages; returns the command's exit status.
#pragma once

#include <string>

#include "storage/ui_storage.hpp"
#include "image/icon_decode.hpp"

int StoreImage(const std::string& outputName, const std::string& imageName, ImageRecord& image);

// The steps of StoreImage, for programs that store several images at once.
// Each returns 0, or the code that explains the failed step.
// Makes the standard directories in a new storage, below its root.
int MakeStandardDirectories(UI_STORAGE& storage);
// Writes the image as the object imageName (object ID 0) of the storage's
// current directory, replacing an object of that name.
int WriteImageObject(UI_STORAGE& storage, const std::string& imageName, const ImageRecord& image);
