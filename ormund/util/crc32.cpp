/*
 * Computes zlib's CRC-32 of bytes, seeded by crc32_z's initial value for empty input.
 */
#include "ormund/util/crc32.h"

#include <zlib.h>

namespace ormund {

uint32_t Crc32(std::string_view bytes) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  return static_cast<uint32_t>(crc);
}

}  // namespace ormund
