/*
 * Runs the compiled-scenario parser on byte images built in memory, from the header tables through
 * the resolver table to randomly damaged input. Well-formed scripts come from ScenarioWriter; most
 * damaged headers are laid out by hand so that a name or word is cut at an exact byte. Expected
 * values mix file positions, code-relative offsets and script addresses, which are code-relative
 * offsets plus 28. Two resolver tests share a builder that records where its runs lie, and its
 * code-relative offsets become file positions by adding the code offset. The fuzz test takes its
 * seeds from the same builders and checks bounds and order, not exact results.
 */
#include "quillmere-script/src/compiled_script.hpp"

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-script/tests/fixtures/scenario_writer.hpp"

namespace quillmere::script {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fixtures::ScenarioWriter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks no bounds itself: the caller makes sure that at + 4 does not pass the end. The offset
// need not be a multiple of 4, as the sub count written at 38 below shows.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) { platform::store_le<std::uint32_t>(b.data() + at, v); }

// Pads a script so that at least 28 bytes follow its code offset.
void pad(ScenarioWriter& w) { w.append_tail(Bytes(28, 0)); }

// A small script with two namespaces and two subs.
Bytes small_script() {
  ScenarioWriter w;
  auto sub = w.new_label();
  w.add_namespace("ns_a");
  w.add_namespace("ns_b");
  w.add_sub("first", sub);
  w.add_sub_at("zero", 0);
  w.push_string("text");
  w.ret();
  // The string push takes two words and the ret one, so the label lands at code-relative 8 + 4 =
  // 12, the address the header test expects for "first".
  w.bind(sub);
  w.op(0x110);
  w.ret();
  w.append_tail(Bytes(8, 0));  // a compiled scenario holds at least 28 bytes past its code offset
  return w.build();
}

TEST(ParseCompiledScript, ReadsHeaderTables) {
  const Bytes file = small_script();
  const auto script = parse_compiled_script(file);
  ASSERT_TRUE(script);
  EXPECT_THAT(script->namespaces, ElementsAre("ns_a", "ns_b"));
  // Subs keep their table order and are not sorted by address: 12 comes before 0.
  EXPECT_THAT(script->subs, ElementsAre(ScriptSub{"first", 12}, ScriptSub{"zero", 0}));
  EXPECT_THAT(script->warnings, IsEmpty());
  EXPECT_EQ(script->code_offset, script->header_size + 28);
  // In order: header size word, namespace count, two 5-byte names, sub count, "first" with its
  // NUL, its address, "zero" with its NUL, its address, then the 28 magic bytes. The header size
  // thus counts its own word: 41, with the code at 69.
  EXPECT_EQ(script->code_offset, 4 + 4 + 10 + 4 + 6 + 4 + 5 + 4 + 28u);
  // Two instructions come from the code start and two from "first". "zero" names the code start
  // again and adds none, since a listing holds one instruction per position.
  ASSERT_EQ(script->instructions.size(), 4u);
  EXPECT_EQ(script->instructions[0].position, script->code_offset);
  EXPECT_FALSE(script->has_function_table);
}

TEST(ParseCompiledScript, WhatIsNotACompiledScenario) {
  const Bytes good = small_script();
  // 31 bytes hold the whole magic but only three of the four bytes of the header size word at 28.
  EXPECT_FALSE(parse_compiled_script(Bytes(good.begin(), good.begin() + 31)));
  for (const std::size_t at : {0u, 13u, 26u, 27u}) {
    Bytes bad = good;
    bad[at] ^= 0x01;
    EXPECT_FALSE(parse_compiled_script(bad)) << "magic byte " << at;
  }
  // H + 56 = n + 1 is too short; H + 56 = n parses.
  Bytes edge = good;
  // The 56 is the 28 magic bytes before the header plus the 28 bytes that must follow the code
  // offset.
  put_u32(edge, 28, static_cast<std::uint32_t>(edge.size() - 56 + 1));
  EXPECT_FALSE(parse_compiled_script(edge));
  put_u32(edge, 28, static_cast<std::uint32_t>(edge.size() - 56));
  EXPECT_TRUE(parse_compiled_script(edge));
  // In 32 bits 0xFFFFFFFF + 56 would wrap to 55 and look small enough, so the size check has to
  // add in a wider type.
  put_u32(edge, 28, 0xFFFFFFFF);
  EXPECT_FALSE(parse_compiled_script(edge));
}

TEST(ParseCompiledScript, TableBudgetsAndPlacement) {
  {
    // No namespaces: the sub count is at 36.
    ScenarioWriter w;
    w.add_sub_at("s", 0);
    w.ret();
    pad(w);
    const auto script = parse_compiled_script(w.build());
    ASSERT_TRUE(script);
    EXPECT_THAT(script->namespaces, IsEmpty());
    EXPECT_THAT(script->subs, ElementsAre(ScriptSub{"s", 0}));
  }
  {
    // 5000 empty namespace names: 4096 are read, and the sub count comes from the NULs after them.
    ScenarioWriter w;
    for (int i = 0; i < 5000; ++i) w.add_namespace("");
    w.ret();
    pad(w);
    const auto script = parse_compiled_script(w.build());
    ASSERT_TRUE(script);
    EXPECT_EQ(script->namespaces.size(), kMaxScriptNamespaces);
    EXPECT_THAT(script->subs, IsEmpty());
    EXPECT_THAT(script->warnings, IsEmpty());
  }
  {
    ScenarioWriter w;
    // An entry with an empty name takes 5 bytes, the NUL and the address. Stopping at the limit
    // does not count as damage, so no warning is expected.
    for (int i = 0; i < 70000; ++i) w.add_sub_at("", 0);
    w.ret();
    pad(w);
    const auto script = parse_compiled_script(w.build());
    ASSERT_TRUE(script);
    EXPECT_EQ(script->subs.size(), kMaxScriptSubs);
    EXPECT_THAT(script->warnings, IsEmpty());
  }
}

TEST(ParseCompiledScript, DamagedTablesBecomeWarnings) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<std::string> namespaces;
    std::vector<ScriptSub> subs;
    std::vector<std::string> header_warnings;
  };
  std::vector<Case> cases;
  const Bytes magic(kCompiledScriptMagic.begin(), kCompiledScriptMagic.end());
  {
    // Header size 8: the code starts at 36 where the one namespace name would be; it has no NUL.
    Bytes b = magic;
    b.resize(28 + 8 + 28, 'A');
    // The search for the name's NUL starts at 36 and is not stopped by the code start, so the fill
    // up to the end of the file must hold no zero byte.
    put_u32(b, 28, 8);
    put_u32(b, 32, 1);
    cases.push_back({"namespace name without NUL", b, {}, {}, {"truncated namespace table"}});
  }
  {
    // One namespace, sub count 2, one good sub, then a name that never ends.
    Bytes b = magic;
    b.resize(80, 0xFF);
    put_u32(b, 28, 24);
    put_u32(b, 32, 1);
    b[36] = 'n'; b[37] = 0;
    put_u32(b, 38, 2);
    b[42] = 's'; b[43] = 0;
    // The good sub fills bytes 42 to 47, so the second name starts at 48 and runs through the 0xFF
    // fill to the end. What was read before the damage is kept.
    put_u32(b, 44, 16);
    cases.push_back({"sub name without NUL", b, {"n"}, {{"s", 16}}, {"truncated sub table"}});
  }
  {
    // A sub whose name ends 3 bytes before the end: its address does not fit.
    Bytes b = magic;
    b.resize(28 + 8 + 28, 0xFF);
    put_u32(b, 28, 8);
    put_u32(b, 32, 0);
    put_u32(b, 36, 1);
    // The name runs from 40 to this NUL at 60. Its address would need bytes 61 to 64, but the last
    // byte is 63.
    b[b.size() - 4] = 0;
    cases.push_back({"sub address cut off", b, {}, {}, {"truncated sub address"}});
  }
  {
    // The sub count word itself does not fit: no subs, no warning.
    Bytes b = magic;
    b.resize(28 + 8 + 28, 0x20);
    put_u32(b, 28, 8);
    put_u32(b, 32, 1);
    // The NUL at 61 ends a name of 25 spaces that began at 36. The sub count would need bytes 62
    // to 65, and only two are left.
    b[b.size() - 3] = 0;
    cases.push_back({"sub count cut off", b, {std::string(25, ' ')}, {}, {}});
  }
  {
    // The header declares one byte less than the sub table uses: the last sub is kept, with a warning.
    ScenarioWriter w;
    w.add_sub_at("a", 0);
    w.add_sub_at("b", 4);
    w.ret();
    pad(w);
    // The tables use 24 bytes and the header now declares 23. The code start follows the declared
    // size, so decoding begins on the last byte of the second address, out of step with the real
    // words.
    w.set_header_size(w.code_offset() - 28 - 1);
    cases.push_back(
        {"sub table past the header", w.build(), {}, {{"a", 0}, {"b", 4}}, {"sub table exceeded declared header size"}});
  }
  for (const Case& c : cases) {
    const auto script = parse_compiled_script(c.bytes);
    ASSERT_TRUE(script) << c.what;
    EXPECT_EQ(script->namespaces, c.namespaces) << c.what;
    EXPECT_EQ(script->subs, c.subs) << c.what;
    // Stops the test before the slice below could run past the end of a shorter warning list.
    ASSERT_GE(script->warnings.size(), c.header_warnings.size()) << c.what;
    // Header warnings come first; the decoder's may follow.
    EXPECT_EQ(std::vector<std::string>(script->warnings.begin(),
                                       script->warnings.begin() + static_cast<long>(c.header_warnings.size())),
              c.header_warnings)
        << c.what;
  }
}

