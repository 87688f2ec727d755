// Scaling, colour mapping and colour error: see picture_convert.hpp.
//
// Scaling works one source row at a time: the row is premultiplied,
// averaged across into the output columns, and added with its vertical
// weight into the output rows it covers. A source pixel i of n covers
// [i * m, (i + 1) * m) and output pixel o of m covers [o * n, (o + 1) * n),
// in units of 1 / (n * m) of the picture, so the overlaps are whole numbers
// and the weights of each output pixel add up to exactly 1.
#include "image/picture_convert.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "image/picture_formats.hpp"

namespace image {
namespace {

struct Weight {
  uint32_t index;
  float weight;
};

// For each output pixel of m, the source pixels of n it covers.
std::vector<std::vector<Weight>> Overlaps(uint32_t n, uint32_t m) {
  std::vector<std::vector<Weight>> overlaps(m);
  for (uint32_t o = 0; o < m; ++o) {
    const uint64_t lo = uint64_t{o} * n, hi = uint64_t{o + 1} * n;
    for (uint64_t i = lo / m; i * m < hi; ++i) {
      const uint64_t from = std::max(lo, i * m), to = std::min(hi, (i + 1) * m);
      if (to > from)
        overlaps[o].push_back({static_cast<uint32_t>(i), static_cast<float>(double(to - from) / double(n))});
    }
  }
  return overlaps;
}

const std::array<float, 256>& LinearTable() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v) {
      const double c = v / 255.0;
      t[v] = static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return t;
  }();
  return table;
}

constexpr float kHalfOpaque = 0.5f;
constexpr double kChromatic = 30;  // C*ab from which a colour counts as chromatic
constexpr double kHueKept = 60;    // degrees
// How much farther (CIEDE2000) the colour that keeps the hue may be than the
// nearest one. On the test set's icons: without a bound the hue was kept
// for all chromatic pixels and the mean error 0.955 of ImageMagick's; with
// 18, 0.97 and 0.94; with 14, 0.93 and 0.93.
constexpr double kHueSlack = 18;
constexpr size_t kCacheEntries = 1 << 16;
// Ordered dithering: the 4 x 4 Bayer matrix.
constexpr uint8_t kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
// A pair's CIEDE2000 apart, times this, is added to its mix's error: a mix
// of distant colours reads as a pattern, not as their mean.
constexpr double kMixPenalty = 0.1;
// The part of a pixel's error that dithering passes on (see the header).
constexpr double kErrorShare = 0.8;

struct TableColor {
  double red, green, blue;  // linear light
  Lab cielab;
  double chroma, hue;  // C*ab and h_ab in degrees
};

double Chroma(const Lab& c) { return std::hypot(c.a, c.b); }
double Hue(const Lab& c) {
  const double h = std::atan2(c.b, c.a) * 180 / 3.14159265358979323846;
  return h < 0 ? h + 360 : h;
}
double HueDistance(double x, double y) {
  const double d = std::abs(x - y);
  return d > 180 ? 360 - d : d;
}

const std::array<TableColor, 16>& TableColors() {
  static const std::array<TableColor, 16> colors = [] {
    std::array<TableColor, 16> c{};
    for (size_t i = 0; i < c.size(); ++i) {
      c[i].red = SrgbToLinear(ColorTable[i].red);
      c[i].green = SrgbToLinear(ColorTable[i].green);
      c[i].blue = SrgbToLinear(ColorTable[i].blue);
      c[i].cielab = LinearToCielab(c[i].red, c[i].green, c[i].blue);
      c[i].chroma = Chroma(c[i].cielab);
      c[i].hue = Hue(c[i].cielab);
    }
    return c;
  }();
  return colors;
}

