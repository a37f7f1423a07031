#pragma once
// A runtime with nothing behind the services a waiting thread asks about: no input, no window messages,
// no selection, no message window, no graph controls, no fonts or translations. Runtimes that stand
// alone without those subsystems (the benchmarks' runtime, the developer CLI's console runtime) derive
// from it and answer the dispatchers, the clock, programs and files themselves. Engine thread only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::vm {

class IdleRuntimeHost : public RuntimeHost {
public:
  std::int32_t input_event_bits(std::uint32_t) override { return 0; }
  void unregister_exact_input_scope(std::uint32_t) override {}
  std::int32_t configured_input_gate() override { return 0; }
  std::span<const WindowMessage> window_message_log() override { return {}; }
  ObjectEvent poll_object_event() override { return {}; }
  std::optional<std::vector<VmValue>> release_selection_hit_item(std::uint64_t, std::span<const ProcedureCallback>,
                                                                 bool) override {
    return std::nullopt;
  }
  void end_message_display() override {}
  bool message_reveal_running() override { return false; }
  void finish_message_reveal() override {}
  void update_message_window(std::uint32_t) override {}
  AutoAdvanceSettings auto_advance_settings() override { return {}; }
  bool graph_control_active(std::uint16_t, std::uint8_t) override { return false; }
  void stop_screen_shake() override {}
  void forward_object_callback(std::uint64_t, std::int32_t) override {}
  bool poll_native_object_control(std::uint16_t, std::uint8_t, std::uint64_t, std::uint64_t) override { return false; }
  void cancel_native_graph_control(std::uint16_t, std::uint8_t, std::uint64_t, std::uint64_t) override {}
  std::pair<std::int32_t, std::int32_t> native_object_control_results(std::uint16_t, std::uint8_t, std::uint64_t,
                                                                      std::uint64_t) override {
    return {0, 0};
  }
  GraphControlState graph_control_state(std::uint16_t, std::uint8_t, std::uint64_t) override { return {}; }
  bool font_slot_registered(std::int32_t) override { return false; }
  std::optional<std::string> translate_dialogue_text(std::string_view) override { return std::nullopt; }
  std::int32_t text_spacing() override { return 0; }
};

}  // namespace quillmere::vm
