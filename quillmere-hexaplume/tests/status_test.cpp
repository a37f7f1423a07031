/*
 * Checks that an engine error text maps to one numeric code, and that the stored last-error text
 * is cleaned, cut to length and kept apart per thread. The first test runs a table of messages
 * through the classifier. The second writes with set_last_error and reads back with last_error, so
 * an expectation there depends on the write before it.
 */
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quillmere-hexaplume/src/status.hpp"

namespace {

using quillmere::hexaplume::classify_engine_error;
using quillmere::hexaplume::last_error;
using quillmere::hexaplume::set_last_error;

TEST(ClassifyEngineError, FirstMatchingGroupDecides) {
  struct Case {
    const char* text;
    std::int32_t code;
  };
  // Some texts fit more than one group, and those rows pin the order: "font access denied" gives
  // -5, while "font and audio" gives -6. Case matters too, since "theVMx" gives -9 but "vm" falls
  // to -4.
  const Case cases[] = {
      {"host_policy:120:0", -5},
      {"io error: permission denied", -5},
      {"resource and user roots missing", -5},
      {"unsupported font format", -10},
      {"font access denied", -5},
      {"glyph cache full", -6},
      {"invalid/stale surface", -7},
      {"no adapter", -7},
      {"GPU hung", -7},
      {"GLES device lost: the frame was not drawn", -7},
      {"GLES context could not be made current", -7},
      {"device lost", -7},
      {"audio suspend failed: busy", -8},
      {"VM stopped: UnknownOpcode", -9},
      {"theVMx", -9},
      {"vm", -4},
      {"non-monotonic host clock", -4},
      {"", -4},
      {"font and audio", -6},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_engine_error(c.text), c.code) << c.text;
}

TEST(LastError, PerThreadWithoutNulsAndCutByCharacters) {
  // A new thread has stored nothing yet, so its text is empty whatever this thread holds.
  std::thread([] { EXPECT_STREQ(last_error(), ""); }).join();

  // The explicit length keeps the embedded NUL; a plain literal would end at it.
  set_last_error(std::string("a\0b", 3));
  EXPECT_STREQ(last_error(), "ab");

  set_last_error(std::string(20000, 'x'));
  EXPECT_EQ(std::string(last_error()).size(), 16384u);

  std::string three_byte;
  for (int i = 0; i < 20000; ++i) three_byte += "\xE3\x81\x82";  // あ
  set_last_error(three_byte);
  EXPECT_EQ(std::string(last_error()), three_byte.substr(0, 49152)) << "16,384 characters, 49,152 bytes";

  // Bytes that are not UTF-8 (a file's or the host's, quoted in a message) become U+FFFD, each a
  // character of its own; a JNI host reading the text would abort on them.
  const std::pair<std::string_view, std::string_view> unchecked[] = {
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xFF\xC0\x80 at byte offset 0", "\uFFFD\uFFFD\uFFFD at byte offset 0"},
      {"\xE3\x81", "\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& [given, stored] : unchecked) {
    set_last_error(given);
    EXPECT_EQ(std::string(last_error()), stored);
  }
  set_last_error(std::string(20000, '\xFF'));
  EXPECT_EQ(std::string(last_error()).size(), 16384u * 3) << "16,384 replacement characters";

  set_last_error("mine");
  std::thread([] {
    set_last_error("theirs");
    EXPECT_STREQ(last_error(), "theirs");
  }).join();
  EXPECT_STREQ(last_error(), "mine") << "another thread's failure leaves this thread's text";
}

}  // namespace
