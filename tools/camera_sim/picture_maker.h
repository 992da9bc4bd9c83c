// Makes the simulated camera's picture files: real JPEG images (encoded with
// libjpeg) that show the shot's text lines, grown to an exact byte size with
// comment segments, and stand-in RAW files of an exact size.
#ifndef TZ_TOOLS_CAMERA_SIM_PICTURE_MAKER_H_
#define TZ_TOOLS_CAMERA_SIM_PICTURE_MAKER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace camera_sim {

// Fills n bytes at p with a pseudo-random stream determined by `seed`
// (xorshift64*, eight bytes a step). Any thread.
void FillPseudoRandom(uint8_t* p, size_t n, uint64_t seed);

// Encodes a width x height JPEG (quality 85) showing `lines` over a
// background tinted by `seed`. When target_size is above the natural size
// of the image, comment (COM) segments are inserted after the JFIF header
// so that the file is exactly target_size bytes; otherwise the file has its
// natural size. On success stores the file in *out and returns true; on
// failure (bad dimensions, encoder error) returns false with *error set.
// Any thread; no shared state.
bool MakeJpeg(int width, int height, const std::vector<std::string>& lines, uint64_t seed,
              uint64_t target_size, std::string* out, std::string* error);

// Makes a stand-in RAW file: the magic "ZRW1", a text header holding
// `lines` (newline separated, NUL terminated), then pseudo-random bytes
// up to exactly target_size (or just the header when target_size is
// smaller). Any thread.
void MakeRaw(const std::vector<std::string>& lines, uint64_t seed, uint64_t target_size,
             std::string* out);

}  // namespace camera_sim

#endif  // TZ_TOOLS_CAMERA_SIM_PICTURE_MAKER_H_
