// XPM, the X11 icon text format (version 3): a C array of strings.
//
//   /* XPM */
//   static char *name[] = {
//   "W H NCOLORS CPP [XHOT YHOT] [XPMEXT]",
//   "CC c #RRGGBB",          NCOLORS lines: CPP characters, then key/value pairs
//   ...                      (keys c, g, g4, m, s; the colour c preferred)
//   "CCCCCC...",             H rows of W x CPP characters
//   };
//
// - Only the quoted strings count; C comments between them are skipped.
// - Every number is checked before use: sides within the limits and against
//   the file (W x CPP characters a row), CPP 1 to 4, NCOLORS 1 to 2^20 (only
//   the strings needed are collected); the colour lines and the rows must
//   all be present, each row exactly W x CPP characters, every pixel's code
//   one of the colours.
// - Colours: #RGB, #RRGGBB, #RRRRGGGGBBBB (the high byte of each), None
//   (transparent), and the common X11 names (black, white, red, gray50 ...);
//   another name is refused with the name.
#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "image/picture_formats.hpp"

namespace image {
namespace {

constexpr std::string_view kXpmMark = "/* XPM */";
constexpr uint64_t kMaxColors = uint64_t{1} << 20;

struct Rgba {
  uint8_t r, g, b, a;
};

// The first `count` quoted strings of the file, in order, comments skipped.
// False when a string or comment is not closed.
bool QuotedStrings(std::string_view text, size_t count, std::vector<std::string_view>& strings) {
  size_t at = 0;
  strings.clear();
  while (at < text.size() && strings.size() < count) {
    const char c = text[at];
    if (c == '/' && at + 1 < text.size() && text[at + 1] == '*') {
      const size_t end = text.find("*/", at + 2);
      if (end == std::string_view::npos) return false;
      at = end + 2;
    } else if (c == '"') {
      const size_t end = text.find('"', at + 1);
      if (end == std::string_view::npos) return false;
      strings.push_back(text.substr(at + 1, end - at - 1));
      at = end + 1;
    } else {
      ++at;
    }
  }
  return true;
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

// A decimal number up to `limit`; false for anything else.
bool Number(std::string_view word, uint64_t limit, uint64_t& value) {
  if (word.empty() || word.size() > 10) return false;
  value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= limit;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Lower(std::string_view word) {
  std::string out(word);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
  return out;
}

// The colour a value names; false when it names none this reader knows.
bool ParseColor(std::string_view value, Rgba& out) {
  const std::string name = Lower(value);
  if (name == "none" || name == "transparent") {
    out = {0, 0, 0, 0};
    return true;
  }
  if (!name.empty() && name[0] == '#') {
    const size_t digits = name.size() - 1;
    if (digits != 3 && digits != 6 && digits != 9 && digits != 12) return false;
    const size_t each = digits / 3;
    uint8_t channel[3];
    for (size_t c = 0; c < 3; ++c) {
      unsigned high = 0;
      for (size_t d = 0; d < each; ++d) {
        const int h = Hex(name[1 + c * each + d]);
        if (h < 0) return false;
        if (d < 2) high = high * 16 + static_cast<unsigned>(h);
      }
      channel[c] = static_cast<uint8_t>(each == 1 ? high * 17 : high);
    }
    out = {channel[0], channel[1], channel[2], 255};
    return true;
  }
  // grayN / greyN: N percent of white.
  for (const char* prefix : {"gray", "grey"}) {
    const size_t length = std::strlen(prefix);
    uint64_t percent = 0;
    if (name.size() > length && name.compare(0, length, prefix) == 0 &&
        Number(std::string_view(name).substr(length), 100, percent)) {
      const auto v = static_cast<uint8_t>((percent * 255 + 50) / 100);
      out = {v, v, v, 255};
      return true;
    }
  }
  static const std::map<std::string, Rgba, std::less<>> kNames = {
      {"black", {0, 0, 0, 255}},          {"white", {255, 255, 255, 255}},    {"red", {255, 0, 0, 255}},
      {"green", {0, 255, 0, 255}},        {"blue", {0, 0, 255, 255}},         {"yellow", {255, 255, 0, 255}},
      {"cyan", {0, 255, 255, 255}},       {"magenta", {255, 0, 255, 255}},    {"gray", {190, 190, 190, 255}},
      {"grey", {190, 190, 190, 255}},     {"darkgray", {169, 169, 169, 255}}, {"darkgrey", {169, 169, 169, 255}},
      {"lightgray", {211, 211, 211, 255}}, {"lightgrey", {211, 211, 211, 255}}, {"dimgray", {105, 105, 105, 255}},
      {"dimgrey", {105, 105, 105, 255}},  {"orange", {255, 165, 0, 255}},     {"brown", {165, 42, 42, 255}},
      {"navy", {0, 0, 128, 255}},         {"maroon", {176, 48, 96, 255}},     {"purple", {160, 32, 240, 255}},
      {"pink", {255, 192, 203, 255}},     {"gold", {255, 215, 0, 255}},       {"darkred", {139, 0, 0, 255}},
      {"darkgreen", {0, 100, 0, 255}},    {"darkblue", {0, 0, 139, 255}},     {"darkcyan", {0, 139, 139, 255}},
      {"darkmagenta", {139, 0, 139, 255}}, {"lightblue", {173, 216, 230, 255}}, {"lightyellow", {255, 255, 224, 255}},
      {"violet", {238, 130, 238, 255}},   {"tan", {210, 180, 140, 255}},      {"beige", {245, 245, 220, 255}},
  };
  const auto found = kNames.find(name);
  if (found == kNames.end()) return false;
  out = found->second;
  return true;
}

bool IsKey(std::string_view word) {
  return word == "c" || word == "m" || word == "g" || word == "g4" || word == "s";
}

// The colour of one colour line (after its code): the value of key c, else
// g, g4, m. Empty, or the refusal.
std::string LineColor(std::string_view rest, Rgba& out) {
  const std::vector<std::string_view> words = Words(rest);
  std::map<std::string_view, std::string> values;
  for (size_t i = 0; i < words.size();) {
    if (!IsKey(words[i])) return "not a readable XPM: a colour line without its keys";
    const std::string_view key = words[i++];
    std::string value;
    while (i < words.size() && !IsKey(words[i])) {
      if (!value.empty()) value += ' ';
      value += words[i++];
    }
    values[key] = value;
  }
  for (std::string_view key : {"c", "g", "g4", "m"}) {
    const auto found = values.find(key);
    if (found == values.end()) continue;
    if (!ParseColor(found->second, out))
      return "not a readable XPM: the colour \"" + found->second.substr(0, 40) + "\" is not known";
    return "";
  }
  return "not a readable XPM: a colour line without a colour";
}

}  // namespace

bool LooksLikeXpm(const uint8_t* data, size_t size) {
  return size >= kXpmMark.size() && std::memcmp(data, kXpmMark.data(), kXpmMark.size()) == 0;
}

bool DecodeXpm(const uint8_t* data, size_t size, RgbaImage& out, std::string& why) {
  out = RgbaImage{};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> strings;
  if (!LooksLikeXpm(data, size) || !QuotedStrings(text, 1, strings)) {
    why = "not a readable XPM: the file ends too soon";
    return false;
  }
  if (strings.empty()) {
    why = "not a readable XPM: no values line";
    return false;
  }
  const std::vector<std::string_view> values = Words(strings[0]);
  uint64_t width = 0, height = 0, colors = 0, cpp = 0;
  if (values.size() < 4 || !Number(values[0], UINT32_MAX, width) || !Number(values[1], UINT32_MAX, height) ||
      !Number(values[2], UINT32_MAX, colors) || !Number(values[3], UINT32_MAX, cpp)) {
    why = "not a readable XPM: its values line is not four numbers";
    return false;
  }
  if (cpp < 1 || cpp > 4) {
    why = "not a readable XPM: " + std::to_string(cpp) + " characters a pixel (1 to 4 are read)";
    return false;
  }
  // Each pixel takes cpp characters of the file.
  why = RefuseDimensions(width, height, size, size / cpp);
  if (!why.empty()) return false;
  if (colors < 1 || colors > kMaxColors) {
    why = "not a readable XPM: " + std::to_string(colors) + " colours (1 to " + std::to_string(kMaxColors) +
          " are read)";
    return false;
  }
  if (!QuotedStrings(text, 1 + colors + height, strings) || strings.size() != 1 + colors + height) {
    why = "not a readable XPM: the file ends too soon";
    return false;
  }

  // Codes of cpp characters, packed into one number, to their colours.
  auto codeOf = [cpp](std::string_view s) {
    uint32_t code = 0;
    for (size_t i = 0; i < cpp; ++i) code = code << 8 | static_cast<uint8_t>(s[i]);
    return code;
  };
  std::vector<std::pair<uint32_t, Rgba>> palette;
  palette.reserve(colors);
  for (size_t i = 0; i < colors; ++i) {
    const std::string_view line = strings[1 + i];
    if (line.size() < cpp) {
      why = "not a readable XPM: a colour line shorter than its code";
      return false;
    }
    Rgba color{};
    why = LineColor(line.substr(cpp), color);
    if (!why.empty()) return false;
    palette.emplace_back(codeOf(line), color);
  }
  std::stable_sort(palette.begin(), palette.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });

  const size_t rowChars = width * cpp;
  for (size_t y = 0; y < height; ++y)
    if (strings[1 + colors + y].size() != rowChars) {
      why = "not a readable XPM: row " + std::to_string(y + 1) + " is not " + std::to_string(width) + " pixels";
      return false;
    }
  out.width = static_cast<uint32_t>(width);
  out.height = static_cast<uint32_t>(height);
  out.rgba.resize(width * height * 4);
  uint8_t* pixel = out.rgba.data();
  for (size_t y = 0; y < height; ++y) {
    const std::string_view row = strings[1 + colors + y];
    for (size_t x = 0; x < width; ++x, pixel += 4) {
      const uint32_t code = codeOf(row.substr(x * cpp, cpp));
      const auto found = std::lower_bound(palette.begin(), palette.end(), code,
                                          [](const auto& entry, uint32_t c) { return entry.first < c; });
      if (found == palette.end() || found->first != code) {
        out = RgbaImage{};
        why = "not a readable XPM: a pixel in row " + std::to_string(y + 1) + " has no colour";
        return false;
      }
      pixel[0] = found->second.r;
      pixel[1] = found->second.g;
      pixel[2] = found->second.b;
      pixel[3] = found->second.a;
    }
  }
  why.clear();
  return true;
}

}  // namespace image
