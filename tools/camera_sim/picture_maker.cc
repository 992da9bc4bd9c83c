/*
 * Builds picture files in memory from a few text lines, a seed and a wanted size. The JPEG path
 * paints an RGB raster, compresses it, then splices comment segments in behind the leading header,
 * so the image data itself is never altered to reach the size. The RAW path is a text header
 * followed by noise. Both take their filler from the same seeded generator, and nothing is kept
 * between calls, so equal arguments give equal files with the same libjpeg.
 */
#include "tools/camera_sim/picture_maker.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "tools/camera_sim/bitmap_font.h"

namespace camera_sim {
namespace {

// One COM segment: marker (2), length (2) and at most 65533 payload bytes.
constexpr size_t kMaxSegmentPayload = 65533;
// The 16-bit length field counts its own two bytes but not the marker, so 65533 + 2 = 65535 is the
// most it can state, and a full segment takes 65537 bytes in the file.
constexpr size_t kMaxSegmentTotal = kMaxSegmentPayload + 4;

// pub must stay the first member: libjpeg only knows a pointer to it, and OnJpegError casts that
// pointer back to the whole struct.
struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which would exit the process. It must not return to the
// library, so it stores the message where Encode can read it and jumps to the setjmp there.
void OnJpegError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

// Paints the picture: a gradient tinted by the seed, a frame, and the text.
void Paint(std::vector<uint8_t>* rgb, int width, int height,
           const std::vector<std::string>& lines, uint64_t seed) {
  // Each tint lies between 40 and 199, so no seed gives a black picture. Seed 1 gives 137, 97 and
  // 71.
  const int tint_r = static_cast<int>((seed * 97) % 160) + 40;
  const int tint_g = static_cast<int>((seed * 57) % 160) + 40;
  const int tint_b = static_cast<int>((seed * 31) % 160) + 40;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = rgb->data() + static_cast<size_t>(y) * width * 3;
    for (int x = 0; x < width; ++x) {
      // The shade runs from 40 to at most 178, so dividing by 180 keeps every channel below its
      // tint and within a byte.
      const int shade = 40 + (x * 80) / width + (y * 60) / height;
      row[x * 3 + 0] = static_cast<uint8_t>((tint_r * shade) / 180);
      row[x * 3 + 1] = static_cast<uint8_t>((tint_g * shade) / 180);
      row[x * 3 + 2] = static_cast<uint8_t>((tint_b * shade) / 180);
      if (x < 3 || y < 3 || x >= width - 3 || y >= height - 3) {
        row[x * 3 + 0] = row[x * 3 + 1] = row[x * 3 + 2] = 0xFF;
      }
    }
  }
  size_t longest = 1;
  for (const auto& l : lines) longest = std::max(longest, l.size());
  // The two extra characters leave a margin beside the longest line. The scale is then lowered if
  // the lines plus one spare would not fit the height, but never below 1.
  int scale = width / TextWidth(longest + 2, 1);
  const int max_by_height =
      height / ((kGlyphHeight + 3) * static_cast<int>(lines.size() + 1));
  if (scale > max_by_height) scale = max_by_height;
  if (scale < 1) scale = 1;
  const int line_height = (kGlyphHeight + 3) * scale;
  int y = (height - line_height * static_cast<int>(lines.size())) / 2;
  for (const auto& l : lines) {
    const int x = (width - TextWidth(l.size(), scale)) / 2;
    // The black copy, shifted by one scaled dot, is the shadow and must be drawn before the white
    // text that covers it.
    DrawText(rgb->data(), width, height, x + scale, y + scale, scale, 0x000000, l);
    DrawText(rgb->data(), width, height, x, y, scale, 0xFFFFFF, l);
    y += line_height;
  }
}

// Encodes with libjpeg into *out. False with *error on an encoder error.
bool Encode(const std::vector<uint8_t>& rgb, int width, int height, std::string* out,
            std::string* error) {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  unsigned char* buffer = nullptr;
  unsigned long buffer_size = 0;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnJpegError;
  // Set before the first call that can fail, since OnJpegError needs a valid place to jump to.
  if (setjmp(err.jump)) {
    *error = std::string("JPEG encoder: ") + err.message;
    jpeg_destroy_compress(&cinfo);
    free(buffer);
    return false;
  }
  jpeg_create_compress(&cinfo);
  // libjpeg allocates and grows the buffer itself; pointer and size are final only after
  // jpeg_finish_compress, and freeing it is left to the caller.
  jpeg_mem_dest(&cinfo, &buffer, &buffer_size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first, and the quality afterwards
  // because this call would overwrite it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.data() +
                                        static_cast<size_t>(cinfo.next_scanline) * width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  out->assign(reinterpret_cast<const char*>(buffer), buffer_size);
  jpeg_destroy_compress(&cinfo);
  free(buffer);
  return true;
}

// Writes four bytes; payload may be at most kMaxSegmentPayload. A payload of 10 gives FF FE 00 0C.
void PutSegmentHeader(uint8_t* p, size_t payload) {
  p[0] = 0xFF;
  p[1] = 0xFE;  // COM
  p[2] = static_cast<uint8_t>((payload + 2) >> 8);
  p[3] = static_cast<uint8_t>(payload + 2);
}

}  // namespace

void FillPseudoRandom(uint8_t* p, size_t n, uint64_t seed) {
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
  // A xorshift state of zero would stay zero and produce only zero bytes.
  if (s == 0) s = 1;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    const uint64_t v = s * 0x2545F4914F6CDD1Dull;
    std::memcpy(p + i, &v, 8);
  }
  // The tail takes the first bytes of one more step, so a shorter fill is a prefix of a longer one
  // with the same seed.
  if (i < n) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    const uint64_t v = s * 0x2545F4914F6CDD1Dull;
    std::memcpy(p + i, &v, n - i);
  }
}

