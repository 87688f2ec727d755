// SVG and SVGZ through librsvg, rendered straight at the size that fits
// into the side asked for (not large and then scaled down).
//
// - Nothing outside the file is read: the document is given to librsvg as
//   bytes with no base file, and librsvg resolves no reference without one
//   (images, stylesheets, XInclude, file: and http: alike) except data:
//   URLs, which lie inside the file. A DOCTYPE declaring an external entity
//   (SYSTEM or PUBLIC) is refused before librsvg sees it, and so is an
//   entity whose value refers to another entity (the way entity bombs grow).
//   Internal entities, as drawing programs declare them, are put in place
//   here (the result bounded like the file) and the DOCTYPE left out.
// - Bounded: an SVG over kMaxSvgBytes (after inflating an SVGZ, which is
//   inflated here, at most that far) is refused, and so is one whose
//   elements nest deeper than kMaxSvgDepth or number over kMaxSvgElements
//   (a scan of the markup before parsing; librsvg keeps its own limits on
//   top). The canvas it renders on is at most side x side whatever size the
//   document claims.
// - The size: the document's width and height in pixels (96 dpi), else its
//   viewBox; one with neither is rendered into the square.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "image/picture_formats.hpp"

#ifdef PIXSTOW_HAVE_RSVG
#include <librsvg/rsvg.h>
#endif

