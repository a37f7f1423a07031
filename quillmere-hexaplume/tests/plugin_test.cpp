// The plugin layer: the table, the instance and plugin errors, the font chooser over folders of empty
// files named like the candidates, the launch plan, create on a fixture game, and the settings slots
// over a fake session.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillmere-app/host/src/host_json.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/android_plugin/font_chooser.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_create.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_settings.hpp"
#include "quillmere-hexaplume/src/session.hpp"
#include "quillmere-hexaplume/tests/fixtures/fake_session.hpp"
#include "quillmere-hexaplume/tests/fixtures/fixture_game.hpp"

namespace {

using namespace quillmere::hexaplume;
using namespace quillmere::hexaplume::plugin;
using quillmere::archive::fixtures::ScratchDir;
using fixtures::FakeRuntimeScript;
using fixtures::FakeSession;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A folder of empty files named like font candidates.
std::string font_folder(const ScratchDir& dir, const std::string& name, const std::vector<std::string>& files) {
  // The files have no content, so a choice made from this folder can rest on names alone. The
  // folder is returned as text because the chooser takes its folders as strings.
  const std::filesystem::path folder = dir / name;
  std::filesystem::create_directories(folder);
  for (const std::string& file : files) quillmere::archive::fixtures::write_fixture_file(folder / file, {});
  return folder.string();
}

// Cutting the path down to its last part frees the expectations from the scratch folder's
// location, and "none" stands for no choice.
std::string file_name(const std::optional<FontChoice>& choice) {
  return choice ? std::filesystem::path(choice->path).filename().string() : "none";
}

// An instance around a fake session; the instance owns the session from here on.
std::unique_ptr<PluginInstance> instance_over(FakeSession& session) {
  // The handle is released from the fake and given to a pointer with the session's own destroyer,
  // so exactly one owner destroys it. The callbacks are empty, so no host is called.
  return std::make_unique<PluginInstance>(std::unique_ptr<SessionHandle, SessionDestroyer>(session.handle.release()),
                                          HostCallbacks{}, false);
}

std::vector<std::string> sent(PluginInstance& instance, FakeRuntimeScript& script) {
  // The barrier comes before the snapshot so that settings already sent have reached the fake
  // engine. Clearing the record afterwards makes each call return just what was sent since the
  // last one.
  hxmvk_barrier(instance.session.get());
  std::vector<std::string> arguments = script.arguments_snapshot();
  script.configure([](FakeRuntimeScript& s) { s.arguments.clear(); });
  return arguments;
}

TEST(PluginTable, IsStaticVersionedAndLeavesItsGapsEmpty) {
  const PluginTable* table = hx_android_engine_plugin_v1();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table, hx_android_engine_plugin_v1());
  EXPECT_EQ(table->version, 2u);
  EXPECT_STREQ(table->engine_id, "quillmere");
  // For C strings EXPECT_EQ compares addresses, unlike EXPECT_STREQ above, so the description must
  // be the very pointer that the version call returns.
  EXPECT_EQ(table->description, hxmvk_version());
  const auto* bytes = reinterpret_cast<const unsigned char*>(table);
  // The table is read by byte offset, since its layout is what a host relies on. The slot starts
  // as a pointer that is not null, so a pass can only come from the bytes copied in.
  for (const std::size_t offset : {112u, 120u, 128u, 176u, 264u, 272u}) {
    void* slot = reinterpret_cast<void*>(1);
    std::memcpy(&slot, bytes + offset, sizeof slot);
    EXPECT_EQ(slot, nullptr) << offset;
  }
  // The steps of 8 assume pointers of eight bytes. From 32 to 256 that makes 29 slots, and the
  // four gaps among them leave 25 that must be filled; 264 and 272 belong to the gaps checked
  // above.
  for (std::size_t offset = 32; offset < 280; offset += 8) {
    if (offset == 112 || offset == 120 || offset == 128 || offset == 176 || offset >= 264) continue;
    void* slot = nullptr;
    std::memcpy(&slot, bytes + offset, sizeof slot);
    EXPECT_NE(slot, nullptr) << offset;
  }
  // Without an instance the calls report -1 or, where nothing is returned as with destroy, simply
  // come back.
  EXPECT_EQ(table->barrier(nullptr), -1);
  table->destroy(nullptr);
  EXPECT_EQ(hx_android_copy_text_layout_v1(nullptr, nullptr, nullptr, 0), -1);
}