// The sRGB code (0 to 255) nearest to a linear value: the linear values
// halfway between neighbouring codes, searched.
uint8_t SrgbCode(double linear) {
  static const std::array<float, 255> halfway = [] {
    std::array<float, 255> h{};
    for (int v = 0; v < 255; ++v) {
      const double c = (v + 0.5) / 255.0;
      h[v] = static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return h;
  }();
  return static_cast<uint8_t>(std::upper_bound(halfway.begin(), halfway.end(), static_cast<float>(linear)) -
                              halfway.begin());
}

// The rule of the header for one 8-bit sRGB colour.
uint8_t ChooseIndex(uint8_t red, uint8_t green, uint8_t blue) {
  const Lab lab = LinearToCielab(SrgbToLinear(red), SrgbToLinear(green), SrgbToLinear(blue));
  const auto& colors = TableColors();
  const bool chromatic = Chroma(lab) >= kChromatic;
  const double hue = Hue(lab);
  uint8_t best = 0, bestKept = 0;
  double bestDistance = INFINITY, bestKeptDistance = INFINITY;
  for (size_t i = 0; i < colors.size(); ++i) {
    const double d = Ciede2000(lab, colors[i].cielab);
    if (d < bestDistance) bestDistance = d, best = static_cast<uint8_t>(i);
    if (chromatic && colors[i].chroma >= kChromatic && HueDistance(hue, colors[i].hue) <= kHueKept &&
        d < bestKeptDistance)
      bestKeptDistance = d, bestKept = static_cast<uint8_t>(i);
  }
  return bestKeptDistance - bestDistance <= kHueSlack ? bestKept : best;
}

// ChooseIndex remembered per thread: icons repeat their colours, and one
// choice costs 16 CIEDE2000 evaluations. Emptied when full.
uint8_t CachedIndex(uint8_t red, uint8_t green, uint8_t blue) {
  thread_local std::unordered_map<uint32_t, uint8_t> chosen;
  const uint32_t key = uint32_t{red} << 16 | uint32_t{green} << 8 | blue;
  if (auto found = chosen.find(key); found != chosen.end()) return found->second;
  if (chosen.size() >= kCacheEntries) chosen.clear();
  const uint8_t index = ChooseIndex(red, green, blue);
  chosen.emplace(key, index);
  return index;
}

// Ordered dithering's choice for one colour: `second` at the pattern
// entries below `share` (of 16), `first` at the others.
struct Mix {
  uint8_t first = 0, second = 0, share = 0;
};

// Every pair of table colours (a colour with itself too), each with the
// share of the second, in sixteenths, whose linear-light mix lies nearest to
// the colour along the pair's line; the pair whose mix is nearest by
// CIEDE2000, plus kMixPenalty times the pair's own CIEDE2000, wins.
Mix ChooseMix(uint8_t red, uint8_t green, uint8_t blue) {
  const double want[3] = {SrgbToLinear(red), SrgbToLinear(green), SrgbToLinear(blue)};
  const Lab lab = LinearToCielab(want[0], want[1], want[2]);
  const auto& colors = TableColors();
  Mix best;
  double bestCost = INFINITY;
  for (size_t i = 0; i < colors.size(); ++i)
    for (size_t j = i; j < colors.size(); ++j) {
      const double from[3] = {colors[i].red, colors[i].green, colors[i].blue};
      const double step[3] = {colors[j].red - from[0], colors[j].green - from[1], colors[j].blue - from[2]};
      const double length = step[0] * step[0] + step[1] * step[1] + step[2] * step[2];
      double t = 0;
      if (length > 0)
        t = ((want[0] - from[0]) * step[0] + (want[1] - from[1]) * step[1] + (want[2] - from[2]) * step[2]) / length;
      const int share = static_cast<int>(std::lround(std::clamp(t, 0.0, 1.0) * 16));
      const double s = share / 16.0;
      const double cost =
          Ciede2000(lab, LinearToCielab(from[0] + s * step[0], from[1] + s * step[1], from[2] + s * step[2])) +
          kMixPenalty * Ciede2000(colors[i].cielab, colors[j].cielab);
      if (cost < bestCost) {
        bestCost = cost;
        best = {static_cast<uint8_t>(i), static_cast<uint8_t>(j), static_cast<uint8_t>(share)};
      }
    }
  return best;
}

Mix CachedMix(uint8_t red, uint8_t green, uint8_t blue) {
  thread_local std::unordered_map<uint32_t, Mix> chosen;
  const uint32_t key = uint32_t{red} << 16 | uint32_t{green} << 8 | blue;
  if (auto found = chosen.find(key); found != chosen.end()) return found->second;
  if (chosen.size() >= kCacheEntries) chosen.clear();
  const Mix mix = ChooseMix(red, green, blue);
  chosen.emplace(key, mix);
  return mix;
}

}  // namespace

