#pragma once
// The UserC0 particle calls over the lent particle store: the screen calls that create, release, enable,
// place, commit and reset a screen (here), its configuration (particle_config_calls.hpp) and the global
// pattern banks and style tables (particle_bank_calls.hpp). Every check of a call comes before its first
// change, so a failing call changes nothing. Engine thread only.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/particle_records.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

// What a particle call works with.
struct ParticleCall {
  ParticleSystem& system;      // the lent store
  RuntimeState& runtime;       // the rest of the runtime: its particle slot is empty meanwhile
  GraphNeighbours& neighbours;
  std::uint32_t now;           // milliseconds, the low 32 bits of the graph clock
};

// A handler's answer: its value (Int or None) or the script error.
using ParticleAnswer = std::expected<vm::VmValue, std::string>;

inline constexpr std::string_view kInvalidParticleScreenHandle = "無効なパーティクルスクリーンハンドルが指定されました";
inline constexpr std::string_view kParticleScreenLimit = "これ以上、パーティクルスクリーンオブジェクトを生成することはできません";

// The screen of `handle`, or the invalid-handle error.
[[nodiscard]] std::expected<ParticleScreen*, std::string> particle_screen_of(ParticleSystem& system,
                                                                             std::int32_t handle);

// Serves the particle call `number` (one of the particle numbers of native_user_c0.hpp) with its
// arguments as integers in call order: done with Int or None, or failed with the script error; never not
// handled. Fewer arguments than the number takes fail the call.
[[nodiscard]] vm::NativeCallResult particle_screen_call(ParticleCall& call, std::uint16_t number,
                                                        std::span<const std::int32_t> args);

}  // namespace quillmere::app
