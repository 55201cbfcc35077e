// Cells as FITS stores them: big-endian, whatever the machine. Loading an
// integer of 2, 4 or 8 bytes from a row read as raw bytes, for the code
// that reads cells without CFITSIO's conversion.
#ifndef TOLVANE_BIG_ENDIAN_H
#define TOLVANE_BIG_ENDIAN_H

#include <cstdint>
#include <cstring>

namespace tolvane {
namespace raw {

inline std::uint16_t load16(const unsigned char *p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t load32(const unsigned char *p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline std::uint64_t load64(const unsigned char *p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

} // namespace raw
} // namespace tolvane

#endif
