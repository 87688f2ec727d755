// Turning a decoded picture into 32 x 32 colour-table indices.
//
// - Scaling: the picture is fitted into 32 x 32 with its aspect kept (the
//   margins are transparent) and each output pixel is the area-weighted mean
//   of the source pixels it covers, in linear light with alpha premultiplied
//   (so a transparent pixel's colour counts for nothing). A 32 x 32 picture
//   is taken as it is.
// - Mapping: a pixel below half opacity becomes kTransparentIndex (15);
//   another one the ColorTable entry nearest in CIELAB (D65; ties: the lower
//   index), its colour taken without its alpha. CIELAB rather than OKLab:
//   with this table OKLab finds dark red or dark cyan nearest to the dark
//   greys (sRGB 40 to 90), CIELAB black or dark grey.
// - Dithering (optional): Floyd-Steinberg, serpentine (rows alternate
//   direction), the error measured in linear light and passed only to
//   opaque (at least half opacity) neighbours, its shares renormalised
//   among them so none is lost at a transparent edge. 80% of the error is
//   passed on, not all of it: with all of it the noise made the mean
//   per-pixel error of the real icons of the test set larger (CIEDE2000
//   14.6 against 13.7), while areas keep their mean colour nearly as well.
// - Colour error: CIEDE2000 between a reference pixel and its table colour,
//   averaged over the reference's opaque pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/color_table.hpp"
#include "image/picture.hpp"

namespace image {

// Linear-light colour (0 to 1 each) and opacity (0 to 1), not premultiplied.
struct LinearPixel {
  float red = 0;
  float green = 0;
  float blue = 0;
  float alpha = 0;
};

struct LinearImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<LinearPixel> pixels;
};

struct Lab {
  double l = 0;
  double a = 0;
  double b = 0;
};

double SrgbToLinear(uint8_t value);
double LinearToSrgb(double linear);  // 0 to 255, not rounded
Lab LinearToCielab(double red, double green, double blue);  // D65 white
double Ciede2000(const Lab& x, const Lab& y);

// The picture fitted into side x side as described above.
LinearImage ScaleInto(const RgbaImage& picture, uint32_t side = kIconSide);

// The index of the table colour nearest in CIELAB.
uint8_t NearestIndex(double red, double green, double blue);

// Every pixel mapped to an index, rows from the top.
std::vector<uint8_t> MapToTable(const LinearImage& picture, bool dither);

// A picture file made into a 32 x 32 image: what was read and the result.
struct ConvertedPicture {
  PictureFormat format = PictureFormat::kUnknown;
  uint32_t width = 0;  // of the picture read (an icon: of its chosen image)
  uint32_t height = 0;
  bool animation = false;  // only the first frame of an animation was read
  std::vector<uint8_t> indices;  // 32 x 32, rows from the top
  double meanError = 0;          // MeanColorError, when measured
};

// Decodes the bytes (DecodePicture), scales them into 32 x 32 and maps
// them; the colour error only when `measure`. False with the reason when the
// picture is refused.
bool ConvertPicture(const uint8_t* data, size_t size, bool dither, bool measure, ConvertedPicture& out,
                    std::string& why);

// Mean CIEDE2000 between the reference's opaque pixels and the table colours
// of the same pixels in indices; 0 when none is opaque.
double MeanColorError(const LinearImage& reference, const std::vector<uint8_t>& indices);

}  // namespace image
