/*
 * Tests a name against the device names Windows reserves, using plain ASCII comparisons, so the
 * answer does not depend on the host system.
 */
#include "lib/modules/file_names.h"

#include "support/ascii.h"

namespace tarvel::modules {

using support::starts_with_ascii_nocase;

bool is_windows_device_name(std::string_view name) {
  // Only the part before the first dot counts, and trailing blanks are then dropped: "nul .txt"
  // gives "nul".
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // The console's own two names.
  if (support::equals_ascii_nocase(base, "CONIN$") || support::equals_ascii_nocase(base, "CONOUT$")) return true;
  // With exactly three characters, a case-blind prefix match against a three-letter device is a
  // whole match.
  if (base.size() == 3) {
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL"})
      if (starts_with_ascii_nocase(base, device)) return true;
    return false;
  }
  if (!starts_with_ascii_nocase(base, "COM") && !starts_with_ascii_nocase(base, "LPT")) return false;
  const std::string_view number = base.substr(3);
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  // U+00B9, U+00B2, U+00B3 in UTF-8.
  return number == "\xc2\xb9" || number == "\xc2\xb2" || number == "\xc2\xb3";
}

}  // namespace tarvel::modules
