#pragma once
// The storage of a thread's live value stack: a growable array of values, bottom first, used like a
// std::vector. Unlike a vector it lets the interpreter's loop keep the depth in hand while it runs a
// stretch of instructions and write it back afterwards (`slots`, `capacity`, `set_size_in_place`): the
// loop then pushes and pops with plain stores instead of going through the container each time.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

class ValueStack {
public:
  using value_type = VmValue;
  using size_type = std::size_t;
  using iterator = VmValue*;
  using const_iterator = const VmValue*;
  using reference = VmValue&;
  using const_reference = const VmValue&;

  ValueStack() = default;
  ValueStack(std::vector<VmValue> values) { assign(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end())); }
  ValueStack(const ValueStack& other) { assign(other.begin(), other.end()); }
  ValueStack(ValueStack&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ValueStack& operator=(const ValueStack& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  ValueStack& operator=(ValueStack&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ValueStack& operator=(std::vector<VmValue> values) {
    assign(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
    return *this;
  }
  ~ValueStack() { release(); }

  // A copy as a plain list of values, bottom first.
  operator std::vector<VmValue>() const { return std::vector<VmValue>(begin(), end()); }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] VmValue* data() noexcept { return data_; }
  [[nodiscard]] const VmValue* data() const noexcept { return data_; }
  [[nodiscard]] VmValue* begin() noexcept { return data_; }
  [[nodiscard]] VmValue* end() noexcept { return data_ + size_; }
  [[nodiscard]] const VmValue* begin() const noexcept { return data_; }
  [[nodiscard]] const VmValue* end() const noexcept { return data_ + size_; }
  [[nodiscard]] VmValue& operator[](std::size_t i) noexcept { return data_[i]; }
  [[nodiscard]] const VmValue& operator[](std::size_t i) const noexcept { return data_[i]; }
  [[nodiscard]] VmValue& at(std::size_t i) {
    if (i >= size_) throw std::out_of_range("ValueStack::at");
    return data_[i];
  }
  [[nodiscard]] const VmValue& at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("ValueStack::at");
    return data_[i];
  }
  [[nodiscard]] VmValue& front() noexcept { return data_[0]; }
  [[nodiscard]] const VmValue& front() const noexcept { return data_[0]; }
  [[nodiscard]] VmValue& back() noexcept { return data_[size_ - 1]; }
  [[nodiscard]] const VmValue& back() const noexcept { return data_[size_ - 1]; }

  void push_back(const VmValue& value) { emplace_back(value); }
  void push_back(VmValue&& value) { emplace_back(std::move(value)); }
  template <typename... Args>
  VmValue& emplace_back(Args&&... args) {
    if (size_ == capacity_) [[unlikely]] {
      // The value may live in this stack: build it before the slots move.
      VmValue value(std::forward<Args>(args)...);
      grow(size_ + 1);
      return *std::construct_at(data_ + size_++, std::move(value));
    }
    return *std::construct_at(data_ + size_++, std::forward<Args>(args)...);
  }
  void pop_back() noexcept { std::destroy_at(data_ + --size_); }
  void clear() noexcept {
    std::destroy(data_, data_ + size_);
    size_ = 0;
  }
  void reserve(std::size_t capacity) {
    if (capacity > capacity_) grow(capacity);
  }
  template <typename It>
  void assign(It first, It last) {
    std::vector<VmValue> values(first, last);  // the source may be this stack's own slots
    clear();
    reserve(values.size());
    for (VmValue& value : values) std::construct_at(data_ + size_++, std::move(value));
  }

  // --- For a loop that keeps the depth in hand ---
  // Slots [0, size) hold live values and [size, capacity) none. A caller that constructs values in
  // slots at or above the size, or destroys values below it, tells the stack the new size here.
  [[nodiscard]] VmValue* slots() noexcept { return data_; }
  void set_size_in_place(std::size_t size) noexcept { size_ = size; }

private:
  void grow(std::size_t needed) {
    const std::size_t capacity = std::max(needed, std::max<std::size_t>(capacity_ * 2, 16));
    VmValue* data = std::allocator<VmValue>().allocate(capacity);
    for (std::size_t i = 0; i < size_; ++i) {
      std::construct_at(data + i, std::move(data_[i]));
      std::destroy_at(data_ + i);
    }
    if (data_) std::allocator<VmValue>().deallocate(data_, capacity_);
    data_ = data;
    capacity_ = capacity;
  }
  void release() noexcept {
    clear();
    if (data_) std::allocator<VmValue>().deallocate(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
  }

  VmValue* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace quillmere::vm
