#include "platform/os/memory.h"

#include <windows.h>

namespace tarvel::platform {

// Large pages on Windows need a privilege that a user's program does not hold; nothing to ask.
void advise_huge_pages(void*, std::size_t) {}

// The C library's malloc lives on the process heap; compacting it joins free neighbours and
// decommits the large free ranges that makes.
void release_free_memory() noexcept { HeapCompact(GetProcessHeap(), 0); }

}  // namespace tarvel::platform
