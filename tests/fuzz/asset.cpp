// Embedded pages stored Brotli-compressed, as the local scheme serves them.
//
// Input: a mode byte, then bytes. Mode even: the bytes are the stored (compressed) asset, and
// the page is served whole or refused as "a damaged page". Mode odd: the bytes are the page,
// compressed here, and come back exactly.
#include <brotli/encode.h>

#include "fuzz_check.h"
#include "platform/assets.h"
#include "platform/desktop.h"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view in = fuzz::as_text(data + 1, size - 1);
  std::string stored;
  const bool round_trip = data[0] & 1;
  if (round_trip) {
    std::size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
    stored.resize(out_size);
    FUZZ_CHECK(BrotliEncoderCompress(data[0] >> 2 & 3, 16, BROTLI_MODE_TEXT, in.size(),
                                     reinterpret_cast<const std::uint8_t*>(in.data()), &out_size,
                                     reinterpret_cast<std::uint8_t*>(stored.data())));
    stored.resize(out_size);
  } else {
    stored = in;
  }
  platform::AppConfig config;
  config.assets["/index.html"] = platform::EmbeddedAsset{stored, true, "text/html"};
  config.assets["/plain.txt"] = platform::EmbeddedAsset{in, false, "text/plain"};

  auto r = platform::serve_asset(config, (data[0] & 2) ? "/" : "");
  if (round_trip) {
    FUZZ_CHECK(r.status == 200 && r.content_type == "text/html" && r.body == in);
  } else if (r.status == 200) {
    FUZZ_CHECK(r.content_type == "text/html");
  } else {
    FUZZ_CHECK(r.status == 500 && r.body == "a damaged page", std::to_string(r.status), r.body);
  }
  auto plain = platform::serve_asset(config, "/plain.txt");
  FUZZ_CHECK(plain.status == 200 && plain.body == in);
  FUZZ_CHECK(platform::serve_asset(config, "/index.htm").status == 404);
  return 0;
}
