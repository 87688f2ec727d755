// Builds storage files byte by byte for tests, from the file format rather
// than through the library, so that the library can be checked against them.
#pragma once

namespace test_support {}  // namespace test_support
