#pragma once
// The default window icon: icon group 32512 of the program's own module.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tarvel::platform::win {

inline constexpr int kDefaultIconGroup = 32512;

// The icon's edge: the system's icon size, 32 when it gives 0 or less.
inline int default_icon_edge(int system_size) { return system_size > 0 ? system_size : 32; }

// The group's image at the system's standard (large) icon size, 32 pixels for a size the
// system gives as 0 or less; the system picks and scales the image. Null when the group
// cannot be loaded. `module` null: the program itself.
HICON load_default_icon(HMODULE module = nullptr);

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width x height x 4, top row first
};
// The icon's pixels, or none when they cannot be read.
std::optional<RgbaImage> icon_pixels(HICON icon);

}  // namespace tarvel::platform::win
