#pragma once
// Hints to the system about memory.
#include <cstddef>

namespace tarvel::platform {

// Asks for huge pages (2 MiB) behind the whole 2 MiB-aligned part of [begin, begin + size);
// nothing happens where the system has none. A large buffer touched once page by page then
// takes far fewer faults.
void advise_huge_pages(void* begin, std::size_t size);

// Hands the allocator's free pages back to the system. Blocks freed after long reuse lie
// scattered over the heap, and some allocators return such pages only when asked.
void release_free_memory() noexcept;

}  // namespace tarvel::platform