TEST(PluginInstance, ErrorTextsAndTheExportsRefusals) {
  FakeSession session;
  auto script = session.script;
  std::unique_ptr<PluginInstance> instance = instance_over(session);
  const PluginTable* table = hx_android_engine_plugin_v1();

  // An older plugin error is put in place first, so the checks show that an instance error
  // replaces it as well as setting its own.
  set_plugin_error("older");
  set_instance_error(*instance, "x");
  EXPECT_EQ(instance_error(*instance), "x");
  EXPECT_EQ(plugin_error(), "x");
  set_instance_error(*instance, "");
  EXPECT_EQ(instance_error(*instance), "");
  EXPECT_EQ(plugin_error(), "x") << "an empty text clears only the instance error";

  // The export's last error is emptied so that the fixed message is used; once the export has left
  // a text, that text wins. The code is returned unchanged, so a caller can return the result
  // directly.
  set_last_error("");
  EXPECT_EQ(record_export_failure(*instance, -4, "fixed message"), -4);
  EXPECT_EQ(instance_error(*instance), "fixed message");
  // C3 opens a two-byte UTF-8 sequence, but 28 cannot continue it. The stray byte is replaced by
  // U+FFFD, which is EF BF BD, and the 28 is kept, so the stored text is valid UTF-8.
  set_last_error("from the export \xC3\x28");
  EXPECT_EQ(record_export_failure(*instance, -4, "fixed message"), -4);
  EXPECT_EQ(instance_error(*instance), "from the export \xEF\xBF\xBD\x28");

  // A null handle has no instance to hold the message, so it is read back as the plugin error, by
  // passing null to last_error.
  EXPECT_EQ(table->tick(nullptr, 0.016), -1);
  EXPECT_STREQ(table->last_error(nullptr), "invalid Quillmere session handle in tick");
  EXPECT_EQ(table->barrier(instance.get()), 0);
  std::uint64_t sequence = 9;
  EXPECT_EQ(hx_android_copy_text_layout_v1(instance.get(), &sequence, nullptr, 0), 0) << "no text yet";
  // destroy takes the instance over, so the pointer must be released first; otherwise it would be
  // deleted a second time at the end of the test.
  table->destroy(instance.release());
}

