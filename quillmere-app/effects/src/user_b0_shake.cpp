#include "quillmere-app/effects/src/user_b0_shake.hpp"

#include "quillmere-app/effects/src/screen_shake.hpp"

namespace quillmere::app {

std::expected<void, std::string> start_user_b0_shake(RuntimeState& runtime, const ScreenShakeStart& start) {
  // UserB0_08 has run every check the shake makes, so a refusal here means the two disagree.
  if (!start_screen_shake(runtime.graph.screen_shake, start.direction_mode, start.amplitude, start.oscillation_ticks,
                          start.cycle_count, start.damping_percent, start.updates_per_second,
                          start.lock_renderer ? 1 : 0))
    return std::unexpected(std::string("UserB0_08: the screen shake refused its parameters"));
  return {};
}

void tick_user_b0_shake_and_cursor(RuntimeState& runtime, std::uint64_t elapsed_ms) {
  tick_screen_shake_and_cursor(runtime, elapsed_ms);
}

}  // namespace quillmere::app
