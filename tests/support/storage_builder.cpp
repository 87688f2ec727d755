// Storage files built byte by byte for tests: see storage_builder.hpp.
#include "tests/support/storage_builder.hpp"