namespace image {
namespace {

constexpr size_t kMaxSvgBytes = size_t{32} << 20;
constexpr int kMaxSvgDepth = 256;
constexpr uint64_t kMaxSvgElements = 200000;

bool IsGzip(const uint8_t* data, size_t size) { return size >= 3 && data[0] == 0x1F && data[1] == 0x8B && data[2] == 8; }

// The start of the markup: after a UTF-8 byte order mark and white space.
std::string_view Markup(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\r' || text[0] == '\n'))
    text.remove_prefix(1);
  return text;
}

// The offset of the '>' that ends the markup whose inside starts at `from`,
// or the text's end. Quoted text does not count; with `subset` (a DOCTYPE,
// whose internal subset lies in brackets) neither does a '>' in brackets.
size_t MarkupEnd(std::string_view text, size_t from, bool subset) {
  size_t end = from;
  char quote = 0;
  int brackets = 0;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (subset && c == '[') {
      ++brackets;
    } else if (subset && c == ']') {
      --brackets;
    } else if (c == '>' && brackets <= 0) {
      break;
    }
  }
  return end;
}

// The offset of the '>' that closes the DOCTYPE at `at`, or the text's end.
size_t DoctypeEnd(std::string_view text, size_t at) { return MarkupEnd(text, at + 9, true); }

// An "<!ENTITY name 'value'>" declaration in a DOCTYPE.
struct EntityDeclaration {
  std::string_view text;   // from "<!ENTITY" to the first '>' after it, or the DOCTYPE's end
  std::string_view name;   // up to the first white space
  std::string_view value;  // between the quotes
  bool quoted = false;     // false: no quoted value follows the name, or it does not end
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Calls `visit` with each entity declaration of `doctype` in turn, until one
// returns a refusal; that refusal, or empty.
template <typename Visit>
std::string ForEachEntity(std::string_view doctype, Visit visit) {
  for (size_t e = doctype.find("<!ENTITY"); e != std::string_view::npos; e = doctype.find("<!ENTITY", e + 1)) {
    EntityDeclaration entity;
    const size_t close = doctype.find('>', e);
    entity.text = doctype.substr(e, close == std::string_view::npos ? close : close - e);
    size_t at = e + 8;
    while (at < doctype.size() && IsSpace(doctype[at])) ++at;
    const size_t nameStart = at;
    while (at < doctype.size() && !IsSpace(doctype[at])) ++at;
    entity.name = doctype.substr(nameStart, at - nameStart);
    while (at < doctype.size() && IsSpace(doctype[at])) ++at;
    if (at < doctype.size() && (doctype[at] == '"' || doctype[at] == '\'')) {
      const size_t end = doctype.find(doctype[at], at + 1);
      if (end != std::string_view::npos) {
        entity.value = doctype.substr(at + 1, end - at - 1);
        entity.quoted = true;
      }
    }
    std::string why = visit(entity);
    if (!why.empty()) return why;
  }
  return "";
}

bool LooksLikeSvgText(const uint8_t* data, size_t size) {
  const std::string_view text = Markup(data, size);
  if (text.empty() || text[0] != '<') return false;
  // An "<svg" element among the first bytes, after any declaration,
  // comments and DOCTYPE.
  return text.substr(0, 4096).find("<svg") != std::string_view::npos;
}

// A gzip stream inflated, at most kMaxSvgBytes of it. Empty, or the refusal.
std::string Inflate(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return "out of memory";
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  std::string why;
  int result = Z_OK;
  while (result == Z_OK) {
    if (out.size() >= kMaxSvgBytes) {
      why = "an SVGZ that inflates to over " + std::to_string(kMaxSvgBytes >> 20) + " MiB";
      break;
    }
    const size_t done = out.size();
    out.resize(std::min(kMaxSvgBytes, done + (size_t{1} << 20)));
    stream.next_out = out.data() + done;
    stream.avail_out = static_cast<uInt>(out.size() - done);
    result = inflate(&stream, Z_NO_FLUSH);
    out.resize(out.size() - stream.avail_out);
  }
  if (why.empty() && result != Z_STREAM_END) why = "not a readable SVGZ: its compressed data is damaged or ends too soon";
  inflateEnd(&stream);
  return why;
}

// What the scan of the markup refuses: empty, or the refusal.
std::string ScanMarkup(std::string_view text) {
  int depth = 0;
  uint64_t elements = 0;
  size_t at = 0;
  auto skipPast = [&](std::string_view end) {
    const size_t found = text.find(end, at);
    at = found == std::string_view::npos ? text.size() : found + end.size();
  };
  while ((at = text.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = text.substr(at);
    if (rest.substr(0, 4) == "<!--") {
      skipPast("-->");
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      skipPast("]]>");
    } else if (rest.substr(0, 2) == "<?") {
      skipPast("?>");
    } else if (rest.substr(0, 9) == "<!DOCTYPE") {
      // The internal subset, if any, lies in brackets; its declarations are
      // checked one by one.
      const size_t end = DoctypeEnd(text, at);
      std::string why = ForEachEntity(text.substr(at, end - at), [](const EntityDeclaration& entity) -> std::string {
        const std::string_view declaration = entity.text;
        if (declaration.find("SYSTEM") != std::string_view::npos || declaration.find("PUBLIC") != std::string_view::npos)
          return "an SVG that declares an external entity, which is not read";
        if (declaration.find('&') != std::string_view::npos || declaration.find('%') != std::string_view::npos)
          return "an SVG whose entities refer to other entities, which is not read";
        return "";
      });
      if (!why.empty()) return why;
      at = end;
    } else if (rest.substr(0, 2) == "</") {
      --depth;
      skipPast(">");
    } else {
      // A start tag: to its '>', past quoted attribute values.
      const size_t end = MarkupEnd(text, at + 1, false);
      if (++elements > kMaxSvgElements)
        return "an SVG of more than " + std::to_string(kMaxSvgElements) + " elements, which is not read";
      if (end < text.size() && text[end - 1] != '/' && ++depth > kMaxSvgDepth)
        return "an SVG whose elements nest more than " + std::to_string(kMaxSvgDepth) + " deep, which is not read";
      at = end;
    }
  }
  return "";
}

// The document with its internal entities put in place and its DOCTYPE
// left out, when it declares any (libxml2 as librsvg drives it loses the
// memory of each declared value). Empty, or the refusal; `out` stays empty
// when there is nothing to replace. ScanMarkup has refused external
// entities and values that refer to others, so one pass replaces all.
std::string ExpandEntities(std::string_view text, std::string& out) {
  const size_t start = text.find("<!DOCTYPE");
  if (start == std::string_view::npos || text.find("<!ENTITY", start) == std::string_view::npos) return "";
  const size_t end = DoctypeEnd(text, start);
  if (end >= text.size()) return "not a readable SVG: its DOCTYPE does not end";
  // Only the first DOCTYPE's entities are replaced here; libxml2 would read
  // (and lose the memory of) any others.
  if (text.find("<!DOCTYPE", end) != std::string_view::npos || text.find("<!ENTITY", end) != std::string_view::npos)
    return "not a readable SVG: a second DOCTYPE, or an entity declared outside the first";
  std::vector<std::pair<std::string, std::string>> entities;
  std::string why = ForEachEntity(text.substr(start, end - start), [&](const EntityDeclaration& entity) -> std::string {
    if (!entity.quoted) return "not a readable SVG: a damaged entity";
    entities.emplace_back("&" + std::string(entity.name) + ";", std::string(entity.value));
    return "";
  });
  if (!why.empty()) return why;
  out.assign(text.substr(0, start));
  const std::string_view rest = text.substr(end < text.size() ? end + 1 : end);
  for (size_t at = 0; at < rest.size();) {
    const size_t amp = rest.find('&', at);
    out.append(rest.substr(at, amp == std::string_view::npos ? amp : amp - at));
    if (amp == std::string_view::npos) break;
    at = amp + 1;
    bool replaced = false;
    for (const auto& [reference, value] : entities)
      if (rest.substr(amp, reference.size()) == reference) {
        out += value;
        at = amp + reference.size();
        replaced = true;
        break;
      }
    if (!replaced) out += '&';
    if (out.size() > kMaxSvgBytes)
      return "an SVG whose entities expand to over " + std::to_string(kMaxSvgBytes >> 20) + " MiB, which is not read";
  }
  // An empty `out` would mean "nothing replaced" to the caller, which would
  // then hand libxml2 the declarations.
  if (out.empty()) return "not a readable SVG: nothing but its DOCTYPE";
  return "";
}

#ifdef PIXSTOW_HAVE_RSVG

// The document's size in pixels; false when it gives none.
bool DocumentSize(RsvgHandle* handle, double& width, double& height) {
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) && std::isfinite(width) &&
      std::isfinite(height) && width > 0 && height > 0)
    return true;
  gboolean hasWidth = FALSE, hasHeight = FALSE, hasViewBox = FALSE;
  RsvgLength lengthWidth, lengthHeight;
  RsvgRectangle viewBox;
  rsvg_handle_get_intrinsic_dimensions(handle, &hasWidth, &lengthWidth, &hasHeight, &lengthHeight, &hasViewBox,
                                       &viewBox);
  if (!hasViewBox || !std::isfinite(viewBox.width) || !std::isfinite(viewBox.height) || viewBox.width <= 0 ||
      viewBox.height <= 0)
    return false;
  width = viewBox.width;
  height = viewBox.height;
  return true;
}

// Renders the parsed document; empty, or the refusal.
std::string Render(RsvgHandle* handle, uint32_t side, RgbaImage& out) {
  double width = side, height = side;
  if (!DocumentSize(handle, width, height)) width = height = side;
  uint32_t w = side, h = side;
  if (width >= height)
    h = static_cast<uint32_t>(std::clamp(std::lround(side * height / width), 1L, static_cast<long>(side)));
  else
    w = static_cast<uint32_t>(std::clamp(std::lround(side * width / height), 1L, static_cast<long>(side)));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h));
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport = {0, 0, static_cast<double>(w), static_cast<double>(h)};
  GError* error = nullptr;
  const bool rendered = rsvg_handle_render_document(handle, cr, &viewport, &error);
  cairo_destroy(cr);
  std::string why;
  if (!rendered) {
    why = std::string("not a readable SVG: ") + (error != nullptr ? error->message : "it could not be rendered");
  } else {
    cairo_surface_flush(surface);
    const uint8_t* pixels = cairo_image_surface_get_data(surface);
    const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(surface));
    out.width = w;
    out.height = h;
    out.rgba.resize(size_t{w} * h * 4);
    for (size_t y = 0; y < h; ++y)
      for (size_t x = 0; x < w; ++x) {
        uint32_t p;
        std::memcpy(&p, pixels + y * stride + x * 4, 4);  // premultiplied ARGB in a native word
        const uint32_t a = p >> 24;
        uint8_t* o = out.rgba.data() + (y * w + x) * 4;
        for (int c = 0; c < 3; ++c) {
          const uint32_t v = (p >> (16 - 8 * c)) & 0xFF;
          o[c] = static_cast<uint8_t>(a == 0 ? 0 : std::min<uint32_t>(255, (v * 255 + a / 2) / a));
        }
        o[3] = static_cast<uint8_t>(a);
      }
  }
  if (error != nullptr) g_error_free(error);
  cairo_surface_destroy(surface);
  return why;
}

