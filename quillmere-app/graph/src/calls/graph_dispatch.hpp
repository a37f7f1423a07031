#pragma once
// The one entry of the graph calls (groups 0x90, 0x91 and 0x92). A call is offered first to the
// first-line handlers in their order (each answers not handled for the numbers it does not own), then
// served from the dispatcher's own tables of arms by call number; a call nobody implements goes to the
// stub, which balances the stack, raises the interpreter's unhandled-call flag, says so and answers done
// with no value. The dispatcher itself never answers not handled.
//
// An arm pops its arguments last first (quillmere-app/system/src/call_args.hpp), runs its validators
// (graph_validators.hpp) before it changes anything, and answers failed with the first refusal.
// Engine thread only.

#include <array>
#include <cstdint>
#include <vector>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

class LandscapeOperations;

// What an arm works on.
struct GraphCallContext {
  RuntimeState& runtime;
  GraphNeighbours& neighbours;
  bool& unhandled_call;  // the interpreter's flag, read and cleared after every graph call
  vm::RuntimeHost* host = nullptr;  // the host the call came from (its atomic save); none: saves fail
  GraphService* service = nullptr;  // the graph service serving the call (the image loader asks it)
  LandscapeOperations* landscapes = nullptr;  // the landscape back end; none: its calls fail
};

using GraphArm = vm::NativeCallResult (*)(GraphCallContext& context, vm::NativeCall& call);

// A first-line handler's arms: its registration list (one line per owned number) and the table by number
// built from it at compile time (null where the handler owns nothing).
struct GraphArmEntry {
  std::uint8_t number;
  GraphArm arm;
};
using GraphArmsByNumber = std::array<GraphArm, 256>;
template <std::size_t N>
constexpr GraphArmsByNumber graph_arms_by_number(const GraphArmEntry (&entries)[N]) {
  GraphArmsByNumber table{};
  for (const GraphArmEntry& entry : entries) table[entry.number] = entry.arm;
  return table;
}
// The call through the group's table: "not handled" for another group or a number without an arm.
[[nodiscard]] inline vm::NativeCallResult call_graph_arm(const GraphArmsByNumber& table, std::uint8_t group,
                                                         GraphCallContext& context, vm::NativeCall& call) {
  if (call.group != group || call.number >= table.size() || table[call.number] == nullptr)
    return vm::NativeCallResult::not_handled();
  return table[call.number](context, call);
}

// A first-line handler and, when it is not offered every graph call, the test of those it is offered.
struct GraphPreHandler {
  GraphArm handle = nullptr;
  bool (*offered)(std::uint8_t group, std::uint16_t number) = nullptr;
};
// The Graph92 first-line handler is offered the Graph92 numbers below 0x20 only.
[[nodiscard]] bool offered_to_graph92_handler(std::uint8_t group, std::uint16_t number);

// The dispatcher's own arms by call number; an empty entry sends the call to the stub.
inline constexpr std::uint16_t kGraph90TableEnd = 0xF8;      // Graph90 0x00..0xF7
inline constexpr std::uint16_t kGraph92FirstBegin = 0x8A;    // first Graph92 table: 0x8A..0x9F
inline constexpr std::uint16_t kGraph92FirstEnd = 0xA0;
inline constexpr std::uint16_t kGraph92SecondBegin = 0x88;   // second Graph92 table: 0x88..0xF6
inline constexpr std::uint16_t kGraph92SecondEnd = 0xF7;
struct GraphArmTables {
  std::array<GraphArm, kGraph90TableEnd> graph90{};
  // Served before the Graph90 table: 0x32 takes its arguments by name, 0x83 and 0x86 are window arms.
  GraphArm graph90_32 = nullptr;
  GraphArm graph90_83 = nullptr;
  GraphArm graph90_86 = nullptr;
  GraphArm graph92_97 = nullptr;  // served before the Graph92 tables
  std::array<GraphArm, kGraph92FirstEnd - kGraph92FirstBegin> graph92_first{};
  std::array<GraphArm, kGraph92SecondEnd - kGraph92SecondBegin> graph92_second{};
};
// The own tables: the arms, and empty entries for the numbers the tables never serve (those a first-line
// handler or the interpreter answers, and those no call is known by). Graph91 has no own arm.
[[nodiscard]] GraphArmTables own_graph_arms();
// Whether the Graph90 table leaves the number empty on purpose; every other number below 0xF8 has an arm.
[[nodiscard]] bool graph90_entry_left_empty(std::uint16_t number);

class GraphDispatcher {
public:
  GraphDispatcher() : tables_(own_graph_arms()) {}
  // Joins the first-line handlers, after those already there.
  void add_pre_handler(GraphPreHandler handler) { pre_handlers_.push_back(handler); }
  [[nodiscard]] vm::NativeCallResult dispatch_graph_call(GraphCallContext& context, vm::NativeCall& call) const;
  [[nodiscard]] const GraphArmTables& tables() const { return tables_; }

private:
  std::vector<GraphPreHandler> pre_handlers_;
  GraphArmTables tables_;
};

// The answer to a call nobody implements: drains the arguments the call takes, raises the unhandled-call
// flag and answers done with no value. The first such call of each (group, number) in a runtime logs the
// WARN "runtime graphcall stub" with its group, id, drained arguments and what is left; later ones log the
// same at DEBUG, so a game that repeats one call every frame does not flood the host's log.
[[nodiscard]] vm::NativeCallResult graph_call_stub(GraphCallContext& context, vm::NativeCall& call);

}  // namespace quillmere::app
