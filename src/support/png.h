#pragma once
// PNG decode to 8-bit RGBA and encode from it (libspng behind this interface).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tarvel::support {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;  // width * height * 4 bytes, rows top to bottom, R G B A
};

// An image over 1024 pixels a side is refused from its header, before any pixel is decoded.
Result<RgbaImage> png_decode_rgba(std::string_view bytes);
// Reads up to n bytes into buffer: how many (0 at the end), or a failure.
using PngReader = std::function<Result<std::size_t>(void* buffer, std::size_t n)>;
// The same from a reader (a file, say): only what the decoder asks for is read, so memory
// follows the image and not the length of what holds it.
Result<RgbaImage> png_decode_rgba(const PngReader& read);
Result<std::string> png_encode_rgba(const RgbaImage& image);

}  // namespace tarvel::support