double SrgbToLinear(uint8_t value) { return LinearTable()[value]; }

double LinearToSrgb(double linear) {
  linear = std::clamp(linear, 0.0, 1.0);
  const double c = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return c * 255;
}

Lab LinearToCielab(double r, double g, double b) {
  const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
  auto f = [](double t) {
    constexpr double kDelta = 6.0 / 29;
    return t > kDelta * kDelta * kDelta ? std::cbrt(t) : t / (3 * kDelta * kDelta) + 4.0 / 29;
  };
  return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

// CIEDE2000 with kL = kC = kH = 1 (Sharma, Wu and Dalal's formulation).
double Ciede2000(const Lab& x, const Lab& y) {
  constexpr double kPi = 3.14159265358979323846;
  auto degrees = [](double radians) { return radians * 180 / kPi; };
  auto radians = [](double degrees) { return degrees * kPi / 180; };
  const double c1 = std::hypot(x.a, x.b), c2 = std::hypot(y.a, y.b);
  const double cMean = (c1 + c2) / 2;
  const double c7 = std::pow(cMean, 7);
  const double g = 0.5 * (1 - std::sqrt(c7 / (c7 + std::pow(25.0, 7))));
  const double a1 = (1 + g) * x.a, a2 = (1 + g) * y.a;
  const double cp1 = std::hypot(a1, x.b), cp2 = std::hypot(a2, y.b);
  auto hue = [&](double b, double a) {
    if (a == 0 && b == 0) return 0.0;
    double h = degrees(std::atan2(b, a));
    return h < 0 ? h + 360 : h;
  };
  const double h1 = hue(x.b, a1), h2 = hue(y.b, a2);
  const double dL = y.l - x.l, dC = cp2 - cp1;
  double dh = 0;
  if (cp1 * cp2 != 0) {
    dh = h2 - h1;
    if (dh > 180) dh -= 360;
    if (dh < -180) dh += 360;
  }
  const double dH = 2 * std::sqrt(cp1 * cp2) * std::sin(radians(dh / 2));
  const double lMean = (x.l + y.l) / 2, cpMean = (cp1 + cp2) / 2;
  double hMean = h1 + h2;
  if (cp1 * cp2 != 0) {
    if (std::abs(h1 - h2) <= 180)
      hMean = (h1 + h2) / 2;
    else
      hMean = h1 + h2 < 360 ? (h1 + h2 + 360) / 2 : (h1 + h2 - 360) / 2;
  }
  const double t = 1 - 0.17 * std::cos(radians(hMean - 30)) + 0.24 * std::cos(radians(2 * hMean)) +
                   0.32 * std::cos(radians(3 * hMean + 6)) - 0.20 * std::cos(radians(4 * hMean - 63));
  const double dTheta = 30 * std::exp(-std::pow((hMean - 275) / 25, 2));
  const double cp7 = std::pow(cpMean, 7);
  const double rc = 2 * std::sqrt(cp7 / (cp7 + std::pow(25.0, 7)));
  const double l50 = (lMean - 50) * (lMean - 50);
  const double sl = 1 + 0.015 * l50 / std::sqrt(20 + l50);
  const double sc = 1 + 0.045 * cpMean;
  const double sh = 1 + 0.015 * cpMean * t;
  const double rt = -std::sin(radians(2 * dTheta)) * rc;
  return std::sqrt((dL / sl) * (dL / sl) + (dC / sc) * (dC / sc) + (dH / sh) * (dH / sh) +
                   rt * (dC / sc) * (dH / sh));
}

LinearImage ScaleInto(const RgbaImage& picture, uint32_t side) {
  LinearImage out;
  out.width = out.height = side;
  out.pixels.assign(size_t{side} * side, LinearPixel{});
  const uint32_t w = picture.width, h = picture.height;
  if (w == 0 || h == 0 || picture.rgba.size() != size_t{w} * h * 4) return out;
  const std::array<float, 256>& linear = LinearTable();
  if (w == side && h == side) {
    for (size_t i = 0; i < out.pixels.size(); ++i) {
      const uint8_t* p = picture.rgba.data() + i * 4;
      out.pixels[i] = {linear[p[0]], linear[p[1]], linear[p[2]], p[3] / 255.0f};
    }
    return out;
  }
  // The fitted size, its aspect kept, and its place in the middle.
  const uint64_t longer = std::max(w, h);
  const uint32_t fitW = std::max<uint32_t>(1, static_cast<uint32_t>((uint64_t{w} * side * 2 + longer) / (2 * longer)));
  const uint32_t fitH = std::max<uint32_t>(1, static_cast<uint32_t>((uint64_t{h} * side * 2 + longer) / (2 * longer)));
  const uint32_t left = (side - fitW) / 2, top = (side - fitH) / 2;

  const std::vector<std::vector<Weight>> across = Overlaps(w, fitW);
  // Which output rows each source row adds to.
  std::vector<std::vector<Weight>> down(h);
  const std::vector<std::vector<Weight>> vertical = Overlaps(h, fitH);
  for (uint32_t o = 0; o < fitH; ++o)
    for (const Weight& source : vertical[o]) down[source.index].push_back({o, source.weight});

  std::vector<std::array<double, 4>> sums(size_t{fitW} * fitH, {0, 0, 0, 0});
  std::vector<std::array<float, 4>> premultiplied(w);
  std::vector<std::array<double, 4>> row(fitW);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* p = picture.rgba.data() + size_t{y} * w * 4;
    for (uint32_t x = 0; x < w; ++x, p += 4) {
      const float a = p[3] / 255.0f;
      premultiplied[x] = {linear[p[0]] * a, linear[p[1]] * a, linear[p[2]] * a, a};
    }
    for (uint32_t o = 0; o < fitW; ++o) {
      row[o] = {0, 0, 0, 0};
      for (const Weight& source : across[o])
        for (int c = 0; c < 4; ++c) row[o][c] += double{source.weight} * premultiplied[source.index][c];
    }
    for (const Weight& target : down[y])
      for (uint32_t o = 0; o < fitW; ++o)
        for (int c = 0; c < 4; ++c) sums[size_t{target.index} * fitW + o][c] += target.weight * row[o][c];
  }
  for (uint32_t y = 0; y < fitH; ++y) {
    for (uint32_t x = 0; x < fitW; ++x) {
      const std::array<double, 4>& s = sums[size_t{y} * fitW + x];
      LinearPixel& pixel = out.pixels[size_t{top + y} * side + left + x];
      pixel.alpha = static_cast<float>(std::clamp(s[3], 0.0, 1.0));
      if (s[3] > 0) {
        pixel.red = static_cast<float>(std::clamp(s[0] / s[3], 0.0, 1.0));
        pixel.green = static_cast<float>(std::clamp(s[1] / s[3], 0.0, 1.0));
        pixel.blue = static_cast<float>(std::clamp(s[2] / s[3], 0.0, 1.0));
      }
    }
  }
  return out;
}

