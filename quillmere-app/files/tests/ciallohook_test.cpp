#include "quillmere-app/files/src/ciallohook.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere-app/files/src/evb.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/files/tests/fixtures/evb_writer.hpp"

namespace quillmere::app {
namespace {

using testing::PolicyFolders;
using testing::write_text;

std::vector<std::string> folders_of(std::string_view count_line) {
  const std::string text = "[FilePatch]\nEnable=1\n" + std::string(count_line) +
                           "\nPatchFolderName_0=a\nPatchFolderName_1=b\nPatchFolderName_2=c\n";
  return parse_ciallohook_ini("", "CialloHook.ini", text).patch_folders;
}

TEST(CialloHookIni, PatchFolderCount) {
  const std::vector<std::string> abc = {"a", "b", "c"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"PatchFolderCount=+3", abc}, {"PatchFolderCount = 3 ; c", abc}, {"patchfoldercount=3", abc},
      {"PatchFolderCount=-1", {}},  {"PatchFolderCount=+", {}},        {"PatchFolderCount=", {}},
      {"PatchFolderCount=3x", {}},  {"PatchFolderCount=2", {"a", "b"}}, {"PatchFolderCount=99999999999999999999", {}},
  };
  for (const auto& [line, folders] : cases) EXPECT_EQ(folders_of(line), folders) << line;

  std::string many = "[FilePatch]\nEnable=true\nPatchFolderCount=1000\n";
  for (int i = 0; i < 100; ++i) many += "PatchFolderName_" + std::to_string(i) + "=p" + std::to_string(i) + "\n";
  EXPECT_EQ(parse_ciallohook_ini("", "x", many).patch_folders.size(), 64u);

  const auto gap = parse_ciallohook_ini("", "x", "[FilePatch]\nEnable=1\nPatchFolderCount=3\nPatchFolderName_0=a\nPatchFolderName_2=c\n");
  EXPECT_EQ(gap.patch_folders, (std::vector<std::string>{"a", "c"}));
}

TEST(CialloHookIni, EnableValuesAndFirstEntryWins) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Enable=TRUE", true}, {"enable=1", true}, {"Enable=yes", false}, {"Enable=on", false},
      {"Enable=0\nEnable=1", false},
  };
  for (const auto& [line, on] : cases) {
    const std::string text = "[FilePatch]\n" + line + "\nPatchFolderCount=1\nPatchFolderName_0=p\n";
    EXPECT_EQ(parse_ciallohook_ini("", "x", text).patch_folders.size(), on ? 1u : 0u) << line;
  }
}

TEST(CialloHookIni, RelativePaths) {
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"tl", "patch\\ja", "tl/patch/ja"}, {"tl", "..\\patch", "patch"},     {"tl", "..\\..\\patch", std::nullopt},
      {"tl", "C:\\patch", std::nullopt},  {"tl", "\\patch", std::nullopt},  {"", " \"a/./b\" ", "a/b"},
      {"", "\"\"", std::nullopt},         {"", "a/..", std::nullopt},       {"x/y", "../z", "x/z"},
  };
  for (const auto& [base, value, path] : cases) EXPECT_EQ(resolve_patch_relative_path(base, value), path) << value;

  const auto config = parse_ciallohook_ini("tl", "tl/CialloHook.ini",
                                           "[FilePatch]\nEnable=1\nPatchFolderCount=2\nPatchFolderName_0=patch\\ja\n"
                                           "PatchFolderName_1=..\\..\\patch\n");
  EXPECT_EQ(config.patch_folders, (std::vector<std::string>{"tl/patch/ja"}));
  EXPECT_EQ(config.source, "tl/CialloHook.ini");
}

TEST(CialloHookIni, LinesAndSections) {
  const std::string text =
      "top=1\r\n"
      "word\n"
      "[\n"
      "[  FilePatch  ]\n"
      "Enable = 1   # comment\n"
      "[CodePage] ; not a header\n"
      "PatchFolderCount=1\n"
      "PatchFolderName_0 = a;b\n"
      "; Enable=0\n"
      "\xE3\x80\x80key\xE3\x80\x80=\xC2\xA0value\r\n";
  const auto entries = parse_ini_entries(text);
  EXPECT_EQ(entries, (std::vector<IniEntry>{{"", "top", "1"},
                                            {"FilePatch", "Enable", "1"},
                                            {"FilePatch", "PatchFolderCount", "1"},
                                            {"FilePatch", "PatchFolderName_0", "a"},
                                            {"FilePatch", "key", "value"}}));
  EXPECT_EQ(parse_ciallohook_ini("", "x", text).patch_folders, (std::vector<std::string>{"a"}));
  EXPECT_EQ(parse_ciallohook_ini("", "x", "; only\n# comments\n"), (CialloHookConfig{"x", {}, {}, {}, false}));
}

