// SHA-256 (FIPS 180-4) of a byte string, as lower-case hex: how dump and diff
// name an object's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace stowtool {

std::string Sha256Hex(const uint8_t* bytes, size_t size);

}  // namespace stowtool