bool MakeJpeg(int width, int height, const std::vector<std::string>& lines, uint64_t seed,
              uint64_t target_size, std::string* out, std::string* error) {
  if (width < 8 || height < 8 || width > 8192 || height > 8192) {
    *error = "picture dimensions must be 8 to 8192 pixels";
    return false;
  }
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  Paint(&rgb, width, height, lines, seed);
  std::string encoded;
  if (!Encode(rgb, width, height, &encoded, error)) return false;
  if (encoded.size() < 4 || static_cast<uint8_t>(encoded[0]) != 0xFF ||
      static_cast<uint8_t>(encoded[1]) != 0xD8) {
    *error = "JPEG encoder produced no SOI marker";
    return false;
  }
  // Insert after the JFIF APP0 segment so that it stays first.
  size_t insert_at = 2;
  // The segment length includes its own two bytes but not the marker: a length of 16 gives 2 + 2 +
  // 16 = 20. Without an APP0 segment the insertion point stays right behind the two SOI bytes.
  if (encoded.size() >= 6 && static_cast<uint8_t>(encoded[2]) == 0xFF &&
      static_cast<uint8_t>(encoded[3]) == 0xE0) {
    const size_t len = (static_cast<uint8_t>(encoded[4]) << 8) | static_cast<uint8_t>(encoded[5]);
    if (2 + 2 + len <= encoded.size()) insert_at = 2 + 2 + len;
  }
  // A comment with the shot's text, then padding segments.
  std::string info;
  for (const auto& l : lines) info += l + "\n";
  // Stopping 8 bytes short of the limit leaves room for the up to three spaces added below.
  if (info.size() > kMaxSegmentPayload - 8) info.resize(kMaxSegmentPayload - 8);
  // The text comment is part of the natural size, which is therefore larger than the encoder's
  // output.
  size_t natural = encoded.size() + 4 + info.size();
  uint64_t pad = target_size > natural ? target_size - natural : 0;
  if (pad > 0 && pad < 4) {  // too small for a segment: lengthen the comment
    info.append(static_cast<size_t>(pad), ' ');
    natural += static_cast<size_t>(pad);
    pad = 0;
  }
  const size_t total = natural + static_cast<size_t>(pad);
  out->clear();
  out->resize(total);
  uint8_t* p = reinterpret_cast<uint8_t*>(&(*out)[0]);
  std::memcpy(p, encoded.data(), insert_at);
  size_t at = insert_at;
  PutSegmentHeader(p + at, info.size());
  std::memcpy(p + at + 4, info.data(), info.size());
  at += 4 + info.size();
  if (pad > 0) {
    // n segments: all full but the last, which keeps at least 4 bytes.
    const uint64_t n = (pad + kMaxSegmentTotal - 1) / kMaxSegmentTotal;
    std::vector<size_t> sizes(static_cast<size_t>(n), kMaxSegmentTotal);
    // A remainder under 4 bytes cannot hold a segment header, so the segment before gives up the
    // difference. With pad 65539 there are two segments and a remainder of 2; they become 65535
    // and 4 bytes, still 65539 together. A single segment never gets here, as pad is then at least
    // 4.
    size_t last = static_cast<size_t>(pad - (n - 1) * kMaxSegmentTotal);
    if (last < 4) {
      sizes[n - 2] -= 4 - last;
      last = 4;
    }
    sizes[n - 1] = last;
    uint64_t segment_seed = seed * 1000003;
    for (size_t s : sizes) {
      PutSegmentHeader(p + at, s - 4);
      FillPseudoRandom(p + at + 4, s - 4, ++segment_seed);
      at += s;
    }
  }
  std::memcpy(p + at, encoded.data() + insert_at, encoded.size() - insert_at);
  return true;
}

void MakeRaw(const std::vector<std::string>& lines, uint64_t seed, uint64_t target_size,
             std::string* out) {
  std::string header = "ZRW1";
  for (const auto& l : lines) header += l + "\n";
  header.push_back('\0');
  // The header is never cut; when it fills the file, the noise below has length zero.
  const size_t total = std::max<uint64_t>(header.size(), target_size);
  out->clear();
  out->resize(total);
  uint8_t* p = reinterpret_cast<uint8_t*>(&(*out)[0]);
  std::memcpy(p, header.data(), header.size());
  FillPseudoRandom(p + header.size(), total - header.size(), seed ^ 0xA5A5A5A5ull);
}

}  // namespace camera_sim
