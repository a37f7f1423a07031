/*
 * Replaces the plain global operator new and delete with malloc and free and adds each request to
 * two process-wide counters. A caller reads a counter before and after a stretch of code and
 * subtracts.
 */
#include "bench/allocation_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_allocated_bytes{0};

}  // namespace

std::uint64_t quillmere::bench::allocation_count() { return g_allocations.load(std::memory_order_relaxed); }
std::uint64_t quillmere::bench::allocated_bytes() noexcept {
  return g_allocated_bytes.load(std::memory_order_relaxed);
}

// The replacements pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure and throw, so an empty request
  // takes one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
