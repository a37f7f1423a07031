#pragma once
// Scenario programs made from scripts that our writer builds, and a run helper for the tests.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "quillmere-app/scenario/src/scenario_vm.hpp"
#include "quillmere-script/src/compiled_script.hpp"
#include "quillmere-script/tests/fixtures/scenario_writer.hpp"

namespace quillmere::app::testing {

using script::fixtures::ScenarioWriter;

namespace op {
inline constexpr std::uint32_t kPushBaseOffset = 0x02;
inline constexpr std::uint32_t kReadMem = 0x08;
inline constexpr std::uint32_t kWriteMemCopy = 0x09;
inline constexpr std::uint32_t kWriteMem = 0x0A;
inline constexpr std::uint32_t kGetStackPointer = 0x10;
inline constexpr std::uint32_t kSetStackPointer = 0x11;
inline constexpr std::uint32_t kJmp = 0x18;
inline constexpr std::uint32_t kScriptCall = 0x1C;
inline constexpr std::uint32_t kAdd = 0x20;
inline constexpr std::uint32_t kLt = 0x34;
inline constexpr std::uint32_t kNargs = 0x3F;
inline constexpr std::uint32_t kGlobalSet = 0xE0;
inline constexpr std::uint32_t kGlobalGet = 0xE1;
inline constexpr std::uint32_t kInputAnswered = 0xE5;
inline constexpr std::uint32_t kExecScript = 0xF0;
inline constexpr std::uint32_t kResolveSymbol = 0xF6;
inline constexpr std::uint32_t kWait = 0x110;
inline constexpr std::uint32_t kCmd120 = 0x120;
inline constexpr std::uint32_t kSay = 0x140;
inline constexpr std::uint32_t kSound = 0x180;
inline constexpr std::uint32_t kBg = 0x260;
}  // namespace op

// Pushes a UTF-8 text: script strings without a byte-order mark are read as Shift_JIS.
inline void push_text(ScenarioWriter& w, std::string_view text) { w.push_string("\xEF\xBB\xBF" + std::string(text)); }

// A call with `count` arguments already pushed: nargs, then the call.
inline void call_with_args(ScenarioWriter& w, std::uint32_t opcode, std::int32_t count) {
  w.op(op::kNargs, {static_cast<std::uint32_t>(count)});
  w.op(opcode);
}

inline script::CompiledScript parse(ScenarioWriter& w) {
  w.append_tail(std::vector<std::uint8_t>(28, 0));  // a compiled scenario holds 28 bytes past its code offset
  auto script = script::parse_compiled_script(w.build());
  if (!script) throw std::logic_error("the writer's script does not parse");
  return std::move(*script);
}

inline ScenarioProgram program_of(ScenarioWriter& w, const ScenarioBustTable& busts = {}) {
  auto program = build_scenario_program(parse(w), busts);
  if (!program) throw std::logic_error("the writer's script has no instructions");
  return std::move(*program);
}

template <typename T>
std::string or_dash(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : std::string("-");
}

// An action as one line, so tables of expected actions read as text and failures show what came.
inline std::string describe(const ScenarioAction& action) {
  struct Describe {
    std::string operator()(const ScenarioSound& a) const { return "Sound " + a.name; }
    std::string operator()(const ScenarioBgm& a) const { return "Bgm " + a.name; }
    std::string operator()(const ScenarioSprite& a) const {
      return fmt::format("Sprite {} slot={} x={} z={} opacity={} layer={} frames={}", a.name, or_dash(a.slot),
                         or_dash(a.x), or_dash(a.z), or_dash(a.opacity), or_dash(a.body_layer), a.frames);
    }
    std::string operator()(const ScenarioSlotTransform& a) const {
      return fmt::format("Transform slot={} x={} y={} opacity={} frames={}", a.slot, or_dash(a.x), or_dash(a.y),
                         or_dash(a.opacity), a.frames);
    }
    std::string operator()(const ScenarioSlotHide& a) const {
      return fmt::format("Hide slot={} frames={}", or_dash(a.slot), a.frames);
    }
    std::string operator()(const ScenarioMessage& a) const {
      return fmt::format("Say {} speaker={}", a.text, or_dash(a.speaker));
    }
    std::string operator()(const ScenarioWaitFrames& a) const { return fmt::format("WaitFrames {}", a.frames); }
    std::string operator()(const ScenarioWaitInput&) const { return "WaitInput"; }
    std::string operator()(const ScenarioClearSprites&) const { return "ClearSprites"; }
    std::string operator()(const ScenarioTransfer& a) const {
      return fmt::format("Transfer {} symbol={} transfer={}", a.file, or_dash(a.symbol), a.transfer);
    }
  };
  return std::visit(Describe{}, action);
}

template <typename Actions>
std::vector<std::string> describe_all(const Actions& actions) {
  std::vector<std::string> out;
  for (const ScenarioAction& a : actions) out.push_back(describe(a));
  return out;
}

// What `runs` runs return, one line each: the action, or "-" for nothing; "+input" marks a run that
// consumed the latched click.
inline std::vector<std::string> run_frames(ScenarioProgram& program, int runs, bool latched) {
  std::vector<std::string> out;
  for (int i = 0; i < runs; ++i) {
    const ScenarioRun run = run_scenario_vm(program, latched);
    out.push_back((run.action ? describe(*run.action) : std::string("-")) + (run.consumed_input ? " +input" : ""));
  }
  return out;
}

}  // namespace quillmere::app::testing
