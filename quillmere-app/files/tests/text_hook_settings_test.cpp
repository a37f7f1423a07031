/*
 * Checks how the text hook settings of a game folder are put together. FakeFolder keeps files in a
 * map and gives load_text_hook_settings a reader and the top-level names, so the loading tests
 * need no disk; they compare the characters, substitutions and font that come back, and the report
 * lines in text_hooks. The last test uses real folders for the mount's own reader, where a packed
 * file hides a loose one, and for the search through patch folders.
 */
#include "quillmere-app/files/src/text_hook_settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quillmere-app/files/src/ciallohook.hpp"
#include "quillmere-app/files/src/evb.hpp"
#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/files/tests/fixtures/evb_writer.hpp"
#include "quillmere-app/files/tests/fixtures/game_folder_writer.hpp"

namespace quillmere::app {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::bytes_of;

// Files by name; reads above the cap give nothing, as every real reader does.
struct FakeFolder {
  // The map sorts names by byte, so names() lists upper case before lower. Names with a slash are
  // readable but not listed.
  std::map<std::string, Bytes> files;
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : files)
      if (name.find('/') == std::string::npos) out.push_back(name);
    return out;
  }
  CompatFileReader reader() const {
    // The lambda holds this, so the folder must outlive the reader it gives out.
    return [this](std::string_view name, std::uint64_t cap) -> std::optional<Bytes> {
      const auto found = files.find(std::string(name));
      if (found == files.end() || found->second.size() > cap) return std::nullopt;
      return found->second;
    };
  }
  TextHookSettings load(const CialloHookConfig* config = nullptr) const {
    const std::vector<std::string> top = names();
    return load_text_hook_settings(reader(), top, config);
  }
};

// Little-endian UTF-16 that cycles through 50 units: by default from 'A' up to 'r', then 'A'
// again. That range has no surrogates, so one unit decodes to one character.
Bytes utf16(std::size_t units, char16_t first = u'A') {
  Bytes out;
  for (std::size_t i = 0; i < units; ++i) {
    const auto unit = static_cast<char16_t>(first + i % 50);
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return out;
}

TEST(TextHookSettings, SjisExtTable) {
  // The last value is the character count, 0 for a refused table. 3,422 units are 6,844 bytes, the
  // largest size taken; 6,846 is even but too long, 7 is short but odd. The lone surrogate DC00
  // still counts as a character beside 'A', giving 2.
  const std::vector<std::tuple<std::string, Bytes, std::size_t>> cases = {
      {"6,844 bytes", utf16(3422), 3422}, {"6,845 bytes", [] { Bytes b = utf16(3422); b.push_back(0); return b; }(), 0},
      {"6,846 bytes", utf16(3423), 0},    {"7 bytes", Bytes(7, 0x41), 0},
      {"lone surrogate", Bytes{0x00, 0xDC, 0x41, 0x00}, 2},
  };
  for (const auto& [name, bytes, count] : cases) {
    FakeFolder folder;
    folder.files["sjis_ext.bin"] = bytes;
    const TextHookSettings settings = folder.load();
    EXPECT_EQ(settings.tunnel_characters.size(), count) << name;
    EXPECT_EQ(settings.text_hooks.size(), count ? 1u : 0u) << name;
  }
  FakeFolder folder;
  folder.files["sjis_ext.bin"] = utf16(3422);
  // This mapping would give 3 characters, but the table takes precedence: its 3,422 stay and the
  // JSON file adds no report line.
  folder.files["UIF_Config.json"] =
      bytes_of(R"({"tunnel_decoder": {"enable": true, "mapping": "xyz"}})");
  const TextHookSettings settings = folder.load();
  ASSERT_EQ(settings.tunnel_characters.size(), 3422u);
  EXPECT_EQ(settings.tunnel_characters[0], U'A');
  EXPECT_EQ(settings.text_hooks, std::vector<std::string>{"sjis_ext.bin: 3422 tunnel characters"});
  // D83D DE00 is a pair and gives U+1F600. D800 has no low half after it, so it turns into U+FFFD
  // and the 'A' behind it is still decoded.
  EXPECT_EQ(decode_utf16_text(Bytes{0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xD8, 0x41, 0x00}),
            (std::vector<char32_t>{U'\U0001F600', 0xFFFD, U'A'}));
}

TEST(TextHookSettings, UifConfigAndCnJpMap) {
  FakeFolder folder;
  // A is a source twice, first for w and then for z, and the later target wins, so 4 positions
  // leave 3 substitutes. In resource_files the number and the missing file are passed over, and
  // FONT.TTF finds font.ttf despite the case, ahead of a.ttf.
  folder.files["uif_config.json"] = bytes_of(R"({
    "character_substitution": {"enable": true, "source_characters": "ABCA", "target_characters": "wxyz"},
    "tunnel_decoder": {"enable": true, "mapping": "甲乙"},
    "font_manager": {"enable": true, "resource_files": [3, "missing.ttf", "FONT.TTF", "a.ttf"]}})");
  folder.files["font.ttf"] = bytes_of("font bytes");
  folder.files["a.ttf"] = bytes_of("other");
  // Named by the configuration, this file applies although its enable is false. It is laid over
  // the first map: B changes from x to 1, Q is added, A and C stay, which makes 4.
  folder.files["map.json"] = bytes_of(R"({"character_substitution": {"enable": false,
    "source_characters": "BQ", "target_characters": "12"}})");
  CialloHookConfig config{"tl/CialloHook.ini", {"tl/p"}, "map.json", std::nullopt, true};
  const TextHookSettings settings = folder.load(&config);
  EXPECT_EQ(settings.character_substitution,
            (CharSubstitution{{U'A', U'z'}, {U'B', U'1'}, {U'C', U'y'}, {U'Q', U'2'}}));
  EXPECT_EQ(settings.tunnel_characters, (std::vector<char32_t>{U'甲', U'乙'}));
  ASSERT_TRUE(settings.hook_font);
  EXPECT_EQ(settings.hook_font->name, "font.ttf");
  EXPECT_EQ(settings.hook_font->bytes, bytes_of("font bytes"));
  EXPECT_EQ(settings.text_hooks, (std::vector<std::string>{"uif_config.json: 3 substitute characters",
                                                           "tl/CialloHook.ini: 1 patch folders, code page 932 read as UTF-8",
                                                           "CnJpMap map.json: 4 substitute characters",
                                                           "hook font font.ttf"}));
  EXPECT_EQ(apply_character_substitution("ABC-Q", settings.character_substitution), "z1y-2");
}

