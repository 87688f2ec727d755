// A small JSON writer for the --json output of stowtool.
//
// - Strings are byte strings (entry names may hold any byte). Valid UTF-8
//   comes out as that text; '"', '\\' and the usual control escapes are
//   written as such, other bytes below 0x20 and 0x7F as \u00XX. A byte that
//   is not part of valid UTF-8 (0x80 to 0xFF) comes out as \udcXX, the lone
//   low surrogate U+DC80 + (byte - 0x80): no valid UTF-8 text decodes to one,
//   so the bytes can be recovered exactly (Python: json.loads, then
//   .encode("utf-8", "surrogateescape")).
// - Commas are placed by the writer: call Key() before each member value of
//   an object; values in arrays need nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stowtool {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(const std::string& key);
  JsonWriter& String(const std::string& value);
  JsonWriter& Number(int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  // The document so far, with a final line break once complete.
  std::string Text() const { return text_ + "\n"; }

 private:
  void BeforeValue();
  std::string text_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
};

std::string JsonEscape(const std::string& value);

}  // namespace stowtool
