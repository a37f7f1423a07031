// A session's graph and user calls (groups 0x90, 0x91, 0x92, 0xB0, 0xC0) as a game script makes them: the
// input is a sequence of calls (graph_call_input.hpp) with small and extreme integers, handles that
// earlier calls answered, tagged handles of every family and short texts in Shift_JIS and UTF-8. They run
// through the engine runtime's own entries (the ones the interpreter calls) over the library's real
// services and a booted session (session_runtime.hpp: the session's CPU font and a small game folder of
// pictures, a grey pattern, a short film with a sound stream and scenarios, so that loads and movie opens
// succeed): the graph state, the CPU raster, the text records and fonts, the effects (maps, effectors,
// landscapes, particle and rain screens, splines), the movies and the sound channels. Every fourth call
// and after the last comes the session's frame (frame tick with its graph update, composition pass,
// object tree and filters, then the frame build); the input ends with the CPU scene capture. A call must
// answer with a value or a refusal: an engine panic, an exception, "not handled" from a graph dispatcher,
// an image store past its budget or a frame build that breaks its own texture sizes is a finding, as is
// anything the sanitizers report.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/graph_call_input.hpp"
#include "fuzz/session_runtime.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-script/src/native_catalogue.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"
#include "quillmere-vm/src/native/graph_call.hpp"
#include "quillmere-vm/src/native/user_dialog.hpp"

using namespace quillmere;
namespace gi = quillmere::fuzz::graph_input;
namespace session = quillmere::fuzz::session;

