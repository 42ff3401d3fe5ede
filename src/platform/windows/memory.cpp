#include "platform/memory.h"

namespace tarvel::platform {

// Large pages on Windows need a privilege that a user's program does not hold; nothing to ask.
void advise_huge_pages(void*, std::size_t) {}

}  // namespace tarvel::platform
