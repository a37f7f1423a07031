// Measuring text for scripts through the text-measure graph call: statuses, half and full advances in
// the game encoding and in UTF-8, translations, and the zero-width characters.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillmere-vm/src/native/measure_text.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::steps_config;
using testing::thread_running;

constexpr std::uint32_t kText = 0x1000;
constexpr std::uint32_t kOut = 0x2000;

struct Measured {
  std::int32_t result;
  std::uint32_t written;  // the dword at the output address (0xDEADBEEF when untouched)
  std::size_t dispatched;
};

// Runs Graph91 0x9B on `text` (raw bytes in VM memory) with slot 1 registered and spacing 2.
Measured measure(const std::string& text, std::uint8_t text_mode, std::int32_t slot, std::int32_t size,
                 std::int32_t scale, FakeRuntime& runtime) {
  runtime.font_slots = {1};
  runtime.spacing = 2;
  VmThread thread = thread_running(fmt::format(
      "push_dword {}\npush_dword {}\npush_dword {}\npush_dword {}\npush_dword {}\npush_byte 0\npush_byte 0\n"
      "grp2 0x9B\nret",
      kOut, kText, slot, size, scale));
  thread.system81->lock()->text_mode = text_mode;
  for (std::size_t i = 0; i <= text.size(); ++i)  // the raw bytes and a NUL
    EXPECT_TRUE(write_vm_int(thread, kText + static_cast<std::uint32_t>(i), 0,
                             i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0));
  EXPECT_TRUE(write_vm_int(thread, kOut, 2, 0xDEADBEEF));
  (void)run_scheduler_pass(thread, runtime, steps_config(100));
  Measured m{};
  EXPECT_EQ(thread.value_stack.size(), 1u);
  m.result = thread.value_stack.empty() ? -999 : thread.value_stack.back().as_int();
  m.written = *read_vm_int(thread, kOut, 2);
  m.dispatched = runtime.calls.size();
  return m;
}

TEST(MeasureText, StatusesAndWidths) {
  struct Case {
    const char* what;
    std::string text;
    std::uint8_t text_mode;  // 0 Shift_JIS, 1 UTF-8
    std::int32_t slot, size, scale;
    std::int32_t result;
    std::uint32_t written;
  };
  const std::uint32_t untouched = 0xDEADBEEF;
  const std::vector<Case> cases = {
      // size 20 at 100 %: half 10, full 20, each plus spacing 2; the last spacing is not counted.
      {"Shift_JIS: a half and a full character", "A\x82\xA0", 0, 1, 20, 100, 0, 12 + 22 - 2},
      {"Shift_JIS: a lead byte before the end counts as half", "AB\x82", 0, 1, 20, 100, 0, 3 * 12 - 2},
      {"scale halves the advances", "\x82\xA0", 0, 1, 20, 50, 0, 12 - 2},
      {"UTF-8: a combining mark takes no room", "e\xCC\x81\xE3\x81\x82", 1, 1, 20, 100, 0, 12 + 22 - 2},
      {"UTF-8: half-width katakana", "\xEF\xBD\xB1", 1, 1, 20, 100, 0, 12 - 2},
      {"empty text", "", 0, 1, 20, 100, 0, static_cast<std::uint32_t>(-2)},
      {"unregistered font slot", "A", 0, 2, 3, 10, static_cast<std::int32_t>(kMeasureNoFont), untouched},
      {"size below 4", "A", 0, 1, 3, 100, static_cast<std::int32_t>(kMeasureBadSize), untouched},
      {"size above 200", "A", 0, 1, 201, 10, static_cast<std::int32_t>(kMeasureBadSize), untouched},
      {"scale below 25", "A", 0, 1, 20, 24, static_cast<std::int32_t>(kMeasureBadScale), untouched},
      {"scale above 200", "A", 0, 1, 20, 201, static_cast<std::int32_t>(kMeasureBadScale), untouched},
  };
  for (const Case& c : cases) {
    FakeRuntime runtime;
    const Measured m = measure(c.text, c.text_mode, c.slot, c.size, c.scale, runtime);
    EXPECT_EQ(m.result, c.result) << c.what;
    EXPECT_EQ(m.written, c.written) << c.what;
    EXPECT_EQ(m.dispatched, 0u) << c.what;  // served by the interpreter, never forwarded
  }
}

TEST(MeasureText, ATranslationIsMeasuredByCharacters) {
  FakeRuntime runtime;
  runtime.translations["あい"] = "Hi!";
  // Two full-width characters in the game encoding become three half-width ones.
  const Measured m = measure("\x82\xA0\x82\xA2", 0, 1, 20, 100, runtime);
  EXPECT_EQ(m.written, 3u * 12 - 2);
}

TEST(MeasureText, CharacterAdvances) {
  struct Case {
    char32_t c;
    std::int32_t advance;  // with spacing 1, half 10, full 20
  };
  for (const Case& c : std::vector<Case>{{U'A', 11}, {0x0301, 0}, {0x05BF, 0}, {0x0E31, 0}, {0xFEFF, 0},
                                         {0x200B, 0}, {0x08FF, 11}, {0x0900, 21}, {0x0E01, 11}, {0x1E00, 11},
                                         {0x3042, 21}, {0xFB1D, 11}, {0xFF71, 11}, {0xFFA0, 21}, {0x1F600, 21}})
    EXPECT_EQ(character_advance(c.c, 1, 10, 20), c.advance) << std::hex << static_cast<std::uint32_t>(c.c);
}

}  // namespace
}  // namespace quillmere::vm
