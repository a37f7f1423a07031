/*
 * Builds a small compiled story script, hands it to preprocess_loaded_scenario or
 * recode_read_scenario at a chosen load address, and checks what changed in the VM thread. The
 * fixture owns the thread, a log capture and the script; its helpers copy the script into VM
 * memory, open the function table and read results back from memory, shadow values, record tables
 * and logged events. Tests that expect registered subs open the function table before the call,
 * and tests that expect rewritten bytes first set the engine variant and text mode and copy the
 * file in. The last two tests work without the fixture and run tables of inputs through
 * recode_utf8_literal and scenario_descriptor_copy_align.
 */
#include "quillmere-vm/src/scenario/scenario_files.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-script/src/compiled_script.hpp"
#include "quillmere-script/tests/fixtures/scenario_writer.hpp"
#include "quillmere-vm/src/data/records.hpp"
#include "quillmere-vm/src/scenario/scenario.hpp"
#include "quillmere-vm/src/memory/target_heap.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::vm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using script::fixtures::ScenarioWriter;
using ::testing::ElementsAre;

constexpr std::string_view kAi = "\xE3\x81\x82\xE3\x81\x84";  // "あい" in UTF-8
constexpr std::string_view kCafe = "caf\xC3\xA9";              // é has no Shift_JIS form
// 0x82 can only continue a UTF-8 sequence, not start one, so this text is not valid UTF-8 and
// recoding has to leave it as it is.
constexpr std::string_view kSjisA = "\x82\xA0";               // "あ" already in Shift_JIS

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A story script: two subs, an ASCII string, a UTF-8 string, a UTF-8 line text and a Shift_JIS string.
struct Story {
  Bytes file;
  std::uint32_t code_offset = 0;
  std::uint32_t intro = 0;   // code-relative
  std::uint32_t ending = 0;  // code-relative
  std::uint32_t plain_at = 0, ai_at = 0, cafe_at = 0, sjis_at = 0;  // file positions of the strings
};

// The strings sit behind the code, so their positions depend on its length; that is why the
// offsets are read after the last instruction. string_offset counts from the start of the code, so
// adding code_offset gives a position in the file, and adding the load address to that gives the
// address in VM memory.
Story story() {
  ScenarioWriter w;
  auto intro = w.new_label();
  auto ending = w.new_label();
  Story s;
  w.add_namespace("story");
  w.add_sub("intro", intro);
  w.add_sub("ending", ending);
  w.push_string("plain");
  w.ret();
  w.bind(intro);
  // Read right after bind and before the next instruction is emitted, so this is the address the
  // label resolves to and the one the sub has to be registered under.
  s.intro = w.here();
  w.push_string(kAi);
  // This text belongs to a line command and not to a push. It is therefore counted among the
  // recoded strings but gets no shadow value, which the first test checks.
  w.line(kCafe, 1);
  w.ret();
  w.bind(ending);
  s.ending = w.here();
  w.push_string(kSjisA);
  w.ret();
  s.code_offset = w.code_offset();
  s.plain_at = s.code_offset + w.string_offset("plain");
  s.ai_at = s.code_offset + w.string_offset(kAi);
  s.cafe_at = s.code_offset + w.string_offset(kCafe);
  s.sjis_at = s.code_offset + w.string_offset(kSjisA);
  w.append_tail(Bytes(16, 0));
  s.file = w.build();
  return s;
}

class ScenarioFiles : public ::testing::Test {
protected:
  static constexpr std::uint32_t kLoad = 0x20000;

  // Constructed before log, so messages from building the thread fall outside the capture and the
  // check for an empty event list in NotAScenarioIsLeftAlone concerns the call alone.
  VmThread thread = construct_root_vm_thread();
  testing::LogCapture log;
  Story s = story();

