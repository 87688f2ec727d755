// The label letters: see label_font.hpp.
#include "image/label_font.hpp"

namespace image {
namespace {

// 3 x 5 letters for ASCII 32 to 95 (lower case is drawn as upper case):
// five rows from the top, each an octal digit whose bits 4, 2, 1 are the
// left, middle and right pixel.
const char kGlyphs[64][6] = {
    "00000", "22202", "55000", "57575", "36236", "51245", "25253", "22000",  //  !"#$%&'
    "12221", "42224", "05250", "02720", "00024", "00700", "00002", "11244",  // ()*+,-./
    "75557", "26227", "71747", "71317", "55711", "74717", "74757", "71111",  // 01234567
    "75757", "75717", "02020", "02024", "12421", "07070", "42124", "71202",  // 89:;<=>?
    "75647", "25755", "65656", "34443", "65556", "74647", "74644", "34553",  // @ABCDEFG
    "55755", "72227", "11153", "55655", "44447", "57555", "65555", "25552",  // HIJKLMNO
    "65644", "25563", "65655", "34216", "72222", "55557", "55552", "55575",  // PQRSTUVW
    "55255", "55222", "71247", "64446", "44211", "31113", "25000", "00007",  // XYZ[\]^_
};

}  // namespace

uint8_t GlyphRow(char c, uint32_t row) {
  auto byte = static_cast<unsigned char>(c);
  if (byte >= 'a' && byte <= 'z') byte = static_cast<unsigned char>(byte - 'a' + 'A');
  if (byte == '`') byte = '\'';
  if (byte == '{') byte = '(';
  if (byte == '}') byte = ')';
  if (byte == '|') byte = '!';
  if (byte == '~') byte = '-';
  if (byte < 32 || byte > 95) byte = '?';
  return static_cast<uint8_t>(kGlyphs[byte - 32][row] - '0');
}

}  // namespace image
