// The portable part of platform/single_instance.h: the second-start codec and the names.
#include "platform/single_instance.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace tarvel::platform {

// Each piece goes through utf8_lossy, so the payload is always UTF-8; cwd "d" with args {"x","y"}
// gives "d\0x\0y", and with no args just "d".
std::string encode_second_start(std::string_view cwd, const std::vector<std::string>& args) {
  std::string out = support::utf8_lossy(cwd);
  for (const auto& a : args) {
    out.push_back('\0');
    out += support::utf8_lossy(a);
  }
  return out;
}

namespace {
// Splits text at sep into the folder and the arguments; none when there are too many of them.
std::optional<SecondStart> split(std::string_view text, char sep) {
  // Separators are counted before any string is built, so an oversized message costs no
  // allocation; exactly kSecondStartMaxArgs separators still decodes.
  const auto seps = static_cast<std::size_t>(std::count(text.begin(), text.end(), sep));
  if (seps > kSecondStartMaxArgs) return std::nullopt;
  SecondStart m;
  m.args.reserve(seps);
  // With no separator, at is npos: the whole text becomes cwd and args stays empty.
  std::size_t at = text.find(sep);
  m.cwd = text.substr(0, at);
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    at = text.find(sep, start);
    // A trailing separator yields a last empty argument: "d\0" decodes to cwd "d", args {""}.
    m.args.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
  }
  return m;
}

std::optional<SecondStart> split_text(std::string_view bytes, char sep) {
  // Text that is not valid UTF-8 is converted lossily before splitting, so every decoded string is
  // UTF-8.
  if (support::is_utf8(bytes)) return split(bytes, sep);
  return split(support::utf8_lossy(bytes), sep);
}
}  // namespace

std::optional<SecondStart> decode_second_start(std::uint64_t dw_data, std::string_view payload) {
  if (dw_data == kSecondStartData) return split_text(payload, '\0');
  // The older form drops everything from the first NUL on, then splits at '|'.
  if (dw_data == kSecondStartDataOld) return split_text(payload.substr(0, payload.find('\0')), '|');
  return std::nullopt;
}

std::string encode_message_head(std::uint64_t dw_data, std::uint32_t length) {
  std::string out(kMessageHeadSize, '\0');
  // Byte i holds bits 8i to 8i+7: dwData 1543 (0x607) becomes 07 06 then six zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((dw_data >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return out;
}

std::optional<MessageHead> decode_message_head(std::string_view head) {
  if (head.size() != kMessageHeadSize) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(head[i])); };
  MessageHead h;
  for (int i = 0; i < 8; ++i) h.dw_data |= byte(i) << (8 * i);
  for (int i = 0; i < 4; ++i) h.length |= static_cast<std::uint32_t>(byte(8 + i) << (8 * i));
  // The announced length is checked before anyone sizes a buffer from it.
  if (h.length > kSecondStartMaxPayload) return std::nullopt;
  return h;
}

}  // namespace tarvel::platform