  // Variant 1 with legacy strings: the combination that rewrites.
  void legacy_variant_1() {
    thread.engine_variant = 1;
    thread.system81->lock()->text_mode = 0;
  }
  // Copies straight into the thread's buffer, so the caller has to keep offset + file.size()
  // inside the memory. Tests for addresses that do not translate or fit pass the file to the call
  // without coming through here.
  void load(std::uint32_t offset, const Bytes& file) {
    std::memcpy(thread.memory.data() + offset, file.data(), file.size());
  }
  Bytes memory_at(std::uint32_t offset, std::size_t length) {
    return Bytes(thread.memory.data() + offset, thread.memory.data() + offset + length);
  }
  void open_function_table(std::uint32_t script_index) {
    // ASSERT_EQ returns from this helper only: if opening fails, the script index is not stored,
    // and the calling test is marked failed but carries on. The record length of 8 holds two
    // 32-bit words.
    ASSERT_EQ(Sys80_D0_RecordTableOpen(thread, kFunctionTableHandleOffset, 8)->as_int(), 0);
    platform::store_le<std::uint32_t>(thread.memory.data() + kLoadingScriptIndexOffset, script_index);
  }
  // The {script index, code address} record registered under a sub's name, if any.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> function_record(std::string_view name) {
    // Walks from the handle in memory to the table, from the name to its sequence number and from
    // there to the packed record, which unpacks into the 8 bytes the table was opened with. A
    // missing table or name gives nullopt instead of a failure, so tests can also assert that a
    // sub was not registered.
    const std::uint32_t handle = platform::load_le<std::uint32_t>(thread.memory.data() + kFunctionTableHandleOffset);
    const auto table = thread.record_tables.find(store_map_key(thread, handle));
    if (table == thread.record_tables.end()) return std::nullopt;
    const auto seq = find_record_key(table->second, name);
    if (!seq) return std::nullopt;
    Bytes record(8);
    unpack_byte_runs(table->second.records.at(*seq).packed, record);
    return std::pair{platform::load_le<std::uint32_t>(record.data()), platform::load_le<std::uint32_t>(record.data() + 4)};
  }
  // The capture is a parameter so that a test can search one opened for a single call and not find
  // the message of an earlier one. The text has to match exactly, and the first match is returned.
  static std::optional<testing::CapturedEvent> event_in(const testing::LogCapture& capture,
                                                        const std::string& message) {
    for (const auto& e : capture.events())
      if (e.message == message) return e;
    return std::nullopt;
  }
  std::optional<testing::CapturedEvent> event(const std::string& message) { return event_in(log, message); }
  std::string shadow_text(std::uint32_t offset) {
    const VmValue* v = thread.shadow_values.find(offset);
    // The marker keeps a missing or non-string value distinct from a stored empty string.
    return v && v->is_str() ? v->as_str().str() : std::string("<none>");
  }
};

