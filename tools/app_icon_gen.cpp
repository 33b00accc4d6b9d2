// Build-time generator of the application icon for desktop menus: the round badge of the window
// icon, drawn at 128 x 128 with smooth edges and written as PNG.
//
// Usage: app_icon_gen OUTPUT.png
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/status/tray_icons.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: app_icon_gen OUTPUT.png\n");
    return 2;
  }
  constexpr int kSize = 128;
  // Shapes are measured in a 32-unit square, so one unit spans 4 pixels.
  constexpr double kScale = kSize / 32.0;
  std::vector<unsigned char> rgba(kSize * kSize * 4);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // Samples the pixel centre relative to the middle of the square: x = 0 gives 0.125 - 16 =
      // -15.875.
      const double dx = (x + 0.5) / kScale - 16, dy = (y + 0.5) / kScale - 16;
      const double d = std::sqrt(dx * dx + dy * dy);
      // Coverage falls from 1 to 0 over the last pixel inside radius 15: d = 14.75 gives 1, 14.875
      // gives 0.5, 15 gives 0.
      const double outer = std::clamp((15.0 - d) * kScale, 0.0, 1.0);
      const double inner = std::clamp((6.0 - d) * kScale, 0.0, 1.0);
      unsigned char* p = &rgba[(static_cast<std::size_t>(y) * kSize + static_cast<std::size_t>(x)) * 4];
      // Only alpha carries the outer edge; the colour is not multiplied by it.
      p[0] = static_cast<unsigned char>(std::lround(0x3b + (0xff - 0x3b) * inner));
      p[1] = static_cast<unsigned char>(std::lround(0x6c + (0xf4 - 0x6c) * inner));
      p[2] = static_cast<unsigned char>(std::lround(0xe0 + (0xd6 - 0xe0) * inner));
      p[3] = static_cast<unsigned char>(std::lround(255 * outer));
    }
  }
  const auto png = talvex::encode_png_rgba(kSize, kSize, rgba);
  std::FILE* f = std::fopen(argv[1], "wb");
  // The fclose result counts too, since buffered bytes may fail to reach the disk only then.
  if (!f || std::fwrite(png.data(), 1, png.size(), f) != png.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "app_icon_gen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
