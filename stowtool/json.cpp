// JSON writer: see json.hpp.
#include "stowtool/json.hpp"

namespace stowtool {

namespace {

// The length of the valid UTF-8 sequence at `at` (2 to 4), or 0 when the
// bytes there are not one: overlong forms, surrogates and code points above
// U+10FFFF are not valid.
size_t Utf8Length(const std::string& text, size_t at) {
  auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  uint32_t code = 0;
  // The lead byte fixes the length and gives the code point's top bits: C2 to DF start two bytes,
  // E0 to EF three, F0 to F4 four. Any other lead is refused, including continuation bytes 80 to
  // BF, C0, C1 and F5 and above.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, so its lead byte is escaped on its own.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  // least[length] is the smallest code point that needs that many bytes, so an overlong form fails
  // here: E0 80 80 decodes to 0, below 0x800.
  if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string JsonEscape(const std::string& value) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // A valid sequence is copied unchanged, and i skips its continuation bytes so that the
      // loop's ++i lands on the next sequence.
      if (size_t length = Utf8Length(value, i)) {
        out.append(value, i, length);
        i += length - 1;
      } else {
        out += "\\udc";
        out += hex[byte >> 4];
        out += hex[byte & 15];
      }
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Runs before every key and every value. Right after a key nothing is written, because the colon
// already separates. Otherwise a comma goes before every member except the first of the innermost
// open container; at top level nothing is written.
void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) text_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  text_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  text_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  text_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  text_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(const std::string& key) {
  BeforeValue();
  text_ += JsonEscape(key);
  text_ += ':';
  // The flag makes the next value skip the comma and leave the container's first flag alone, so a
  // key and its value count as one member.
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(const std::string& value) {
  BeforeValue();
  text_ += JsonEscape(value);
  return *this;
}

JsonWriter& JsonWriter::Number(int64_t value) {
  BeforeValue();
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  text_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  text_ += "null";
  return *this;
}

}  // namespace stowtool
