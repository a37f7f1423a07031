#pragma once
// A scenario call as a compiled script makes it, for the scenario seeds and the session targets' game
// folder: its texts, then its numbers, the argument count, the opcode.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "quillmere-script/tests/fixtures/scenario_writer.hpp"

namespace quillmere::fuzz {

inline void scenario_call(script::fixtures::ScenarioWriter& w, std::uint32_t opcode,
                          std::initializer_list<std::string_view> texts, std::initializer_list<std::int32_t> numbers = {}) {
  for (const std::string_view t : texts) w.push_string(t);
  for (const std::int32_t n : numbers) w.push_dword(n);
  w.op(0x3F, {static_cast<std::uint32_t>(texts.size() + numbers.size())});  // nargs
  w.op(opcode);
}

}  // namespace quillmere::fuzz
