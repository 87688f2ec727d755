// A storage's bytes with unsaved changes: see storage_content.hpp.
#include "tests/support/storage_content.hpp"

#include <cstdio>
#include <cstdlib>

#include "storage/ui_storage.hpp"

namespace test_support {

std::vector<uint8_t> StorageContent(UI_STORAGE& storage) {
  std::vector<uint8_t> bytes(storage.Statistics()->size);
  if (storage.ReadContent(0, bytes.data(), static_cast<uint32_t>(bytes.size())) != 0) {
    std::fprintf(stderr, "cannot read the storage's content\n");
    std::abort();
  }
  return bytes;
}

}  // namespace test_support
