// A tiny 5x7 bitmap font and a text painter for the simulated camera's
// pictures: enough to print the shot number and the exposure settings into
// an RGB image without any font library.
#ifndef TZ_TOOLS_CAMERA_SIM_BITMAP_FONT_H_
#define TZ_TOOLS_CAMERA_SIM_BITMAP_FONT_H_

#include <cstdint>
#include <string>

namespace camera_sim {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;

// Draws `text` into the packed RGB image `rgb` (width x height, 3 bytes a
// pixel) with its top-left corner at (x, y), each font pixel drawn as a
// scale x scale square of `color` (0xRRGGBB). Lower-case letters are drawn
// as capitals; characters the font lacks are drawn as a box. Pixels outside
// the image are clipped. Any thread.
void DrawText(uint8_t* rgb, int width, int height, int x, int y, int scale,
              uint32_t color, const std::string& text);

// The width in pixels that DrawText uses for `chars` characters.
inline int TextWidth(size_t chars, int scale) {
  return static_cast<int>(chars) * (kGlyphWidth + 1) * scale;
}

}  // namespace camera_sim

#endif  // TZ_TOOLS_CAMERA_SIM_BITMAP_FONT_H_
