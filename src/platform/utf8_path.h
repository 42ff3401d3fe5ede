#pragma once
// Paths to and from the program's UTF-8 texts. std::filesystem reads a narrow string in the
// system's code page on Windows (and gives one back), so a path made from text, or a path
// handed on as text, goes through these; on POSIX they change nothing.
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvel::platform {

inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace tarvel::platform
