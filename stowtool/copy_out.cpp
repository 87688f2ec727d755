// An object's bytes copied to the verb's output: see copy_out.hpp.
#include "stowtool/copy_out.hpp"

#include "access/storage_io.hpp"

namespace stowtool {

int CopyToOutput(const VerbContext& context, UI_STORAGE_ITEM& item) {
  const int output = context.output;
  return ReadObject(item, [output](const uint8_t* bytes, size_t count) { return WriteAll(output, bytes, count); });
}

}  // namespace stowtool