namespace {

// Calls of one input: enough for a create, a configuration and a draw of a few objects each.
constexpr std::size_t kMaxCalls = 64;
constexpr std::size_t kFrameEvery = 4;
constexpr std::size_t kMaxKept = 32;
constexpr std::array<std::array<std::int32_t, 4>, 3> kSplinePoints{
    {{0, 0, 0, 0}, {1 << 16, 2 << 16, 0, 0}, {0x7FFFFFFF, INT32_MIN, -1, 1}}};

// The landscape calls the interpreter serves by reading their records from VM memory (Graph91 73, 78 to 7B
// and 7E): here the call's own values fill the landscape, the counts and the records in order (cycling when
// they run out), so the back end sees every count, size and index the bytes can state.
bool landscape_bridge_call(app::EngineRuntime& runtime, std::uint16_t number, const std::vector<vm::VmValue>& args) {
  std::vector<std::int32_t> v;
  for (const vm::VmValue& a : args) v.push_back(a.is_int() ? a.as_int() : 0);
  std::size_t at = 0;
  const auto next = [&] { return v.empty() ? 0 : v[at++ % v.size()]; };
  const auto count = [&](std::int32_t most) { return static_cast<std::size_t>(static_cast<std::uint32_t>(next()) % (most + 1)); };
  const auto records = [&]<std::size_t N>(std::size_t n) {
    std::vector<std::array<std::int32_t, N>> out(n);
    for (auto& record : out)
      for (std::int32_t& word : record) word = next();
    return out;
  };
  const std::int32_t landscape = next();
  switch (number) {
    case 0x73: (void)runtime.hit_test_landscape(landscape, next()); return true;
    case 0x78: {
      const std::int32_t bitmap = next();
      const auto parts = records.template operator()<5>(count(8));
      const std::int32_t spacing = next();
      const auto columns = records.template operator()<34>(count(4));
      (void)runtime.configure_landscape_parts(landscape, bitmap, parts, spacing, columns);
      return true;
    }
    case 0x79: {
      const std::int32_t width = next();
      const std::int32_t height = next();
      std::vector<std::int32_t> cells;
      if (width >= 1 && width <= 256 && height >= 1 && height <= 256)
        for (std::int64_t i = 0; i < std::int64_t{width} * height; ++i) cells.push_back(next());
      (void)runtime.configure_landscape_map(landscape, width, height, cells);
      return true;
    }
    case 0x7A: {
      const std::int32_t bitmap = next();
      (void)runtime.configure_landscape_guides(landscape, bitmap, records.template operator()<5>(count(8)));
      return true;
    }
    case 0x7B: {
      std::vector<std::pair<std::int32_t, std::int32_t>> points(count(8));
      for (auto& [x, y] : points) x = next(), y = next();
      const std::int32_t layer = next();
      const std::int32_t guide = next();
      (void)runtime.set_landscape_cell_guides(landscape, points, layer, guide, next());
      return true;
    }
    case 0x7E: {
      const std::int32_t line = next();
      (void)runtime.landscape_cell_value(landscape, line, next());
      return true;
    }
    default: return false;
  }
}

using session::finding;

// The movie calls the interpreter serves because they write a result to VM memory (Graph90 F7, Graph91
// F1 and F7, Graph92 F5): the runtime entry they end in takes the call's last value as the movie.
bool movie_bridge_call(app::EngineRuntime& runtime, std::uint8_t group, std::uint16_t number,
                       const std::vector<vm::VmValue>& args) {
  const std::int32_t source = !args.empty() && args.back().is_int() ? args.back().as_int() : 0;
  switch ((std::uint32_t{group} << 8) | number) {
    case 0x90F7: (void)runtime.attach_movie_resource(source); return true;
    case 0x91F1: (void)runtime.start_movie(source); return true;
    case 0x91F7: (void)runtime.movie_position(source); return true;
    case 0x92F5: (void)runtime.bitmap_movie_position(source); return true;
    default: return false;
  }
}


// The user calls the interpreter serves itself (they read or write VM memory): here the runtime entries
// they end in take the call's own values, cycling when they run out, the way the landscape calls do. The
// six dialogs go to the host and never reach the runtime's handlers.
bool user_bridge_call(app::EngineRuntime& runtime, std::uint8_t group, std::uint16_t number,
                      std::vector<vm::VmValue>& args) {
  if (vm::is_user_dialog_call(group, number)) return true;
  std::vector<std::int32_t> v;
  for (const vm::VmValue& a : args) v.push_back(a.is_int() ? a.as_int() : 0);
  std::size_t at = 0;
  const auto next = [&] { return v.empty() ? 0 : v[at++ % v.size()]; };
  const auto words = [&](std::size_t n) {
    std::vector<std::int32_t> out(n);
    for (std::int32_t& word : out) word = next();
    return out;
  };
  if (group == 0xB0) {
    switch (number) {
      case 0x27: (void)runtime.edit_control_text(); return true;
      case 0xA0: {
        std::array<std::int32_t, 9> state{};
        for (std::int32_t& word : state) word = next();
        (void)runtime.create_modeless_dialog(state);
        return true;
      }
      case 0xA3: (void)runtime.poll_modeless_dialog(next()); return true;
      case 0xC4: (void)runtime.font_families(); return true;
      case 0xC5: (void)runtime.font_families_with_option(next()); return true;
      default: return false;
    }
  }
  if (group != 0xC0) return false;
  switch (number) {
    case 0x06: {
      const std::int32_t handle = next();
      const std::int32_t count = next();
      const std::size_t n = count >= 1 && count <= 16 ? static_cast<std::size_t>(count) : 0;
      const std::vector<std::int32_t> first = words(n);
      (void)runtime.apply_particle_frame_tables(handle, count, first, words(n));
      return true;
    }
    case 0x25: case 0x2D:
      // The word the address argument points at: the call's own value stands for it, and the call goes on
      // to the handlers with the count the interpreter takes.
      args.resize(number == 0x25 ? 11 : 18, vm::VmValue::Int(0));
      return false;
    case 0xC2: {
      const std::int32_t handle = next();
      const auto count = static_cast<std::size_t>(static_cast<std::uint32_t>(next()) % 101);
      const std::int32_t duration = next();
      std::vector<vm::SplinePoint> points(count);
      for (vm::SplinePoint& point : points) point = vm::SplinePoint{next(), next(), next()};
      if (count >= 2 && static_cast<std::uint32_t>(duration) >= 2 && runtime.spline_exists(handle))
        (void)runtime.configure_spline(handle, duration, points);
      return true;
    }
    case 0xC3: {
      const std::int32_t handle = next();
      (void)runtime.sample_spline(handle, next());
      return true;
    }
    case 0xF0: return true;  // a table of VM addresses: nothing of the runtime's but the file read
    default: return false;
  }
}

void run(std::span<const std::uint8_t> input) {
  session::Session session;
  app::EngineRuntime& runtime = session.runtime();

  const std::uint8_t variant = runtime.vm_host().root->engine_variant;
  gi::Reader reader(input);
  std::vector<std::int32_t> kept;
  for (std::size_t calls = 0; calls < kMaxCalls && !reader.done(); ++calls) {
    const gi::Reader::Head head = reader.head();
    std::size_t count = head.count;
    if (count == gi::kCatalogueCount) {
      const script::NativeCallDescriptor* record = script::find_native_call_descriptor(head.group, head.number);
      count = record ? record->parameters.size() : 0;
    }
    vm::NativeCall call;
    call.group = head.group;
    call.number = head.number;
    for (std::size_t i = 0; i < count; ++i) call.args.push_back(gi::value_of(reader.argument(), kept));
    // As the interpreter routes a call: those it serves itself never reach the runtime, and the spline
    // control takes its points from VM memory (here a fixed few, one far out).
    if (head.group == 0x91 && landscape_bridge_call(runtime, head.number, call.args)) continue;
    if (movie_bridge_call(runtime, head.group, head.number, call.args)) continue;
    const bool user = head.group == 0xB0 || head.group == 0xC0;
    if (user && user_bridge_call(runtime, head.group, head.number, call.args)) continue;
    if (!user && vm::is_inline_graph_call(variant, head.group, head.number)) continue;
    // A user call the handlers decline answers not handled, and the interpreter's fallback takes it.
    const vm::NativeCallResult answer = user ? runtime.dispatch_user_groups(call)
                                        : head.group == 0x90 && head.number == 0x29
                                            ? runtime.start_spline_object_control(call, kSplinePoints)
                                            : runtime.dispatch_graph_call(call);
    runtime.unhandled_call = false;  // what the interpreter does after every graph call
    if (user) {
      // A message box a user call raised waits for the player, who answers at once here.
      (void)runtime.take_vm_yield_request();
      (void)runtime.take_message_box_pending();
      runtime.state().frame.pending_blocking_message.reset();
    } else if (answer.is_not_handled()) {
      finding(fmt::format("the dispatcher answered not handled to 0x{:02X} 0x{:02X}", head.group, head.number));
    }
    if (answer.is_done() && answer.value().is_int() && answer.value().as_int() != 0) {
      if (kept.size() == kMaxKept) kept.erase(kept.begin());
      kept.push_back(answer.value().as_int());
    }
    session.check_image_budget();
    if ((calls + 1) % kFrameEvery == 0) session.frame();
  }
  session.frame();
  session.capture();
}

}  // namespace

namespace quillmere::fuzz::session {
void finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_graph_calls: %s\n", what.c_str());
  std::abort();
}
}  // namespace quillmere::fuzz::session

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  try {
    run(quillmere::fuzz::input(data, size));
  } catch (const vm::VmPanic& panic) {
    finding(std::string("engine panic: ") + panic.what());
  } catch (const std::exception& e) {
    finding(std::string("exception: ") + e.what());
  }
  return 0;
}