TEST(CialloHookIni, FontMapAndCodePage) {
  const auto font = [](std::string_view value) {
    return parse_ciallohook_ini("", "x", "[CialloHook]\nFont=" + std::string(value) + "\n").font;
  };
  EXPECT_EQ(font("font.TTF"), "font.TTF");
  EXPECT_EQ(font("fonts\\a.otf"), "fonts/a.otf");
  EXPECT_EQ(font("font.woff"), std::nullopt);
  EXPECT_EQ(font("\"font.ttf\""), std::nullopt);
  EXPECT_EQ(font("../font.ttf"), std::nullopt);

  const auto map = [](std::string_view enable) {
    return parse_ciallohook_ini("sub", "x", "[CialloHook]\nEnableCnJpMap=" + std::string(enable) + "\nCnJpMapJson=map.json\n")
        .cn_jp_map_json;
  };
  EXPECT_EQ(map("1"), "sub/map.json");
  EXPECT_EQ(map("0"), std::nullopt);

  const auto code_page = [](std::string_view from, std::string_view to) {
    return parse_ciallohook_ini("", "x", "[CodePage]\nEnable=1\nFromCodePage=" + std::string(from) +
                                             "\nToCodePage=" + std::string(to) + "\n")
        .code_page_932_as_utf8;
  };
  EXPECT_TRUE(code_page("932", "65001"));
  EXPECT_FALSE(code_page("0932", "65001"));
  EXPECT_FALSE(code_page("932", "CP_UTF8"));
}

TEST(CialloHookIni, TextDecoding) {
  const std::vector<std::uint8_t> utf16 = {0xFF, 0xFE, 'a', 0, '=', 0, 0x00, 0xD8, 'b', 0, 0x42};
  EXPECT_EQ(decode_config_text(utf16), "a=\xEF\xBF\xBD" "b");
  const std::vector<std::uint8_t> utf8 = {0xEF, 0xBB, 0xBF, 'a', 0xFF, 'b'};
  EXPECT_EQ(decode_config_text(utf8), "a\xEF\xBF\xBD" "b");
}

TEST(CialloHookIni, ReadFromTheGameFolderWithAndWithoutPolicy) {
  PolicyFolders folders("ciallohook-read");
  const std::string body = "[FilePatch]\nEnable=1\nPatchFolderCount=1\nPatchFolderName_0=p\n";
  std::u16string wide;
  for (char c : body) wide.push_back(static_cast<char16_t>(c));
  std::string utf16 = "\xFF\xFE";
  for (char16_t u : wide) utf16 += std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
  write_text(folders.game() / "tl" / "CialloHook.ini", utf16);
  std::string exact = body;
  exact.resize(kCialloHookMaxBytes, ' ');
  write_text(folders.game() / "exact" / "CialloHook.ini", exact);
  write_text(folders.game() / "over" / "CialloHook.ini", exact + " ");

  for (const bool policy : {false, true}) {
    const auto read = [&](std::string_view sub) {
      return policy ? read_ciallohook_ini_policy(folders.policy(), sub) : read_ciallohook_ini(folders.game(), sub);
    };
    const auto tl = read("tl");
    ASSERT_TRUE(tl) << policy;
    EXPECT_EQ(tl->patch_folders, (std::vector<std::string>{"tl/p"}));
    EXPECT_EQ(tl->source, "tl/CialloHook.ini");
    EXPECT_TRUE(read("exact")) << policy;
    EXPECT_FALSE(read("over")) << policy;
    EXPECT_FALSE(read("")) << policy;
  }
}

// The resource side of a policy: patch folders, then the package, then the game root.
TEST(PolicyOverlays, PatchFolderThenPackageThenRoot) {
  PolicyFolders folders("policy-overlays");
  write_text(folders.game() / "p1" / "both.txt", "patch");
  write_text(folders.game() / "p1" / "dir.txt" / "x", "a folder does not shadow");
  write_text(folders.game() / "both.txt", "root");
  write_text(folders.game() / "pkg.txt", "root");
  write_text(folders.game() / "dir.txt", "root");
  write_text(folders.game() / "only-root.txt", "root");
  FilePolicy policy = folders.policy();
  auto config = std::make_shared<CialloHookConfig>();
  config->patch_folders = {"missing", "p1"};
  policy.ciallohook_config = config;
  const std::vector<std::uint8_t> package = fixtures::write_evb_package(
      {fixtures::EvbNode::file("both.txt", {'e', 'v', 'b'}), fixtures::EvbNode::file("PKG.txt", {'e', 'v', 'b'})});
  policy.evb_package = open_evb_package(std::make_unique<platform::fs::MemoryReader>(package), "game.exe");
  ASSERT_TRUE(policy.evb_package);

  const auto read = [&](std::string_view path) {
    auto bytes = policy_read_file(policy, path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : testing::outcome(bytes);
  };
  EXPECT_EQ(read("mvk-resource/both.txt"), "patch");
  EXPECT_EQ(read("mvk-resource/pkg.txt"), "evb");
  EXPECT_EQ(read("mvk-resource/dir.txt"), "root");
  EXPECT_EQ(read("only-root.txt"), "root");

  EXPECT_EQ(policy_metadata(policy, "mvk-resource/both.txt"), (PolicyMetadata{5, false, true}));
  EXPECT_EQ(policy_metadata(policy, "mvk-resource/Pkg.TXT"), (PolicyMetadata{3, false, true}));
  EXPECT_EQ(policy_metadata(policy, "pkg.txt"), (PolicyMetadata{3, false, true}));
  EXPECT_EQ(resource_overlay_metadata(policy, "only-root.txt"), std::nullopt);
}

}  // namespace
}  // namespace quillmere::app