TEST_F(ScenarioFiles, Variant1RecodesInPlaceRegistersTheImageStringsAndSubs) {
  legacy_variant_1();
  open_function_table(7);
  load(kLoad, s.file);
  // Taken after the function table is open, so the difference checked below counts only blocks
  // that preprocessing itself allocates.
  const std::size_t blocks_before = allocation_count(thread);
  ASSERT_TRUE(preprocess_loaded_scenario(thread, "scene01.tcs", kLoad, s.file));

  // In place: the recoded text, its NUL, and zeros up to the old NUL; nothing past it changes.
  EXPECT_EQ(memory_at(kLoad + s.ai_at, 7), (Bytes{0x82, 0xA0, 0x82, 0xA2, 0, 0, 0}));
  EXPECT_EQ(memory_at(kLoad + s.cafe_at, 6), (Bytes{'c', 'a', 'f', '?', 0, 0}));
  EXPECT_EQ(memory_at(kLoad + s.plain_at, 6), bytes_of(std::string_view("plain\0", 6)));
  EXPECT_EQ(memory_at(kLoad + s.sjis_at, 3), bytes_of(std::string_view("\x82\xA0\0", 3)));
  EXPECT_EQ(thread.window1_mark, 0x100000u);
  EXPECT_EQ(thread.window2_mark, 0x100000u);

  ASSERT_EQ(thread.scenario_images.size(), 1u);
  const ScenarioImage& image = thread.scenario_images[0];
  EXPECT_EQ(image.script_name, "scene01.tcs");
  EXPECT_EQ(image.base, kLoad);
  EXPECT_EQ(image.code_start, s.code_offset);
  EXPECT_EQ(image.code_end, s.plain_at);  // the code ends where the strings start
  EXPECT_EQ(image.size, s.file.size());

  // Typed strings follow the recoded bytes (the second parse reads them as Shift_JIS).
  EXPECT_EQ(shadow_text(kLoad + s.plain_at), "plain");
  EXPECT_EQ(shadow_text(kLoad + s.ai_at), kAi);
  EXPECT_EQ(shadow_text(kLoad + s.sjis_at), "\xE3\x81\x82");
  EXPECT_EQ(shadow_text(kLoad + s.cafe_at), "<none>");  // a line text is no string reference

  // The subs, visible through the record-table lookup; one heap block carried both.
  EXPECT_EQ(function_record("intro"), (std::pair<std::uint32_t, std::uint32_t>{7, kLoad + s.code_offset + s.intro}));
  EXPECT_EQ(function_record("ending"), (std::pair<std::uint32_t, std::uint32_t>{7, kLoad + s.code_offset + s.ending}));
  EXPECT_EQ(allocation_count(thread), blocks_before + 1);

  const auto done = event("ScenarioLoadedFilePreprocess");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->target, "quillmere_vm::scenario");
  EXPECT_EQ(done->fields.at("base"), "0x00020000");
  // kAi and kCafe are the two recoded; "plain" is ASCII and kSjisA is Shift_JIS already. The three
  // direct strings are the pushed ones, and the seven commands are three pushes, one line and
  // three rets.
  EXPECT_EQ(done->fields.at("recoded_strings"), "2");
  EXPECT_EQ(done->fields.at("direct_strings"), "3");
  EXPECT_EQ(done->fields.at("registered_subs"), "2");
  EXPECT_EQ(done->fields.at("namespaces"), "1");
  EXPECT_EQ(done->fields.at("subs"), "2");
  EXPECT_EQ(done->fields.at("commands"), "7");
  EXPECT_EQ(done->fields.at("bytes"), std::to_string(s.file.size()));
  EXPECT_EQ(done->fields.at("code_start"), fmt::format("0x{:X}", s.code_offset));
}

TEST_F(ScenarioFiles, OneImagePerBaseAndName) {
  for (const auto& [name, address] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"a.tcs", kLoad}, {"b.tcs", kLoad}, {"a.tcs", 0x30000}, {"a.tcs", kLoad}}) {
    load(address, s.file);
    ASSERT_TRUE(preprocess_loaded_scenario(thread, name, address, s.file));
  }
  std::vector<std::pair<std::string, std::uint32_t>> images;
  for (const auto& image : thread.scenario_images) images.emplace_back(image.script_name, image.base);
  // The fourth call repeats the name and base of the first. The old entry goes and the new one is
  // appended, so {a, kLoad} moves from the front to the end; sharing only the name or only the
  // base replaces nothing.
  EXPECT_THAT(images, ElementsAre(std::pair<std::string, std::uint32_t>{"b.tcs", kLoad},
                                  std::pair<std::string, std::uint32_t>{"a.tcs", 0x30000},
                                  std::pair<std::string, std::uint32_t>{"a.tcs", kLoad}));
}

