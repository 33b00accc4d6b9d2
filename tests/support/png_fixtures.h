#pragma once
// PNG files made at test time: drawn by ImageMagick, or written row by row for sizes whose pixels
// must never exist in memory; and ImageMagick's reading of a PNG's pixels, to check ours against.
#include <cstdint>
#include <string>
#include <vector>

namespace talvex::test {

// What ImageMagick's convert writes to its standard output for the arguments, which end with the
// output format (e.g. "PNG48:-"). Empty when convert fails.
std::string convert_png(const std::vector<std::string>& args);

// An all-black grey PNG of one bit per pixel: any width and height in a few kilobytes.
std::string black_png(std::uint32_t width, std::uint32_t height);

// The PNG's pixels as 8-bit RGBA, rows top to bottom, as ImageMagick decodes them. Empty when it
// cannot.
std::string rgba_by_imagemagick(const std::string& png);

}  // namespace talvex::test
