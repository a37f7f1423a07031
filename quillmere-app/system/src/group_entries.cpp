/*
 * Passes native calls along a chain of handlers until one gives an answer other than "not
 * handled", and adapts two sound back ends to the interpreter's types. Order matters: an earlier
 * handler's answer, a failure included, ends the chain. The sound chain closes with a stub answer,
 * while the user chain returns whatever its last handler says, "not handled" included.
 */
#include "quillmere-app/system/src/group_entries.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-app/system/src/user_back_ends.hpp"

namespace quillmere::app {

vm::NativeCallResult dispatch_sound_group(RuntimeState& runtime, GameFileState& files, SoundService& sound,
                                          vm::NativeCall& call) {
  vm::NativeCallResult answer = sound.dispatch_sound_group(runtime, files, call);
  if (!answer.is_not_handled()) return answer;
  bool stub = false;
  vm::NativeCallResult result = answer_unhandled_native(stub, runtime.system.unhandled_repeats, kRuntimeSndcallStub, call);
  // `stub` starts false, so the flag is raised just when the helper reports a stub answer.
  if (stub) runtime.system.registers.native_stub_flag = 1;
  return result;
}

vm::NativeCallResult dispatch_user_groups(RuntimeState& runtime, EffectsService& effects, vm::NativeCall& call) {
  vm::NativeCallResult answer = effects.user_b0_dispatch(runtime, call);
  if (!answer.is_not_handled()) return answer;
  return effects.user_c0_dispatch(runtime, call);
}

vm::NativeCallResult dispatch_user_groups(RuntimeState& runtime, InputService& input, EffectsService& effects,
                                          vm::NativeCall& call) {
  vm::NativeCallResult answer = host_set_cursor_idle_timeout(runtime, input, call);
  if (!answer.is_not_handled()) return answer;
  return dispatch_user_groups(runtime, effects, call);
}

vm::BgmState host_query_bgm_state(RuntimeState& runtime, SoundService& sound, std::uint32_t channel) {
  if (channel >= kMusicChannelCount) return vm::BgmState{1, 0};
  const MusicChannelState state = sound.music_channel_state(runtime, channel);
  // A playing value other than 1 reads as stopped. The position is filled in separately, so a
  // running clock gives one even with status 1.
  vm::BgmState out{state.playing == 1 ? 0 : 1, 0};
  // NaN is kept out because clamp lets it through and converting it to an integer is undefined;
  // 1234.9 becomes 1234.
  if (state.clock_running && !std::isnan(state.position_ms))
    out.position = static_cast<std::int32_t>(std::clamp(state.position_ms, 0.0, 2147483647.0));
  return out;
}

bool host_register_se_memory(RuntimeState& runtime, SoundService& sound, std::uint32_t slot,
                             std::span<const std::uint8_t> bytes, std::int32_t /*start_parameter*/, double gain,
                             double rate) {
  return sound.register_se_memory(runtime, slot, bytes, gain, rate);
}

}  // namespace quillmere::app
