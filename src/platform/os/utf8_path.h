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

// A name inside a folder given as UTF-8 text, joined with the system's separator.
inline std::filesystem::path utf8_path(std::string_view folder, std::string_view name) {
  return utf8_path(folder) / utf8_path(name);
}

// The same, as UTF-8 text: a path that is handed on as text (a child's argument, a shortcut's
// icon) reads "C:\a\b" on Windows rather than "C:\a/b".
inline std::string utf8_path_join(std::string_view folder, std::string_view name) {
  constexpr char sep = static_cast<char>(std::filesystem::path::preferred_separator);
  // A plain name under a folder is the common case and needs no parse of either; anything
  // else (an empty side, a name with a root or drive) takes the path rules.
  const bool plain = !folder.empty() && !name.empty() && name.front() != '/' && name.front() != sep &&
                     name.find(':') == std::string_view::npos && folder.back() != ':';
  if (!plain) return path_utf8(utf8_path(folder, name));
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder);
  if (out.back() != sep && out.back() != '/') out.push_back(sep);
  out.append(name);
  return out;
}

}  // namespace tarvel::platform
