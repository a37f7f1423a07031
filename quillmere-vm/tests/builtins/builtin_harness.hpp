#pragma once
// A thread and a recording runtime for the built-in system call tests.

#include <gtest/gtest.h>

#include "quillmere-vm/src/builtins/builtins.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm::testing {

// The built-in namespaces the tests call into.
inline constexpr std::uint8_t kSys80 = 0x80;
inline constexpr std::uint8_t kSys81 = 0x81;

// A thread and a runtime; `call` pushes the arguments in call order and runs the built-in.
struct Builtins {
  VmThread thread = thread_running("ret");
  FakeRuntime runtime;

  std::expected<std::optional<VmValue>, VmError> call(std::uint8_t group, std::uint16_t number,
                                                      std::vector<VmValue> args = {}) {
    for (VmValue& v : args) push_value(thread, std::move(v));
    return try_vm_builtin(thread, runtime, group, number);
  }
  // The built-in's value; fails the test when it is not a built-in or failed.
  VmValue value(std::uint8_t group, std::uint16_t number, std::vector<VmValue> args = {}) {
    auto answer = call(group, number, std::move(args));
    if (!answer) {
      ADD_FAILURE() << vm_error_display(answer.error());
      return VmValue::None();
    }
    if (!answer->has_value()) {
      ADD_FAILURE() << "not a built-in";
      return VmValue::None();
    }
    return **answer;
  }
  std::string error(std::uint8_t group, std::uint16_t number, std::vector<VmValue> args = {}) {
    auto answer = call(group, number, std::move(args));
    if (answer) {
      ADD_FAILURE() << "expected a failure";
      return {};
    }
    return vm_error_display(answer.error());
  }
  void poke(std::uint32_t address, std::initializer_list<std::uint32_t> words) {
    for (const std::uint32_t w : words) {
      ASSERT_TRUE(write_vm_int(thread, address, 2, w));
      address += 4;
    }
  }
  std::uint32_t peek(std::uint32_t address) { return read_vm_int(thread, address, 2).value_or(0xDEADBEEF); }
  std::string text_at(std::uint32_t address) { return read_vm_string_sjis(thread, address).value_or("?"); }
  // `n` bytes at `address`.
  std::vector<std::uint8_t> bytes_at(std::uint32_t address, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(read_vm_int(thread, address + i, 0).value_or(0xEE));
    return out;
  }
  void poke_bytes(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_TRUE(write_vm_int(thread, address + i, 0, bytes[i]));
  }
};

}  // namespace quillmere::vm::testing
