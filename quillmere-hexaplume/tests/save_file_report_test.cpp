// The save report: file names, save times, title excerpts, the encoding and font choices, and the
// plugin slot's copy rule. Save files are written here byte by byte; fonts by our TrueType writer.

#include "quillmere-hexaplume/src/android_plugin/save_file_report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/text/charset.hpp"
#include "quillmere-app/files/tests/fixtures/game_folder_writer.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/tests/fixtures/truetype_writer.hpp"

namespace quillmere::hexaplume::plugin {
namespace {

using archive::fixtures::ScratchDir;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::ordered_json;
namespace text = platform::text;

// The fields stand in the order of the file's record, with the day of the week between month and
// day. In kMarch5 the 2 is therefore the weekday and the 5 is the day.
struct Time {
  std::uint16_t year, month, day_of_week, day, hour, minute, second, millisecond;
};

// A save slot file: the SYSTEMTIME record, then the title bytes and its NUL.
Bytes slot_file(const Time& t, std::string_view title = "", bool nul = true) {
  Bytes out;
  // Each value is written low byte first: 2024 is 0x07E8 and becomes E8 07. Eight values make 16
  // bytes, so the title starts at offset 16.
  for (const std::uint16_t v : {t.year, t.month, t.day_of_week, t.day, t.hour, t.minute, t.second, t.millisecond}) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  out.insert(out.end(), title.begin(), title.end());
  // Left out when a test needs an exact length, such as a file of 16 bytes or a title that runs
  // past its field.
  if (nul) out.push_back(0);
  return out;
}

// 5 March 2024 was a Tuesday, which is day 2 when Sunday is 0.
constexpr Time kMarch5{2024, 3, 2, 5, 7, 8, 9, 10};

// Gives the bytes a game would store for a UTF-8 text. A character the charset lacks fails the
// test, so a case cannot quietly run on substituted bytes.
std::string encoded(text::Charset charset, std::string_view utf8) {
  const text::EncodeResult result = text::encode(charset, utf8);
  EXPECT_FALSE(result.had_errors) << utf8;
  return {result.bytes.begin(), result.bytes.end()};
}

// Services that record what the report asked: a mount answered from a table, real FreeType faces.
struct FakeServices {
  std::map<std::string, app::GameFolderMount> folders;
  std::vector<std::string> mounted;
  // Starts from the real services and replaces only the mount. The lambda keeps a pointer to this
  // object, so the object must outlive the services it returns.
  SaveReportServices services() {
    SaveReportServices s = system_save_report_services();
    s.mount = [this](const std::string& folder) -> std::optional<app::GameFolderMount> {
      // Recorded before the lookup, so an attempt to mount an unknown folder is seen too.
      mounted.push_back(folder);
      const auto it = folders.find(folder);
      if (it == folders.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }
};

// Runs the report with no known game folder: a mount, if one is asked for, finds nothing. The
// request may be null.
ordered_json report(std::span<const std::uint8_t> bytes, const char* request) {
  FakeServices none;
  return save_inventory_json(bytes, parse_save_report_request(request), none.services());
}

// Built through the JSON writer so that backslashes in a name are escaped.
std::string request_for(std::string_view name) { return ordered_json{{"file_name", name}}.dump(); }

TEST(SaveFileReport, NamesKindsAndCanonicalPaths) {
  struct Case {
    std::string_view name;
    std::string_view kind;
    std::optional<std::string> path;
    std::optional<std::uint32_t> slot;
  };
  // Outer spaces go, backslashes become slashes and the folder name matches in any case. A slot
  // keeps the spelling of its file name, while the global file always comes out as MVK.gdb. Six
  // digits still make a slot number; with seven, a bare name is unknown, but under UserData it is
  // an ordinary user_data file.
  const Case cases[] = {
      {"UserData\\Save001.SUD", "slot", "UserData/Save001.SUD", 1},
      {"Save001.SUD", "slot", "UserData/Save001.SUD", 1},
      {"  userdata/save123456.sud ", "slot", "UserData/save123456.sud", 123456},
      {"MVK.GDB", "global", "MVK.gdb", std::nullopt},
      {"mvk.gdb", "global", "MVK.gdb", std::nullopt},
      {"Save1234567.sud", "unknown", std::nullopt, std::nullopt},
      {"UserData/Save1234567.sud", "user_data", "UserData/Save1234567.sud", std::nullopt},
      {"UserData/Save.sud", "user_data", "UserData/Save.sud", std::nullopt},
      {"UserData/Sub/Save001.sud", "user_data", "UserData/Sub/Save001.sud", std::nullopt},
      {"USERDATA/a/b/c/d/e/f", "user_data", "UserData/a/b/c/d/e/f", std::nullopt},  // seven components
      {"UserData/a/b/c/d/e/f/g", "unknown", std::nullopt, std::nullopt},            // eight
      {"UserData/../MVK.gdb", "unknown", std::nullopt, std::nullopt},
      {"..", "unknown", std::nullopt, std::nullopt},
      {"Other/Save001.sud", "unknown", std::nullopt, std::nullopt},
      {"MVK0001.cad", "unknown", std::nullopt, std::nullopt},
      {"", "unknown", std::nullopt, std::nullopt},
  };
  // One good file serves every name, so any difference in status comes from the name alone.
  const Bytes file = slot_file(kMarch5);
  for (const Case& c : cases) {
    const ordered_json r = report(file, request_for(c.name).c_str());
    EXPECT_EQ(r["kind"], c.kind) << c.name;
    // An absent path or slot is expected as a JSON null.
    EXPECT_EQ(r["canonical_path"], c.path ? ordered_json(*c.path) : ordered_json()) << c.name;
    EXPECT_EQ(r["slot"], c.slot ? ordered_json(*c.slot) : ordered_json()) << c.name;
    // An unknown name also gets the role "user_data"; only its kind and its status "damaged" tell
    // it apart.
    const std::string_view role = c.kind == "slot" ? "manual" : c.kind == "global" ? "global" : "user_data";
    EXPECT_EQ(r["role"], role) << c.name;
    EXPECT_EQ(r["status"], c.kind == "unknown" ? "damaged" : "ok") << c.name;
  }
  // The request's spelling without the underscore, used only when the first is absent.
  EXPECT_EQ(report(file, R"({"fileName":"MVK.gdb"})")["kind"], "global");
  // A file_name of the wrong type still counts as present, so the other spelling is not consulted
  // and the name stays unknown.
  EXPECT_EQ(report(file, R"({"file_name":7,"fileName":"MVK.gdb"})")["kind"], "unknown");
  // A null pointer, an empty text, broken JSON and JSON that is not an object all act like a
  // request without a name.
  for (const char* unusable : {static_cast<const char*>(nullptr), "", "[]", "{", "\"MVK.gdb\""})
    EXPECT_EQ(report(file, unusable)["kind"], "unknown") << (unusable ? unusable : "NULL");
}

// The epoch `date -u` gives for a time, in milliseconds; none when the tool cannot be run.
std::optional<std::int64_t> date_epoch_ms(const std::string& iso) {
  // The tool is a second source for the calendar arithmetic, so the test does not compare the
  // report with a copy of its own formula.
  const std::string command = "date -u -d '" + iso + "' +%s 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  // pclose stands first in the condition so that the pipe is closed even when nothing could be
  // read.
  if (::pclose(pipe) != 0 || !read) return std::nullopt;
  return std::stoll(line) * 1000;
}

TEST(SaveFileReport, SaveTimesAgreeWithTheSystemCalendar) {
  // 1990 and 2200 are the first and last years accepted. The weekday is not matched against the
  // date: 31 December 2200 is no Sunday, yet its 0 passes.
  const Time valid[] = {
      kMarch5,
      {1990, 1, 1, 1, 0, 0, 0, 0},
      {2200, 12, 0, 31, 23, 59, 59, 999},
      {2024, 2, 4, 29, 12, 0, 0, 0},   // leap day
      {2000, 2, 2, 29, 1, 2, 3, 4},    // a century that is a leap year
      {1999, 12, 5, 31, 23, 59, 59, 0},
  };
  for (const Time& t : valid) {
    const std::string iso = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                                        t.minute, t.second);
    const ordered_json r = report(slot_file(t), request_for("Save001.sud").c_str());
    EXPECT_EQ(r["saved_at"], iso);
    const std::optional<std::int64_t> seconds_ms = date_epoch_ms(iso);
    // Skipping ends the whole test, but only after saved_at, which needs no tool, has been checked
    // for this time.
    if (!seconds_ms) GTEST_SKIP() << "date(1) is not available";
    // date gives whole seconds, so the record's milliseconds are added: 1709622489 * 1000 + 10 =
    // 1709622489010 for kMarch5.
    EXPECT_EQ(r["saved_at_epoch_ms"], *seconds_ms + t.millisecond) << iso;
    EXPECT_EQ(r["saved_at_parts"], (ordered_json{{"year", t.year}, {"month", t.month}, {"day", t.day},
                                                 {"hour", t.hour}, {"minute", t.minute}, {"second", t.second},
                                                 {"millisecond", t.millisecond}}));
  }
  EXPECT_EQ(report(slot_file(kMarch5), request_for("Save001.sud").c_str())["saved_at_epoch_ms"], 1709622489010);
}

TEST(SaveFileReport, ImpossibleTimesGiveNoTimeAtAll) {
  // Each entry breaks one field and keeps the others in range, so a missing check shows up as
  // exactly one failing entry.
  const Time invalid[] = {
      {2024, 2, 0, 31, 0, 0, 0, 0},  // 31 February
      {2023, 2, 0, 29, 0, 0, 0, 0},  // not a leap year
      {2100, 2, 0, 29, 0, 0, 0, 0},  // a century that is not
      {2024, 4, 0, 31, 0, 0, 0, 0},
      {2024, 1, 0, 0, 0, 0, 0, 0},
      {1989, 12, 0, 31, 0, 0, 0, 0},
      {2201, 1, 0, 1, 0, 0, 0, 0},
      {2024, 0, 0, 1, 0, 0, 0, 0},
      {2024, 13, 0, 1, 0, 0, 0, 0},
      {2024, 1, 7, 1, 0, 0, 0, 0},  // day of the week
      {2024, 1, 0, 1, 24, 0, 0, 0},
      {2024, 1, 0, 1, 0, 60, 0, 0},
      {2024, 1, 0, 1, 0, 0, 60, 0},
  };
  for (const Time& t : invalid) {
    const ordered_json r = report(slot_file(t), request_for("Save001.sud").c_str());
    // A bad time does not make the file damaged. The three time values become null together, so a
    // reader does not meet half a date.
    EXPECT_EQ(r["status"], "ok");
    EXPECT_TRUE(r["saved_at"].is_null()) << r["saved_at"];
    EXPECT_TRUE(r["saved_at_parts"].is_null()) << t.year << "-" << t.month << "-" << t.day;
    EXPECT_TRUE(r["saved_at_epoch_ms"].is_null());
  }
  // Milliseconds are the exception: 5000 is cut to 999 and not refused, and nothing carries into
  // the seconds, so the epoch is 1704067200 * 1000 + 999.
  const ordered_json capped = report(slot_file({2024, 1, 0, 1, 0, 0, 0, 5000}), request_for("Save001.sud").c_str());
  EXPECT_EQ(capped["saved_at_parts"]["millisecond"], 999);
  EXPECT_EQ(capped["saved_at_epoch_ms"], 1704067200999);
}

TEST(SaveFileReport, SizesDecideTheStatusBeforeAnythingIsRead) {
  const std::string slot = request_for("Save001.sud");
  const ordered_json empty = report({}, slot.c_str());
  EXPECT_EQ(empty["status"], "damaged");
  // The kind comes from the name, so it is known even when the file has no bytes.
  EXPECT_EQ(empty["kind"], "slot");
  EXPECT_TRUE(empty["saved_at"].is_null());

  Bytes huge = slot_file(kMarch5, "Title");
  // The record and title at the front stay intact and zeros are added behind them. The nulls below
  // therefore come from the size and not from the content.
  huge.resize(kMaxSaveFileBytes + 1);
  const ordered_json oversized = report(huge, slot.c_str());
  EXPECT_EQ(oversized["status"], "damaged");
  EXPECT_TRUE(oversized["saved_at"].is_null());
  EXPECT_TRUE(oversized["excerpt"].is_null());
  // One byte less is exactly the limit, which is still accepted.
  huge.resize(kMaxSaveFileBytes);
  EXPECT_EQ(report(huge, slot.c_str())["excerpt"], "Title");

  // Sixteen bytes may carry a time but never a title; fewer carry neither.
  Bytes sixteen = slot_file(kMarch5, "", false);
  const ordered_json r16 = report(sixteen, slot.c_str());
  EXPECT_EQ(r16["saved_at"], "2024-03-05T07:08:09");
  EXPECT_TRUE(r16["excerpt"].is_null());
  EXPECT_TRUE(r16["encoding"].is_null());
  // Fifteen bytes cut the last field of the time record in half, so no time is read.
  sixteen.pop_back();
  EXPECT_TRUE(report(sixteen, slot.c_str())["saved_at"].is_null());
}

TEST(SaveFileReport, ExcerptsWithoutMarkup) {
  // The length limit depends on the tag. An ordinary one with 65 characters inside stays in the
  // text, while one that begins with R is still removed at 129 and stays at 130.
  const std::string ruby_tag = "<R" + std::string(127, 'x') + ">";  // 128 characters inside
  const std::string long_tag = "<" + std::string(65, 'x') + ">";
  const std::string long_ruby = "<R" + std::string(128, 'x') + ">";  // 129 inside: still a tag
  const std::string too_long_ruby = "<R" + std::string(129, 'x') + ">";
  struct Case {
    std::string title;
    std::optional<std::string> excerpt;
  };
  // A tab at either end is trimmed, but a control character left inside, such as the tab in
  // "tab\tinside" or 0x7F, drops the whole excerpt. A bracket pair with nothing inside and one
  // that is not closed both stay as text.
  const std::vector<Case> cases = {
      {"  Chapter 1\t", "Chapter 1"},
      {"<color=red>Red</color> end", "Red end"},
      {"a" + ruby_tag + "b", "ab"},
      {"a" + long_ruby + "b", "ab"},
      {"a" + too_long_ruby + "b", "a" + too_long_ruby + "b"},
      {"a" + long_tag + "b", "a" + long_tag + "b"},
      {"x<" + std::string(70, 'y'), "x<" + std::string(70, 'y')},  // no closing bracket
      {"<>keep", "<>keep"},
      {"a<<b>c", "ac"},  // the first "<" reaches the ">"
      {"<tag>", std::nullopt},  // nothing left
      {"   ", std::nullopt},
      {"tab\tinside", std::nullopt},
      {"line\x7F", std::nullopt},
      {std::string(300, 'z'), std::string(240, 'z')},  // 256 bytes looked at, 240 characters kept
  };
  for (const Case& c : cases) {
    const ordered_json r = report(slot_file(kMarch5, c.title), request_for("Save001.sud").c_str());
    EXPECT_EQ(r["excerpt"], c.excerpt ? ordered_json(*c.excerpt) : ordered_json()) << c.title;
  }
  // The title ends at byte 272 even without its NUL: 128 two-byte characters fill it.
  std::string hiragana;
  for (int i = 0; i < 128; ++i) hiragana += "\xE3\x81\x82";  // U+3042
  // 128 characters of two bytes fill 256 bytes, and 16 + 256 = 272, so TAIL begins just past the
  // title field. Reading on would show it in the excerpt. 128 characters also stay under the cap
  // of 240.
  const std::string title = encoded(text::Charset::ShiftJis, hiragana) + "TAIL";
  EXPECT_EQ(report(slot_file(kMarch5, title, false), request_for("Save001.sud").c_str())["excerpt"], hiragana);
}

TEST(SaveFileReport, AutomaticEncodingTriesShiftJisThenGbk) {
  const std::string japanese = encoded(text::Charset::ShiftJis, "第一章");
  const std::string chinese = encoded(text::Charset::Gbk, "这是中文标题");
  // Automatic choice tries Shift_JIS first, so the Chinese case only reaches GBK if its bytes are
  // invalid there. Without this check a change of sample text could make that case meaningless.
  ASSERT_FALSE(text::decode_strict(text::Charset::ShiftJis,
                                   {reinterpret_cast<const std::uint8_t*>(chinese.data()), chinese.size()}));
  struct Case {
    std::string title;
    const char* request;
    ordered_json excerpt;
    ordered_json encoding;
  };
  // A named encoding is reported even when the title cannot be decoded with it; the automatic
  // choice reports one only if it found a title. Names are trimmed and match in any case, and
  // GB18030 and cp936 are both reported as "gbk". An empty or non-string encoding behaves like the
  // automatic choice.
  const Case cases[] = {
      {japanese, R"({"file_name":"Save001.sud"})", "第一章", "shift_jis"},
      {chinese, R"({"file_name":"Save001.sud","encoding":" AUTO "})", "这是中文标题", "gbk"},
      {"\x81", R"({"file_name":"Save001.sud"})", nullptr, nullptr},
      {chinese, R"({"file_name":"Save001.sud","encoding":"sjis"})", nullptr, "shift_jis"},
      {chinese, R"({"file_name":"Save001.sud","encoding":"GB18030"})", "这是中文标题", "gbk"},
      {"\xB1", R"({"file_name":"Save001.sud","encoding":"cp936"})", nullptr, "gbk"},  // a lead byte alone
      {"", R"({"file_name":"Save001.sud","encoding":"gbk"})", nullptr, "gbk"},
      {"", R"({"file_name":"Save001.sud","encoding":""})", nullptr, nullptr},
      {"", R"({"file_name":"Save001.sud","encoding":3})", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const ordered_json r = report(slot_file(kMarch5, c.title), c.request);
    EXPECT_EQ(r["excerpt"], c.excerpt) << c.request;
    EXPECT_EQ(r["encoding"], c.encoding) << c.request;
  }
}

void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Halfwidth katakana A (U+FF71) is the byte 0xB1 in Shift_JIS.
constexpr std::string_view kHalfwidthA = "\xB1";
// The code point has the same number as the Shift_JIS byte 0xB1, and this is the character shown
// in place of the katakana when the font has a glyph only for it.
constexpr std::string_view kPlusMinus = "\xC2\xB1";        // U+00B1
constexpr std::string_view kHalfwidthAUtf8 = "\xEF\xBD\xB1";  // U+FF71

TEST(SaveFileReport, HalfwidthKatakanaFitsTheFont) {
  ScratchDir scratch("saves-font");
  // The three fonts separate the two conditions. The character changes only if the font lacks
  // U+FF71 and also has U+00B1; with both glyphs, or with neither, the katakana stays.
  const char16_t lacking[] = {u'A', 0x00B1};
  const char16_t having[] = {u'A', 0x00B1, 0xFF71};
  const char16_t neither[] = {u'A'};
  write_bytes(scratch / "lacking.ttf", fixtures::write_truetype_font(lacking));
  write_bytes(scratch / "having.ttf", fixtures::write_truetype_font(having));
  write_bytes(scratch / "neither.ttf", fixtures::write_truetype_font(neither));
  std::filesystem::create_directories(scratch / "folder.ttf");
  // Opening a FIFO for reading waits for a writer, and none appears in this test.
  ASSERT_EQ(::mkfifo((scratch / "pipe.ttf").c_str(), 0600), 0);  // must not block the report
  {
    // The font inside is the one that would cause the replacement, so an unchanged katakana proves
    // that the size limit kept it from being used. The stream closes with the block, before the
    // file is resized.
    std::ofstream big(scratch / "big.ttf", std::ios::binary);
    const Bytes font = fixtures::write_truetype_font(lacking);
    big.write(reinterpret_cast<const char*>(font.data()), static_cast<std::streamsize>(font.size()));
  }
  std::filesystem::resize_file(scratch / "big.ttf", kMaxReportFontBytes + 1);  // sparse

  const std::string title = "A" + std::string(kHalfwidthA);
  struct Case {
    std::string font;
    ordered_json face;
    std::string excerpt_tail;
  };
  // Only the first font changes the excerpt. A face that does not exist and a path that cannot be
  // used as a font leave the text as decoded.
  const Case cases[] = {
      {(scratch / "lacking.ttf").string(), nullptr, std::string(kPlusMinus)},
      {(scratch / "having.ttf").string(), nullptr, std::string(kHalfwidthAUtf8)},
      {(scratch / "neither.ttf").string(), nullptr, std::string(kHalfwidthAUtf8)},
      {(scratch / "lacking.ttf").string(), 1, std::string(kHalfwidthAUtf8)},  // no such face
      {(scratch / "missing.ttf").string(), nullptr, std::string(kHalfwidthAUtf8)},
      {(scratch / "folder.ttf").string(), nullptr, std::string(kHalfwidthAUtf8)},
      {(scratch / "pipe.ttf").string(), nullptr, std::string(kHalfwidthAUtf8)},
      {(scratch / "big.ttf").string(), nullptr, std::string(kHalfwidthAUtf8)},
  };
  for (const Case& c : cases) {
    // The added spaces must be gone again in the reported text_font.
    ordered_json request{{"file_name", "Save001.sud"}, {"text_font", " " + c.font + " "}};
    // The key is left out when no face is given, so the request does not carry an explicit null.
    if (!c.face.is_null()) request["text_font_face"] = c.face;
    const ordered_json r = report(slot_file(kMarch5, title), request.dump().c_str());
    EXPECT_EQ(r["excerpt"], "A" + c.excerpt_tail) << c.font;
    // The report repeats the font and face that were asked for, even when the file is missing or
    // has no such face.
    EXPECT_EQ(r["text_font"], c.font);
    EXPECT_EQ(r["text_font_face"], c.face);
  }

  // A relative font is found in the game folder, when one is given.
  FakeServices world;
  // The folder could be mounted, so the empty mount list below shows a choice not to and not a
  // failure. Encoding and font are both in the request.
  world.folders[scratch.path().string()] = {};
  const ordered_json request{{"file_name", "Save001.sud"}, {"game_root", scratch.path().string()},
                             {"encoding", "shift_jis"}, {"text_font", "lacking.ttf"}};
  const Bytes file = slot_file(kMarch5, title);
  const ordered_json r = save_inventory_json(file, parse_save_report_request(request.dump().c_str()), world.services());
  // The plus-minus sign can only come from lacking.ttf having been read, which proves that the
  // relative name was joined to the game folder.
  EXPECT_EQ(r["excerpt"], "A" + std::string(kPlusMinus));
  EXPECT_TRUE(world.mounted.empty()) << "nothing left to learn from the game";
}

TEST(SaveFileReport, TheGameFolderTellsTheEncodingAndTheFont) {
  app::GameFolderMount gbk_game;
  gbk_game.text_encoding = "GBK";
  gbk_game.text_font = app::MountTextFont{"fonts/game.ttf", "Game", "name table", 3};
  app::GameFolderMount sjis_game;
  sjis_game.text_encoding = "cp932";
  FakeServices world;
  world.folders["/games/gbk"] = gbk_game;
  world.folders["/games/sjis"] = sjis_game;

  const std::string chinese = encoded(text::Charset::Gbk, "中文");
  struct Case {
    ordered_json request;
    std::vector<std::string> mounted;
    ordered_json encoding, font, face;
  };
  // The request wins over the game folder, which is mounted only while the encoding or the font is
  // still open. A font named in the request does not take the game's face 3: its face stays null.
  // A face of -2 or 1.0 is dropped, while 2 is kept even without a font. A folder that fails to
  // mount leaves everything null.
  const Case cases[] = {
      {{{"game_root", " /games/gbk "}}, {"/games/gbk"}, "gbk", "fonts/game.ttf", 3},
      {{{"gameRoot", "/games/sjis"}}, {"/games/sjis"}, "shift_jis", nullptr, nullptr},
      {{{"game_root", "/games/sjis"}, {"text_font_face", 2}}, {"/games/sjis"}, "shift_jis", nullptr, 2},
      {{{"game_root", "/games/gone"}, {"text_font_face", -2}}, {"/games/gone"}, nullptr, nullptr, nullptr},
      {{{"game_root", "/games/gbk"}, {"encoding", "sjis"}}, {"/games/gbk"}, "shift_jis", "fonts/game.ttf", 3},
      {{{"game_root", "/games/gbk"}, {"text_font", "/f.ttf"}, {"text_font_face", 1.0}}, {"/games/gbk"}, "gbk",
       "/f.ttf", nullptr},
      {{{"game_root", "/games/gbk"}, {"text_font", "/f.ttf"}, {"encoding", "gbk"}}, {}, "gbk", "/f.ttf", nullptr},
      {{{"game_root", "   "}}, {}, nullptr, nullptr, nullptr},
  };
  // Copied, because the file name is added to each request inside the loop and the table is const.
  for (Case c : cases) {
    world.mounted.clear();
    c.request["file_name"] = "Save001.sud";
    // Since the title decodes in neither encoding, the reported encoding can only come from the
    // request or the game folder, not from detection.
    const Bytes file = slot_file(kMarch5, "\x81");  // no excerpt in either encoding
    const ordered_json r = save_inventory_json(file, parse_save_report_request(c.request.dump().c_str()), world.services());
    EXPECT_EQ(world.mounted, c.mounted) << c.request;
    EXPECT_EQ(r["encoding"], c.encoding) << c.request;
    EXPECT_EQ(r["text_font"], c.font) << c.request;
    EXPECT_EQ(r["text_font_face"], c.face) << c.request;
  }
  // The GBK bytes of this title, D6 D0 CE C4, are also valid Shift_JIS, where they read as four
  // halfwidth katakana. Automatic detection would stop there, so the right text shows that the
  // game's encoding was used.
  const ordered_json r = save_inventory_json(slot_file(kMarch5, chinese),
                                             parse_save_report_request(R"({"file_name":"Save001.sud","game_root":"/games/gbk"})"),
                                             world.services());
  EXPECT_EQ(r["excerpt"], "中文");
}

TEST(SaveFileReport, TheSlotThroughTheTableOnARealGameFolder) {
  ScratchDir scratch("saves-slot");
  app::fixtures::GameFolderWriter game(scratch / "game");
  const char16_t lacking[] = {u'A', 0x00B1};
  // The request names no font, so the Hook.ttf and face 0 expected below must be found in this
  // folder. The font lacks U+FF71 but has U+00B1.
  game.system_arc(".func main\n    ret\n").text_file("font_settings.txt", "").file("Hook.ttf", fixtures::write_truetype_font(lacking));
  const ordered_json request{{"file_name", "UserData\\Save001.SUD"}, {"game_root", game.root().string()}};
  // The tag is removed and the byte 0xB1 that remains is shown as the plus-minus sign, because of
  // the font above.
  const Bytes file = slot_file(kMarch5, "<R ruby>" + std::string(kHalfwidthA));
  // Compared as text, so the order of the keys is part of what is checked.
  const std::string want =
      R"({"format":"quillmere","kind":"slot","role":"manual","status":"ok","canonical_path":"UserData/Save001.SUD",)"
      R"("slot":1,"saved_at":"2024-03-05T07:08:09","saved_at_parts":{"year":2024,"month":3,"day":5,"hour":7,)"
      R"("minute":8,"second":9,"millisecond":10},"saved_at_epoch_ms":1709622489010,"excerpt":"±",)"
      R"("encoding":"shift_jis","text_font":"Hook.ttf","text_font_face":0})";

  const PluginTable* table = hx_android_engine_plugin_v1();
  // One byte more than the report, for the NUL. The filler makes any byte left unwritten show up
  // in the comparison.
  std::string dst(want.size() + 1, '#');
  const std::string text = request.dump();
  EXPECT_EQ(table->inspect_saves(file.data(), file.size(), text.c_str(), dst.data(), dst.size()),
            static_cast<std::int32_t>(want.size() + 1));
  EXPECT_EQ(dst, want + '\0');

  // A short buffer gets a cut report, never half a character, and the size it needs.
  for (const std::size_t capacity : {std::size_t{4}, want.find("±") + 2, want.find("±") + 3}) {
    // The sign takes two bytes, C2 B1, at some offset p. With capacity p + 2 there is room for p +
    // 1 bytes and the NUL, which would split it, so only p bytes are kept. With p + 3 it fits
    // whole. The result is the full size needed in each case.
    std::string small(capacity, '#');
    EXPECT_EQ(table->inspect_saves(file.data(), file.size(), text.c_str(), small.data(), small.size()),
              static_cast<std::int32_t>(want.size() + 1));
    const std::size_t kept = small.find('\0');
    ASSERT_NE(kept, std::string::npos);
    EXPECT_EQ(small.substr(0, kept), want.substr(0, kept));
    // Either the buffer is used up to its NUL, or one more byte is given up because the next one
    // is the C2 that begins the sign.
    EXPECT_TRUE(kept == capacity - 1 || (kept == capacity - 2 && want.substr(0, kept + 1).ends_with("\xC2"))) << capacity;
  }
  char one[1] = {'#'};
  // A null file pointer counts as an empty file whatever its length says, and a null request is
  // allowed. One byte of room holds just the NUL, and the result still tells the size needed.
  EXPECT_EQ(table->inspect_saves(nullptr, 5, nullptr, one, 1), 1 + static_cast<std::int32_t>(report({}, nullptr).dump().size()));
  EXPECT_EQ(one[0], '\0');
  // Without a buffer, or with no room even for the NUL, the call returns -1 and not a size.
  EXPECT_EQ(table->inspect_saves(file.data(), file.size(), text.c_str(), nullptr, 100), -1);
  EXPECT_EQ(table->inspect_saves(file.data(), file.size(), text.c_str(), one, 0), -1);
}

}  // namespace
}  // namespace quillmere::hexaplume::plugin