uint8_t NearestIndex(double red, double green, double blue) {
  return CachedIndex(SrgbCode(red), SrgbCode(green), SrgbCode(blue));
}

std::vector<uint8_t> MapToTable(const LinearImage& picture, Dither dither) {
  const uint32_t w = picture.width, h = picture.height;
  std::vector<uint8_t> indices(size_t{w} * h, kTransparentIndex);
  if (dither != Dither::kDiffuse) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const size_t at = size_t{y} * w + x;
        const LinearPixel& pixel = picture.pixels[at];
        if (pixel.alpha < kHalfOpaque) continue;
        if (dither == Dither::kNone) {
          indices[at] = NearestIndex(pixel.red, pixel.green, pixel.blue);
          continue;
        }
        const Mix mix = CachedMix(SrgbCode(pixel.red), SrgbCode(pixel.green), SrgbCode(pixel.blue));
        indices[at] = kBayer[y % 4][x % 4] < mix.share ? mix.second : mix.first;
      }
    return indices;
  }
  auto opaque = [&](int64_t x, int64_t y) {
    return x >= 0 && y >= 0 && x < w && y < h && picture.pixels[size_t(y) * w + size_t(x)].alpha >= kHalfOpaque;
  };
  // The error carried to each pixel.
  std::vector<std::array<double, 3>> carried(indices.size(), {0, 0, 0});
  const auto& colors = TableColors();
  for (uint32_t y = 0; y < h; ++y) {
    const bool backwards = y % 2 == 1;
    const int64_t step = backwards ? -1 : 1;
    for (uint32_t k = 0; k < w; ++k) {
      const int64_t x = backwards ? int64_t{w} - 1 - k : k;
      const size_t at = size_t{y} * w + size_t(x);
      const LinearPixel& pixel = picture.pixels[at];
      if (pixel.alpha < kHalfOpaque) continue;
      const double want[3] = {std::clamp(pixel.red + carried[at][0], 0.0, 1.0),
                              std::clamp(pixel.green + carried[at][1], 0.0, 1.0),
                              std::clamp(pixel.blue + carried[at][2], 0.0, 1.0)};
      const uint8_t index = NearestIndex(want[0], want[1], want[2]);
      indices[at] = index;
      const double error[3] = {kErrorShare * (want[0] - colors[index].red),
                               kErrorShare * (want[1] - colors[index].green),
                               kErrorShare * (want[2] - colors[index].blue)};
      struct Share {
        int64_t dx, dy;
        double weight;
      };
      const Share shares[4] = {{step, 0, 7}, {-step, 1, 3}, {0, 1, 5}, {step, 1, 1}};
      double total = 0;
      for (const Share& s : shares)
        if (opaque(x + s.dx, y + s.dy)) total += s.weight;
      if (total == 0) continue;
      for (const Share& s : shares) {
        if (!opaque(x + s.dx, y + s.dy)) continue;
        std::array<double, 3>& target = carried[size_t(y + s.dy) * w + size_t(x + s.dx)];
        for (int c = 0; c < 3; ++c) target[c] += error[c] * s.weight / total;
      }
    }
  }
  return indices;
}