// Resolver tables: the run with the most "__" names wins, the first among equals.
struct ResolverRunLayout {
  std::vector<std::string> names;
  // False leaves out the closing words, so the separator follows the last entry directly.
  bool closed = true;
};

// A built script together with the offsets its checks need, so that no test works out the layout
// again.
struct ResolverScript {
  Bytes bytes;
  std::vector<std::uint32_t> run_starts;  // code-relative
  std::vector<std::uint32_t> run_ends;    // code-relative, just past the closing words
  std::uint32_t function_offset = 0;      // code-relative offset every entry names
  std::uint64_t code_offset = 0;
};

ResolverScript resolver_script(const std::vector<ResolverRunLayout>& runs) {
  ScenarioWriter w;
  auto function = w.new_label();
  ResolverScript out;
  // This ret ends the stretch from the code start, and no sub is declared, so no branch or call
  // leads to the runs. The parser has to find them without following code.
  w.ret();
  w.bind(function);
  out.function_offset = w.here();
  w.op(0x20);
  w.ret();
  for (const ResolverRunLayout& run : runs) {
    out.run_starts.push_back(w.here());
    for (const std::string& name : run.names) w.resolver_entry(name, function);
    if (run.closed) w.resolver_end();
    // Taken before the separator word, so it is the exact end expected of the function table.
    out.run_ends.push_back(w.here());
    w.word(0x1B);  // separates the runs
  }
  out.bytes = w.build();
  out.code_offset = w.code_offset();
  return out;
}

