#pragma once
// When the scenario player runs, and how it moves between scripts. Playback starts at most once per
// runtime, from the game's "main" program (at once, or parked until the title screen is left); a script
// transfer that the VM asks for reads a further compiled scenario (a loose file of the game folder, else
// an entry of the "data01xxx.arc" archives) and enters it as a call: the called script starts with empty
// locals and stack, shares the globals, and gives the caller back its stack and locals at its end. A script
// the program already holds (playing, or a saved caller) is entered over that same parse.
//
// Nothing here fails to its caller: a failed start installs nothing and says nothing (a later load may try
// again), a failed transfer warns and the caller goes on after its transfer instruction. Warnings and
// notices go to target quillmere_app; debug lines only while the runtime's debug ring is on.
// Engine thread only; the program and the marks live in `RuntimeState::scenario`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// Calls into further scripts nest at most this deep; a transfer from a script this deep is refused, as
// every level holds a whole script and its state.
inline constexpr std::size_t kMaxScenarioTransferDepth = 64;

// Scripts larger than this are refused, at the start and at a transfer, with the warning "TCS scenario
// script too large" (fields `archive`, `file`, `bytes`, `limit`): the parse and the VM's form of a script
// are made inside the one frame that starts or enters it, at about 160 ms a MiB.
inline constexpr std::size_t kMaxScenarioScriptBytes = 512u << 10;

// The scripts a program holds at once (playing and saved callers, each script once) total at most this
// many file bytes, their parses about fifty times as much: a transfer that would pass it reads nothing and
// is refused with the warning "TCS scenario scripts held exceed their limit" (fields `file`, `bytes`,
// `held`, `limit`), its pending transfer cleared, and the caller goes on.
inline constexpr std::size_t kMaxScenarioHeldScriptBytes = 2u << 20;

// The archive (an "xxx" pattern over the open archives) that holds the scripts a transfer reads.
inline constexpr std::string_view kScenarioScriptArchive = "data01xxx.arc";

// Installs the program of the compiled scenario `bytes` and marks playback started, unless it has
// started already or the bytes hold no playable script. Clears the held and pending clicks and the auto
// mode's count, and takes the title screen's pictures down (through `neighbours`, as destroyed objects).
void start_scenario_playback(RuntimeState& runtime, const GraphNeighbours& neighbours, std::string_view archive,
                             std::string_view file, std::span<const std::uint8_t> bytes);

// The title screen was left: starts the parked playback, or drops it once playback has started.
void start_deferred_scenario_playback(RuntimeState& runtime, const GraphNeighbours& neighbours);

// Enters the script `file` as a call at the pending transfer's entry symbol (instruction 0 without one).
void append_scenario_script(RuntimeState& runtime, std::string_view file);

}  // namespace quillmere::app
