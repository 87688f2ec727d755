// Turning a decoded picture into 32 x 32 colour-table indices.
//
// - Scaling: the picture is fitted into 32 x 32 with its aspect kept (the
//   margins are transparent) and each output pixel is the area-weighted mean
//   of the source pixels it covers, in linear light with alpha premultiplied
//   (so a transparent pixel's colour counts for nothing). A 32 x 32 picture
//   is taken as it is.
// - Mapping: a pixel below half opacity becomes kTransparentIndex (15);
//   another one, its colour taken without its alpha and rounded to 8-bit
//   sRGB, the ColorTable entry nearest by CIEDE2000 (CIELAB, D65; ties: the
//   lower index). A chromatic pixel (C*ab at least 30) keeps its hue: it takes
//   the nearest of the chromatic entries (C*ab at least 30) whose hue lies
//   within 60 degrees of its own, when there is one no more than 18 farther
//   than the nearest entry. Without that rule every blue of the usual themes
//   (#3465A4, #3584E4) is nearest to dark grey.
// - Ordered dithering: each colour (8-bit sRGB) becomes a mix of two table
//   entries in sixteenths: of every pair, the mix in linear light nearest to
//   it along the pair's line, and of those the one nearest by CIEDE2000 with
//   a tenth of the pair's own distance added (a pattern of distant colours
//   reads as a pattern). The pixel at (x, y) takes the second entry when the
//   4 x 4 Bayer matrix's entry at (x mod 4, y mod 4) is below the share,
//   else the first: a flat area becomes a fixed, regular pattern.
// - Error diffusion: Floyd-Steinberg, serpentine (rows alternate
//   direction), the error measured in linear light and passed only to
//   opaque (at least half opacity) neighbours, its shares renormalised
//   among them so none is lost at a transparent edge. 80% of the error is
//   passed on, not all of it: with all of it the noise made the mean
//   per-pixel error of the real icons of the test set larger (CIEDE2000
//   14.6 against 13.7), while areas keep their mean colour nearly as well.
// - Colour error: CIEDE2000 between a reference pixel and its table colour,
//   averaged over the reference's opaque pixels. Hue kept: of the opaque
//   pixels with C*ab at least 30, the share stored as a table colour with
//   C*ab at least 30 and hue within 60 degrees.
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

// The table index of a colour by the rule above.
uint8_t NearestIndex(double red, double green, double blue);

enum class Dither { kNone, kOrdered, kDiffuse };

// Every pixel mapped to an index, rows from the top.
std::vector<uint8_t> MapToTable(const LinearImage& picture, Dither dither);

// How close a mapping is to its reference, over the reference's opaque
// pixels; sums, so that pictures add up.
struct MappingQuality {
  size_t opaque = 0;     // pixels at least half opaque
  double errorSum = 0;   // CIEDE2000 between each and its table colour
  size_t chromatic = 0;  // of them, C*ab at least 30
  size_t hueKept = 0;    // of those, stored as a colour of C*ab >= 30 within 60 degrees of hue
  void Add(const MappingQuality& other);
  double MeanError() const { return opaque == 0 ? 0 : errorSum / double(opaque); }
  double HueKept() const { return chromatic == 0 ? 1 : double(hueKept) / double(chromatic); }
};
MappingQuality MeasureMapping(const LinearImage& reference, const std::vector<uint8_t>& indices);

// A picture file made into a 32 x 32 image: what was read and the result.
struct ConvertedPicture {
  PictureFormat format = PictureFormat::kUnknown;
  uint32_t width = 0;  // of the picture read (an icon: of its chosen image)
  uint32_t height = 0;
  bool animation = false;  // only the first frame of an animation was read
  std::vector<uint8_t> indices;  // 32 x 32, rows from the top
  double meanError = 0;          // MappingQuality's, when measured
  double hueKept = -1;           // likewise; -1 also when no pixel is chromatic
};

// Decodes the bytes (DecodePicture), scales them into 32 x 32 and maps
// them; the colour error only when `measure`. False with the reason when the
// picture is refused.
bool ConvertPicture(const uint8_t* data, size_t size, Dither dither, bool measure, ConvertedPicture& out,
                    std::string& why);

// Mean CIEDE2000 between the reference's opaque pixels and the table colours
// of the same pixels in indices; 0 when none is opaque.
double MeanColorError(const LinearImage& reference, const std::vector<uint8_t>& indices);

}  // namespace image
