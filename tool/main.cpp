// pixstow: converts a 32 x 32, 16-colour icon into colour-table indices and
// stores it as an image object in a storage file.
//
// - Names are checked and derived first; nothing is opened before that.
// - The icon is decoded and its file closed before the storage is touched.
// - Exit status 0 after a completed run, 1 after any failure it reports.
// - SOURCE_DATE_EPOCH, when set, is the time of every stamp it makes, so
//   that the same inputs give the same storage bytes.
#include <cstdlib>
#include <string>
#include <vector>

#include "tool/command_line.hpp"
#include "image/icon_decode.hpp"
#include "storage/ui_storage.hpp"
#include "tool/store_image.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  CommandLine line = ParseCommandLine(arguments);
  if (!line.ok) {
    PrintMessage(line.message);
    return 1;
  }
  const CommandNames& names = line.names;
  if (UI_STORAGE::UseSourceDateEpoch() != 0) {
    PrintMessage(std::string("SOURCE_DATE_EPOCH \"") + std::getenv("SOURCE_DATE_EPOCH") +
                 "\" is not a whole number of seconds since 1970.\n");
    return 1;
  }

  ImageRecord image;
  IconResult decoded = DecodeIcon(names.sourceName, image);
  if (decoded != IconResult::kDecoded) {
    PrintMessage(IconFailureMessage(decoded, names.sourceName));
    return 1;
  }
  return StoreImage(names.outputName, names.imageName, image);
}
