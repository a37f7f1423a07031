#include "quillmere-app/system/src/group_entries.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/system/src/call_args.hpp"

namespace quillmere::app {

vm::NativeCallResult dispatch_sound_group(RuntimeState& runtime, SoundService& sound, vm::NativeCall& call) {
  vm::NativeCallResult answer = sound.dispatch_sound_group(runtime, call);
  if (!answer.is_not_handled()) return answer;
  bool stub = false;
  vm::NativeCallResult result = answer_unhandled_native(stub, runtime.system.unhandled_repeats, kRuntimeSndcallStub, call);
  if (stub) runtime.system.registers.native_stub_flag = 1;
  return result;
}

vm::NativeCallResult dispatch_user_groups(RuntimeState& runtime, EffectsService& effects, vm::NativeCall& call) {
  vm::NativeCallResult answer = effects.user_b0_dispatch(runtime, call);
  if (!answer.is_not_handled()) return answer;
  return effects.user_c0_dispatch(runtime, call);
}

vm::BgmState host_query_bgm_state(RuntimeState& runtime, SoundService& sound, std::uint32_t channel) {
  if (channel >= kMusicChannelCount) return vm::BgmState{1, 0};
  const MusicChannelState state = sound.music_channel_state(runtime, channel);
  vm::BgmState out{state.active == 0 ? 1 : 0, 0};
  if (state.state != 0 && state.state != 2 && !std::isnan(state.position))
    out.position = static_cast<std::int32_t>(std::clamp(state.position, 0.0, 2147483647.0));
  return out;
}

bool host_register_se_memory(RuntimeState& runtime, SoundService& sound, std::uint32_t slot,
                             std::span<const std::uint8_t> bytes, std::int32_t start_parameter, double gain,
                             double rate) {
  if (slot >= runtime.sound.se_channel_count || bytes.size() < kMemorySoundMinBytes) return false;
  SoundEffectSlotFill fill;
  fill.entry.resource_name = "<vm-memory>";
  fill.entry.label = fmt::format("SoundA0_28_{}", slot);
  fill.entry.sound_bytes.assign(bytes.begin(), bytes.end());
  fill.entry.reserved_i64 = -1;
  fill.entry.decode_gain = gain;
  fill.entry.playback_rate = rate;
  fill.entry.reserved_f64 = 0.5;
  fill.entry.start_parameter = start_parameter;
  fill.entry.reserved_i32 = 256;
  fill.markers = {0x80, 0x80};
  fill.status_word = 0;
  sound.fill_se_slot(runtime, slot, std::move(fill));
  sound.stop_se_channel(runtime, slot);
  return true;
}

}  // namespace quillmere::app
