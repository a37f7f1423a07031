#pragma once
// `dispatch_sys80`: the runtime's answer to every system call (Sys80 and Sys81) the interpreter's own
// built-ins decline. Group 0x80 is served by number: the input and state registers, the file and folder
// calls and the display and window calls; every other call (a number without an arm, any Sys81 call)
// takes the stub path, which drains its arguments, raises the native stub flag and warns
// "runtime syscall stub". The dispatcher never answers "not handled".
//
// Arms take their arguments from the end of the call's list and leave surplus ones in place; a call
// that returns more than one value appends the extras to the list. Missing or ill-typed arguments read
// as 0 or an empty text, never as a failure. Engine thread only.

#include <memory>
#include <optional>
#include <string_view>

#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

struct RuntimeState;

// What the arms work on besides the runtime's records: the input routing and the graph object model,
// and the runtime's file state (a change moves its generation, file work is added to it).
struct SystemNeighbours {
  InputService& input;
  GraphService& graph;
  GameFileState& files;
};

inline constexpr std::string_view kRuntimeSyscallStub = "runtime syscall stub";

[[nodiscard]] vm::NativeCallResult dispatch_sys80(RuntimeState& runtime, SystemNeighbours neighbours,
                                                  vm::NativeCall& call);

// The library's system-call service: the dispatcher, message boxes as host warnings, and the
// window-close policy, over the input and graph services it is given.
class NativeSystemCalls final : public SystemCallService {
public:
  NativeSystemCalls(std::shared_ptr<InputService> input, std::shared_ptr<GraphService> graph);
  vm::NativeCallResult dispatch_sys80(RuntimeState& runtime, GameFileState& files, vm::NativeCall& call) override;
  void show_message_box(RuntimeState& runtime, std::optional<std::string_view> title, std::string_view text) override;
  bool apply_wm_close_policy(RuntimeState& runtime, std::string_view platform) override;

private:
  std::shared_ptr<InputService> input_;
  std::shared_ptr<GraphService> graph_;
};

}  // namespace quillmere::app
