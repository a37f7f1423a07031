#include "quillmere-app/runtime/src/engine_tick.hpp"

#include "quillmere-app/runtime/src/engine_runtime.hpp"

namespace quillmere::app {

std::expected<VmHostTickResult, std::string> tick_runtime(EngineRuntime& runtime, std::uint64_t, std::uint64_t,
                                                          AudioOutput*) {
  runtime.not_built.warn_once("the engine frame", "ticks deliver host input but run no game code");
  // Input is still handed on in arrival order, so the queue never holds more than one tick's worth.
  while (!runtime.input_queue.empty()) {
    const RuntimeInputRecord record = runtime.input_queue.front();
    runtime.input_queue.pop_front();
    runtime.services().input->route_runtime_input(runtime.state(), record);
  }
  return VmHostTickResult{};
}

}  // namespace quillmere::app
