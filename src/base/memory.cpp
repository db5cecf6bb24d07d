#include "base/memory.hpp"

#include <malloc.h>

// Resolved only when the binary links mimalloc (see USE_MIMALLOC); null otherwise.
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace base {

bool allocatorHasThreadHeaps() { return mi_collect != nullptr; }

void releaseFreeMemory() {
  if (mi_collect) {
    mi_collect(true);
  } else {
    ::malloc_trim(0);
  }
}

}  // namespace base
