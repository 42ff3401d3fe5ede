// Module icons: PNG decode, then the one-image ICO written from the decoded image.
//
// Every decoded image gives an ICO that a reader written here from the file format (not from
// our writer) accepts and that holds the same pixels, or a clear refusal.
#include <cstdint>

#include "fuzz_check.h"
#include "support/ico.h"
#include "support/png.h"

using namespace tarvel;

namespace {

std::uint32_t u16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
std::uint32_t u32(std::string_view b, std::size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }

// ICONDIR, one ICONDIRENTRY, then a PNG stream or a BITMAPINFOHEADER with XOR and AND masks.
void check_ico(std::string_view ico, const support::RgbaImage& img) {
  FUZZ_CHECK(ico.size() >= 6 + 16);
  FUZZ_CHECK(u16(ico, 0) == 0 && u16(ico, 2) == 1 && u16(ico, 4) == 1);
  const std::uint32_t w = static_cast<unsigned char>(ico[6]) ? static_cast<unsigned char>(ico[6]) : 256;
  const std::uint32_t h = static_cast<unsigned char>(ico[7]) ? static_cast<unsigned char>(ico[7]) : 256;
  FUZZ_CHECK(w == img.width && h == img.height);
  FUZZ_CHECK(ico[9] == 0);  // reserved
  const std::uint32_t bytes = u32(ico, 14), offset = u32(ico, 18);
  FUZZ_CHECK(offset >= 6 + 16 && offset <= ico.size() && bytes == ico.size() - offset);
  std::string_view data = ico.substr(offset);
  static constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  if (data.starts_with(kPngSignature)) {
    auto back = support::png_decode_rgba(data);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->width == w && back->height == h && back->pixels == img.pixels);
    return;
  }
  FUZZ_CHECK(data.size() >= 40 && u32(data, 0) == 40);
  FUZZ_CHECK(u32(data, 4) == w && u32(data, 8) == 2 * h);  // colour and mask rows
  FUZZ_CHECK(u16(data, 12) == 1 && u16(data, 14) == 32 && u32(data, 16) == 0);
  const std::size_t mask_row = (w + 31) / 32 * 4;
  FUZZ_CHECK(data.size() == 40 + std::size_t{w} * h * 4 + mask_row * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::size_t row = 40 + std::size_t{h - 1 - y} * w * 4;  // bottom-up
    const std::size_t mask = 40 + std::size_t{w} * h * 4 + std::size_t{h - 1 - y} * mask_row;
    for (std::uint32_t x = 0; x < w; ++x) {
      const char* p = img.pixels.data() + (std::size_t{y} * w + x) * 4;
      const std::size_t q = row + std::size_t{x} * 4;
      FUZZ_CHECK(data[q] == p[2] && data[q + 1] == p[1] && data[q + 2] == p[0] && data[q + 3] == p[3]);
      // A pixel the mask leaves out is fully transparent, and one it keeps is opaque.
      const bool transparent = (static_cast<unsigned char>(data[mask + x / 8]) >> (7 - x % 8)) & 1;
      const auto alpha = static_cast<unsigned char>(p[3]);
      FUZZ_CHECK(transparent ? alpha == 0 : alpha == 255);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto img = support::png_decode_rgba(fuzz::as_text(data, size));
  if (!img) {
    // A broken image, or one larger than an icon can be (refused from its header).
    FUZZ_CHECK(img.error().rfind("not a PNG image: ", 0) == 0 || img.error().rfind("the icon is ", 0) == 0,
               img.error());
    FUZZ_CHECK(img.error().find('\n') == std::string::npos, img.error());
    return 0;
  }
  FUZZ_CHECK(img->width > 0 && img->height > 0);
  FUZZ_CHECK(img->pixels.size() == std::size_t{img->width} * img->height * 4);
  auto ico = support::ico_one_image(*img);
  if (!ico) {
    FUZZ_CHECK(!ico.error().empty() && ico.error().find('\n') == std::string::npos, ico.error());
    FUZZ_CHECK(img->width > 256 || img->height > 256, ico.error());
    return 0;
  }
  check_ico(*ico, *img);
  return 0;
}