std::vector<std::string> function_names(const CompiledScript& script) {
  std::vector<std::string> names;
  for (const auto& f : script.functions) names.push_back(f.name);
  return names;
}

TEST(ResolverTable, TheRunWithTheMostFunctionNamesWins) {
  struct Case {
    const char* what;
    std::vector<ResolverRunLayout> runs;
    // Index into runs, used to pick the offsets to compare; empty when no table is expected.
    std::optional<std::size_t> winner;
    std::vector<std::string> functions;
  };
  // In the third case the second run has three records but only two names with "__", so the count
  // ties at 2 and the first run stays. Names sort by byte value, which puts "__B" (0x42) before
  // "__a" (0x61).
  const Case cases[] = {
      {"names without __ give no table", {{{"_a", "b", "_"}}}, std::nullopt, {}},
      {"a run that reaches no closing words is ignored", {{{"__a", "__b"}, false}}, std::nullopt, {}},
      {"of two equal runs the first stays", {{{"__x", "__y"}}, {{"__p", "plain", "__q"}}}, 0, {"__x", "__y"}},
      {"a later run with more names replaces", {{{"__x", "__y"}}, {{"__c", "__b", "__a"}}}, 1,
       {"__a", "__b", "__c"}},
      {"sorted by name bytes, a prefix first", {{{"__ab", "__a", "__B"}}}, 0, {"__B", "__a", "__ab"}},
      {"a name of exactly __ counts", {{{"__"}}}, 0, {"__"}},
  };
  for (const Case& c : cases) {
    const ResolverScript r = resolver_script(c.runs);
    const auto script = parse_compiled_script(r.bytes);
    ASSERT_TRUE(script) << c.what;
    EXPECT_EQ(script->has_function_table, c.winner.has_value()) << c.what;
    EXPECT_EQ(function_names(*script), c.functions) << c.what;
    if (c.winner) {
      EXPECT_EQ(script->function_table_end, r.code_offset + r.run_ends[*c.winner]) << c.what;
      for (const auto& f : script->functions) {
        // The one-word ret before the function puts it at code-relative 4, so the script address
        // is 4 + 28 = 32.
        EXPECT_EQ(f.address, r.function_offset + 28) << c.what;
        EXPECT_GE(f.position, r.code_offset + r.run_starts[*c.winner]) << c.what;
        EXPECT_LT(f.position, r.code_offset + r.run_ends[*c.winner]) << c.what;
      }
    }
  }
}

