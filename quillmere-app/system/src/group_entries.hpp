#pragma once
// The entries of the SoundA0, UserB0 and UserC0 groups and the sound back ends the interpreter's own
// SoundA0 arms use. The sound entry offers a call to the SoundA0 handler and gives the stub answer when
// it declines; the user entry offers every user call to the UserB0 handler, then to the UserC0 handler.
// The handlers and the channel and slot records belong to the sound and effects subsystems, reached
// through `SoundService` and `EffectsService`. Engine thread only.

#include <cstdint>
#include <span>
#include <string_view>

#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

struct RuntimeState;

inline constexpr std::string_view kRuntimeSndcallStub = "runtime sndcall stub";

// The handler's answer when it handles the call (done or failed, unchanged); otherwise the stub answer:
// the arguments the ABI tables give the call are drained (none for a call they do not know), the
// runtime's native stub flag is raised, one WARN "runtime sndcall stub" is logged and None is answered.
[[nodiscard]] vm::NativeCallResult dispatch_sound_group(RuntimeState& runtime, GameFileState& files,
                                                        SoundService& sound, vm::NativeCall& call);

// The UserB0 handler's answer, or the UserC0 handler's when the first declines (its own "not handled"
// included), whatever the call's group.
[[nodiscard]] vm::NativeCallResult dispatch_user_groups(RuntimeState& runtime, EffectsService& effects,
                                                        vm::NativeCall& call);
// The same, with the user calls answered ahead of the effects' handlers (the cursor idle timeout).
[[nodiscard]] vm::NativeCallResult dispatch_user_groups(RuntimeState& runtime, InputService& input,
                                                        EffectsService& effects, vm::NativeCall& call);

// SoundA0_15_QueryBgmState: status 0 while the channel plays, else 1 (always for a channel above 15,
// which is how a negative one reads); the position in milliseconds while its playback clock runs,
// clamped to 0..2147483647 and truncated (NaN 0), else 0.
[[nodiscard]] vm::BgmState host_query_bgm_state(RuntimeState& runtime, SoundService& sound, std::uint32_t channel);

// SoundA0_28_RegisterSeMemory: the sound channels' memory registration (SoundService::register_se_memory)
// of `bytes` for `slot`. The start parameter has no place in a channel record and is not kept. `gain`
// and `rate` are factors (1.0 plain).
[[nodiscard]] bool host_register_se_memory(RuntimeState& runtime, SoundService& sound, std::uint32_t slot,
                                           std::span<const std::uint8_t> bytes, std::int32_t start_parameter,
                                           double gain, double rate);

}  // namespace quillmere::app
