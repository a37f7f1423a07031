#pragma once
// A recording stand-in for the engine runtime behind `RuntimeHost`: scripted dispatcher answers, a
// millisecond clock the test moves, files kept in memory, and a record of every call.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/runtime_host.hpp"

namespace quillmere::vm::testing {

class FakeRuntime : public RuntimeHost {
public:
  // A dispatched call as the fake saw it.
  struct DispatchedCall {
    std::string dispatcher;  // "sys80", "graph", "sound", "user"
    std::uint8_t group = 0;
    std::uint16_t number = 0;
    std::vector<VmValue> args;
  };

  // Answers handed out in order, per dispatcher; an empty queue answers "not handled".
  std::map<std::string, std::deque<NativeCallResult>> scripted_answers;
  std::vector<DispatchedCall> calls;
  std::vector<std::pair<std::uint16_t, std::uint8_t>> noted_calls;  // (number, group)

  std::uint32_t clock_ms = 0;  // what now_ms() answers; tests move it

  std::map<std::string, std::vector<std::uint8_t>> files;  // written files by path
  std::optional<std::string> refuse_writes;                 // when set, writes fail with this text
  std::string root = "C:/game/";                            // configured_root()

  std::map<std::string, script::TpProgram> programs;  // load_program answers, keyed "archive/file"
  std::vector<std::string> loaded, freed;

  std::vector<std::string> message_boxes;

  NativeCallResult dispatch_sys80(NativeCall& call) override { return answer("sys80", call); }
  NativeCallResult dispatch_graph_call(NativeCall& call) override { return answer("graph", call); }
  NativeCallResult dispatch_sound_group(NativeCall& call) override { return answer("sound", call); }
  NativeCallResult dispatch_user_groups(NativeCall& call) override { return answer("user", call); }
  void note_native_call(std::uint16_t number, std::uint8_t group) override { noted_calls.emplace_back(number, group); }

  std::uint32_t now_ms() override { return clock_ms; }

  std::optional<script::TpProgram> load_program(std::string_view archive, std::string_view file) override;
  void free_program(const ProgramRef& program) override;

  std::expected<void, std::string> write_file_bytes(std::string_view path, std::span<const std::uint8_t> bytes) override;
  std::string configured_root() override { return root; }

  void show_message_box(std::optional<std::string_view> title, std::string_view text) override;

  // The text of a written file, or nothing.
  [[nodiscard]] std::optional<std::string> file_text(const std::string& path) const;

private:
  NativeCallResult answer(const std::string& dispatcher, NativeCall& call);
};

}  // namespace quillmere::vm::testing
