/*
 * Makes PNG test data and reads it back through two routes: the convert program run as a child
 * process, and libpng writing straight into a string. Failure shows as an empty string in all
 * three functions.
 */
#include "tests/support/png_fixtures.h"

#include <png.h>

#include "tests/support/test_util.h"

namespace talvex::test {

std::string convert_png(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"convert"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv);
  return r.exit_code == 0 ? r.out : std::string();
}

std::string black_png(std::uint32_t width, std::uint32_t height) {
  std::string out;
  // One bit per pixel, rounded up to whole bytes: a width of 9 needs 2. Zero bits are black, and
  // this one row is written for each line of the picture.
  std::vector<png_byte> row((width + 7) / 8, 0);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports an error by jumping back here with a nonzero value, so a failure in any later
  // call ends in this branch. The string and the row are built before it, so the jump skips no
  // destructor.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "";
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, std::size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  // libpng's writer holds itself to the reader's default limit of 1,000,000 pixels a row unless told.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string rgba_by_imagemagick(const std::string& png) {
  // The input format is named because the data comes through standard input. The result has 4
  // bytes per pixel, so 2 by 3 pixels give 24.
  auto r = run_process({"convert", "png:-", "-depth", "8", "rgba:-"}, png);
  return r.exit_code == 0 ? r.out : std::string();
}

}  // namespace talvex::test
