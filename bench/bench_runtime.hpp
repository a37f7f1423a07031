#pragma once
// A runtime for VM benchmarks: no clock, no files, no programs to load, no host to ask. Its dispatchers either decline
// every call (for loops that make none) or consume the arguments and answer Int 0 (for measuring the
// native-call path without any work behind it).

#include <optional>
#include <string>

#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/native/idle_runtime_host.hpp"

namespace quillmere::bench {

// Nothing waits in the benchmarks: no input, no messages, no controls.
class BenchRuntime : public vm::IdleRuntimeHost {
public:
  enum class Calls { Decline, AnswerZero };
  explicit BenchRuntime(Calls calls) : calls_(calls) {}

  vm::NativeCallResult dispatch_sys80(vm::NativeCall& call) override { return answer(call); }
  vm::NativeCallResult dispatch_graph_call(vm::NativeCall& call) override { return answer(call); }
  vm::NativeCallResult dispatch_sound_group(vm::NativeCall& call) override { return answer(call); }
  vm::NativeCallResult dispatch_user_groups(vm::NativeCall& call) override { return answer(call); }
  void note_native_call(std::uint16_t, std::uint8_t) override {}
  std::uint32_t now_ms() override { return 0; }
  std::optional<script::TpProgram> load_program(std::string_view, std::string_view) override { return std::nullopt; }
  void free_program(const vm::ProgramRef&) override {}
  std::optional<script::TpProgram> load_program_ex(std::string_view, std::string_view,
                                                   std::span<const vm::VmValue>) override {
    return std::nullopt;
  }
  // Not a hosted session: no call is offered to a host.
  bool hosted_session() override { return false; }
  vm::HostRequestOffer host_accept_vm_request(vm::HostRequest) override { return vm::HostRequestOffer::declined(); }
  std::expected<void, std::string> write_file_bytes(std::string_view, std::span<const std::uint8_t>) override {
    return {};
  }
  std::string configured_root() override { return {}; }
  void show_message_box(std::optional<std::string_view>, std::string_view) override {}

private:
  vm::NativeCallResult answer(vm::NativeCall& call) const {
    if (calls_ == Calls::Decline) return vm::NativeCallResult::not_handled();
    call.args.clear();
    return vm::NativeCallResult::done(vm::VmValue::Int(0));
  }

  Calls calls_;
};

}  // namespace quillmere::bench
