#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace tarvel::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Three or four dot-separated unsigned 64-bit integers, white space around ignored.
std::optional<Version> parse_version(std::string_view text);
// The candidate parses and is newer than the current text's version.
bool is_newer_version(std::string_view candidate, std::string_view current);
// The application's version in the display form ("26.11.22.08").
std::string display_version();
// The display rule applied to any version text (display_version uses kAppVersion).
std::string display_version_of(std::string_view text);

}  // namespace tarvel::update
