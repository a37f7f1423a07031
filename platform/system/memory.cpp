/*
 * Multiplies the system's page count by its page size; sysconf gives -1 for a value it can't
 * report, which yields nothing.
 */
#include "platform/system/memory.hpp"

#include <unistd.h>

namespace quillmere::platform::system {

std::optional<std::uint64_t> physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace quillmere::platform::system