TEST(TextHookSettings, OnlyJsonTrueEnables) {
  for (const std::string_view value : {R"("true")", "1", "null"}) {
    FakeFolder folder;
    folder.files["uif_config.json"] = bytes_of(std::string(R"({"character_substitution": {"enable": )") +
                                               std::string(value) + R"(, "source_characters": "A", "target_characters": "B"}})");
    const TextHookSettings settings = folder.load();
    EXPECT_TRUE(settings.character_substitution.empty()) << value;
    EXPECT_TRUE(settings.text_hooks.empty()) << value;
  }
  FakeFolder empty_strings;
  empty_strings.files["uif_config.json"] = bytes_of(R"({"character_substitution": {"enable": true}})");
  EXPECT_EQ(empty_strings.load().text_hooks, std::vector<std::string>{"uif_config.json: 0 substitute characters"});
  FakeFolder broken;
  broken.files["uif_config.json"] = bytes_of("{not json");
  EXPECT_TRUE(broken.load().text_hooks.empty());
}

TEST(TextHookSettings, HookFontChoice) {
  FakeFolder hooked;
  // The file is empty: its presence is enough to let a top-level font be used without being named.
  // a.otf sorts first but is passed over, and b.TTF is the first name with a .ttf ending in either
  // case.
  hooked.files["font_settings.txt"] = {};
  hooked.files["b.TTF"] = bytes_of("b");
  hooked.files["a.otf"] = bytes_of("a");
  hooked.files["c.ttf"] = bytes_of("c");
  EXPECT_EQ(hooked.load().hook_font->name, "b.TTF");

  // A named candidate that does not exist leaves no font, even beside top-level fonts.
  CialloHookConfig config{"CialloHook.ini", {}, std::nullopt, "missing.ttf", false};
  const TextHookSettings missing = hooked.load(&config);
  EXPECT_FALSE(missing.hook_font);
  EXPECT_EQ(missing.text_hooks, std::vector<std::string>{"CialloHook.ini: 0 patch folders"});

  FakeFolder not_hooked;  // no font_settings.txt and no tunnel table: no fallback font
  not_hooked.files["a.ttf"] = bytes_of("a");
  EXPECT_FALSE(not_hooked.load().hook_font);
}

TEST(TextHookSettings, MountReaderAndPatchFolders) {
  testing::PolicyFolders folders("text-hooks-mount");
  fixtures::GameFolderWriter game(folders.game());
  game.text_file("Font.TTF", "loose font").text_file("shadowed.txt", "loose").text_file("sub/x.json", "{}");
  game.text_file("p1/data/bgm.arc", "patched").text_file("p2/data/bgm.arc", "second");
  // The last member maps lower-case names to the spelling on disk, which is how FONT.ttf reaches
  // Font.TTF below.
  MountContext context{folders.game(), nullptr, nullptr, {{"font.ttf", "Font.TTF"}, {"shadowed.txt", "shadowed.txt"}}};
  const auto text = [](const std::optional<Bytes>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("nothing");
  };
  EXPECT_EQ(text(read_mount_compat_file(context, "FONT.ttf", 100)), "loose font");
  // The file has 10 bytes, so a cap of 5 gives nothing, not a shortened read.
  EXPECT_EQ(text(read_mount_compat_file(context, "FONT.ttf", 5)), "nothing");
  EXPECT_EQ(text(read_mount_compat_file(context, "sub/x.json", 100)), "{}");
  EXPECT_EQ(text(read_mount_compat_file(context, "sub/../sub/x.json", 100)), "nothing");
  EXPECT_EQ(text(read_mount_compat_file(context, "unlisted.txt", 100)), "nothing");
  context.package = open_evb_package(std::make_unique<platform::fs::MemoryReader>(fixtures::write_evb_package(
                                         {fixtures::EvbNode::file("shadowed.txt", bytes_of("packed"))})),
                                     "game.exe");
  EXPECT_EQ(text(read_mount_compat_file(context, "shadowed.txt", 100)), "packed");

  EXPECT_EQ(find_patch_folder_file(context, "data\\bgm.arc"), std::nullopt);  // no hook configuration
  auto config = std::make_shared<CialloHookConfig>();
  config->patch_folders = {"p0", "p1", "p2"};
  context.ciallohook = config;
  // p0 does not exist and is passed over; p1 and p2 both have the file, and the earlier folder
  // wins.
  EXPECT_EQ(find_patch_folder_file(context, "data\\bgm.arc"), folders.game() / "p1" / "data/bgm.arc");
  // From p1 this would reach a real file, so the empty result comes from the .. component, not
  // from a missing file.
  EXPECT_EQ(find_patch_folder_file(context, "../p1/data/bgm.arc"), std::nullopt);
  EXPECT_EQ(find_patch_folder_file(context, "data"), std::nullopt);  // a folder stands in for nothing
}

}  // namespace
}  // namespace quillmere::app