TEST_F(ScenarioFiles, OnlyVariants1And2WithLegacyStringsRewrite) {
  struct Case {
    std::uint8_t variant;
    std::uint8_t text_mode;
    bool rewrites;
  };
  // Text mode 2 depends on the variant: variant 1 keeps its UTF-8 strings, while variant 2
  // rewrites. Mode 0 rewrites under variant 1 but not under 0 or 3, so neither field decides
  // alone.
  const Case cases[] = {
      {0, 0, false}, {3, 0, false}, {1, 2, false},  // variant 1 in automatic mode runs on UTF-8 strings
      {2, 1, false}, {1, 0, true},  {2, 2, true},
  };
  for (const Case& c : cases) {
    VmThread t = construct_root_vm_thread();
    t.engine_variant = c.variant;
    t.system81->lock()->text_mode = c.text_mode;
    // Arbitrary values other than 0x100000, so a reset of the marks can be told from marks left
    // untouched.
    t.window1_mark = 5;
    t.window2_mark = 6;
    ASSERT_EQ(Sys80_D0_RecordTableOpen(t, kFunctionTableHandleOffset, 8)->as_int(), 0);
    std::memcpy(t.memory.data() + kLoad, s.file.data(), s.file.size());

    ASSERT_TRUE(preprocess_loaded_scenario(t, "s.tcs", kLoad, s.file));
    // The first byte is enough to tell: "あ" starts with 0x82 in Shift_JIS and with 0xE3 in UTF-8.
    const bool rewritten = t.memory[kLoad + s.ai_at] == 0x82;
    EXPECT_EQ(rewritten, c.rewrites) << int(c.variant) << "/" << int(c.text_mode);
    EXPECT_EQ(t.window1_mark, c.rewrites ? 0x100000u : 5u);
    EXPECT_EQ(t.window2_mark, c.rewrites ? 0x100000u : 6u);
    // Registration happens either way.
    EXPECT_EQ(t.scenario_images.size(), 1u);
    EXPECT_NE(t.shadow_values.find(kLoad + s.plain_at), nullptr);
    // The function table is the only one opened on this thread, so begin() is that table, and its
    // two keys are the two subs.
    EXPECT_EQ(t.record_tables.begin()->second.keys.size(), 2u);
  }
}

TEST_F(ScenarioFiles, FunctionTableNotOpen) {
  // Neither value refers to an open table, since this test opens none. The missing table costs
  // only the sub records: the call still succeeds and the image is still registered.
  for (const std::uint32_t handle : {0u, 99u}) {
    platform::store_le<std::uint32_t>(thread.memory.data() + kFunctionTableHandleOffset, handle);
    testing::LogCapture local;
    load(kLoad, s.file);
    ASSERT_TRUE(preprocess_loaded_scenario(thread, "s.tcs", kLoad, s.file));
    const auto warning = event_in(local, "TCS function table is not open");
    ASSERT_TRUE(warning) << handle;
    EXPECT_EQ(warning->level, platform::log::Level::Warn);
    EXPECT_EQ(warning->fields.at("subs"), "2");
    EXPECT_EQ(event_in(local, "ScenarioLoadedFilePreprocess")->fields.at("registered_subs"), "0");
    // Stays at 1 on the second pass too, because the same name and base replace the earlier image.
    EXPECT_EQ(thread.scenario_images.size(), 1u);
  }

  // A script without subs never looks at the function table.
  ScenarioWriter w;
  w.push_string("x");
  w.ret();
  w.append_tail(Bytes(28, 0));
  const Bytes no_subs = w.build();
  testing::LogCapture local;
  ASSERT_TRUE(preprocess_loaded_scenario(thread, "n.tcs", kLoad, no_subs));
  EXPECT_FALSE(event_in(local, "TCS function table is not open"));
  EXPECT_TRUE(event_in(local, "ScenarioLoadedFilePreprocess"));
}

TEST_F(ScenarioFiles, HeapWithoutRoomRegistersNothingAndWritesNothing) {
  open_function_table(3);
  // Exhaust the size class an 8-byte block comes from.
  while (heap_alloc(thread, 8) != 0) {
  }
  // Counted once the heap is full, so the failed attempt must leave it unchanged. heap_alloc
  // reports failure as 0, and a record written to that address would show up in the check of the
  // first eight bytes.
  const std::size_t blocks = allocation_count(thread);
  load(kLoad, s.file);
  ASSERT_TRUE(preprocess_loaded_scenario(thread, "s.tcs", kLoad, s.file));
  EXPECT_TRUE(event("TCS function table record block could not be allocated"));
  EXPECT_FALSE(function_record("intro"));
  EXPECT_EQ(allocation_count(thread), blocks);
  EXPECT_EQ(memory_at(0, 8), Bytes(8, 0));  // nothing went through address 0
}

