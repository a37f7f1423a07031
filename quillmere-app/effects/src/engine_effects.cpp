#include "quillmere-app/effects/src/engine_effects.hpp"

#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::app {

EngineEffects::EngineEffects(std::shared_ptr<EffectsService> rest) : rest_(std::move(rest)) {
  if (!rest_) throw vm::VmPanic("the engine effects have no service for what they do not build");
}

}  // namespace quillmere::app