TEST(FontChooser, LanguagesFindTheirRows) {
  ScratchDir dir("plugin-rows");
  const std::string folder = font_folder(dir, "fonts", {"NotoSansTC-Regular.ttf", "NotoSansCJKkr-Regular.otf",
                                                        "RobotoStatic-Regular.ttf", "Roboto-Regular.ttf", "Konatu.ttf"});
  const std::vector<std::string> folders{folder};
  struct Case {
    std::optional<std::string> language;
    const char* file;
  };
  // Tags are trimmed, underscore and hyphen count alike, and further parts such as "-x" do no
  // harm. A tag without a row ends at Roboto-Regular: "english" is not read as "en", and "abc" is
  // unknown, while the three-letter "fil" has a row.
  const Case cases[] = {
      {"zh_TW", "NotoSansTC-Regular.ttf"},      {" zh-Hant-HK ", "NotoSansTC-Regular.ttf"},
      {"zh-mo-x", "NotoSansTC-Regular.ttf"},    {"zh-CN", "NotoSansCJKkr-Regular.otf"},  // Simplified: by keyword
      {"pt-BR", "RobotoStatic-Regular.ttf"},    {"fil", "RobotoStatic-Regular.ttf"},
      {"ja", "Konatu.ttf"},                      {"abc", "Roboto-Regular.ttf"},
      {"xx", "Roboto-Regular.ttf"},              {std::nullopt, "Roboto-Regular.ttf"},
      {"english", "Roboto-Regular.ttf"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(file_name(choose_translation_font(c.language, folders)), c.file) << c.language.value_or("none");
}

TEST(FontChooser, NameOrderComesBeforeFolderOrder) {
  ScratchDir dir("plugin-order");
  // Each folder holds one name from each pair, with the preferred one in the second folder, so a
  // search that went folder by folder would pick the wrong file both times.
  const std::string first = font_folder(dir, "first", {"ume-pmo3.ttf", "NotoSansThaiUI-VF.ttf"});
  const std::string second = font_folder(dir, "second", {"Konatu.ttf", "NotoSansThai-VF.ttf"});
  const std::vector<std::string> folders{first, second};
  constexpr std::string_view kNames[] = {"Konatu.ttf", "ume-pmo3.ttf"};
  EXPECT_EQ(find_font_file(folders, kNames, nullptr), second + "/Konatu.ttf");
  const std::string konatu = second + "/Konatu.ttf";
  EXPECT_EQ(find_font_file(folders, kNames, &konatu), first + "/ume-pmo3.ttf") << "the excluded path is passed over";
  // The same order holds when a language is given: the plain Thai font in the second folder beats
  // the UI one in the first.
  EXPECT_EQ(file_name(choose_translation_font("th", folders)), "NotoSansThai-VF.ttf");
}

TEST(FontChooser, TheKeywordSearchPrefersVariableThenRegularAndNeverBoldOrItalic) {
  // The order has three levels. Variable comes before Regular and Regular before the rest, so
  // aUI-VF precedes a-Regular; within a level UI names come last, so z-VF precedes aUI-VF; after
  // that the name decides, so a precedes b.
  std::vector<std::string> names{"b.ttf", "aUI-Regular.ttf", "a.ttf", "a-Regular.ttf", "z-VF.ttf", "aUI-VF.ttf"};
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return font_file_less(a, b); });
  EXPECT_THAT(names, ElementsAre("z-VF.ttf", "aUI-VF.ttf", "a-Regular.ttf", "aUI-Regular.ttf", "a.ttf", "b.ttf"));

  ScratchDir dir("plugin-keywords");
  // The folder mixes real candidates with names that must be passed over: a bold variable font, a
  // lower-case italic and a text file, all of which contain the keyword.
  const std::string folder = font_folder(dir, "fonts", {"Thai-Bold-VF.ttf", "thai-italic.ttf", "ThaiA.ttf",
                                                        "ThaiB-Regular.ttf", "ThaiUI-VF.ttf", "Thai-VF.ttf", "thai.txt"});
  const std::vector<std::string> folders{folder};
  constexpr std::string_view kThai[] = {"thai"};
  EXPECT_EQ(file_name(find_font_by_keywords(folders, kThai)), "Thai-VF.ttf");
  // Removing the winner uncovers the next choice. ThaiUI-VF beats ThaiB-Regular because being
  // variable counts for more than being a UI font.
  std::filesystem::remove(std::filesystem::path(folder) / "Thai-VF.ttf");
  EXPECT_EQ(file_name(find_font_by_keywords(folders, kThai)), "ThaiUI-VF.ttf") << "a UI name after its twin";
  // With nothing but bold and italic files the search finds nothing; it does not settle for the
  // least bad one.
  const std::string styled = font_folder(dir, "styled", {"NotoThai-Bold.ttf", "NotoThai-BoldItalic.otf"});
  EXPECT_EQ(file_name(find_font_by_keywords(std::vector<std::string>{styled}, kThai)), "none");
}