TEST_F(ScenarioFiles, AddressesThatDoNotTranslateOrFit) {
  legacy_variant_1();
  // A load address that does not translate: no rewriting; the image base and the string keys are
  // 0xFFFFFFFF.
  ASSERT_TRUE(preprocess_loaded_scenario(thread, "s.tcs", 0x7FFFFFF0, s.file));
  EXPECT_EQ(thread.scenario_images.at(0).base, kInvalidOffset);
  // All three pushed strings end up under this one key, each replacing the one before, so the
  // string of the final sub is what remains.
  EXPECT_EQ(shadow_text(kInvalidOffset), "\xE3\x81\x82");  // the last string listed
  EXPECT_EQ(event("ScenarioLoadedFilePreprocess")->fields.at("recoded_strings"), "0");

  // Memory too short for the file at its load address; the script index is 0 when memory does not
  // reach its location.
  VmThread small = construct_vm_thread(MemoryBuffer::zeroed(0x30000), {});
  small.engine_variant = 1;
  small.system81->lock()->text_mode = 0;
  ASSERT_EQ(Sys80_D0_RecordTableOpen(small, kFunctionTableHandleOffset, 8)->as_int(), 0);
  // Leaves 16 bytes up to the end of memory. The address itself translates, so unlike the case
  // above the image keeps its real base and only the rewriting is skipped.
  const std::uint32_t near_end = 0x30000 - 0x10;
  testing::LogCapture local;
  ASSERT_TRUE(preprocess_loaded_scenario(small, "s.tcs", near_end, s.file));
  EXPECT_EQ(event_in(local, "ScenarioLoadedFilePreprocess")->fields.at("recoded_strings"), "0");
  EXPECT_EQ(small.window1_mark, 0x100000u);  // reset before the fit check
  EXPECT_EQ(small.scenario_images.at(0).base, near_end);
  const RecordTable& table = small.record_tables.begin()->second;
  Bytes record(8);
  unpack_byte_runs(table.records.at(*find_record_key(table, "intro")).packed, record);
  EXPECT_EQ(platform::load_le<std::uint32_t>(record.data()), 0u);
  // The address is computed from the base alone, so the sub is registered although the file was
  // never copied into this memory.
  EXPECT_EQ(platform::load_le<std::uint32_t>(record.data() + 4), near_end + s.code_offset + s.intro);
}

TEST_F(ScenarioFiles, NotAScenarioIsLeftAlone) {
  const Bytes other = bytes_of("TalvexCompiledScriptVer1.01 and some more bytes after it to be long");
  load(kLoad, other);
  // True here means that nothing failed, not that a scenario was found; the empty image list and
  // log show that the bytes were passed over.
  ASSERT_TRUE(preprocess_loaded_scenario(thread, "x", kLoad, other));
  EXPECT_TRUE(thread.scenario_images.empty());
  EXPECT_TRUE(log.events().empty());
}

TEST_F(ScenarioFiles, RecodeAfterAFileRead) {
  load(kLoad, s.file);
  EXPECT_EQ(recode_read_scenario(thread, kLoad, s.file), 0u);  // variant 0
  legacy_variant_1();
  Bytes no_magic = s.file;
  // One flipped bit in the header is enough for the file not to count as a scenario. The variant
  // is already set to rewrite here, so the 0 comes from the header and not from the mode.
  no_magic[3] ^= 1;
  EXPECT_EQ(recode_read_scenario(thread, kLoad, no_magic), 0u);
  EXPECT_EQ(recode_read_scenario(thread, kLoad, Bytes(s.file.begin(), s.file.begin() + 27)), 0u);
  EXPECT_EQ(recode_read_scenario(thread, kLoad, s.file), 2u);
  EXPECT_EQ(memory_at(kLoad + s.ai_at, 4), (Bytes{0x82, 0xA0, 0x82, 0xA2}));
  // This entry point only rewrites strings; unlike preprocess_loaded_scenario it registers no
  // image.
  EXPECT_TRUE(thread.scenario_images.empty());
  // Recoded text is Shift_JIS: a second pass finds nothing to do.
  EXPECT_EQ(recode_read_scenario(thread, kLoad, memory_at(kLoad, s.file.size())), 0u);
}

