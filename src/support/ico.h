#pragma once
// A Windows icon file (ICO) holding one image.
#include <string>

#include "support/png.h"
#include "support/result.h"

namespace tarvel::support {

// PNG form when the image has more than 4096 pixels or any partly transparent pixel,
// else a 32-bit bitmap with its mask. Sides of 1 to 256 pixels.
Result<std::string> ico_one_image(const RgbaImage& image);

}  // namespace tarvel::support
