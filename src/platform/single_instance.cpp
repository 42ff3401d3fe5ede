// The portable part of platform/single_instance.h: the second-start codec and the names.
#include "platform/single_instance.h"

#include <algorithm>
#include <vector>

namespace tarvel::platform {

std::string encode_second_start(std::string_view cwd, const std::vector<std::string>& args) {
  std::string out = support::utf8_lossy(cwd);
  for (const auto& a : args) {
    out.push_back('\0');
    out += support::utf8_lossy(a);
  }
  return out;
}

namespace {
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  // Sized once: a message of separators alone must not cost the vector's doubling on top.
  parts.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), sep)) + 1);
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}
}  // namespace

std::optional<SecondStart> decode_second_start(std::uint64_t dw_data, std::string_view payload) {
  std::vector<std::string> parts;
  if (dw_data == kSecondStartData) {
    parts = split(support::utf8_lossy(payload), '\0');
  } else if (dw_data == kSecondStartDataOld) {
    std::size_t nul = payload.find('\0');
    if (nul != std::string_view::npos) payload = payload.substr(0, nul);
    parts = split(support::utf8_lossy(payload), '|');
  } else {
    return std::nullopt;
  }
  SecondStart m;
  m.cwd = std::move(parts.front());
  m.args.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return m;
}

std::string encode_message_head(std::uint64_t dw_data, std::uint32_t length) {
  std::string out(kMessageHeadSize, '\0');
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
  if (h.length > kSecondStartMaxPayload) return std::nullopt;
  return h;
}

}  // namespace tarvel::platform