void MappingQuality::Add(const MappingQuality& other) {
  opaque += other.opaque;
  errorSum += other.errorSum;
  chromatic += other.chromatic;
  hueKept += other.hueKept;
}

MappingQuality MeasureMapping(const LinearImage& reference, const std::vector<uint8_t>& indices) {
  MappingQuality quality;
  const auto& colors = TableColors();
  for (size_t i = 0; i < reference.pixels.size() && i < indices.size(); ++i) {
    const LinearPixel& p = reference.pixels[i];
    if (p.alpha < kHalfOpaque) continue;
    const Lab lab = LinearToCielab(p.red, p.green, p.blue);
    const TableColor& stored = colors[indices[i] & 15];
    ++quality.opaque;
    quality.errorSum += Ciede2000(lab, stored.cielab);
    if (Chroma(lab) < kChromatic) continue;
    ++quality.chromatic;
    if (stored.chroma >= kChromatic && HueDistance(Hue(lab), stored.hue) <= kHueKept) ++quality.hueKept;
  }
  return quality;
}

double MeanColorError(const LinearImage& reference, const std::vector<uint8_t>& indices) {
  return MeasureMapping(reference, indices).MeanError();
}

bool ConvertPicture(const uint8_t* data, size_t size, Dither dither, bool measure, ConvertedPicture& out,
                    std::string& why) {
  out = ConvertedPicture{};
  RgbaImage picture;
  if (!DecodePicture(data, size, picture, why)) return false;
  out.format = DetectFormat(data, size);
  out.animation = IsAnimation(data, size);
  out.width = picture.width;
  out.height = picture.height;
  const LinearImage scaled = ScaleInto(picture);
  out.indices = MapToTable(scaled, dither);
  if (measure) {
    const MappingQuality quality = MeasureMapping(scaled, out.indices);
    out.meanError = quality.MeanError();
    if (quality.chromatic != 0) out.hueKept = quality.HueKept();
  }
  return true;
}

}  // namespace image
