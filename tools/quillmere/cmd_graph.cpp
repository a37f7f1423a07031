// quillmere graph call GAME_DIR GROUP ID [ARGS...]: one graph call on the runtime the game folder boots
// with, so a person can try an arm. GROUP and ID are numbers (0x90, 0xF8); each argument that reads as a
// number (decimal or 0x hexadecimal, optionally negative) is an Int, anything else a text. Prints the
// answer, the unhandled-call flag, the arguments the call left and every warning the call logged.
//
// quillmere graph draw-list GAME_DIR [--frames N]: plays N engine ticks of 16 ms (default 1, silent,
// without a renderer) and prints the resolved draw list, bottom first, one line per item: what the
// frame build would get.

#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/draw/draw_list.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/engine_tick.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "tools/quillmere/commands.hpp"
#include "tools/quillmere/game_boot.hpp"
#include "tools/quillmere/log_printer.hpp"

namespace quillmere::tools {
namespace {

// Boots a game folder into an engine runtime, then either sends it one graph call or ticks it and
// lists what it would draw. run_graph picks the path from the first word; call and draw_list check
// their arguments before they boot, so a mistyped number is refused without loading the game. Both
// install a LogPrinter as log subscriber around the engine work alone and put the former
// subscriber back before they print results or report a failed tick. Usage and failure texts go to
// standard error, results to standard output.
int usage() {
  std::fprintf(stderr,
               "usage: quillmere graph call GAME_DIR GROUP ID [ARGS...]\n"
               "       quillmere graph draw-list GAME_DIR [--frames N]\n");
  return kExitUsage;
}

// Upper bound for --frames: at 16 ms a tick, 1'000'000 ticks are 16,000 seconds of engine time,
// about 4.4 hours.
constexpr std::uint64_t kMaxDrawListFrames = 1'000'000;
constexpr std::uint64_t kDrawListTickMs = 16;

int fail(std::string_view what) {
  fmt::print(stderr, "quillmere graph: {}\n", what);
  return kExitFailure;
}

// The sign comes off first, so "-0x10" gives -16, and the digits are read as unsigned, which makes
// from_chars refuse a second minus. No digits, trailing characters or a magnitude above 0xFFFFFFFF
// give nullopt. Both signs share that limit, so a result may lie outside the signed 32-bit range,
// and each caller has to check or narrow it.
std::optional<std::int64_t> parse_number(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 0xFFFFFFFFu)
    return std::nullopt;
  return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
}

// Returns success whatever the engine answered, "failed" and "not handled" included. The failure
// status is kept for a bad group or ID and for a folder that does not boot, so a script has to
// read the printed answer.
int call(std::string_view dir, std::string_view group_text, std::string_view id_text, Args arg_texts) {
  const auto group = parse_number(group_text);
  const auto id = parse_number(id_text);
  // The range must be tested before the cast to 8 bits below: 0x190 would otherwise be cut to 0x90
  // and pass for a valid group.
  if (!group || *group < 0x90 || *group > 0x92) return fail(fmt::format("not a graph group: {}", group_text));
  if (!id || *id < 0 || *id > 0xFFFF) return fail(fmt::format("not a call number: {}", id_text));
  vm::NativeCall native_call;
  native_call.group = static_cast<std::uint8_t>(*group);
  native_call.number = static_cast<std::uint16_t>(*id);
  for (std::string_view text : arg_texts) {
    const auto number = parse_number(text);
    // The cast keeps the low 32 bits, so 0xFFFFFFFF and -1 both become Int -1, while 4294967296 is
    // over the limit of parse_number and is passed as a text.
    native_call.args.push_back(number ? vm::VmValue::Int(static_cast<std::int32_t>(*number))
                                      : vm::VmValue::Str(std::string(text)));
  }

  const app::RuntimeServices services = app::library_services();
  auto booted = boot_game_folder(dir, services);
  if (!booted) return fail(booted.error());
  app::EngineRuntime runtime(std::move(booted->host), services);

  const auto previous = platform::log::set_subscriber(std::make_shared<LogPrinter>(platform::log::Level::Warn));
  vm::RuntimeHost& runtime_host = runtime;
  // Cleared right before the dispatch, so the flag printed below cannot be one left set by the
  // boot.
  runtime_host.unhandled_call = false;
  const vm::NativeCallResult answer = runtime_host.dispatch_graph_call(native_call);
  platform::log::set_subscriber(previous);

  if (answer.is_done()) fmt::print("answer: done {}\n", vm::vm_value_display(answer.value()));
  else if (answer.is_failed()) fmt::print("answer: failed: {}\n", answer.error());
  else fmt::print("answer: not handled\n");
  fmt::print("unhandled-call flag: {}\n", runtime_host.unhandled_call ? "set" : "clear");
  std::vector<std::string> left;
  for (const vm::VmValue& value : native_call.args) left.push_back(vm::vm_value_display(value));
  fmt::print("arguments left: [{}]\n", fmt::join(left, ", "));
  return kExitOk;
}

std::string draw_item_line(std::size_t index, const app::DrawItem& item) {
  // The handle is shown as its 32-bit pattern in eight digits: 5 prints as 0x00000005 and -1 as
  // 0xffffffff.
  const std::string object = item.object ? fmt::format("{:#010x}", static_cast<std::uint32_t>(*item.object)) : "-";
  const app::FloatRect& d = item.dest_rect;
  const app::FloatRect& s = item.source_rect;
  std::string line = fmt::format(
      "{} {} object={} depth={} key={:#018x} dest=({},{},{},{}) source=({},{},{},{}) opacity={} blend={} hit={}",
      index, item.source_name, object, item.depth, item.order_key, d.x, d.y, d.width, d.height, s.x, s.y, s.width,
      s.height, item.opacity, item.blend_mode, item.hit_handle);
  // The clip rectangle is printed only when its valid bit is set, so a line without "clip=" means
  // that no valid clip was recorded, not an empty one.
  if ((item.clip_flags & app::kClipValid) != 0)
    line += fmt::format(" clip=({},{},{},{})", item.clip_rect.x, item.clip_rect.y, item.clip_rect.width,
                        item.clip_rect.height);
  if (item.corners) line += " corners";
  return line;
}

// Takes no options or exactly "--frames N"; anything else gets the usage text. N may be 0: the
// loop then never runs and the list shows the state right after the boot.
int draw_list(std::string_view dir, Args options) {
  std::uint64_t frames = 1;
  if (options.size() == 2 && options[0] == "--frames") {
    const auto number = parse_number(options[1]);
    if (!number || *number < 0 || static_cast<std::uint64_t>(*number) > kMaxDrawListFrames)
      return fail(fmt::format("not a frame count (0..{}): {}", kMaxDrawListFrames, options[1]));
    frames = static_cast<std::uint64_t>(*number);
  } else if (!options.empty()) {
    return usage();
  }
  const app::RuntimeServices services = app::library_services();
  auto booted = boot_game_folder(dir, services);
  if (!booted) return fail(booted.error());
  app::EngineRuntime runtime(std::move(booted->host), services);

  const auto previous = platform::log::set_subscriber(std::make_shared<LogPrinter>(platform::log::Level::Warn));
  for (std::uint64_t frame = 0; frame < frames; ++frame) {
    // A failing tick ends the command with its zero-based number and no list. This return bypasses
    // the restore after the loop, so the subscriber is put back here as well.
    if (auto ticked = app::tick_runtime(runtime, kDrawListTickMs, kDrawListTickMs, nullptr); !ticked) {
      platform::log::set_subscriber(previous);
      return fail(fmt::format("frame {}: {}", frame, ticked.error()));
    }
  }
  // Built while the LogPrinter is still installed, so warnings logged by the build are caught
  // along with those of the ticks.
  const std::vector<app::DrawItem> items = app::build_draw_list(runtime.state(), app::graph_neighbours(services));
  platform::log::set_subscriber(previous);

  fmt::print("frames: {}\nitems: {}\n", frames, items.size());
  for (std::size_t i = 0; i < items.size(); ++i) fmt::print("{}\n", draw_item_line(i, items[i]));
  return kExitOk;
}

}  // namespace

// The sizes count the leading word: "call" plus folder, group and ID make four, and whatever
// follows, possibly nothing, becomes the arguments of the graph call.
int run_graph(Args args) {
  if (args.size() >= 4 && args[0] == "call") return call(args[1], args[2], args[3], args.subspan(4));
  if (args.size() >= 2 && args[0] == "draw-list") return draw_list(args[1], args.subspan(2));
  return usage();
}

}  // namespace quillmere::tools
