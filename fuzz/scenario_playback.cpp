// A compiled scenario script played as the runtime plays it: started as the game's "main" program over a
// booted session (session_runtime.hpp) whose game folder holds the pictures, the sprite, the sound and
// the second scenario a script names, then frame after frame through the frame tick's scenario step
// (playback, transfers to other scripts, sprites, sounds, the message window and its reveal), with the
// frame build after every frame. The input is two bytes and the script:
//   byte 0  the clicks: bit (frame % 8) set gives that frame a click of the player's
//   byte 1  bit 0 the skip mode, bit 1 the auto mode of the messages
// An engine panic, an exception, an image store past its budget or a frame build that breaks its own
// texture sizes is a finding, as is anything the sanitizers report.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/session_runtime.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

using namespace quillmere;
namespace session = quillmere::fuzz::session;

namespace quillmere::fuzz::session {
void finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_scenario_playback: %s\n", what.c_str());
  std::abort();
}
}  // namespace quillmere::fuzz::session

namespace {

constexpr int kFrames = 48;

void run(std::span<const std::uint8_t> input) {
  if (input.size() < 2) return;
  session::Session s;
  app::RuntimeState& state = s.state();
  state.messages.skip_mode = input[1] & 1;
  state.messages.auto_mode = (input[1] >> 1) & 1;
  s.services.scenario->start_scenario_playback(state, "data.arc", "main", input.subspan(2));
  for (int frame = 0; frame < kFrames; ++frame) {
    if ((input[0] >> (frame % 8)) & 1) state.input.pending_click = app::FramePoint{16, 12};
    s.frame();
  }
  s.capture();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  try {
    run(quillmere::fuzz::input(data, size));
  } catch (const vm::VmPanic& panic) {
    session::finding(std::string("engine panic: ") + panic.what());
  } catch (const std::exception& e) {
    session::finding(std::string("exception: ") + e.what());
  }
  return 0;
}
