#pragma once
// PNG decode to 8-bit RGBA and encode from it (libspng behind this interface).
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tarvel::support {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;  // width * height * 4 bytes, rows top to bottom, R G B A
};

Result<RgbaImage> png_decode_rgba(std::string_view bytes);
Result<std::string> png_encode_rgba(const RgbaImage& image);

}  // namespace tarvel::support
