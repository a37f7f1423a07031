// quillmere runtime: the engine runtime a game folder would start with.
//   quillmere runtime info GAME_DIR    game identifier, profile kind, display modes, switches, step limit

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/vm_host.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "tools/quillmere/commands.hpp"
#include "tools/quillmere/game_boot.hpp"

namespace quillmere::tools {
namespace {

// Boots a game folder through boot_game_folder and prints the state that results. run_runtime
// accepts the form "info GAME_DIR" and passes the folder to info, which boots it, detects the game
// identifier from the booted archives and then reads the runtime state out to standard output.
// Wrong arguments and a failed boot are reported on standard error, with kExitUsage and
// kExitFailure.
int usage() {
  std::fprintf(stderr, "usage: quillmere runtime info GAME_DIR\n");
  return kExitUsage;
}

int fail(std::string_view what) {
  fmt::print(stderr, "quillmere runtime: {}\n", what);
  return kExitFailure;
}

// Indexed by the root's engine_variant, so the order is the mapping: 3 gives "Legacy". Values from
// 9 up have no entry and print as "unknown".
constexpr std::string_view kProfileNames[] = {"Brenwick", "Solvanne", "Modern", "Legacy", "Legacy151",
                                              "Early",    "Pre140",   "Pre122", "Mvk100"};

std::string_view on_off(bool flag) { return flag ? "on" : "off"; }

// An absent value reads "none", which keeps it apart from a present 0.
template <typename T>
std::string optional_text(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : std::string("none");
}

int info(std::string_view dir) {
  const app::RuntimeServices services = app::library_services();
  // Must stay alive to the end of the function: host points into it, and state is reached through
  // host.
  auto booted = boot_game_folder(dir, services);
  if (!booted) return fail(booted.error());
  const auto identity = services.game_folder->detect_game_id(booted->archives.get());
  const app::VmHost* host = &booted->host;

  const app::RuntimeState& state = *host->runtime;
  const std::uint8_t kind = host->root->engine_variant;
  fmt::print("game id: {} ({})\n", identity.id, identity.source);
  fmt::print("profile kind: {} ({})\n", kind,
             kind < std::size(kProfileNames) ? kProfileNames[kind] : "unknown");
  // The modes share one line, closed by the newline that opens the next print. Disabled modes are
  // listed too, marked "(off)".
  fmt::print("display modes:");
  for (const app::DisplayMode& mode : state.display.mode_list())
    fmt::print(" {}x{}{}", mode.width, mode.height, mode.enabled ? "" : " (off)");
  fmt::print("\nlogical size: {}x{}\n", state.display.width(), state.display.height());
  const app::RuntimeSwitches& s = state.switches;
  fmt::print("switches: debug {}, render-tree trace {}, legacy title render fallback {}, "
             "legacy scenario auto input {}, call coverage {}\n",
             on_off(s.debug), on_off(s.render_tree_trace), on_off(s.legacy_title_render_fallback),
             on_off(s.legacy_scenario_auto_input), on_off(s.call_coverage));
  const app::ScriptedClickConfig& c = state.scripted_clicks;
  fmt::print("scripted title click: {}, id {}, payload {}, hover frames {}\n", on_off(c.title_click),
             c.title_click_id, optional_text(c.title_payload), c.title_hover_frames);
  fmt::print("scripted user click: {}, id {}, stop payload {}, repeat {}, point {}, delay frames {}, "
             "hover frames {}\n",
             on_off(c.user_click), optional_text(c.user_click_id), optional_text(c.user_click_stop_payload),
             on_off(c.user_click_repeat),
             c.user_click_point ? fmt::format("{},{}", c.user_click_point->first, c.user_click_point->second)
                                : std::string("none"),
             c.user_click_delay_frames, c.user_click_hover_frames);
  // The first number is what this boot stored in the host; the second is read from the process
  // environment now.
  fmt::print("step limit: {} at boot, {} after a restart\n", host->step_limit,
             app::read_step_limit(vm::process_environment));
  return kExitOk;
}

}  // namespace

int run_runtime(Args args) {
  if (args.size() == 2 && args[0] == "info") return info(args[1]);
  return usage();
}

}  // namespace quillmere::tools
