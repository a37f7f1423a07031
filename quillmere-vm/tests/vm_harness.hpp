#pragma once
// Builds a thread that runs a program written in the assembler's syntax, and runs passes of it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/threads/async_program.hpp"
#include "quillmere-vm/tests/fake_runtime.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace quillmere::vm::testing {

// Values for argument lists: an integer (kept to its low 32 bits, as the VM keeps it) and a string.
inline VmValue I(std::int64_t v) { return VmValue::Int(static_cast<std::int32_t>(v)); }
inline VmValue S(std::string_view text) { return VmValue::Str(text); }

// The program of `body` behind a 16-byte header.
inline ProgramRef assemble_ref(std::string_view body, std::string name = "test._tp") {
  auto program = assembler::assemble_program(".header 16\n" + std::string(body), std::move(name));
  if (!program) ADD_FAILURE() << program.error().text() << "\n" << body;
  return std::make_shared<const script::TpProgram>(program ? std::move(*program) : script::TpProgram{});
}

// A root thread with the runtime's sizes, running `body`.
inline VmThread thread_running(std::string_view body, std::string name = "test._tp") {
  VmThread thread = init_vm_state(0x80000, 0x40000, 4096);
  load_root_program(thread, assemble_ref(body, std::move(name)));
  return thread;
}

// An asynchronous program of `parent` running `body`, with `messages` queued.
inline VmThread& add_async_program(VmThread& parent, std::string_view body, std::string name,
                                   std::vector<VmValue> messages = {}) {
  const auto id = create_async_program(parent, VmValue::Program(assemble_ref(body, std::move(name))),
                                       std::move(messages), false, 0, false);
  EXPECT_TRUE(id.has_value());
  return *parent.task_list.back().thread;
}

inline PassConfig steps_config(std::uint64_t max_steps) {
  PassConfig config;
  config.max_steps = max_steps;
  return config;
}

// The live stack, bottom first, with -999 for every value that is not an Int.
inline std::vector<std::int32_t> stack_ints(const VmThread& thread) {
  std::vector<std::int32_t> out;
  for (const VmValue& v : thread.value_stack) out.push_back(v.is_int() ? v.as_int() : -999);
  return out;
}

// The display forms of values, for comparing values (which have no equality of their own).
template <typename Values>
inline std::vector<std::string> displays(const Values& values) {
  std::vector<std::string> out;
  for (const VmValue& v : values) out.push_back(vm_value_display(v));
  return out;
}

// "0x" and the eight hex digits of a 32-bit value, for u32 operands.
inline std::string hex32(std::int64_t v) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(v)));
  return buffer;
}

}  // namespace quillmere::vm::testing
