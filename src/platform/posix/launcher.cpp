/*
 * Builds a desktop entry's text from a Launcher and writes it with mode 0644. Each Exec argument
 * is quoted and escaped first, and the joined Exec line is then escaped again as a string value,
 * so the arguments pass through both layers.
 */
#include "platform/launcher.h"
#include "platform/posix/desktop_entry.h"

#include "platform/os/files.h"

namespace tarvel::platform {
namespace {

// A string value: backslash, control characters and a leading blank escaped.
std::string string_value(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ':
        // Only a leading blank becomes \s; blanks inside the value stay.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        // Any other control character becomes a plain space.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += ' ';
        else out += c;
    }
  }
  return out;
}

// One Exec argument, always quoted; '%' doubled as field codes require.
std::string exec_argument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    // For example, a"b% becomes "a\"b%%".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string launcher_text(const Launcher& l) {
  std::string exec = exec_argument(l.program);
  for (const auto& a : l.arguments) exec += " " + exec_argument(a);
  std::string out = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  out += "Name=" + string_value(l.name) + "\n";
  if (!l.comment.empty()) out += "Comment=" + string_value(l.comment) + "\n";
  // string_value then doubles the argument escapes' backslashes, so \" is written as \\".
  out += "Exec=" + string_value(exec) + "\n";
  if (!l.icon_png.empty()) out += "Icon=" + string_value(l.icon_png) + "\n";
  out += "Terminal=false\n";
  return out;
}

LauncherPlace launcher_place() { return {{"applications", "Tarvel"}, ".desktop"}; }

Result<void> write_launcher(const std::string& path, const Launcher& launcher) {
  return write_file(path, launcher_text(launcher), 0644);
}

}  // namespace tarvel::platform
