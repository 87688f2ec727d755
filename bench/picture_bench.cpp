// Pictures against ImageMagick (Debian's convert and mogrify), one table:
//
//   P1  colour error: every fixture picture scaled to 32 x 32 and mapped to
//       the 16-colour table, by this project and by ImageMagick (-resize 32x32,
//       centred on a transparent 32 x 32, -remap to a PNG of the same 16
//       colours), without and with Floyd-Steinberg dithering. The error is
//       CIEDE2000 against a reference 32 x 32 made by area averaging in
//       linear light, averaged over all the reference's opaque pixels of the
//       whole set. Both start from the same pixels: the picture as this
//       project decodes it, written as an RGBA PNG (so an icon's image is the
//       same one for both).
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

// Sum of CIEDE2000 over the reference's opaque pixels, and their count.
void AddError(const image::LinearImage& reference, const std::vector<uint8_t>& indices, double& sum, size_t& count) {
  size_t opaque = 0;
  for (const image::LinearPixel& p : reference.pixels) opaque += p.alpha >= 0.5f;
  sum += image::MeanColorError(reference, indices) * double(opaque);
  count += opaque;
}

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

void Row(const char* name, const char* what, double ours, double peer, const char* unit) {
  std::printf("%-3s %-52s %9.3f %9.3f %s %6.2f  %s\n", name, what, ours, peer, unit, ours / peer,
              ours <= peer ? "<= 1.00 holds" : "<= 1.00 MISSED");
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
  double sums[2][2] = {{0, 0}, {0, 0}};  // [ours, peer][plain, dithered]
  size_t counts[2][2] = {{0, 0}, {0, 0}};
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
    for (int dither = 0; dither < 2; ++dither) {
      AddError(reference, image::MapToTable(reference, dither == 1), sums[0][dither], counts[0][dither]);
      const std::string out = work + "/peer/" + name + (dither ? ".d.png" : ".png");
      std::vector<uint8_t> peer;
      if (!Run("convert " + Quote(in) + " -resize 32x32 -background none -gravity center -extent 32x32 -dither " +
               (dither ? "FloydSteinberg" : "None") + " -remap " + Quote(palette) + " PNG32:" + Quote(out)) ||
          !PeerIndices(out, peer)) {
        std::fprintf(stderr, "%s: ImageMagick failed\n", name.c_str());
        ++failures;
        continue;
      }
      AddError(reference, peer, sums[1][dither], counts[1][dither]);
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
  std::vector<double> ours, peer;
  for (int r = 0; r < repetitions; ++r) {
    std::remove((work + "/many.dat").c_str());
    ours.push_back(Seconds([&] {
      if (!Run(std::string(STOWTOOL_BINARY) + " import " + Quote(work + "/many.dat") + " " + Quote(work) + "/many/*.png"))
        ++failures;
    }));
    peer.push_back(Seconds([&] {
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
  std::printf("%-3s %-52s %9s %9s %s %6s  %s\n", "", "", "this", "peer", "  ", "ratio", "target");
  Row("P1", "mean colour error (CIEDE2000), no dithering", sums[0][0] / double(counts[0][0]),
      sums[1][0] / double(counts[1][0]), "  ");
  Row("P1", "mean colour error (CIEDE2000), Floyd-Steinberg", sums[0][1] / double(counts[0][1]),
      sums[1][1] / double(counts[1][1]), "  ");
  Row("P2", "1,000 PNG icons: import into one storage / mogrify", Median(ours), Median(peer), "s ");
  if (!svgs.empty())
    Row("P3", "1,000 SVG icons: import / rsvg-convert + mogrify", Median(oursSvg), Median(peerSvg), "s ");
  return failures == 0 ? 0 : 1;
}
