// The second-start message a later start sends to the running instance (any local process
// can connect to the socket, so its bytes are outside bytes).
//
// Input: a mode byte, then
//   0: the payload of a message with kSecondStartData
//   1: the payload of a message with kSecondStartDataOld
//   2: a repeat count (2 bytes, little-endian) and a piece: a kSecondStartData payload of the
//      piece repeated up to the channel's payload cap, so the largest messages are tried without large inputs
//   else: dwData (8 bytes, little-endian), then the payload
// The decoder gives the folder and arguments back exactly as the sender encoded them (each
// text made UTF-8), or none for a dwData that carries no second start. Its memory use is
// bounded by libFuzzer's -malloc_limit_mb (second_start.options).
#include <cstdint>

#include "fuzz_check.h"
#include "platform/single_instance.h"
#include "support/utf8.h"

using namespace tarvel;

namespace {

std::string join(const platform::SecondStart& s, char sep) {
  std::string out = s.cwd;
  for (const auto& a : s.args) {
    out.push_back(sep);
    out += a;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view in = fuzz::as_text(data + 1, size - 1);
  std::uint64_t dw = 0;
  std::string payload;
  switch (data[0]) {
    case 0: dw = platform::kSecondStartData; payload = in; break;
    case 1: dw = platform::kSecondStartDataOld; payload = in; break;
    case 2: {
      if (in.size() < 3) return 0;
      std::size_t count = static_cast<unsigned char>(in[0]) | static_cast<std::size_t>(static_cast<unsigned char>(in[1])) << 8;
      std::string_view piece = in.substr(2);
      count = std::min<std::size_t>(count * 256, platform::kSecondStartMaxPayload / piece.size());
      dw = platform::kSecondStartData;
      payload.reserve(count * piece.size());
      for (std::size_t i = 0; i < count; ++i) payload += piece;
      break;
    }
    default:
      if (in.size() < 8) return 0;
      for (int i = 0; i < 8; ++i) dw |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
      payload = in.substr(8);
  }

  auto m = platform::decode_second_start(dw, payload);
  if (dw != platform::kSecondStartData && dw != platform::kSecondStartDataOld) {
    FUZZ_CHECK(!m.has_value());
    return 0;
  }
  if (!m) return 0;  // a refusal (a message beyond the decoder's limits)
  FUZZ_CHECK(support::is_utf8(m->cwd));
  for (const auto& a : m->args) FUZZ_CHECK(support::is_utf8(a));
  if (dw == platform::kSecondStartData) {
    // The sender's encoding of the decoded message is the payload made UTF-8.
    FUZZ_CHECK(platform::encode_second_start(m->cwd, m->args) == support::utf8_lossy(payload));
    FUZZ_CHECK(join(*m, '\0') == support::utf8_lossy(payload));
  } else {
    std::string_view text = payload;
    if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    FUZZ_CHECK(join(*m, '|') == support::utf8_lossy(text));
    for (const auto& a : m->args) FUZZ_CHECK(a.find('|') == std::string::npos);
  }
  return 0;
}
