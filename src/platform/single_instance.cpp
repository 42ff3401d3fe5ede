// The portable part of platform/single_instance.h: the second-start codec and the names.
#include "platform/single_instance.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/file_lock.h"
#include "platform/folders.h"
#include "platform/utf8_path.h"

namespace tarvel::platform {

bool take_instance_lock(const std::string& lock_path) {
  auto lock = FileLock::try_take(utf8_path(lock_path));
  if (!lock) return true;
  if (!lock->held()) return false;
  // Kept: the lock lives with the process.
  static std::mutex kept_mutex;
  static std::vector<FileLock> kept;
  std::lock_guard guard(kept_mutex);
  kept.push_back(std::move(*lock));
  return true;
}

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
  if (dw_data == SECOND_START_DATA) {
    parts = split(support::utf8_lossy(payload), '\0');
  } else if (dw_data == SECOND_START_DATA_OLD) {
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
  std::string out(MESSAGE_HEAD_SIZE, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((dw_data >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return out;
}

std::optional<MessageHead> decode_message_head(std::string_view head) {
  if (head.size() != MESSAGE_HEAD_SIZE) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(head[i])); };
  MessageHead h;
  for (int i = 0; i < 8; ++i) h.dw_data |= byte(i) << (8 * i);
  for (int i = 0; i < 4; ++i) h.length |= static_cast<std::uint32_t>(byte(8 + i) << (8 * i));
  if (h.length > SECOND_START_MAX_PAYLOAD) return std::nullopt;
  return h;
}

Result<InstancePaths> instance_paths(std::string_view identifier) {
  auto dir = runtime_folder();
  if (!dir) return fail(dir.error());
  const std::string name(identifier);
  return InstancePaths{path_utf8(*dir / (name + "-sim")), path_utf8(*dir / (name + "-sic"))};
}

}  // namespace tarvel::platform
