// pixstow: converts a 32 x 32, 16-colour icon into colour-table indices and
// stores it as an image object in a storage file.
//
// - Names are checked and derived first; nothing is opened before that.
// - The icon is decoded and its file closed before the storage is touched.
// - Exit status 0 after a completed run, 1 after any failure it reports.
#include <string>
#include <vector>

#include "tool/command_line.hpp"
#include "image/icon_decode.hpp"
#include "tool/store_image.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  CommandLine line = ParseCommandLine(arguments);
  if (!line.ok) {
    PrintMessage(line.message);
    return 1;
  }
  const CommandNames& names = line.names;

  ImageRecord image;
  IconResult decoded = DecodeIcon(names.sourceName, image);
  if (decoded != IconResult::kDecoded) {
    PrintMessage(IconFailureMessage(decoded, names.sourceName));
    return 1;
  }
  return StoreImage(names.outputName, names.imageName, image);
}