TEST(RecodeUtf8Literal, LegacyBytesAndPartialText) {
  using script::TextEncoding;
  struct Case {
    std::string_view literal;
    TextEncoding target;
    // nullopt means the literal stays as it is, which is different from a result that happens to
    // equal the input.
    std::optional<Bytes> result;
  };
  const Case cases[] = {
      {"plain", TextEncoding::ShiftJis, std::nullopt},
      {"\x82\xA0", TextEncoding::ShiftJis, std::nullopt},  // already legacy bytes
      {"\xE3\x81\x82", TextEncoding::Utf8, std::nullopt},
      {"\xE3\x81\x82", TextEncoding::ShiftJis, Bytes{0x82, 0xA0}},
      {"a\xC3\xA9", TextEncoding::ShiftJis, Bytes{'a', '?'}},
      {"\xD0\x96", TextEncoding::Windows1251, Bytes{0xC6}},
      {"\xE3\x81\x82\xE3\x81", TextEncoding::ShiftJis, std::nullopt},  // not valid UTF-8 as a whole
      {"\xE4\xB8\x80", TextEncoding::Gbk, Bytes{0xD2, 0xBB}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(recode_utf8_literal(bytes_of(c.literal), c.target), c.result) << c.literal;
}

// A source is moved only when the count is exactly 100, its remainder modulo 8 is 2 and the words
// at +0, +6 and +10 are in range: at least 0x1000000, at most 0x1000 and at most 0x10000. It then
// advances by 6 to the next multiple of 8, as 0x1002 does to 0x1008, and so points at the second
// word.
TEST(ScenarioDescriptorCopyAlign, OnlyMatchingHundredByteCopies) {
  VmThread thread = construct_root_vm_thread();
  testing::LogCapture log;
  const auto words = [&](std::uint32_t s, std::uint32_t w0, std::uint32_t w6, std::uint32_t w10) {
    platform::store_le<std::uint32_t>(thread.memory.data() + s, w0);
    platform::store_le<std::uint32_t>(thread.memory.data() + s + 6, w6);
    platform::store_le<std::uint32_t>(thread.memory.data() + s + 10, w10);
  };
  // The bounds are inclusive, so this row must pass; the rows after it each break a single
  // condition.
  words(0x1002, 0x1000000, 0x1000, 0x10000);  // all three at their bounds
  words(0x2002, 0xFFFFFF, 0x10, 0x10);        // first word too small
  words(0x3002, 0x2000000, 0x1001, 0x10);     // second too large
  words(0x4002, 0x2000000, 0x10, 0x10001);    // third too large
  words(0x5006, 0x2000000, 0x10, 0x10);       // remainder 6
  struct Case {
    std::uint32_t source;
    std::uint32_t count;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {0x1002, 100, 0x1008}, {0x1002, 99, 0x1002}, {0x1002, 101, 0x1002}, {0x2002, 100, 0x2002},
      {0x3002, 100, 0x3002}, {0x4002, 100, 0x4002}, {0x5006, 100, 0x5006},
      {0x7FFFFFF2, 100, 0x7FFFFFF2},  // unreadable: the source as it is
  };
  for (const Case& c : cases)
    EXPECT_EQ(scenario_descriptor_copy_align(thread, c.source, c.count), c.expected) << std::hex << c.source;
  // Eight calls leave one event, because only the adjusted copy is logged. Its first and second
  // fields are the words at +6 and +10, not the one at +0.
  ASSERT_EQ(log.count("ScenarioDescriptorCopyAlign"), 1u);
  const auto e = log.events().back();
  EXPECT_EQ(e.target, "quillmere_vm::records");
  EXPECT_EQ(e.fields.at("src"), "0x00001002");
  EXPECT_EQ(e.fields.at("adjusted"), "0x00001008");
  EXPECT_EQ(e.fields.at("first"), "0x00001000");
  EXPECT_EQ(e.fields.at("second"), "0x00010000");
}

}  // namespace
}  // namespace quillmere::vm
