// The 3 x 5 pixel letters of contact sheet labels.
//
// - ASCII 32 to 95; lower case is drawn as upper case, a few other letters
//   as the nearest shape ('`' as '\'', '{' '}' as '(' ')', '|' as '!', '~'
//   as '-'), and every other byte as '?'.
#pragma once

#include <cstdint>

namespace image {

// Row `row` (0 to 4, from the top) of a letter: 3 bits, 4 = the left pixel.
uint8_t GlyphRow(char c, uint32_t row);

}  // namespace image