TEST(FontChooser, OneEntryPerFolder) {
  ScratchDir dir("plugin-folders");
  const std::string folder = font_folder(dir, "fonts", {"Konatu.ttf"});
  std::vector<std::string> folders;
  // The first three are spellings of one folder and leave a single entry, without the trailing
  // slash. A file and a missing path add nothing.
  for (const std::string& path : {folder, folder + "/", folder + "//./", folder + "/Konatu.ttf", folder + "/missing"})
    push_font_dir(folders, path);
  EXPECT_THAT(folders, ElementsAre(folder));
  // The root has no parent to hold a sibling, so there is no result. Elsewhere the last part of
  // the path is replaced, and a trailing slash does not count as a part.
  EXPECT_EQ(translation_sibling("/"), std::nullopt);
  EXPECT_EQ(translation_sibling("/data/fonts/"), "/data/translation");
  EXPECT_EQ(translation_sibling("/fonts"), "/translation");
}

TEST(PluginCreate, TheEncodingValue) {
  struct Case {
    const char* json;  // the "encoding" member
    std::optional<std::uint32_t> code;  // none: detected from the game folder
  };
  // Names are trimmed, and case as well as hyphen or underscore make no difference. A number in
  // range is used as it is, so 3 stays 3, while 7 becomes 0. A negative number, a fraction, a
  // boolean or an empty string leaves the encoding to detection.
  const Case cases[] = {
      {R"("UTF-8")", 4},  {R"(" AUTO ")", std::nullopt}, {R"("shift_jis")", 0}, {"3", 3},
      {"7", 0},           {"-1", std::nullopt},          {"1.5", std::nullopt},  {R"("")", std::nullopt},
      {R"("Cp949")", 2},  {R"("windows_1251")", 3},     {R"("gbk")", 1},        {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    const SettingsJson value = SettingsJson::parse(c.json);
    EXPECT_EQ(encoding_setting(&value), c.code) << c.json;
  }
  // A null pointer is a config without the member and is treated like "auto".
  EXPECT_EQ(encoding_setting(nullptr), std::nullopt);
}

TEST(PluginCreate, LaunchSettingsAndTheirFallbackKeys) {
  ScratchDir dir("plugin-launch");
  // The files must exist, because a font path is accepted only when it names a file.
  const std::string fonts = font_folder(dir, "fonts", {"t.ttf", "c.ttf"});
  const auto settings_of = [](const std::string& text) { return read_launch_settings(parse_settings_object(text.c_str())); };

  // The first key present decides, whatever its type, so the 5 yields no language and "fr" is not
  // looked at. In the next case that key is absent and "target_language" is used, trimmed.
  LaunchSettings s = settings_of(R"({"prepared_translation_language":5,"target_language":"fr"})");
  EXPECT_EQ(s.target_language, std::nullopt) << "a number still hides the fallback key";
  s = settings_of(R"({"target_language":"  fr "})");
  EXPECT_EQ(s.target_language, "fr");
  // The face index 4294967298 is 2 to the power 32 plus 2, which leaves 2 in the low 32 bits. With
  // no "translation_font_path" in the text, "font_path" supplies the translation font.
  s = settings_of(R"({"font_path":")" + fonts + R"(/t.ttf","font_face_index":4294967298,)"
                  R"("custom_font_path":" )" + fonts + R"(/c.ttf ","custom_font_face_index":2,)"
                  R"("custom_font_policy":" force ","prepared_translation_overlay":" o.json"})");
  EXPECT_EQ(s.translation_font_path, fonts + "/t.ttf");
  EXPECT_EQ(s.translation_font_face, 2u) << "the low 32 bits";
  EXPECT_EQ(s.custom_font_path, fonts + "/c.ttf");
  EXPECT_EQ(s.custom_font_face, 2u);
  EXPECT_EQ(s.custom_font_policy, "force");
  EXPECT_EQ(s.overlay_path, " o.json") << "not trimmed";
  s = settings_of(R"({"translation_font_path":")" + fonts + R"(","font_path":")" + fonts + R"(/t.ttf"})");
  EXPECT_EQ(s.translation_font_path, std::nullopt) << "a folder is no font, and the fallback stays hidden";
  // Text that is not an object gives the default settings and no failure, and so do 200 arrays
  // nested in one another.
  EXPECT_EQ(settings_of("[1]").target_language, std::nullopt);
  EXPECT_EQ(settings_of(std::string(200, '[') + std::string(200, ']')).target_language, std::nullopt);
}

TEST(PluginCreate, ThePlanPicksFontsAndTheSampleRate) {
  ScratchDir dir("plugin-plan");
  const std::string system = font_folder(dir, "system", {"NotoSansCJKsc-Regular.otf", "Konatu.ttf"});
  const std::string host = font_folder(dir, "host", {});
  // This folder is named "translation" and sits beside the host's font folder, which is how the
  // plan finds it without being told.
  const std::string sibling = font_folder(dir, "translation", {});
  // The device's font folders are replaced while this object lives, so fonts installed on the test
  // machine cannot change the result. The absent folder is listed to show that it drops out of the
  // plan's font folders.
  const ScopedSystemFontFolders device({system, (dir / "absent").string()});

  PluginCreateInfo info{};
  // The gbk encoding is code 1 and puts the Simplified Chinese font first, with Konatu second.
  // Without a config, further down, the two change places.
  info.launch_config_json = R"({"encoding":"gbk"})";
  info.host_font_dir = host.c_str();
  LaunchPlan plan = plan_plugin_launch(info);
  EXPECT_EQ(plan.text_encoding, 1u);
  EXPECT_EQ(plan.primary_font, system + "/NotoSansCJKsc-Regular.otf");
  EXPECT_EQ(plan.secondary_font, system + "/Konatu.ttf");
  EXPECT_THAT(plan.font_dirs, ElementsAre(host, sibling, system));
  // The rate was left at 0 by the empty initialiser, and 0 stands for the default of 48000. A
  // negative rate does the same, while 22050 is kept.
  EXPECT_EQ(plan.sample_rate, 48000u);

  info.launch_config_json = nullptr;
  info.sample_rate = -1;
  plan = plan_plugin_launch(info);
  EXPECT_EQ(plan.primary_font, system + "/Konatu.ttf");
  EXPECT_EQ(plan.secondary_font, system + "/NotoSansCJKsc-Regular.otf");
  EXPECT_EQ(plan.sample_rate, 48000u);
  info.sample_rate = 22050;
  EXPECT_EQ(plan_plugin_launch(info).sample_rate, 22050u);

  const std::string only = font_folder(dir, "only", {"NotoSansCJK-Regular.ttc"});
  // This replaces the folders a second time while the first replacement is still alive. Being
  // declared later, it is destroyed first, so the two are undone in the right order.
  const ScopedSystemFontFolders just_one({only});
  info.host_font_dir = nullptr;
  plan = plan_plugin_launch(info);
  EXPECT_EQ(plan.primary_font, only + "/NotoSansCJK-Regular.ttc");
  EXPECT_EQ(plan.secondary_font, plan.primary_font) << "the secondary may equal the primary";
}

TEST(PluginCreate, CreatesASessionOnAFixtureGameAndClearsThePluginError) {
  const PluginTable* table = hx_android_engine_plugin_v1();
  EXPECT_EQ(table->create(nullptr, nullptr), nullptr);
  EXPECT_STREQ(table->last_error(nullptr), "missing Quillmere launch config");

  ScratchDir dir("plugin-create");
  const auto game = fixtures::write_fixture_game(dir.path());
  // The create info holds bare pointers, so these strings must stay alive until create has
  // returned.
  const std::string game_root = game.game.string();
  const std::string user_root = game.user.string();
  PluginCreateInfo info{};
  info.resource_root = game_root.c_str();
  // An empty root counts as missing, so the create fails although the resource root is good. The
  // error it leaves is what the successful create must clear.
  info.user_root = "";
  EXPECT_EQ(table->create(&info, nullptr), nullptr);
  EXPECT_EQ(plugin_error(), "resource and user roots are required");

  info.user_root = user_root.c_str();
  info.launch_config_json = R"({"encoding":"shift_jis"})";
  info.start_muted = 1;
  PluginInstance* instance = table->create(&info, nullptr);
  ASSERT_NE(instance, nullptr) << plugin_error();
  EXPECT_EQ(plugin_error(), "");
  EXPECT_TRUE(instance->muted.load());
  EXPECT_FALSE(instance->state.translation_font_chosen);
  // The virtual clock of a new instance stands at one millisecond and not at 0.
  EXPECT_EQ(instance->state.virtual_clock_ns, 1'000'000u);
  EXPECT_EQ(table->barrier(instance), 0);
  table->destroy(instance);
}

TEST(PluginSettings, KeysAndValues) {
  ScratchDir dir("plugin-settings");
  const std::string fonts = font_folder(dir, "fonts", {"t.ttf"});
  FakeSession session;
  auto script = session.script;
  std::unique_ptr<PluginInstance> instance = instance_over(session);
  PluginInstance* p = instance.get();

  // Key and value are both trimmed and read without regard to case.
  EXPECT_EQ(plugin_font_settings(p, " MUTE_AUDIO ", " Yes "), 0);
  EXPECT_TRUE(p->muted.load());
  EXPECT_EQ(plugin_font_settings(p, "mute_audio", "maybe"), 0) << "no boolean word unmutes";
  EXPECT_FALSE(p->muted.load());
  // The volume key is accepted with any text and sends nothing to the engine.
  EXPECT_EQ(plugin_font_settings(p, "master_volume", "whatever"), 0);
  EXPECT_EQ(plugin_font_settings(p, "text_layout_tracking", "on"), 0);
  EXPECT_TRUE(p->session->shared->text_layout_tracking.load());
  // Tracking is stricter than muting: a word that is no boolean fails here, whereas "maybe" above
  // was accepted and unmuted.
  EXPECT_EQ(plugin_font_settings(p, "text_layout_tracking", "sometimes"), -1);
  EXPECT_EQ(plugin_font_settings(p, "colour", "red"), -1);
  EXPECT_EQ(plugin_font_settings(p, nullptr, "x"), -1);
  EXPECT_EQ(plugin_font_settings(nullptr, "mute_audio", "1"), -1);
  // Muting and tracking are flags on the plugin side, so nothing has reached the engine up to this
  // point.
  EXPECT_THAT(sent(*p, *script), IsEmpty());

  EXPECT_EQ(plugin_font_settings(p, "translation_font_path", (fonts + "/t.ttf").c_str()), 0);
  EXPECT_TRUE(p->state.translation_font_chosen);
  // A path that names no file fails and sends nothing, so the five calls here leave four entries.
  // A blank path is different: it succeeds, takes the font away and clears the chosen flag.
  EXPECT_EQ(plugin_font_settings(p, "font_path", (fonts + "/missing.ttf").c_str()), -1);
  EXPECT_EQ(plugin_font_settings(p, "font_path", " "), 0);
  EXPECT_FALSE(p->state.translation_font_chosen);
  EXPECT_EQ(plugin_font_settings(p, "custom_font_policy", "force"), 0);
  EXPECT_EQ(plugin_font_settings(p, "custom_font_path", ""), 0);
  EXPECT_THAT(sent(*p, *script), ElementsAre("translation_font=" + fonts + "/t.ttf:0", "translation_font=none:0",
                                             "custom_font_policy=1", "custom_font=none:0"));
  EXPECT_TRUE(parse_bool_setting(" TRUE ").value_or(false));
  EXPECT_EQ(parse_bool_setting(""), std::nullopt);
  hx_android_engine_plugin_v1()->destroy(instance.release());
}

TEST(PluginSettings, LanguagesChooseTranslationFonts) {
  ScratchDir dir("plugin-languages");
  const std::string translation = font_folder(dir, "translation-fonts", {"NotoSansTC-Regular.ttf", "Roboto-Regular.ttf", "x.ttf"});
  // The device has no font folders here, so the instance's translation folder is the only source
  // of fonts.
  const ScopedSystemFontFolders device({});
  FakeSession session;
  auto script = session.script;
  std::unique_ptr<PluginInstance> instance = instance_over(session);
  PluginInstance* p = instance.get();
  p->state.translation_fonts_dir = translation;

  // The language goes out first and the font picked for it second; a later reader of the record
  // can rely on that order.
  EXPECT_EQ(plugin_font_settings(p, "target_language", "zh_TW"), 0);
  EXPECT_THAT(sent(*p, *script),
              ElementsAre("target_language=zh_TW", "translation_font=" + translation + "/NotoSansTC-Regular.ttf:0"));
  EXPECT_EQ(p->state.target_language, "zh_TW");

  EXPECT_EQ(plugin_font_settings(p, "translation_target_language", ""), 0);
  EXPECT_EQ(p->state.target_language, std::nullopt);
  // The flag is reset by hand so that a font may again be chosen by language. Over both calls a
  // single font is sent, the default one, since the language has been cleared.
  p->state.translation_font_chosen = false;
  // The arguments are not in the order of the record: the first, 1, is the dynamic flag, the
  // second, 0, is the enabled flag, and 3 is the generation.
  EXPECT_EQ(plugin_configure_translation(p, 1, 0, 3), 0);
  EXPECT_THAT(sent(*p, *script),
              ElementsAre("target_language=none", "translation_font=" + translation + "/Roboto-Regular.ttf:0",
                          "configure=enabled false dynamic true generation 3"))
      << "the default row once the language is gone";

  // A submission that is no object is still forwarded, with no setting applied.
  EXPECT_EQ(plugin_translation_settings(p, R"([{"target_language":"ja"}])"), 0);
  // The text after the closing brace makes the whole submission unreadable as an object, so its
  // language is not applied either.
  EXPECT_EQ(plugin_translation_settings(p, R"({"target_language":"ja"} x)"), 0);
  EXPECT_THAT(sent(*p, *script), ElementsAre(R"(submit=[{"target_language":"ja"}])", R"(submit={"target_language":"ja"} x)"));
  // Nor is one from a submission past the engine's cap, which the engine refuses unread.
  const std::string huge = R"({"target_language":"ja","pad":")" + std::string(quillmere::app::kMaxHostAnswerBytes, 'x') + R"("})";
  EXPECT_EQ(plugin_translation_settings(p, huge.c_str()), 0);
  const std::vector<std::string> forwarded = sent(*p, *script);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_TRUE(forwarded[0].starts_with(R"(submit={"target_language")"));
  EXPECT_EQ(p->state.target_language, std::nullopt);

  // A font and a language together: the font is applied and none is chosen by language.
  const std::string submission =
      R"({"font_path":")" + translation + R"(/x.ttf","font_face_index":1,"target_language":"zh-TW"})";
  // The font goes out before the language, and the untouched submission comes last. By itself
  // zh-TW would have chosen NotoSansTC, as zh_TW did above.
  EXPECT_EQ(plugin_translation_settings(p, submission.c_str()), 0);
  EXPECT_THAT(sent(*p, *script), ElementsAre("translation_font=" + translation + "/x.ttf:1", "target_language=zh-TW",
                                             "submit=" + submission));
  // A font path that names no file still counts as given: nothing is chosen by language.
  const std::string missing = R"({"font_path":"/nowhere.ttf","language":"ko"})";
  // The call returns 0 although the path is bad, where the single font setting returns -1. The
  // language and the submission are still sent, and just the font is left out.
  EXPECT_EQ(plugin_translation_settings(p, missing.c_str()), 0);
  EXPECT_THAT(sent(*p, *script), ElementsAre("target_language=ko", "submit=" + missing));
  EXPECT_EQ(plugin_translation_settings(nullptr, "{}"), -1);
  hx_android_engine_plugin_v1()->destroy(instance.release());
}

}  // namespace
