// CRC-32 (IEEE 802.3 polynomial, as zlib computes it) of bytes. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace ormund {

uint32_t Crc32(std::string_view bytes);

}  // namespace ormund
