/*
 * Pins the archive format's rules for magics, names and budgets with inputs paired to their
 * expected results. Raw bytes are fed to the sniffing and name decoding, and text to the key and
 * overlay functions. The two key functions are the ones archive sets use for lookup, so a changed
 * expectation here also changes which resource or archive a name finds. The tests share no state
 * and can run in any order.
 */
#include "quillmere-archive/src/archive_format.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-archive/src/archive_error.hpp"
#include "quillmere-archive/tests/archive_test_support.hpp"

namespace quillmere::archive {
namespace {

using testing::Bytes;
using testing::bytes_of;

// The longer magic needs all twelve of its bytes and the shorter one eight, with trailing data
// ignored. The near misses differ by one letter, by case or by a missing last byte.
TEST(ArchiveFormat, SniffsOnlyTheTwoMagics) {
  struct Case {
    std::string prefix;
    std::optional<ArchiveKind> kind;
  };
  const Case cases[] = {
      {"TALVEX ARC20", ArchiveKind::Arc20},
      {"TALVEX ARC20 and more", ArchiveKind::Arc20},
      {"TALVEX ARC2", std::nullopt},      // 11 bytes
      {"PackFile", ArchiveKind::PackFile},  // 8 bytes suffice
      {"PackFile\xff\x00\x13?", ArchiveKind::PackFile},  // bytes 8..11 are not examined
      {"PackFilf    ", std::nullopt},
      {"packFile    ", std::nullopt},
      {"PackFil", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_archive_kind(bytes_of(c.prefix)), c.kind) << c.prefix;
}

// Resource keys keep their folders and only turn backslashes into slashes and fold case. Archive
// keys keep just the last non-empty piece: "/game/data/Voice.arc/" splits into game, data and
// Voice.arc, giving "voice.arc".
TEST(ArchiveFormat, KeyNormalisations) {
  EXPECT_EQ(normalize_resource_key("BG\\Title.PNG"), "bg/title.png");
  EXPECT_EQ(normalize_resource_key("bg/title.PNG"), "bg/title.png");
  EXPECT_EQ(normalize_resource_key("\\\\A//B "), "//a//b ");              // nothing trimmed or collapsed
  EXPECT_EQ(normalize_resource_key("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // only ASCII letters fold

  EXPECT_EQ(archive_name_key("DATA\\Sysgrp.ARC"), "sysgrp.arc");
  EXPECT_EQ(archive_name_key("sysgrp.arc"), "sysgrp.arc");
  EXPECT_EQ(archive_name_key("/game/data/Voice.arc/"), "voice.arc");
  EXPECT_EQ(archive_name_key("a\\/\\"), "a");
  EXPECT_EQ(archive_name_key("/\\/"), "/\\/");  // no piece at all: the whole text
  EXPECT_EQ(archive_name_key(""), "");
}

// The number is the overlay's rank: 0 for a plain name, 1 for en and 2 for e2. The stem keeps its
// case while the extension comes back in lower case, so "SysPrg.E2.ARC" gives "SysPrg.arc". Tags
// such as cn or t2 yield no base at all.
TEST(ArchiveFormat, OverlayBaseNames) {
  struct Case {
    std::string name;
    std::optional<OverlayBase> base;
  };
  const Case cases[] = {
      {"SysPrg.E2.ARC", OverlayBase{"SysPrg.arc", 2}},
      {"sysprg.en.arc", OverlayBase{"sysprg.arc", 1}},
      {"data.arc", OverlayBase{"data.arc", 0}},
      {"data.cn.arc", std::nullopt},
      {"data.C2.arc", std::nullopt},
      {"data.t2.ARC", std::nullopt},
      {".tc.arc", std::nullopt},
      {"tc.arc", OverlayBase{"tc.arc", 0}},
      {"data.cn.arc.bak", OverlayBase{"data.cn.arc.bak", 0}},
      {"readme.txt", OverlayBase{"readme.txt", 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(overlay_archive_base_name(c.name), c.base) << c.name;

  // Only the last path piece is compared, ignoring case and after the overlay tag is removed.
  // "game/" ends in an empty file name and so does not match. The \xff name is not valid UTF-8 and
  // fails even against its own bytes.
  EXPECT_TRUE(archive_name_matches_base("game/SYSPRG.E2.arc", "sysprg.ARC"));
  EXPECT_TRUE(archive_name_matches_base("sysgrp.arc", "SysGrp.arc"));
  EXPECT_FALSE(archive_name_matches_base("game/data.cn.arc", "data.arc"));
  EXPECT_FALSE(archive_name_matches_base("game/", "game"));
  EXPECT_FALSE(archive_name_matches_base(std::filesystem::path("game/\xff.arc"), "\xff.arc"));
}

// The message gives the label, the value and then the limit; the archive set tests compare this
// text whole.
TEST(ArchiveFormat, BudgetCheckPassesAtTheLimit) {
  EXPECT_TRUE(check_archive_budget(10, 10, "archive count"));
  auto over = check_archive_budget(11, 10, "archive count");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "parse error: resource budget exceeded (archive count): 11 > 10");
}

// The encodings overlap, so the order in which they are tried decides the result, and a reordering
// shows up as a changed row. In the last row 0x20 cannot follow the lead byte 0x81, so the lead
// becomes U+FFFD and the space survives.
TEST(ArchiveNames, DecodingCascade) {
  struct Case {
    const char* what;
    Bytes raw;
    std::string text;
  };
  const Case cases[] = {
      {"ascii", bytes_of("bg\\Title.png"), "bg\\Title.png"},
      {"utf-8", bytes_of("\xE8\x83\x8C\xE6\x99\xAF.png"), "\xE8\x83\x8C\xE6\x99\xAF.png"},
      {"shift_jis", {0x94, 0x77, 0x8C, 0x69, '.', 'p', 'n', 'g'}, "\xE8\x83\x8C\xE6\x99\xAF.png"},  // 背景.png
      // Katakana bytes pair up as Korean when EUC-KR takes them (0xB1 0xB2 is a hangul syllable); a
      // lone one falls through to the Shift_JIS text.
      {"shift_jis halfwidth katakana", {'x', 0xB1}, "x\xEF\xBD\xB1"},                            // xｱ
      {"katakana that is hangul", {0xB1, 0xB2}, "\xEA\xB5\x89"},                                  // 굉
      {"euc-kr hangul", {0xC7, 0xD1, 0xB1, 0xDB}, "\xED\x95\x9C\xEA\xB8\x80"},                    // 한글
      {"windows-1251", {0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // Привет
      {"gbk", {0xBC, 0xF2, 0xCC, 0xE5}, "\xE7\xAE\x80\xE4\xBD\x93"},                              // 简体
      {"utf-16le with mark", {0xFF, 0xFE, 0x42, 0x30, 0xA2, 0x30}, "\xE3\x81\x82\xE3\x82\xA2"},   // あア
      {"lenient shift_jis", {0x81, 0x20}, "\xEF\xBF\xBD "},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_archive_name(c.raw), c.text) << c.what;
}

}  // namespace
}  // namespace quillmere::archive