// The resolver keeps every record of the chosen table as the file has it; a script without any "__" name
// still has one, the complete run with the most records.
TEST(ResolverTable, ResolverKeepsEveryRecordOfTheChosenTable) {
  struct Case {
    const char* what;
    std::vector<ResolverRunLayout> runs;
    std::vector<std::string> resolver;
  };
  // In the third case the run of four records is the longest, but it is unclosed and does not
  // compete, so the closed run of three wins.
  const Case cases[] = {
      {"plain names beside __ names stay", {{{"__init", "lbl"}}}, {"__init", "lbl"}},
      {"a table of only plain names is found", {{{"lbl"}}}, {"lbl"}},
      {"without __ names the longest complete run wins", {{{"a", "b"}}, {{"c", "d", "e"}}, {{"f", "g", "h", "i"}, false}},
       {"c", "d", "e"}},
      {"of two equally long plain runs the first stays", {{{"a", "b"}}, {{"c", "d"}}}, {"a", "b"}},
      {"the __ table wins over a longer plain run", {{{"x", "y", "z"}}, {{"__p", "q"}}}, {"__p", "q"}},
      {"file order, duplicates kept", {{{"__z", "m", "__a", "m"}}}, {"__z", "m", "__a", "m"}},
      {"an unclosed run gives nothing", {{{"lbl"}, false}}, {}},
  };
  for (const Case& c : cases) {
    const ResolverScript r = resolver_script(c.runs);
    const auto script = parse_compiled_script(r.bytes);
    ASSERT_TRUE(script) << c.what;
    std::vector<std::string> names;
    for (const ResolverEntry& entry : script->resolver) {
      names.push_back(entry.name);
      EXPECT_EQ(entry.address, r.function_offset + 28) << c.what;
    }
    EXPECT_EQ(names, c.resolver) << c.what;
  }
}

TEST(ResolverTable, DuplicateEntriesAndAddressOrder) {
  ScenarioWriter w;
  auto low = w.new_label();
  auto high = w.new_label();
  w.ret();
  w.bind(low);
  w.ret();
  w.bind(high);
  w.ret();
  // Three one-word rets put low at 4, high at 8 and the table at 12.
  const std::uint32_t table = w.here();
  w.resolver_entry("__f", high);
  w.resolver_entry("__f", low);
  w.resolver_entry("__f", high);
  w.resolver_entry("__g", low);
  w.resolver_end();
  const auto script = parse_compiled_script(w.build());
  ASSERT_TRUE(script);
  const std::uint64_t c = script->code_offset;
  // Functions sort by name, then by address, so the second record (address 32) comes before the
  // first (36). The third repeats the first's name and address and is dropped, leaving the earlier
  // position. A record takes 28 bytes, which places "__g", the fourth, at table + 84.
  EXPECT_THAT(script->functions, ElementsAre(ScriptFunction{"__f", c + table + 28, 4 + 28},
                                             ScriptFunction{"__f", c + table, 8 + 28},
                                             ScriptFunction{"__g", c + table + 84, 4 + 28}));
  EXPECT_THAT(script->resolver, ElementsAre(ResolverEntry{"__f", 8 + 28}, ResolverEntry{"__f", 4 + 28},
                                            ResolverEntry{"__f", 8 + 28}, ResolverEntry{"__g", 4 + 28}));
}

TEST(ResolverTable, AddressSaturates) {
  // A resolver entry whose X is 0xFFFFFFF0 names address 0xFFFFFFFF.
  ScenarioWriter w;
  w.ret();
  w.op(scenario_op::kResolverEntry);
  // 0xFFFFFFF0 + 28 passes 32 bits and would wrap to 0xC, an address that looks valid near the
  // start of the script; the sum is held at the maximum instead. The record is written out
  // instruction by instruction because a label could not stand for this offset.
  w.op(scenario_op::kPushOffset, {0xFFFFFFF0});
  w.op(scenario_op::kJc, {1});
  w.push_string("__far");
  w.resolver_end();
  const auto script = parse_compiled_script(w.build());
  ASSERT_TRUE(script);
  ASSERT_EQ(script->functions.size(), 1u);
  EXPECT_EQ(script->functions[0].address, 0xFFFFFFFFu);
}

