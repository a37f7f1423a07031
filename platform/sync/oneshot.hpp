#pragma once
// A channel for exactly one value: the sender either sends once or is dropped unsent, and either ends
// the receiver's wait. Sending never blocks, and a value whose receiver is gone is simply destroyed.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillmere::platform::sync {

namespace detail {

template <typename T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;       // guarded by mutex
  bool sender_gone = false;     // guarded by mutex: sent or dropped
  bool receiver_alive = true;   // guarded by mutex
};

}  // namespace detail

template <typename T>
class OneShotReceiver;

template <typename T>
class OneShotSender {
public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) = delete;
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { finish(std::nullopt); }

  // Delivers `value` and spends the sender; a second send, or a send after the receiver went, does
  // nothing.
  void send(T value) { finish(std::optional<T>(std::move(value))); }

private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void finish(std::optional<T> value) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_alive && value) state_->value = std::move(value);
      state_->sender_gone = true;
      state_->done.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// How a wait with a deadline ended when no value came.
enum class WaitEnd { Closed, TimedOut };

template <typename T>
class OneShotReceiver {
public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) = delete;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!state_) return;
    std::optional<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->value);
  }

  // Blocks until the value arrives (returned) or the sender is dropped unsent (none).
  [[nodiscard]] std::optional<T> wait() {
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->sender_gone; });
    return take(lock);
  }

  // As `wait`, but gives up at `deadline`: the value, or how the wait ended without one.
  template <typename Clock, typename Duration>
  [[nodiscard]] std::expected<T, WaitEnd> wait_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(state_->mutex);
    if (!state_->done.wait_until(lock, deadline, [&] { return state_->sender_gone; }))
      return std::unexpected(WaitEnd::TimedOut);
    if (std::optional<T> value = take(lock)) return std::move(*value);
    return std::unexpected(WaitEnd::Closed);
  }

private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    std::optional<T> value;
    value.swap(state_->value);
    return value;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
[[nodiscard]] std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace quillmere::platform::sync
