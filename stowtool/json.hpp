// A small JSON writer for the --json output of stowtool.
//
// - Strings are byte strings (entry names may hold any byte): '"', '\\' and
//   the usual control escapes are written as such, every other byte below
//   0x20 or from 0x7F up as \u00XX, so the output is plain ASCII and each
//   byte maps to one code point.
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
