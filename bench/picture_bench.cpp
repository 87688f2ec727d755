// Pictures against ImageMagick (Debian's convert and mogrify), one table:
//
//   P1  colour: every fixture picture scaled to 32 x 32 and mapped to the
//       16-colour table, by this project (plain, ordered and diffused) and
//       by ImageMagick (-resize 32x32, centred on a transparent 32 x 32,
//       -remap to a PNG of the same 16 colours, without and with
//       Floyd-Steinberg dithering). Measured against a reference 32 x 32 made
//       by area averaging in linear light, over the reference's opaque pixels
//       of the whole set: mean CIEDE2000; hue kept (of the pixels with C*ab
//       at least 30, the share stored as a table colour with C*ab at least 30
//       within 60 degrees of hue); and, for dithering, mean CIEDE2000 after
//       a 3 x 3 blur of both sides (in linear light, over opaque pixels), as
//       the eye averages a pattern. Both start from the same pixels: the
//       picture as this project decodes it, written as an RGBA PNG (so an
//       icon's image is the same one for both).
//   P2  speed: 1,000 PNG icons (the fixture PNGs over and over) stored into
//       one new storage by one `stowtool import`, against one mogrify
//       converting the same 1,000 files; medians of the repetitions.
//   P3  speed: 1,000 SVG icons (the fixture SVGs over and over) stored by
//       one `stowtool import`, against rsvg-convert rendering each at 32 x 32
//       (aspect kept) and one mogrify mapping the 1,000 results as in P2.
//
//   pixstow_picture_bench FIXTURE_DIR WORK_DIR [REPETITIONS]
//
// Exit status 0 when everything ran; the targets show in the table.
#include <dirent.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/color_table.hpp"
#include "image/picture.hpp"
#include "image/picture_convert.hpp"

namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// 4 bytes a pixel (RGBA), or 3 (RGB) with `opaque`.
bool WritePng(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba,
              bool opaque = false) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, rgba.data() + size_t{y} * width * (opaque ? 3 : 4));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<std::string> Files(const std::string& folder, const std::vector<std::string>& suffixes) {
  std::vector<std::string> files;
  if (DIR* directory = opendir(folder.c_str())) {
    while (dirent* entry = readdir(directory)) {
      const std::string name = entry->d_name;
      for (const std::string& suffix : suffixes)
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
          files.push_back(name);
    }
    closedir(directory);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The peer's 32 x 32 result as table indices (alpha below half: 15).
bool PeerIndices(const std::string& path, std::vector<uint8_t>& indices) {
  const std::vector<uint8_t> bytes = ReadAll(path);
  image::RgbaImage out;
  std::string why;
  if (!image::DecodePicture(bytes.data(), bytes.size(), out, why) || out.width != 32 || out.height != 32) return false;
  indices.assign(1024, kTransparentIndex);
  for (size_t i = 0; i < 1024; ++i) {
    const uint8_t* p = out.rgba.data() + i * 4;
    if (p[3] >= 128)
      indices[i] = image::NearestIndex(image::SrgbToLinear(p[0]), image::SrgbToLinear(p[1]), image::SrgbToLinear(p[2]));
  }
  return true;
}

// The opaque pixels of a 32 x 32 averaged with their opaque neighbours in
// a 3 x 3 window (linear light); the others left as they are.
image::LinearImage Blurred(const image::LinearImage& picture) {
  image::LinearImage out = picture;
  const int side = int(picture.width);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      if (picture.pixels[size_t(y * side + x)].alpha < 0.5f) continue;
      double sum[3] = {0, 0, 0};
      int count = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= side || ny >= side) continue;
          const image::LinearPixel& p = picture.pixels[size_t(ny * side + nx)];
          if (p.alpha < 0.5f) continue;
          sum[0] += p.red, sum[1] += p.green, sum[2] += p.blue;
          ++count;
        }
      image::LinearPixel& p = out.pixels[size_t(y * side + x)];
      p.red = float(sum[0] / count), p.green = float(sum[1] / count), p.blue = float(sum[2] / count);
    }
  return out;
}

// The table colours of indices as a picture, opaque where the reference is.
image::LinearImage Colours(const image::LinearImage& reference, const std::vector<uint8_t>& indices) {
  image::LinearImage out = reference;
  for (size_t i = 0; i < out.pixels.size(); ++i) {
    const ColorEntry& c = ColorTable[indices[i] & 15];
    out.pixels[i] = {float(image::SrgbToLinear(c.red)), float(image::SrgbToLinear(c.green)),
                     float(image::SrgbToLinear(c.blue)), reference.pixels[i].alpha};
  }
  return out;
}

