#pragma once
// A lock that remembers when an exception left one of its critical sections. Whatever the lock
// protected may then be half-changed, so later users are told instead of reading torn state: writers
// skip a poisoned value and readers treat it as empty (or, where that has no meaning, fail).

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace quillmere::platform::sync {

// Sets `poisoned` when the scope it lives in is left by an exception. For locks whose state carries its
// own flag (guarded by that lock); PoisonableMutex uses it for its guards.
class PoisonOnUnwind {
public:
  explicit PoisonOnUnwind(bool& poisoned) : poisoned_(poisoned) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

private:
  bool& poisoned_;
  int exceptions_ = std::uncaught_exceptions();
};

// A value of type T behind a mutex. `lock()` hands out a guard, or nothing when the value is poisoned;
// a guard that is destroyed while an exception propagates poisons the value for good.
template <typename T>
class PoisonableMutex {
public:
  class Guard {
  public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

    Guard(Guard&& other) noexcept
        : lock_(std::move(other.lock_)), value_(other.value_), poisoned_(other.poisoned_),
          exceptions_(other.exceptions_) {
      other.value_ = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (value_ && std::uncaught_exceptions() > exceptions_) *poisoned_ = true;
    }

  private:
    friend class PoisonableMutex;
    Guard(std::unique_lock<std::mutex> lock, T& value, bool& poisoned)
        : lock_(std::move(lock)), value_(&value), poisoned_(&poisoned) {}

    std::unique_lock<std::mutex> lock_;
    T* value_;
    bool* poisoned_;
    int exceptions_ = std::uncaught_exceptions();
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Blocks for the lock; none when the value is poisoned (the lock is released again at once).
  [[nodiscard]] std::optional<Guard> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_) return std::nullopt;
    return Guard(std::move(lock), value_, poisoned_);
  }

  // Never blocks: none when the lock is held elsewhere or the value is poisoned.
  [[nodiscard]] std::optional<Guard> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || poisoned_) return std::nullopt;
    return Guard(std::move(lock), value_, poisoned_);
  }

  [[nodiscard]] bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_{};              // guarded by mutex_
};

}  // namespace quillmere::platform::sync