// Mutated scripts parse or are refused; they never read out of bounds (the sanitizer build checks that)
// and every listed position lies inside the file.
TEST(CompiledScriptFuzz, MutatedScriptsNeverCrash) {
  std::size_t iterations = 10000;
  // A value of 0, or text that does not begin with a number, gives no iterations, and the final
  // check then fails because 0 is not greater than 0.
  if (const char* env = std::getenv("QUILLMERE_FUZZ_ITERATIONS")) iterations = std::strtoull(env, nullptr, 10);

  std::vector<Bytes> seeds;
  seeds.push_back(small_script());
  seeds.push_back(resolver_script({{{"__x", "y"}}, {{"__p", "__q"}}}).bytes);
  seeds.push_back(resolver_script({{{"a", "b"}}, {{"c"}, false}}).bytes);  // a resolver of plain names only
  {
    // This seed adds what the others lack: strings in three encodings, a line instruction, a
    // conditional jump, a call and a command with three operands.
    ScenarioWriter w;
    auto a = w.new_label();
    auto b = w.new_label();
    w.add_namespace("\xEF\xBB\xBFutf8");
    w.add_sub("a", a);
    w.line("\x82\xA0", 3);
    w.jc(b);
    w.call(a);
    w.ret();
    w.bind(a);
    w.op(0x7B, {1, 2, 3});
    // The length is given because the UTF-16LE letter contains a zero byte, at which a plain C
    // string would end after three bytes.
    w.push_string(std::string_view("\xFF\xFE" "A\0", 4));
    w.bind(b);
    w.ret();
    seeds.push_back(w.build());
  }

  // Opcodes the decoder treats specially, the values on both sides of the opcode limit, the
  // largest word to provoke overflow, and 28 and 32, the script addresses of the first two code
  // words.
  constexpr std::uint32_t kInteresting[] = {0, 1, 3, 0x18, 0x19, 0x1A, 0x1B, 0x7F, 0xF4, 0xF7, 0xF9, 0x3FF, 0x400,
                                            0xFFFFFFFF, 28, 32};
  // The fixed seed makes a failing iteration repeat on the next run.
  std::mt19937 rng(12345);
  std::size_t parsed = 0;
  for (std::size_t i = 0; i < iterations; ++i) {
    Bytes b = seeds[i % seeds.size()];
    const int mutations = 1 + static_cast<int>(rng() % 4);
    // Truncation can leave no bytes at all, and the remainder by b.size() below would then divide
    // by zero.
    for (int m = 0; m < mutations && !b.empty(); ++m) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 5) {
        case 0: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: b[at] = static_cast<std::uint8_t>(rng()); break;
        case 2:
          // Rounding down keeps the write in bounds, as it only moves it towards the start. It
          // aligns to the file, so it hits whole code words only in seeds whose code offset is a
          // multiple of 4, such as the resolver scripts at 40.
          if (at + 4 <= b.size()) put_u32(b, at & ~std::size_t{3}, kInteresting[rng() % std::size(kInteresting)]);
          break;
        case 3: b.resize(at); break;
        case 4: b.insert(b.begin() + static_cast<long>(at), static_cast<std::uint8_t>(rng())); break;
      }
    }
    for (const auto& script : {parse_compiled_script(b), list_compiled_script(b)}) {
      if (!script) continue;
      ++parsed;
      std::uint64_t previous = 0;
      bool first = true;
      for (const auto& instruction : script->instructions) {
        ASSERT_LE(instruction.position + 4, b.size());
        // Positions must rise strictly, which proves both the sorting and the absence of
        // duplicates. The first instruction has no predecessor to compare with.
        ASSERT_TRUE(first || instruction.position > previous);
        for (const auto& s : instruction.strings) ASSERT_LT(s.position, b.size());
        previous = instruction.position;
        first = false;
      }
      // The highest end is at least the code start even when nothing was decoded, hence the larger
      // of the two bounds.
      ASSERT_LE(script->highest_end, std::max<std::uint64_t>(b.size(), script->code_offset));
      ASSERT_LE(script->subs.size(), kMaxScriptSubs);
      ASSERT_LE(script->namespaces.size(), kMaxScriptNamespaces);
    }
  }
  // Guards against mutations so harsh that nearly everything is refused and the checks above
  // hardly run. An iteration can count twice, once per entry point, so 10000 iterations need more
  // than 2500 successes out of 20000 calls.
  EXPECT_GT(parsed, iterations / 4);
}

}  // namespace
}  // namespace quillmere::script
