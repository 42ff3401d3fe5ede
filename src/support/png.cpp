#include "support/png.h"

#include <spng.h>

#include <memory>
#include <string>

namespace tarvel::support {
namespace {
struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

// Larger icons than this are refused from their header, before any pixel is decoded: no
// system shows an icon that large, and the pixels with the icon file made from them would
// take an installation past its memory (16384 x 16384 was over 1 GiB).
constexpr std::uint32_t kMaxSide = 1024;
// What the decoder itself refuses; the sides are checked against kMaxSide afterwards, with a
// text that gives them.
constexpr std::uint32_t kFormatMaxSide = 0x7fffffff;

std::string png_error(int rc) { return std::string("not a PNG image: ") + spng_strerror(rc); }

Ctx decoder() {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return ctx;
  spng_set_image_limits(ctx.get(), kFormatMaxSide, kFormatMaxSide);
  spng_set_chunk_limits(ctx.get(), 64u << 20, 64u << 20);
  return ctx;
}

// The decoder asks for exactly `length` bytes at a time.
int read_exactly(spng_ctx*, void* user, void* dst, std::size_t length) {
  const auto& read = *static_cast<const PngReader*>(user);
  auto* out = static_cast<char*>(dst);
  while (length > 0) {
    auto n = read(out, length);
    if (!n) return SPNG_IO_ERROR;
    if (*n == 0) return SPNG_IO_EOF;
    out += *n;
    length -= *n;
  }
  return 0;
}

Result<RgbaImage> decode(spng_ctx* ctx) {
  spng_ihdr ihdr{};
  int rc = spng_get_ihdr(ctx, &ihdr);
  if (rc) return fail(png_error(rc));
  if (ihdr.width > kMaxSide || ihdr.height > kMaxSide)
    return fail("the icon is " + std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height) +
                " pixels; an icon is at most " + std::to_string(kMaxSide) + " x " + std::to_string(kMaxSide));
  std::size_t size = 0;
  rc = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
  if (rc) return fail(png_error(rc));
  RgbaImage img;
  img.width = ihdr.width;
  img.height = ihdr.height;
  // Row by row, the buffer growing with the rows decoded: a header that promises a large
  // image costs only as much memory as the file has data for.
  rc = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
  if (rc) return fail(png_error(rc));
  const std::size_t row_bytes = size / ihdr.height;
  do {
    spng_row_info row{};
    rc = spng_get_row_info(ctx, &row);
    if (rc) break;
    const std::size_t end = (std::size_t{row.row_num} + 1) * row_bytes;
    if (end > size) return fail("not a PNG image: a row past the image");
    if (img.pixels.size() < end) img.pixels.resize(end);
    rc = spng_decode_row(ctx, img.pixels.data() + end - row_bytes, row_bytes);
  } while (!rc);
  if (rc != SPNG_EOI) return fail(png_error(rc));
  img.pixels.resize(size);
  return img;
}

}  // namespace

Result<RgbaImage> png_decode_rgba(std::string_view bytes) {
  Ctx ctx = decoder();
  if (!ctx) return fail("not a PNG image: out of memory");
  if (int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()); rc) return fail(png_error(rc));
  return decode(ctx.get());
}

Result<RgbaImage> png_decode_rgba(const PngReader& read) {
  Ctx ctx = decoder();
  if (!ctx) return fail("not a PNG image: out of memory");
  if (int rc = spng_set_png_stream(ctx.get(), read_exactly, const_cast<PngReader*>(&read)); rc)
    return fail(png_error(rc));
  return decode(ctx.get());
}

Result<std::string> png_encode_rgba(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return fail("the image cannot be encoded: its size does not match its pixels");
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return fail("the image cannot be encoded: out of memory");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.get(), &ihdr);
  int rc = spng_encode_image(ctx.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG,
                             SPNG_ENCODE_FINALIZE);
  if (rc) return fail(std::string("the image cannot be encoded: ") + spng_strerror(rc));
  std::size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (!buf) return fail(std::string("the image cannot be encoded: ") + spng_strerror(err));
  std::string out(static_cast<const char*>(buf), len);
  free(buf);
  return out;
}

}  // namespace tarvel::support
