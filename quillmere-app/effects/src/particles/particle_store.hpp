#pragma once
// Lending the particle store: the work on particle screens takes the store out of the runtime and gets
// the rest of the runtime beside it, so graph changes made during the work cannot reach the store through
// the runtime. The store goes back when the work ends, also when it throws. Engine thread only.

#include <utility>

#include "quillmere-app/state/src/particle_records.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

namespace detail {
// Holds the lent store and puts it back into the runtime when it goes out of scope.
class LentParticleStore {
public:
  explicit LentParticleStore(RuntimeState& runtime)
      : runtime_(runtime), system_(std::exchange(runtime.particles, ParticleSystem{})) {}
  LentParticleStore(const LentParticleStore&) = delete;
  LentParticleStore& operator=(const LentParticleStore&) = delete;
  ~LentParticleStore() { runtime_.particles = std::move(system_); }
  [[nodiscard]] ParticleSystem& system() { return system_; }

private:
  RuntimeState& runtime_;
  ParticleSystem system_;
};
}  // namespace detail

// Runs work(system, runtime) with the store moved out of `runtime.particles` (left empty meanwhile) and
// returns what the work returns.
template <typename Work>
decltype(auto) with_particle_store(RuntimeState& runtime, Work&& work) {
  detail::LentParticleStore lent(runtime);
  return std::forward<Work>(work)(lent.system(), runtime);
}

}  // namespace quillmere::app
