/*
 * Serves embedded pages by path from the configuration's asset map, decompressing Brotli-stored
 * entries in memory; a missing path or a body that does not decode gives a plain-text error
 * response instead of the asset.
 */
#include "platform/assets.h"

#include <brotli/decode.h>

#include <cstdint>
#include <optional>

namespace tarvel::platform {
namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

std::optional<std::string> brotli_decompress(std::string_view bytes) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t avail_in = bytes.size();
  std::string body;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The decoder fills at most one 16 KiB buffer per pass, and the loop repeats only while it
  // reports more output pending. A truncated stream therefore ends with NEEDS_MORE_INPUT and is
  // refused below.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[16384];
    uint8_t* out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &in, &avail_out, &out, nullptr);
    // Only the bytes written this pass (the buffer size minus what is left free) are appended.
    body.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return body;
}

}  // namespace

AssetResponse serve_asset(const AppConfig& config, std::string_view path) {
  std::string key(path);
  if (key.empty() || key == "/") key = "/index.html";
  auto it = config.assets.find(key);
  if (it == config.assets.end()) return {404, kPlainText, "not found"};
  const EmbeddedAsset& asset = it->second;
  if (!asset.brotli) return {200, asset.mime, std::string(asset.bytes)};
  auto body = brotli_decompress(asset.bytes);
  if (!body) return {500, kPlainText, "a damaged page"};
  return {200, asset.mime, std::move(*body)};
}

}  // namespace tarvel::platform
