#include "core/platform.hpp"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

// Under AddressSanitizer the sanitizer owns the heap: glibc's allocator is never set up, so
// trimming it sets it up on first use, and two channels ending at once then race on that.
#if defined(__SANITIZE_ADDRESS__)
#define KAVRO_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVRO_SANITIZER_HEAP 1
#endif
#endif

namespace platform {

void limit_memory_arenas() {
#if defined(M_ARENA_MAX)
  mallopt(M_ARENA_MAX, 1);
#endif
}

void return_freed_memory() {
#if defined(__GLIBC__) && !defined(KAVRO_SANITIZER_HEAP)
  malloc_trim(0);
#endif
}

}  // namespace platform
