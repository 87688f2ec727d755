// Storing a decoded image in a storage file.
//
// - The storage is opened for change; when that fails it is opened or
//   created, and a new storage gets the standard directories UIW_WINDOW,
//   UI_BITMAP, UI_ICON and UI_HELP, in that order.
// - The image object (object ID 0) goes into "~UI_ICON"; a storage without
//   that directory gets it in its root. An object of the same name is
//   replaced.
// - Stored form: width and height as little-endian words, then one colour
//   index per pixel, rows from the top.
// - The storage is saved without backups. Any failure after it was opened is
//   reported with its code and status 1; the real file then stays as it was,
//   since only a completed save changes it, and nothing else is left.
#include "tool/store_image.hpp"

#include <cerrno>
#include <memory>

#include "storage/ui_storage.hpp"
#include "tool/command_line.hpp"

namespace {

const char* const kStandardDirectories[] = {"UIW_WINDOW", "UI_BITMAP", "UI_ICON", "UI_HELP"};

// The code that explains a failed step: the handle's, else the storage's.
int FailureCode(const UI_STORAGE_ITEM* item, const UI_STORAGE& storage) {
  if (item != nullptr && item->error != 0) return item->error;
  if (storage.error != 0) return storage.error;
  if (storage.saveError != 0) return storage.saveError;
  return EIO;
}

// Prints the failure of a step after the storage opened; the exit status.
// Returning then destroys the storage, and its unsaved changes with it: the
// real file stays as it was.
int ReportFailure(const UI_STORAGE& storage, const UI_STORAGE_ITEM* item,
                  const std::string& outputName) {
  PrintMessage(WriteFailureMessage(FailureCode(item, storage), outputName));
  return 1;
}

// Writes the image through an open handle; true when every byte went in.
bool WriteImage(UI_STORAGE_ITEM& item, const ImageRecord& image) {
  uint8_t size[4] = {static_cast<uint8_t>(image.width), static_cast<uint8_t>(image.width >> 8),
                     static_cast<uint8_t>(image.height), static_cast<uint8_t>(image.height >> 8)};
  if (item.WriteBytes(size, 2) != 2) return false;
  if (item.WriteBytes(size + 2, 2) != 2) return false;
  auto count = static_cast<uint16_t>(image.pixels.size());
  return item.WriteBytes(image.pixels.data(), count) == static_cast<int16_t>(count);
}

}  // namespace

int MakeStandardDirectories(UI_STORAGE& storage) {
  for (const char* directory : kStandardDirectories)
    if (storage.MakeDirectory(directory) != 0) return FailureCode(nullptr, storage);
  return 0;
}

int WriteImageObject(UI_STORAGE& storage, const std::string& imageName, const ImageRecord& image) {
  UI_STORAGE_ITEM item(&storage, imageName.c_str(), 0, ITEM_WRITE | ITEM_CREATE);
  if (item.error != 0 || !WriteImage(item, image)) {
    int code = FailureCode(&item, storage);
    item.Close();
    return code;
  }
  if (item.Close() != 0) return FailureCode(&item, storage);
  return 0;
}

int StoreImage(const std::string& outputName, const std::string& imageName, ImageRecord& image) {
  auto storage = std::make_unique<UI_STORAGE>(outputName.c_str(), STORAGE_WRITE);
  // A file held by another writer is there: the second try would only wait
  // out the lock timeout again.
  if (storage->error != 0 && storage->error != STORAGE_ERROR_LOCKED) {
    storage.reset();
    storage = std::make_unique<UI_STORAGE>(outputName.c_str(), STORAGE_OPEN_OR_CREATE);
  }
  if (storage->error != 0) {
    PrintMessage(OutputFileMessage(storage->error, outputName));
    return 1;
  }

  // A storage made just now must get every standard directory. (When the
  // second try found the file after all, they are there already.)
  const bool created = (storage->openFlags & STORAGE_CREATE) != 0;
  if (created) {
    if (int code = MakeStandardDirectories(*storage)) {
      PrintMessage(WriteFailureMessage(code, outputName));
      return 1;
    }
  }

  // An existing storage without a UI_ICON directory gets the image in its
  // root; one whose directories cannot be read fails.
  if (storage->ChangeCurrentDirectory("~UI_ICON") != 0 && (created || storage->error != 0))
    return ReportFailure(*storage, nullptr, outputName);

  if (int code = WriteImageObject(*storage, imageName, image)) {
    PrintMessage(WriteFailureMessage(code, outputName));
    return 1;
  }
  image.pixels.clear();
  image.pixels.shrink_to_fit();

  if (storage->SaveStorage(0) != 0) return ReportFailure(*storage, nullptr, outputName);
  return 0;
}
