#pragma once
// A single-producer single-consumer ring of fixed capacity, allocated once at creation. One thread
// pushes, one other thread pops; neither ever waits, allocates or frees. The mixer's command queues,
// its return queue and the ring of decoded frames of a streamed sound are all of this kind.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

namespace quillmere::platform::mixer {

template <typename T>
  requires std::is_trivially_copyable_v<T>
class SpscRing {
public:
  // Holds at least `capacity` items (rounded up to a power of two so that indexes wrap by a mask).
  explicit SpscRing(std::size_t capacity)
      : capacity_(capacity), mask_(std::bit_ceil(capacity < 1 ? std::size_t{1} : capacity) - 1),
        items_(std::make_unique<T[]>(mask_ + 1)) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  [[nodiscard]] std::size_t capacity() const { return capacity_; }

  // Producer side. False when the ring already holds `capacity` items.
  [[nodiscard]] bool push(const T& item) noexcept {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) >= capacity_) return false;
    items_[head & mask_] = item;
    head_.store(head + 1, std::memory_order_release);
    return true;
  }
  // Producer side: copies as many of `items` as fit and answers how many.
  std::size_t push_some(std::span<const T> items) noexcept {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t room = capacity_ - (head - tail_.load(std::memory_order_acquire));
    const std::size_t n = items.size() < room ? items.size() : room;
    store_wrapped(items.data(), n, head);
    head_.store(head + n, std::memory_order_release);
    return n;
  }
  // Producer side: how many more items fit.
  [[nodiscard]] std::size_t free_space() const noexcept {
    return capacity_ - (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire));
  }

  // Consumer side. False when empty.
  [[nodiscard]] bool pop(T& item) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) == tail) return false;
    item = items_[tail & mask_];
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  // Consumer side: moves as many items as `out` holds or the ring has into `out` and answers how many.
  std::size_t pop_some(std::span<T> out) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t waiting = head_.load(std::memory_order_acquire) - tail;
    const std::size_t n = out.size() < waiting ? out.size() : waiting;
    load_wrapped(out.data(), n, tail);
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }
  // Consumer side: how many items wait.
  [[nodiscard]] std::size_t size() const noexcept {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
  }

  // Empties the ring. Only while neither side is in use by another thread (after a hand-over that
  // ordered the two threads, such as a slot coming back through the return queue).
  void reset() noexcept {
    tail_.store(head_.load(std::memory_order_acquire), std::memory_order_release);
  }

private:
  // The storage holds items at index & mask_: a run of `n` from index `at` lies in at most two
  // contiguous pieces, up to the end of the storage and then on from its start.
  [[nodiscard]] std::size_t first_piece(std::size_t at, std::size_t n) const noexcept {
    const std::size_t to_end = mask_ + 1 - (at & mask_);
    return n < to_end ? n : to_end;
  }
  void store_wrapped(const T* from, std::size_t n, std::size_t at) noexcept {
    if (n == 0) return;
    const std::size_t first = first_piece(at, n);
    std::memcpy(items_.get() + (at & mask_), from, first * sizeof(T));
    std::memcpy(items_.get(), from + first, (n - first) * sizeof(T));
  }
  void load_wrapped(T* to, std::size_t n, std::size_t at) const noexcept {
    if (n == 0) return;
    const std::size_t first = first_piece(at, n);
    std::memcpy(to, items_.get() + (at & mask_), first * sizeof(T));
    std::memcpy(to + first, items_.get(), (n - first) * sizeof(T));
  }

  static_assert(std::atomic<std::size_t>::is_always_lock_free);
  std::size_t capacity_;
  std::size_t mask_;
  std::unique_ptr<T[]> items_;
  alignas(64) std::atomic<std::size_t> head_{0};  // written by the producer
  alignas(64) std::atomic<std::size_t> tail_{0};  // written by the consumer
};

}  // namespace quillmere::platform::mixer
