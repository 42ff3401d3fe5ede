#include "support/ico.h"

#include <cstdint>

namespace tarvel::support {
namespace {
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool has_partial_alpha(const RgbaImage& img) {
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) {
    auto a = static_cast<unsigned char>(img.pixels[i]);
    if (a != 0 && a != 255) return true;
  }
  return false;
}

// BITMAPINFOHEADER, bottom-up BGRA rows, then the 1-bit AND mask (set where transparent).
std::string bitmap_form(const RgbaImage& img) {
  const std::uint32_t w = img.width, h = img.height;
  const std::uint32_t mask_row = ((w + 31) / 32) * 4;
  std::string out;
  out.reserve(40 + w * h * 4 + mask_row * h);
  put32(out, 40);
  put32(out, w);
  put32(out, h * 2);  // colour and mask together
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);  // BI_RGB
  put32(out, w * h * 4 + mask_row * h);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  for (std::uint32_t y = h; y-- > 0;) {
    const char* row = img.pixels.data() + static_cast<std::size_t>(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      const char* p = row + x * 4;
      out.push_back(p[2]);
      out.push_back(p[1]);
      out.push_back(p[0]);
      out.push_back(p[3]);
    }
  }
  for (std::uint32_t y = h; y-- > 0;) {
    std::string bits(mask_row, '\0');
    const char* row = img.pixels.data() + static_cast<std::size_t>(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x)
      if (row[x * 4 + 3] == 0) bits[x / 8] = static_cast<char>(bits[x / 8] | (0x80 >> (x % 8)));
    out += bits;
  }
  return out;
}
}  // namespace

Result<std::string> ico_one_image(const RgbaImage& image) {
  if (image.width < 1 || image.height < 1)
    return fail("an icon image is at least 1 pixel on each side, not " + std::to_string(image.width) + " x " +
                std::to_string(image.height));
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return fail("the icon image's size does not match its pixels");
  std::string data;
  // A bitmap entry cannot say a side over 256; PNG carries its own size.
  const bool over_256 = image.width > 256 || image.height > 256;
  if (over_256 || static_cast<std::uint64_t>(image.width) * image.height > 4096 || has_partial_alpha(image)) {
    auto png = png_encode_rgba(image);
    if (!png) return fail(png.error());
    data = std::move(*png);
  } else {
    data = bitmap_form(image);
  }
  if (data.size() > 0xFFFFFFFFu) return fail("the icon image is too large for an icon file");
  std::string out;
  put16(out, 0);
  put16(out, 1);  // icon, not cursor
  put16(out, 1);  // one image
  // A side of 256 or more is written as 0; readers take the true size from the image.
  out.push_back(static_cast<char>(image.width >= 256 ? 0 : image.width));
  out.push_back(static_cast<char>(image.height >= 256 ? 0 : image.height));
  out.push_back(0);  // no palette
  out.push_back(0);
  put16(out, 1);   // colour planes
  put16(out, 32);  // bits per pixel
  put32(out, static_cast<std::uint32_t>(data.size()));
  put32(out, 6 + 16);
  out += data;
  return out;
}

}  // namespace tarvel::support
