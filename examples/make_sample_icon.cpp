// Writes the sample icon shipped in examples/sample.ico: a 32 x 32, 16-colour
// smiling face on a transparent background.
//
// Usage: make_sample_icon <output.ico>
#include <cmath>
#include <cstdio>

#include "tests/support/icon_writer.hpp"

namespace {

// Palette indices of the usual 16-colour palette.
constexpr uint8_t kBlack = 0;
constexpr uint8_t kDarkRed = 1;
constexpr uint8_t kDarkYellow = 3;
constexpr uint8_t kRed = 9;
constexpr uint8_t kYellow = 11;

double Distance(double x, double y, double cx, double cy) { return std::hypot(x - cx, y - cy); }

test_support::IconPicture SmilingFace() {
  test_support::IconPicture picture;
  const double c = 15.5;
  for (int y = 0; y < test_support::kIconSide; ++y) {
    for (int x = 0; x < test_support::kIconSide; ++x) {
      const size_t i = static_cast<size_t>(y * test_support::kIconSide + x);
      const double d = Distance(x, y, c, c);
      uint8_t color = kYellow;
      if (d > 15.3) {
        picture.transparent[i] = true;
        color = kBlack;  // hidden by the mask
      } else if (d > 13.8) {
        color = kBlack;
      } else if (d > 12.0 && x + y > 36) {
        color = kDarkYellow;  // shade on the lower right
      }
      // Eyes: upright ovals.
      for (double ex : {10.5, 20.5})
        if (std::pow((x - ex) / 1.8, 2) + std::pow((y - 11.0) / 3.2, 2) <= 1.0) color = kBlack;
      // Mouth: the lower part of a ring.
      const double m = Distance(x, y, c, 14.0);
      if (y > 18 && m >= 7.6 && m <= 9.6) color = kDarkRed;
      // Cheeks.
      if (Distance(x, y, 7.0, 18.5) <= 1.6 || Distance(x, y, 24.0, 18.5) <= 1.6) color = kRed;
      picture.pixels[i] = color;
    }
  }
  return picture;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample_icon <output.ico>\n");
    return 2;
  }
  test_support::WriteIcon(argv[1], SmilingFace());
  return 0;
}
