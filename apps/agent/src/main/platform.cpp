#include "main/platform.hpp"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace platform {

void limit_memory_arenas() {
#if defined(M_ARENA_MAX)
  mallopt(M_ARENA_MAX, 1);
#endif
}

void return_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace platform
