/*
 * Gives the system memory hints: it asks for huge pages over the 2 MiB-aligned part of a range,
 * and on glibc it hands unused heap back; each does nothing where its call is missing.
 */
#include "platform/os/memory.h"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>

namespace tarvel::platform {

void advise_huge_pages(void* begin, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t huge = 2u << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(begin);
  // Rounds the start up and the end down to 2 MiB, so begin 0x100000 with size 0x500000 gives
  // 0x200000 to 0x600000, and a range holding no whole huge page is skipped.
  const std::uintptr_t first = (start + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (start + size) & ~(huge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tarvel::platform
