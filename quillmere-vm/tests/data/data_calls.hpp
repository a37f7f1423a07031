/*
 * Holds one thread and one fake runtime for the life of the object, so bytes stored with put and
 * the state left by one call are there for the next. The value, status and error helpers all go
 * through call and differ in which outcome they accept. Addresses are VM addresses, resolved
 * against the thread's own memory.
 */
#pragma once
// A thread and a recording runtime for the data services' built-in calls: arguments pushed in call
// order, then the built-in run as the interpreter runs it.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-vm/src/builtins/builtins.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm::testing {

using Bytes = std::vector<std::uint8_t>;

struct DataCalls {
  VmThread thread = thread_running("ret");
  FakeRuntime runtime;

  std::expected<std::optional<VmValue>, VmError> call(std::uint16_t number, std::vector<VmValue> args = {}) {
    for (VmValue& v : args) push_value(thread, std::move(v));
    return try_vm_builtin(thread, runtime, 0x80, number);
  }
  // The call's value; fails the test when the call failed.
  VmValue value(std::uint16_t number, std::vector<VmValue> args = {}) {
    auto answer = call(number, std::move(args));
    // Two layers can be empty: the outer one carries a VM error, the inner one means the number
    // was not taken as a built-in.
    if (!answer || !*answer) {
      ADD_FAILURE() << "call 0x" << std::hex << number << " failed: " << (answer ? "not a built-in" : vm_error_display(answer.error()));
      return VmValue::None();
    }
    return **answer;
  }
  std::int32_t status(std::uint16_t number, std::vector<VmValue> args = {}) {
    const VmValue v = value(number, std::move(args));
    // A failed call arrives here as None, so it also gives -999 after its failure is recorded.
    return v.is_int() ? v.as_int() : -999;
  }
  std::string error(std::uint16_t number, std::vector<VmValue> args = {}) {
    auto answer = call(number, std::move(args));
    if (answer) {
      ADD_FAILURE() << "expected a failure";
      return {};
    }
    return vm_error_display(answer.error());
  }
  void put(std::uint32_t address, const Bytes& bytes) { ASSERT_TRUE(write_vm_bytes(thread, address, bytes)); }
  Bytes get(std::uint32_t address, std::size_t n) {
    const auto range = resolve_vm_range(thread, address, n);
    // An unresolved range gives an empty vector, which then fails the caller's comparison.
    if (!range) return {};
    return Bytes(thread.memory.span().begin() + range->start, thread.memory.span().begin() + range->end);
  }
};

}  // namespace quillmere::vm::testing
