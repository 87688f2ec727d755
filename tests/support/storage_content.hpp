// The bytes a storage holds as the storage itself sees them: the saved file
// with its unsaved changes on top, i.e. what a save would make the file.
#pragma once

#include <cstdint>
#include <vector>

class UI_STORAGE;

namespace test_support {

// Every byte of the storage; aborts the test program when it cannot be read.
std::vector<uint8_t> StorageContent(UI_STORAGE& storage);

}  // namespace test_support
