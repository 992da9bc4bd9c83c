// Little-endian reads and writes of 16- and 32-bit values, byte by byte (no
// alignment needed). The one home for byte order: PTP containers and
// datasets, the camera's status block, the pipe framing and the encoded
// values all use these. Pure functions; any thread.
#ifndef TZ_PLATFORM_BYTE_ORDER_H_
#define TZ_PLATFORM_BYTE_ORDER_H_

#include <cstdint>

namespace platform {

// Writes v to p[0..1], low byte first.
inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Writes v to p[0..3], low byte first.
inline void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Reads the value at p[0..1], low byte first.
inline uint16_t GetLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Reads the value at p[0..3], low byte first.
inline uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace platform

#endif  // TZ_PLATFORM_BYTE_ORDER_H_
