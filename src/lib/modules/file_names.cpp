#include "lib/modules/file_names.h"

namespace tarvel::modules {
namespace {
bool same_letters(std::string_view text, std::string_view upper) {
  if (text.size() < upper.size()) return false;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}
}  // namespace

bool is_windows_device_name(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  if (base.size() == 3) {
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL"})
      if (same_letters(base, device)) return true;
    return false;
  }
  if (!same_letters(base, "COM") && !same_letters(base, "LPT")) return false;
  const std::string_view number = base.substr(3);
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  // U+00B9, U+00B2, U+00B3 in UTF-8.
  return number == "\xc2\xb9" || number == "\xc2\xb2" || number == "\xc2\xb3";
}

}  // namespace tarvel::modules