// Mean CIEDE2000 after the blur, as sums.
void AddBlurred(const image::LinearImage& reference, const std::vector<uint8_t>& indices, double& sum, size_t& count) {
  const image::LinearImage want = Blurred(reference), got = Blurred(Colours(reference, indices));
  for (size_t i = 0; i < want.pixels.size(); ++i) {
    const image::LinearPixel &w = want.pixels[i], &g = got.pixels[i];
    if (w.alpha < 0.5f) continue;
    sum += image::Ciede2000(image::LinearToCielab(w.red, w.green, w.blue), image::LinearToCielab(g.red, g.green, g.blue));
    ++count;
  }
}

// What one mapping gives over the whole set.
struct Figures {
  image::MappingQuality quality;
  double blurredSum = 0;
  size_t blurredCount = 0;
  void Add(const image::LinearImage& reference, const std::vector<uint8_t>& indices) {
    quality.Add(image::MeasureMapping(reference, indices));
    AddBlurred(reference, indices, blurredSum, blurredCount);
  }
  double Blurred() const { return blurredCount == 0 ? 0 : blurredSum / double(blurredCount); }
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename Step>
double Seconds(Step step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One row; a negative peer figure: none. `bound` is the target on the
// ratio (or, with `absolute`, on this project's figure), `higher` when the
// figure must reach it rather than stay below it.
void Row(const char* name, const std::string& what, double ours, double peer, const char* unit, double bound,
         bool higher = false, bool absolute = false) {
  char peerText[16] = "-", ratioText[16] = "-", target[32] = "-";
  if (peer >= 0) std::snprintf(peerText, sizeof peerText, "%.3f", peer);
  if (peer > 0) std::snprintf(ratioText, sizeof ratioText, "%.2f", ours / peer);
  if (bound > 0) {
    const double figure = absolute ? ours : ours / peer;
    const bool held = higher ? figure >= bound : figure <= bound;
    std::snprintf(target, sizeof target, "%s %s%.2f %s", absolute ? "this" : "ratio", higher ? ">= " : "<= ", bound,
                  held ? "holds" : "MISSED");
  }
  std::printf("%-3s %-56s %9.3f %9s %s %6s  %s\n", name, what.c_str(), ours, peerText, unit, ratioText, target);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pixstow_picture_bench FIXTURE_DIR WORK_DIR [REPETITIONS]\n");
    return 2;
  }
  const std::string fixtures = argv[1], work = argv[2];
  const int repetitions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  ::mkdir(work.c_str(), 0755);
  for (const char* sub : {"/in", "/peer", "/many", "/peer-many", "/many-svg", "/peer-svg"}) ::mkdir((work + sub).c_str(), 0755);

  // The 16 colours as the peer's remap palette, without an alpha channel:
  // with one, ImageMagick 6.9's dithered -remap gives black everywhere.
  std::vector<uint8_t> table;
  for (const ColorEntry& c : ColorTable) table.insert(table.end(), {c.red, c.green, c.blue});
  const std::string palette = work + "/palette.png";
  if (!WritePng(palette, 16, 1, table, true)) return 1;

  // P1.
  const std::vector<std::string> pictures = Files(fixtures, {".png", ".ico", ".bmp", ".gif"});
  const image::Dither modes[3] = {image::Dither::kNone, image::Dither::kOrdered, image::Dither::kDiffuse};
  Figures ours[3], peers[3];  // by mode; the peer has no ordered mapping to a palette
  int failures = 0;
  for (const std::string& name : pictures) {
    const std::vector<uint8_t> bytes = ReadAll(fixtures + "/" + name);
    image::RgbaImage picture;
    std::string why;
    if (!image::DecodePicture(bytes.data(), bytes.size(), picture, why)) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), why.c_str());
      ++failures;
      continue;
    }
    const std::string in = work + "/in/" + name + ".png";
    WritePng(in, picture.width, picture.height, picture.rgba);
    const image::LinearImage reference = image::ScaleInto(picture);
    for (int mode = 0; mode < 3; ++mode) {
      ours[mode].Add(reference, image::MapToTable(reference, modes[mode]));
      if (modes[mode] == image::Dither::kOrdered) continue;
      const bool dither = modes[mode] == image::Dither::kDiffuse;
      const std::string out = work + "/peer/" + name + (dither ? ".d.png" : ".png");
      std::vector<uint8_t> peer;
      if (!Run("convert " + Quote(in) + " -resize 32x32 -background none -gravity center -extent 32x32 -dither " +
               (dither ? "FloydSteinberg" : "None") + " -remap " + Quote(palette) + " PNG32:" + Quote(out)) ||
          !PeerIndices(out, peer)) {
        std::fprintf(stderr, "%s: ImageMagick failed\n", name.c_str());
        ++failures;
        continue;
      }
      peers[mode].Add(reference, peer);
    }
  }

  // P2: 1,000 PNG files from the fixture PNGs.
  const std::vector<std::string> pngs = Files(fixtures, {".png"});
  std::string list;
  for (int i = 0; i < 1000 && !pngs.empty(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/many/i%04d.png", i);
    const std::vector<uint8_t> bytes = ReadAll(fixtures + "/" + pngs[size_t(i) % pngs.size()]);
    std::ofstream(work + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  std::vector<double> import, mogrify;
  for (int r = 0; r < repetitions; ++r) {
    std::remove((work + "/many.dat").c_str());
    import.push_back(Seconds([&] {
      if (!Run(std::string(STOWTOOL_BINARY) + " import " + Quote(work + "/many.dat") + " " + Quote(work) + "/many/*.png"))
        ++failures;
    }));
    mogrify.push_back(Seconds([&] {
      if (!Run("mogrify -path " + Quote(work + "/peer-many") + " -format png -resize 32x32 -background none "
               "-gravity center -extent 32x32 -dither None -remap " + Quote(palette) + " " + Quote(work) + "/many/*.png"))
        ++failures;
    }));
  }

  // P3: 1,000 SVG files from the fixture SVGs.
  const std::vector<std::string> svgs = Files(fixtures, {".svg"});
  for (int i = 0; i < 1000 && !svgs.empty(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/many-svg/s%04d.svg", i);
    const std::vector<uint8_t> bytes = ReadAll(fixtures + "/" + svgs[size_t(i) % svgs.size()]);
    std::ofstream(work + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  std::vector<double> oursSvg, peerSvg;
  for (int r = 0; r < repetitions && !svgs.empty(); ++r) {
    std::remove((work + "/many-svg.dat").c_str());
    oursSvg.push_back(Seconds([&] {
      if (!Run(std::string(STOWTOOL_BINARY) + " import " + Quote(work + "/many-svg.dat") + " " + Quote(work) +
               "/many-svg/*.svg"))
        ++failures;
    }));
    peerSvg.push_back(Seconds([&] {
      if (!Run("for f in " + Quote(work) + "/many-svg/*.svg; do rsvg-convert -a -w 32 -h 32 \"$f\" -o " +
               Quote(work + "/peer-svg/") + "\"$(basename \"$f\" .svg).png\" || exit 1; done && mogrify -format png "
               "-background none -gravity center -extent 32x32 -dither None -remap " + Quote(palette) + " " +
               Quote(work) + "/peer-svg/*.png"))
        ++failures;
    }));
  }

  std::printf("Pictures against ImageMagick (%zu fixture pictures; %d repetitions for P2)\n", pictures.size(),
              repetitions);
  std::printf("%-3s %-56s %9s %9s %s %6s  %s\n", "", "", "this", "peer", "  ", "ratio", "target");
  const char* names[3] = {"plain", "ordered", "diffused (Floyd-Steinberg)"};
  for (int mode = 0; mode < 3; ++mode) {
    const bool peer = modes[mode] != image::Dither::kOrdered;
    const std::string what = names[mode];
    Row("P1", "hue kept, " + what, ours[mode].quality.HueKept(), peer ? peers[mode].quality.HueKept() : -1, "  ",
        mode == 0 ? 0.95 : 0, true, true);
    Row("P1", "mean colour error (CIEDE2000), " + what, ours[mode].quality.MeanError(),
        peer ? peers[mode].quality.MeanError() : -1, "  ", mode == 0 ? 0.95 : 0);
    Row("P1", "mean CIEDE2000 after a 3 x 3 blur, " + what, ours[mode].Blurred(), peer ? peers[mode].Blurred() : -1,
        "  ", 0);
  }
  Row("P2", "1,000 PNG icons: import into one storage / mogrify", Median(import), Median(mogrify), "s ", 1.0);
  if (!svgs.empty())
    Row("P3", "1,000 SVG icons: import / rsvg-convert + mogrify", Median(oursSvg), Median(peerSvg), "s ", 1.0);
  return failures == 0 ? 0 : 1;
}
