// The character bust table read from QUILLMERE_SCENARIO_BUSTS with the runtime's switches.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "quillmere-app/state/src/runtime_switches.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

// Reads the bust table out of a fake environment and checks both the parsed result and the
// warning, then looks parts up by code in a table built by hand. env_of moves its map into the
// returned lookup, so the lookup does not depend on the caller's map, and it keeps an unset
// variable apart from one set to nothing. A single bad entry empties the whole table: "1=abc,2=x"
// loses its valid first part too.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

ScenarioBustTable table(std::string one, std::string three, std::string fifteen) {
  return ScenarioBustTable{std::move(one), std::move(three), std::move(fifteen)};
}

TEST(ScenarioBusts, ReadOnceWithTheSwitches) {
  const struct {
    const char* what;
    std::optional<std::string> value;
    ScenarioBustTable expected;
    bool warned;
  } cases[] = {
      {"absent: empty", std::nullopt, {}, false},
      {"empty value: empty", "", {}, false},
      {"all three", "1=abc,3=def,15=ghi", table("abc", "def", "ghi"), false},
      {"any order and subset", "15=g_9,1=A", table("A", "", "g_9"), false},
      {"another code", "1=abc,2=x", {}, true},
      {"a code twice", "1=abc,1=abd", {}, true},
      {"an empty part", "1=", {}, true},
      {"no equals sign", "abc", {}, true},
      {"a trailing comma", "1=abc,", {}, true},
      {"a part that is no name", "1=a/b", {}, true},
      {"a part too long", "3=" + std::string(33, 'x'), {}, true},
      {"a code with a sign", "+1=abc", {}, true},
      {"not text", std::string("1=\xff", 3), {}, true},
  };
  for (const auto& c : cases) {
    vm::testing::LogCapture logs;
    std::map<std::string, std::string> env;
    // Left out of the map for nullopt, so the lookup reports the variable as unset instead of
    // empty.
    if (c.value) env["QUILLMERE_SCENARIO_BUSTS"] = *c.value;
    EXPECT_EQ(read_runtime_switches(env_of(env)).scenario_busts, c.expected) << c.what;
    EXPECT_EQ(logs.count_containing("QUILLMERE_SCENARIO_BUSTS ignored"), c.warned ? 1u : 0u) << c.what;
  }
}

TEST(ScenarioBusts, PartsByCode) {
  // The empty middle part must read as absent, just like the unlisted code 2.
  const ScenarioBustTable t = table("abc", "", "ghi");
  EXPECT_EQ(t.part_for(1), "abc");
  EXPECT_EQ(t.part_for(3), std::nullopt);  // unset
  EXPECT_EQ(t.part_for(15), "ghi");
  EXPECT_EQ(t.part_for(2), std::nullopt);
  EXPECT_EQ(ScenarioBustTable{}.part_for(1), std::nullopt);
}

}  // namespace
}  // namespace quillmere::app
