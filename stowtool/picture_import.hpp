// Reading one picture file for the import verb: what it stores and how
// close the result is to the picture.
//
// - A file whose first image pixstow decodes (a 32 x 32, 16-colour icon)
//   with a palette of table colours only is taken exactly as pixstow takes
//   it, so the stored bytes are pixstow's. With another palette pixstow
//   would store black for every colour outside the table; such an icon is
//   converted as below instead (each colour to the nearest table colour).
// - Any other icon or picture (the kinds of image/picture.hpp) is decoded
//   (an icon's image chosen for the best 32 x 32 result), scaled into
//   32 x 32 and mapped to the colour table, dithered on request (ordered or
//   error diffusion).
// - A file that cannot be read is refused with pixstow's message; a picture
//   that is refused says why, with the file's name. Anything but a regular
//   file (a named pipe, a device, a folder) is refused at once, never
//   waited on.
// - The path "-" is standard input, read to its end (at most the bytes a
//   picture file may have) and converted as above; pixstow's exact reading
//   is for files only.
#pragma once

#include <string>

#include "image/icon_decode.hpp"
#include "image/picture_convert.hpp"

namespace stowtool {

struct ImportedPicture {
  ImageRecord record;
  bool exact = false;     // pixstow's own decoding
  std::string source;     // what was read, e.g. "48 x 48 PNG in an icon"
  double meanError = 0;   // CIEDE2000 over opaque pixels; 0 when exact or not measured
  double hueKept = -1;    // share of chromatic pixels that kept their hue; -1 when none or not measured
};

// Empty on success, else the message (one line, without the verb). The
// colour error is measured only when asked (`measure`).
std::string ImportPicture(const std::string& path, image::Dither dither, bool measure, ImportedPicture& out);

// pixstow's message as one line: without its leading and trailing breaks.
std::string OneLine(std::string message);

}  // namespace stowtool
