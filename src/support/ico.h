#pragma once
// A Windows icon file (ICO) holding one image.
#include <string>

#include "support/png.h"
#include "support/result.h"

namespace tarvel::support {

// PNG form when the image has more than 4096 pixels, a side over 256 or any partly transparent
// pixel, else a 32-bit bitmap with its mask. A side of 256 or more is 0 in the entry.
Result<std::string> ico_one_image(const RgbaImage& image);

}  // namespace tarvel::support