#endif

}  // namespace

bool LooksLikeSvg(const uint8_t* data, size_t size) { return IsGzip(data, size) || LooksLikeSvgText(data, size); }

bool DecodeSvg(const uint8_t* data, size_t size, uint32_t side, RgbaImage& out, std::string& why) {
  out = RgbaImage{};
  std::vector<uint8_t> inflated;
  if (IsGzip(data, size)) {
    why = Inflate(data, size, inflated);
    if (!why.empty()) return false;
    if (!LooksLikeSvgText(inflated.data(), inflated.size())) {
      why = "a gzip-compressed file that is not an SVG, which is not read";
      return false;
    }
    data = inflated.data();
    size = inflated.size();
  }
  if (size > kMaxSvgBytes) {
    why = "an SVG of over " + std::to_string(kMaxSvgBytes >> 20) + " MiB, which is not read";
    return false;
  }
  why = ScanMarkup(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!why.empty()) return false;
  std::string expanded;
  why = ExpandEntities(std::string_view(reinterpret_cast<const char*>(data), size), expanded);
  if (!why.empty()) return false;
  if (!expanded.empty()) {
    why = ScanMarkup(expanded);
    if (!why.empty()) return false;
    data = reinterpret_cast<const uint8_t*>(expanded.data());
    size = expanded.size();
  }
  if (side == 0 || side > kMaxPictureSide) {
    why = "an SVG cannot be rendered at that size";
    return false;
  }
#ifdef PIXSTOW_HAVE_RSVG
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr);
  GError* error = nullptr;
  // No base file: librsvg then loads no reference but data: URLs.
  RsvgHandle* handle = rsvg_handle_new_from_stream_sync(stream, nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
  g_object_unref(stream);
  if (handle == nullptr) {
    why = std::string("not a readable SVG: ") + (error != nullptr ? error->message : "it could not be parsed");
    if (error != nullptr) g_error_free(error);
    return false;
  }
  rsvg_handle_set_dpi(handle, 96);
  why = Render(handle, side, out);
  g_object_unref(handle);
  if (!why.empty()) out = RgbaImage{};
  return why.empty();
#else
  why = "SVG pictures are not supported by this build (it was made without librsvg, Debian's librsvg2-dev)";
  return false;
#endif
}

}  // namespace image
