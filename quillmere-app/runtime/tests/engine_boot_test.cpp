// The boot of a hosted session on game folders our own writers make, with recording fakes for the
// font subsystem, the audio mixer and the CPU raster.

#include "quillmere-app/runtime/src/engine_boot.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quillmere-app/files/src/ciallohook.hpp"
#include "quillmere-app/files/src/evb.hpp"
#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/files/tests/font_test_support.hpp"
#include "quillmere-app/files/tests/fixtures/game_folder_writer.hpp"
#include "quillmere-app/host/src/font_commands.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/runtime/src/engine_seams.hpp"
#include "quillmere-app/text/src/font_store.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-render/tests/font/glyph_only_font.hpp"

namespace quillmere::app {
namespace {

using fixtures::EvbNode;
using fixtures::GameFolderWriter;
using testing::fill_folder;
using testing::fontconfig_face;
using testing::make_fifo;
using testing::write_text;
namespace stdfs = std::filesystem;

// A main that returns at once, for tests that look at what the boot sets up rather than at what a
// game does. It is also the program that boots as engine variant 0.
constexpr std::string_view kPlainProgram = ".func main\n    ret\n";

// A font known by its name, with glyphs for the characters it is given.
class FakeFont final : public render::testing::GlyphOnlyFont {
public:
  // The covered characters are copied in here, so changing a coverage table later does not alter a
  // font that already exists.
  FakeFont(std::string name, std::u32string covered) : name(std::move(name)), covered_(std::move(covered)) {}
  // Glyph 0 stands for a missing character and 1 for a covered one. All covered characters share
  // glyph 1, so these fonts can show whether a character is drawable but not which glyph is
  // picked.
  render::GlyphId glyph_id(char32_t c) const override { return covered_.find(c) == std::u32string::npos ? 0 : 1; }
  std::string name;

private:
  std::u32string covered_;
};

// The cast is unchecked, so it is valid only for fonts made by RecordingFonts or directly as a
// FakeFont. Fonts from system_font_services() must not be passed here.
std::string name_of(const GlyphFontRef& font) { return static_cast<const FakeFont&>(*font).name; }

// A store that hands back the font and flags given to build_font_store and refuses every later
// change, so a test sees exactly what the boot decided.
class FakeStore final : public FontStore {
public:
  FakeStore(GlyphFontRef font, bool system_only, bool patch_mode)
      : font_(std::move(font)), system_only_(system_only), patch_mode_(patch_mode) {}
  GlyphFontRef text_font() const override { return font_; }
  bool system_fonts_only() const override { return system_only_; }
  bool patch_glyph_mode() const override { return patch_mode_; }
  // A fixed, recognisable number: the first test looks for 7 in last_font_generation to prove that
  // the boot took the value from the store.
  std::uint64_t generation() override { return 7; }
  void add_font_dir(std::string_view) override {}
  std::expected<bool, std::string> set_custom_font(const std::optional<std::string>&, std::uint32_t) override {
    return false;
  }
  bool set_custom_font_policy(std::uint8_t) override { return false; }
  std::expected<bool, std::string> set_translation_font(const std::optional<std::string>&, std::uint32_t) override {
    return false;
  }
  bool set_target_language(const std::optional<std::string>&) override { return false; }

private:
  GlyphFontRef font_;
  bool system_only_;
  bool patch_mode_;
};

// Fonts are named after their bytes or path; composition and maps are recorded in `log` and in the
// names ("(a+b)", "a~N" for a map of N entries).
class RecordingFonts final : public FontServices {
public:
  // Calls in the order they were made. Tests rely on the order: the first line shows which system
  // font was asked for, the last line shows the finished store.
  std::vector<std::string> log;
  // Composed and remapped fonts are looked up under their full new names. Entries must be set
  // before the boot, because named() copies the coverage when it makes the font; a name without an
  // entry gets an empty coverage.
  std::map<std::string, std::u32string> coverage;  // by font name
  // What discover_game_fonts returns, whatever files the boot walked. While it is empty, the game
  // has no font of its own.
  std::optional<GameFontChoice> game_font;
  // Font names that make() refuses, so a test can make a chosen load fail.
  std::set<std::string> unloadable;

  // The bytes are taken as the font's name: a file holding "hook" becomes the font "hook" and logs
  // "face hook". Tests can therefore follow a font from its file into the final store.
  FontResult load_font_face(std::span<const std::uint8_t> bytes, std::uint32_t face) override {
    const std::string name(bytes.begin(), bytes.end());
    log.push_back("face " + name);
    return make(name, face);
  }
  FontResult read_font_file(const std::string& path, std::uint32_t face) override {
    log.push_back("read " + path);
    return make(path, face);
  }
  FontResult read_font_file_os(const std::string& path, std::uint32_t face) override {
    log.push_back("read_os " + path);
    return make(path, face);
  }
  // The sample is written to the log but not to the name. The font is called "system" whatever was
  // asked for, so one entry in `unloadable` makes it fail for any sample.
  FontResult load_system_cjk_font(std::string_view sample) override {
    log.push_back("system " + std::string(sample));
    return make("system", 0);
  }
  // The path is joined with "|" to tell a fallback from a composition's "+". Nothing is logged
  // here; the fallback shows up in the names of later calls.
  GlyphFontRef add_fallback_font_path(GlyphFontRef font, const std::string& path, std::uint32_t) override {
    return named("(" + name_of(font) + "|" + path + ")");
  }
  // The joined coverage must be stored under the new name before named() runs, since named() reads
  // it from there. Characters that both fonts have appear twice in it, which does no harm because
  // glyph_id only searches the string.
  GlyphFontRef compose_fonts(GlyphFontRef first, GlyphFontRef second) override {
    const std::string name = "(" + name_of(first) + "+" + name_of(second) + ")";
    log.push_back("compose " + name);
    std::u32string both = coverage[name_of(first)] + coverage[name_of(second)];
    coverage[name] = both;
    return named(name);
  }
  // An empty map returns the font unchanged, so "~" in a name proves that a real remap took place.
  // The new name has no coverage unless a test sets one.
  GlyphFontRef wrap_font_with_char_map(GlyphFontRef font, const CharSubstitution& map) override {
    if (map.empty()) return font;
    return named(name_of(font) + "~" + std::to_string(map.size()));
  }
  std::pair<GlyphFontRef, bool> prepare_patch_font(GlyphFontRef font) override { return {std::move(font), false}; }
  std::optional<GameFontChoice> discover_game_fonts(std::vector<WalkedFile>) override { return game_font; }
  std::vector<std::string> scan_font_candidates(const std::filesystem::path&) override { return {}; }
  std::vector<FaceNames> font_faces_and_names(std::span<const std::uint8_t>) override { return {}; }
  // The line is written before the font is moved into the store, because name_of needs a font that
  // is still there. A store with both flags off ends after the font name.
  std::shared_ptr<FontStore> build_font_store(GlyphFontRef font, std::vector<GlyphFontRef>, bool system_only,
                                              bool patch_mode) override {
    log.push_back("store " + name_of(font) + (system_only ? " system-only" : "") + (patch_mode ? " patch" : ""));
    return std::make_shared<FakeStore>(std::move(font), system_only, patch_mode);
  }

private:
  // The refusal uses the same words as the engine's own load_font_face, which the last test checks
  // with face 2, so boot tests can compare the text a user would see.
  FontResult make(const std::string& name, std::uint32_t face) {
    if (unloadable.contains(name)) return std::unexpected("invalid font or face index " + std::to_string(face));
    return named(name);
  }
  GlyphFontRef named(const std::string& name) { return std::make_shared<const FakeFont>(name, coverage[name]); }
};

// The CPU raster's two reports of the build, set by a test.
class FakeRaster final : public RasterService {
public:
  // Both reports are cleared as they are taken, so a report set for one boot is delivered once and
  // does not reach the next boot that shares this raster.
  std::optional<std::string> error;
  bool missing_glyph = false;
  std::optional<std::string> take_cpu_raster_error() override { return std::exchange(error, std::nullopt); }
  bool take_missing_glyph_flag() override { return std::exchange(missing_glyph, false); }
  std::vector<char32_t> take_missing_glyphs() override { return {}; }
  void forget_object(RuntimeState&, std::int32_t) override {}
  std::optional<image::RgbaImage> new_rgba_raster(std::uint32_t, std::uint32_t) override { return std::nullopt; }
  image::RgbaImage render_scene_cpu(RuntimeState&, std::optional<std::uint32_t>, bool) override { return {}; }
  void draw_bitmap_transformed(image::RgbaImage&, const image::RgbaImage&, const DrawItem&) override {}
  void transform_blit_kernel(image::RgbaImage&, const image::RgbaImage&, std::uint32_t, const BlitClip&, bool, FloatRect,
                             FloatRect, float) override {}
  bool cpu_text_renderable(std::string_view, script::TextEncoding) override { return true; }
  std::string decode_game_text(std::string_view text, script::TextEncoding) override { return std::string(text); }
  GlyphRun draw_glyph_run_cpu(const GlyphRunText&) override { return {}; }
  GlyphRun draw_styled_text_cells(const StyledCellsText&) override { return {}; }
  GlyphRun draw_direct_text_cells(const DirectCellsText&) override { return {}; }
  void draw_text_block_cpu(image::RgbaImage&, std::uint32_t, const BitmapText&, const TextBlockLayout&,
                           const BlockShadow&, const ClipRect&) override {}
  std::vector<std::pair<std::uint64_t, std::int32_t>> collect_active_motions(const RuntimeState&) override {
    return {};
  }
  std::int32_t ease_progress(std::int32_t, std::int32_t progress) override { return progress >> 8; }
  float sample_animation_curve(const AnimationCurve&, float) override { return 0.0f; }
};

// `dir` is declared before `game` because the game folder's path is built from it, and it is
// destroyed after the members below it. Fonts and raster are shared by all boots within a test.
class BootTest : public ::testing::Test {
protected:
  archive::fixtures::ScratchDir dir{"engine-boot"};
  GameFolderWriter game{dir / "game"};
  RecordingFonts fonts;
  std::shared_ptr<FakeRaster> raster = std::make_shared<FakeRaster>();
  int audio_outputs = 0;
  BootRequest request;

  // The user folder lies beside the game folder, not inside it, because the boot refuses roots
  // that overlap.
  BootTest() {
    stdfs::create_directories(dir / "user");
    request.config_resource_root = (dir / "game").string();
    request.config_user_root = (dir / "user").string();
  }

  // The real boot services with the raster, the audio output and the memory size replaced. The
  // audio output is still made by the engine's own function; the wrapper adds a count, so a test
  // can tell that it was never asked for.
  BootServices services() {
    BootServices s = engine_boot_services(fonts);
    s.runtime.raster = raster;
    s.create_audio_output = [this]() -> std::expected<std::unique_ptr<AudioOutput>, std::string> {
      ++audio_outputs;
      return audio::create_audio_output();
    };
    // A fixed 8 GiB (8 shifted left by 30 bits is 8,589,934,592 bytes) keeps the chosen VM memory
    // budget independent of the machine that runs the tests.
    s.physical_memory = [] { return std::optional<std::uint64_t>(8ull << 30); };
    return s;
  }

  // Services are built afresh for each boot, while `request` is read as it stands, so a test
  // changes the request between boots to vary a case.
  BootResult<std::unique_ptr<EngineRuntime>> boot() {
    BootServices s = services();
    return boot_engine_from_create(request, s);
  }

  // A silent boot with the engine's own font services (kept in `engine_fonts`).
  BootResult<std::unique_ptr<EngineRuntime>> boot_with_engine_fonts() {
    // This stays set in `request`, so later boots in the same test are silent too.
    request.silent_audio = true;
    engine_fonts = system_font_services();
    BootServices s = services();
    s.fonts = engine_fonts.get();
    return boot_engine_from_create(request, s);
  }
  // The fixture owns these services because BootServices receives a bare pointer. Tests also use
  // them after the boot to load a face for comparison.
  std::unique_ptr<FontServices> engine_fonts;

  // The display text of a failed boot, or "ok".
  std::string boot_outcome() {
    // A runtime that did boot is destroyed when this returns, which frees the user folder's
    // session lock. That is why tests can call it again and again on the same folders.
    auto runtime = boot();
    return runtime ? "ok" : runtime.error().display();
  }

  // Takes the text of every queued host event, whatever its kind. A test that compares the whole
  // list therefore also proves that nothing else was queued.
  static std::vector<std::string> notices(EngineRuntime& runtime) {
    std::vector<std::string> texts;
    for (const HostEvent& event : runtime.state().host_requests.events) texts.push_back(event.text);
    return texts;
  }
};

TEST_F(BootTest, AFixtureGameBootsWithItsNoticesInOrder) {
  // Three sources that each leave a notice: a package, one tunnel character and, through the fake
  // font services, a game font. The expected list below fixes their order.
  game.system_arc(kPlainProgram)
      .evb_package("data.evb", {EvbNode::file("readme.txt", {'x'})})
      .sjis_ext(u"字");
  // The last field is the font's bytes. The fake turns them into a font named "game", while the
  // notice uses the path, face, family name and origin given here.
  fonts.game_font = GameFontChoice{"fonts/game.ttf", "Game Sans", "name table", 1, {'g', 'a', 'm', 'e'}};
  auto runtime = boot();
  ASSERT_TRUE(runtime) << runtime.error().display();
  const vm::VmThread& root = *(*runtime)->vm_host().root;
  ASSERT_FALSE(root.programs.empty());
  EXPECT_EQ(root.programs[0]->script_name, std::optional<std::string>("system.arc:ipl._tp"));
  EXPECT_EQ(root.engine_variant, 0);
  EXPECT_TRUE(root.private_use_remap) << "tunnel characters switch the remapping on";
  // The list is compared whole, so an added, dropped or reordered notice fails the test.
  EXPECT_EQ(notices(**runtime), (std::vector<std::string>{
                                    std::string(kMediaNotice),
                                    "game folder files packed in data.evb are used",
                                    "sjis_ext.bin: 1 tunnel characters",
                                    "game font fonts/game.ttf face 1 (Game Sans) named by name table",
                                }));
  EXPECT_EQ(audio_outputs, 1);
  ASSERT_TRUE((*runtime)->audio_output);
  ASSERT_TRUE((*runtime)->file_policy.has_value());
  EXPECT_EQ((*runtime)->game_files.roots.game_folder, (*runtime)->file_policy->resource_root_path);
  EXPECT_TRUE((*runtime)->game_files.archives->find_archive_first_entry("system.arc").has_value());
  // Follows from the 8 GiB that the fixture reports as physical memory.
  EXPECT_EQ((*runtime)->vm_memory_budget, kLargeVmMemoryBudget);
  EXPECT_EQ((*runtime)->vm_count_limit, 64u);
  EXPECT_EQ((*runtime)->last_font_generation, 7u);
  EXPECT_EQ((*runtime)->option_bit2, std::optional<bool>(false));
  // The frame clock and the root thread must start from the same moment; with different bases,
  // script time and frame time would be apart from the first frame.
  EXPECT_EQ((*runtime)->state().frame.time_base_ms, root.clock_base);
  EXPECT_FALSE(file_policy_installed()) << "the boot leaves no policy installed";
}

TEST_F(BootTest, SilentModeHasNoAudioOutputAndSaysSoFirst) {
  game.system_arc(kPlainProgram);
  request.silent_audio = true;
  auto runtime = boot();
  ASSERT_TRUE(runtime) << runtime.error().display();
  // Zero shows that the output was never requested, which is stronger than a null pointer: a
  // failed attempt would also leave none.
  EXPECT_EQ(audio_outputs, 0);
  EXPECT_FALSE((*runtime)->audio_output);
  EXPECT_EQ((*runtime)->audio_mode, kSilentAudioMode);
  // This is the entire list: the game has no package, no tunnel characters and no font, so the
  // silent mode's text is both the first notice and the last.
  EXPECT_EQ(notices(**runtime), std::vector<std::string>{"explicit silent mode; MPEG is video-only; full SWF/WMV/TMV/MP4/IME/CDDA not supported"});
  EXPECT_FALSE((*runtime)->vm_host().root->private_use_remap);
}

TEST_F(BootTest, EncodingCodesChooseTheVmText) {
  using script::TextEncoding;
  // Codes 0 to 4 name an encoding directly. For a code outside them, such as 9, the GBK flag
  // decides: set gives Gbk, clear gives ShiftJis.
  const std::vector<std::tuple<std::uint8_t, bool, TextEncoding>> table = {
      {0, false, TextEncoding::ShiftJis}, {1, true, TextEncoding::Gbk},   {2, false, TextEncoding::EucKr},
      {3, false, TextEncoding::Windows1251}, {4, false, TextEncoding::Utf8}, {9, true, TextEncoding::Gbk},
      {9, false, TextEncoding::ShiftJis},
  };
  for (const auto& [code, gbk, encoding] : table) EXPECT_EQ(vm_text_encoding_for(code, gbk), encoding) << int(code);

  game.system_arc(kPlainProgram).sjis_ext(u"字");
  // The runtime is destroyed at the end of each round, which frees the user folder's lock for the
  // next boot.
  for (const auto& [code, encoding] : std::vector<std::pair<std::uint8_t, TextEncoding>>{
           {0, TextEncoding::ShiftJis}, {1, TextEncoding::Gbk}, {3, TextEncoding::Windows1251}}) {
    request.text_encoding = code;
    request.encoding_is_gbk = code == 1;
    auto runtime = boot();
    ASSERT_TRUE(runtime) << runtime.error().display();
    EXPECT_EQ((*runtime)->vm_host().root->game_text_encoding, std::optional(encoding)) << int(code);
    EXPECT_EQ((*runtime)->state().game.text_encoding, encoding) << "the runtime's text calls read the same";
  }
}

TEST_F(BootTest, RootsThatOverlapFailBeforeAnyFileIsRead) {
  game.system_arc(kPlainProgram);
  stdfs::create_directories(dir / "game" / "saves");
  // The three ways two roots can overlap: the same folder, the user folder inside the game folder,
  // and the game folder inside the user folder.
  for (const stdfs::path& user : {dir / "game", dir / "game" / "saves", dir.path()}) {
    request.config_user_root = user.string();
    EXPECT_EQ(boot_outcome(), "io error: host_policy:120:0") << user;
  }
  // No font call and no lock file show that the boot stopped before it touched anything. The lock
  // file matters most in the first case, where the user folder is the game folder.
  EXPECT_TRUE(fonts.log.empty());
  EXPECT_FALSE(stdfs::exists(dir / "game" / kSessionLockName));
}

TEST_F(BootTest, OneSessionPerUserFolder) {
  game.system_arc(kPlainProgram);
  auto first = boot();
  ASSERT_TRUE(first) << first.error().display();
  // The first runtime is still alive and holds the lock on the user folder, so a second boot on it
  // must fail at once instead of waiting.
  EXPECT_EQ(boot_outcome(), "io error: host_policy:202:11");
  // Destroys the runtime inside the result, not the result itself. Its lock goes with it, and the
  // same boot then succeeds.
  first->reset();
  EXPECT_EQ(boot_outcome(), "ok");
}

TEST_F(BootTest, AFailureAfterTheLockLeavesTheFileUnlocked) {
  // No system.arc: the boot fails at the boot program, well after the game folder check.
  game.text_file("readme.txt", "x");
  EXPECT_EQ(boot_outcome(), "parse error: resource not found in archive system.arc: ipl._tp");
  const stdfs::path lock = dir / "user" / kSessionLockName;
  // The lock file stays behind after a failure; what must be gone is the lock on it.
  ASSERT_TRUE(stdfs::exists(lock));
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to one opening of the file. This fresh descriptor would therefore be
  // refused, even within the same process, if the failed boot had left its own descriptor open and
  // locked.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(BootTest, TheGameFolderIsCheckedWhole) {
  game.system_arc(kPlainProgram);
  std::error_code ignored;
  // Clears what any earlier case made. Most of these paths do not exist at a given time, so the
  // error is collected and ignored rather than thrown.
  const auto reset = [&] {
    stdfs::remove_all(dir / "game" / "sub", ignored);
    stdfs::remove(dir / "game" / "link", ignored);
    stdfs::remove(dir / "game" / "pipe", ignored);
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string outcome;
  };
  // Both links point at the real system.arc inside the game folder, so they are refused for being
  // links and not for leading outside. The last case fills a subfolder until the walk exceeds its
  // entry limit.
  const std::vector<Case> cases = {
      {"link in a subfolder", [&] { stdfs::create_directories(dir / "game" / "sub");
                                    stdfs::create_symlink("../system.arc", dir / "game" / "sub" / "link"); },
       "host_policy:301:40"},
      {"link in the top folder", [&] { stdfs::create_symlink("system.arc", dir / "game" / "link"); },
       "host_policy:301:40"},
      {"pipe", [&] { make_fifo(dir / "game" / "pipe"); }, "host_policy:301:0"},
      {"100,001 entries", [&] { fill_folder(dir / "game" / "sub", 100'000); }, "host_policy:301:0"},
  };
  for (const Case& c : cases) {
    reset();
    c.make();
    EXPECT_EQ(boot_outcome(), c.outcome) << c.name;
  }
  // The loop clears before each case and not after, so the files of the last case are still there
  // and would fail the boot below.
  reset();

  // Links and pipes in the user folder are not looked at.
  stdfs::create_symlink("/", dir / "user" / "link");
  make_fifo(dir / "user" / "pipe");
  EXPECT_EQ(boot_outcome(), "ok");
}

TEST_F(BootTest, ALinkInTheTopFolderAlsoLosesThePackageAndTheIniQuietly) {
  game.system_arc(kPlainProgram)
      .evb_package("data.evb", {EvbNode::file("a.txt", {'x'})})
      .ciallohook_ini("[FilePatch]\nEnable=1\nPatchFolderCount=1\nPatchFolderName_0=patch\n");
  // The link sits next to a valid package and a valid ini file, so it alone is the reason that
  // neither is found.
  stdfs::create_symlink("system.arc", dir / "game" / "link");
  auto opened = open_file_policy((dir / "game").string(), (dir / "user").string());
  // Opening the policy does not walk the folder, so it succeeds despite the link. The refusal
  // comes from a later step of the boot.
  ASSERT_TRUE(opened);
  // The two search functions answer with null instead of an error, so a caller cannot tell a
  // refused folder from one without a package. The boot's own folder check is what reports the
  // link.
  EXPECT_EQ(choose_evb_package(*opened->resource_root), nullptr);
  EXPECT_EQ(find_ciallohook_config(*opened), nullptr);
  EXPECT_EQ(boot_outcome(), "host_policy:301:40");
}

TEST_F(BootTest, ArchiveDescriptorBudget) {
  game.system_arc(kPlainProgram);
  const std::vector<archive::fixtures::FixtureEntry> entry = {{.name = "a.txt", .data = {'a'}}};
  // Counting from 1 to 511 makes 511 archives, and system.arc is the 512th, which is exactly the
  // limit.
  for (int i = 1; i < 512; ++i) game.archive("a" + std::to_string(i) + ".arc", entry);
  EXPECT_EQ(boot_outcome(), "ok") << "512 archives pass the walk";
  // The 513th archive, one over the limit.
  game.archive("a512.arc", entry);
  EXPECT_EQ(boot_outcome(), "io error: archive descriptor budget exceeded");
}

TEST_F(BootTest, PackagesAndHookFilesAreChosenByTheirRules) {
  // The contents do not matter; the number of files in a package is what the choice depends on.
  const auto files = [](int count) {
    std::vector<EvbNode> nodes;
    for (int i = 0; i < count; ++i) nodes.push_back(EvbNode::file("f" + std::to_string(i), {'x'}));
    return nodes;
  };
  struct Case {
    std::vector<std::pair<std::string, int>> packages;  // name, files
    std::string winner;
  };
  // More files win over walk order: b.exe with 3 beats a.evb with 1, although a.evb comes first.
  // The upper-case name in the last case shows that the extension is matched without regard to
  // case.
  const std::vector<Case> cases = {
      {{{"a.evb", 1}, {"b.exe", 3}}, "b.exe"},
      {{{"b.cpk", 2}, {"a.evb", 2}}, "a.evb"},  // a tie keeps the first in walk order
      {{{"A.EXE", 2}, {"b.evb", 2}}, "A.EXE"},
  };
  for (const Case& c : cases) {
    archive::fixtures::ScratchDir folder("engine-boot-packages");
    GameFolderWriter writer(folder.path());
    for (const auto& [name, count] : c.packages) writer.evb_package(name, files(count));
    // Has a package's extension but no package inside. It must be passed over without ending the
    // search.
    writer.text_file("c.exe", "not a package");
    auto root = open_policy_root(folder.path().string(), kResourceRootStage);
    ASSERT_TRUE(root);
    // The descriptor moves into PolicyRoot, so `root` must not be used for folder access after
    // this line.
    const PolicyRoot policy_root(std::move(root->fd));
    const auto chosen = choose_evb_package(policy_root);
    ASSERT_NE(chosen, nullptr) << c.winner;
    EXPECT_EQ(chosen->source(), c.winner);
  }

  // CialloHook.ini: the game folder's own first, else the first subfolder in byte order.
  const std::string ini = "[FilePatch]\nEnable=1\n";
  // An empty place means the game folder itself. The second case writes b before a, so the order
  // of creation does not decide; in the third, "B" (0x42) sorts before "a" (0x61), as bytes and
  // not as letters.
  const std::vector<std::pair<std::vector<std::string>, std::string>> ini_cases = {
      {{"", "a"}, "CialloHook.ini"},
      {{"b", "a"}, "a/CialloHook.ini"},
      {{"a", "B"}, "B/CialloHook.ini"},
  };
  for (const auto& [places, source] : ini_cases) {
    testing::PolicyFolders folders("engine-boot-ini");
    for (const std::string& place : places) GameFolderWriter(folders.game()).ciallohook_ini(ini, place);
    const auto config = find_ciallohook_config(folders.policy());
    ASSERT_NE(config, nullptr) << source;
    EXPECT_EQ(config->source, source);
  }
}

TEST_F(BootTest, PresetsFollowTheDetectedVariant) {
  // The instruction in the boot program is what makes the boot detect variant 2; no setting in the
  // request names a variant.
  game.system_arc(".func main\n    grp3 0x99\n    ret\n");
  auto modern = boot();
  ASSERT_TRUE(modern) << modern.error().display();
  EXPECT_EQ((*modern)->vm_host().root->engine_variant, 2);
  const auto modes = (*modern)->state().display.mode_list();
  ASSERT_EQ(modes.size(), 16u);
  EXPECT_TRUE(std::ranges::equal(modes, modern_display_modes()));
  EXPECT_EQ(modes.front(), (DisplayMode{1, 320, 240}));
  EXPECT_EQ(modes.back(), (DisplayMode{1, 960, 540}));
  // Both boots use the same user folder, so the first runtime must release its lock before the
  // second boot starts.
  modern->reset();

  // Writes system.arc again for the same game folder. This time the title program in a second
  // archive is part of the game as well, and the outcome is variant 8.
  game.system_arc(".func main\n    sys1 0xFC\n    push_offset main\n    jc 0\n    ret\n")
      .sysprg_arc({{"title._tp", ".func main\n    sys1 0x4D\n    ret\n"}});
  auto mvk100 = boot();
  ASSERT_TRUE(mvk100) << mvk100.error().display();
  EXPECT_EQ((*mvk100)->vm_host().root->engine_variant, 8);
  const WheelKeySettings& wheel = (*mvk100)->state().input.wheel;
  EXPECT_FALSE(wheel.second_mapping);
  EXPECT_EQ(std::pair(wheel.positive, wheel.negative), std::pair(7, 6));
}

TEST_F(BootTest, RasterReportsFailTheBootAndTheSlotsAreRestored) {
  game.system_arc(kPlainProgram);
  const auto sentinel_font = std::make_shared<const FakeFont>("before", U"");
  // Installs a font session before any boot, so the checks below can tell restoring the earlier
  // session from merely clearing it. The guard keeps it installed until the test ends.
  const CpuFontSessionGuard before_fonts = install_cpu_font_session(sentinel_font, nullptr);
  struct Case {
    std::optional<std::string> error;
    bool missing;
    std::string outcome;
  };
  // With both reports set, the raster's own error wins over the missing glyphs. The last case
  // shows that the same game boots when neither is set.
  const std::vector<Case> cases = {
      {"raster failed", true, "raster failed"},
      {std::nullopt, true, std::string(kMissingBootGlyphs)},
      {std::nullopt, false, "ok"},
  };
  for (const Case& c : cases) {
    raster->error = c.error;
    raster->missing_glyph = c.missing;
    {
      // The inner block ends the runtime before the slots are checked, so the checks cover both a
      // failed boot and a successful one that has been closed.
      auto runtime = boot();
      EXPECT_EQ(runtime ? "ok" : runtime.error().display(), c.outcome);
    }
    EXPECT_FALSE(file_policy_installed());
    EXPECT_EQ(cpu_font_session(), sentinel_font);
  }
}

TEST_F(BootTest, TheFontChain) {
  game.system_arc(kPlainProgram);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string store;  // the store's font and flags
    bool game_font_noted;
  };
  // The names spell out the chain. "hook" and "g" come from the bytes of the font files, "+" puts
  // the system font behind them, and "g~2" is the game font with two remapped characters. The
  // store counts as system-only when no other font was found.
  const std::vector<Case> cases = {
      {"system font alone", [] {}, "store system system-only", false},
      {"a hook font first; the game font neither used nor noted",
       [&] {
         game.ciallohook_ini("[CialloHook]\nFont=hook.ttf\n").text_file("hook.ttf", "hook");
         fonts.game_font = GameFontChoice{"g.ttf", "G", "n", 0, {'g'}};
       },
       "store (hook+system) patch", false},
      {"the game font with its katakana remapped",
       [&] {
         fonts.game_font = GameFontChoice{"g.ttf", "G", "n", 0, {'g'}};
         // These are the Latin-1 positions that U+FF61 and U+FF62 are mapped to. Covering just
         // these two gives a map of two entries, hence "g~2" in the expected store.
         fonts.coverage["g"] = U"\u00A1\u00A2";
       },
       "store (g~2+system) patch", true},
  };
  for (const Case& c : cases) {
    archive::fixtures::ScratchDir user("engine-boot-fonts");
    request.config_user_root = user.path().string();
    // Removes the hook settings of the case before. Its hook.ttf may stay, since nothing names it
    // any more.
    stdfs::remove(dir / "game" / "CialloHook.ini");
    // Assigning into the same object clears the log, the coverage and the game font. It must come
    // before arrange(), which fills them for the case.
    fonts = RecordingFonts{};
    c.arrange();
    auto runtime = boot();
    ASSERT_TRUE(runtime) << c.name << ": " << runtime.error().display();
    // The store is built after all loading and composing, so its line is the last one in the log.
    EXPECT_EQ(fonts.log.back(), c.store) << c.name;
    const std::vector<std::string> texts = notices(**runtime);
    EXPECT_EQ(std::ranges::any_of(texts, [](const std::string& t) { return t.starts_with("game font "); }),
              c.game_font_noted)
        << c.name;
  }

  // GBK without a configured font asks for simplified and traditional Chinese too.
  fonts = RecordingFonts{};
  request.encoding_is_gbk = true;
  // The loop left this pointing at a scratch folder that no longer exists.
  request.config_user_root = (dir / "user").string();
  ASSERT_EQ(boot_outcome(), "ok");
  EXPECT_EQ(fonts.log.front(), "system A日本語中文简体繁體");
  fonts = RecordingFonts{};
  // The system font is the last resort, so when it cannot be loaded the boot fails with the
  // loader's own message.
  fonts.unloadable.insert("system");
  EXPECT_EQ(boot_outcome(), "invalid font or face index 0");
}

TEST_F(BootTest, ASecondaryFontGoesFirstOnlyWhenItCoversMore) {
  game.system_arc(kPlainProgram).sjis_ext(u"字文");
  request.primary_font_path = "primary.ttf";
  request.secondary_font_path = "secondary.ttf";
  // Coverage is counted over the game's tunnel characters 字 and 文. In the first case the secondary
  // font has 2 against 1 and goes first; in the second it is 1 against 1, and a tie keeps the
  // primary; in the third it is 0 against 2.
  const std::vector<std::tuple<std::u32string, std::u32string, std::string>> cases = {
      {U"字", U"字文", "compose (secondary.ttf+primary.ttf)"},
      {U"字", U"文", "compose (primary.ttf+secondary.ttf)"},
      {U"字文", U"", "compose (primary.ttf+secondary.ttf)"},
  };
  for (const auto& [primary, secondary, composed] : cases) {
    archive::fixtures::ScratchDir user("engine-boot-secondary");
    request.config_user_root = user.path().string();
    fonts = RecordingFonts{};
    fonts.coverage["primary.ttf"] = primary;
    fonts.coverage["secondary.ttf"] = secondary;
    ASSERT_EQ(boot_outcome(), "ok");
    // Searched for in the whole log, because further steps such as building the store come after
    // this composition.
    EXPECT_NE(std::ranges::find(fonts.log, composed), fonts.log.end()) << composed;
  }
}

TEST_F(BootTest, TranslationPatchFilesAreReadThroughThePolicy) {
  // sjis_ext.bin exists twice, with one character in the game folder and three in the patch
  // folder, while only.txt exists in the package alone. This lets each read below show which
  // source answered.
  game.system_arc(kPlainProgram)
      .sjis_ext(u"字")
      .ciallohook_ini("[FilePatch]\nEnable=1\nPatchFolderCount=1\nPatchFolderName_0=patch\n")
      .evb_package("data.evb", {EvbNode::file("uif_config.json", {'{', '}'}), EvbNode::file("only.txt", {'p'})});
  const std::u16string patched = u"甲乙丙";
  std::vector<std::uint8_t> bytes;
  // Writes each unit low byte first, as UTF-16LE: 甲 is U+7532 and becomes 0x32, 0x75. Three
  // characters make 6 bytes.
  for (const char16_t unit : patched) bytes.insert(bytes.end(), {std::uint8_t(unit & 0xFF), std::uint8_t(unit >> 8)});
  game.file("patch/sjis_ext.bin", bytes);

  auto policy = open_file_policy((dir / "game").string(), (dir / "user").string());
  ASSERT_TRUE(policy);
  // A newly opened policy knows neither package nor hook settings. Both must be filled in before
  // reading, or the package and the patch folder are not consulted.
  policy->evb_package = choose_evb_package(*policy->resource_root);
  policy->ciallohook_config = find_ciallohook_config(*policy);
  ASSERT_TRUE(policy->evb_package && policy->ciallohook_config);
  // The six patched bytes come back, not the two of the game's own file: the patch folder goes
  // before the game folder.
  EXPECT_EQ(read_optional_game_file(*policy, "sjis_ext.bin", kSjisExtCap), std::optional(bytes));
  EXPECT_EQ(read_optional_game_file(*policy, "only.txt", 10), std::optional(Bytes{'p'}));
  // The file has 6 bytes and the cap is 5. The result is nothing at all, not the first 5 bytes.
  EXPECT_EQ(read_optional_game_file(*policy, "sjis_ext.bin", 5), std::nullopt) << "over the cap";
  EXPECT_EQ(read_optional_game_file(*policy, "only.txt", 0), std::nullopt) << "a package entry over the cap";
  EXPECT_EQ(read_optional_game_file(*policy, "missing.bin", 10), std::nullopt);

  // The policy opened by hand is still alive here. It takes no session lock, so it does not stand
  // in the way of the boot.
  auto runtime = boot();
  ASSERT_TRUE(runtime) << runtime.error().display();
  const std::vector<std::string> texts = notices(**runtime);
  // Three and not one shows that the boot reads through the same patch folder as the direct calls
  // above.
  EXPECT_NE(std::ranges::find(texts, "sjis_ext.bin: 3 tunnel characters"), texts.end());
  // The package's uif_config.json is an empty object, which sets nothing and so earns no notice.
  EXPECT_TRUE(std::ranges::none_of(texts, [](const std::string& t) { return t.starts_with("uif_config.json"); }));
}

// The engine's own font services on a game that ships its font and names it in its executable: the boot
// notes the face, the store draws the game's characters with its glyphs, and the translation patch's
// substitution reaches the line the host is given.
TEST_F(BootTest, TheFontTheGameNamesDrawsItsText) {
  std::ifstream file(std::string(QUILLMERE_FONT_FIXTURES) + "/game_face.ttf", std::ios::binary);
  const Bytes face_bytes(std::istreambuf_iterator<char>(file), {});
  // Two bytes for each of the four characters, then a zero byte that ends the string in the
  // executable's data.
  const Bytes sjis_name{0x89, 0xCB, 0x8B, 0xF3, 0x96, 0xBE, 0x92, 0xA9, 0x00};  // "架空明朝"
  game.system_arc(kPlainProgram)
      .file("fonts/game.ttf", face_bytes)
      .file("game.exe", fixtures::write_rdata_executable(sjis_name))
      .text_file("uif_config.json",
                 R"({"character_substitution": {"enable": true, "source_characters": "x", "target_characters": "語"}})");
  auto runtime = boot_with_engine_fonts();
  ASSERT_TRUE(runtime) << runtime.error().display();
  const std::vector<std::string> texts = notices(**runtime);
  EXPECT_NE(std::ranges::find(texts, "game font fonts/game.ttf face 0 (架空明朝) named by game.exe"), texts.end());

  // The cast yields null for any other kind of store, so this also proves that the engine's own
  // font services built it.
  auto* store = dynamic_cast<SessionFonts*>((*runtime)->font_store.get());
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->system_fonts_only());
  // The same bytes loaded a second time, apart from the store, give the glyph numbers to compare
  // with.
  const GlyphFontRef game_face = *engine_fonts->load_font_face(face_bytes, 0);
  // A glyph number from the store carries both a slot and the glyph within that slot's face.
  // Resolving it shows that the game's font sits in the primary slot and that the system font did
  // not supply the character.
  for (const char32_t c : {U'あ', U'い'}) {
    const std::optional<render::ResolvedGlyph> drawn =
        render::resolve_glyph_id(store->store(), store->text_font()->glyph_id(c));
    ASSERT_TRUE(drawn);
    EXPECT_EQ(drawn->slot, render::kPrimarySlot);
    EXPECT_EQ(drawn->glyph, game_face->glyph_id(c)) << "the game face's own glyph";
  }
  RuntimeState& state = (*runtime)->state();
  EXPECT_EQ(state.translation.character_substitution, (CharSubstitution{{U'x', U'語'}}));
  // Both x are replaced and the y between them is kept, so the map applies to every occurrence and
  // leaves other text alone.
  EXPECT_EQ((*runtime)->services().fonts->apply_character_substitution(state, "xyx"), "語y語");
}

// The host's font commands reach the runtime's CPU glyph cache (the path of hxmvk_set_custom_font): a
// real change empties it, entries and byte total.
TEST_F(BootTest, AFontChangeEmptiesTheCpuGlyphCache) {
  const auto latin = testing::fontconfig_face("DejaVu Sans");
  if (!latin) GTEST_SKIP() << "fonts-dejavu-core is installed by scripts/setup";
  game.system_arc(kPlainProgram);
  auto runtime = boot_with_engine_fonts();
  ASSERT_TRUE(runtime) << runtime.error().display();
  EngineRuntime& engine = **runtime;
  // A shared pointer of its own, so the test watches the very cache the runtime uses and would
  // notice if a font change swapped it for a new one instead of emptying it.
  const std::shared_ptr<CpuGlyphCache> cache = engine.cpu_font_session.glyph_cache;
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->size(), 0u) << "the boot drew into a cache of its own";
  (void)cache->insert(GlyphCacheKey{false, {}, U'A', 0, 0, 0, 0, 0, 0, 0}, GlyphCacheEntry{});
  // Even an entry without pixels is charged 88 bytes, so the byte total has something to lose in
  // the check below.
  ASSERT_EQ(cache->total_bytes(), 88u);

  EngineTextCaches caches(engine);
  FontCommandContext fonts{*engine.font_store, caches, engine.last_font_generation};
  // True reports a real change, and that is what leads to the caches being emptied.
  EXPECT_EQ(host_set_custom_font(fonts, latin->first, latin->second), true);
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(cache->total_bytes(), 0u);
}

// Uses installed fonts instead of fakes, because the remap and the coverage count depend on which
// characters a real face holds.
TEST(BootFonts, KatakanaRemapAndCoverageOnRealFaces) {
  const auto fonts = system_font_services();
  const auto cjk_face = fontconfig_face("Noto Sans CJK JP");
  const auto latin_face = fontconfig_face("DejaVu Sans");
  if (!cjk_face || !latin_face) GTEST_SKIP() << "fonts-noto-cjk and fonts-dejavu-core are installed by scripts/setup";
  auto cjk = fonts->read_font_file(cjk_face->first, cjk_face->second);
  auto latin = fonts->read_font_file(latin_face->first, latin_face->second);
  ASSERT_TRUE(cjk) << cjk.error();
  ASSERT_TRUE(latin) << latin.error();

  // A face with the half-width block needs no remap; one with only the Latin-1 positions gets all 63.
  EXPECT_TRUE(build_halfwidth_katakana_remap(**cjk).empty());
  // The block runs from U+FF61 to U+FF9F, which is 0x3F or 63 characters. All are shifted by the
  // same distance, 0xFEC0, onto U+00A1 to U+00DF.
  const CharSubstitution remap = build_halfwidth_katakana_remap(**latin);
  EXPECT_EQ(remap.size(), 63u);
  EXPECT_EQ(remap.at(U'\uFF61'), U'\u00A1');
  EXPECT_EQ(remap.at(U'\uFF9F'), U'\u00DF');
  const GlyphFontRef remapped = fonts->wrap_font_with_char_map(*latin, remap);
  // U+FF71 is found through the map at U+00B1, a Latin-1 character that the face has.
  EXPECT_TRUE(remapped->has_glyph(U'\uFF71'));

  TextHookSettings settings;
  settings.tunnel_characters = {U'字', U'A', U'字'};  // repeats count each time
  // The characters that get written are counted, not those they replace. The second target is a
  // private-use character that neither face covers, so it adds nothing.
  settings.character_substitution = {{U'x', U'語'}, {U'y', U'\U0010FFFD'}};
  // 字, A and 字 again give 3, and the target 語 makes 4. The Latin face has A alone and gets 1; x
  // and y are not counted, or it would have 3.
  EXPECT_EQ(count_covered_chars(settings, **cjk), 4u);
  EXPECT_EQ(count_covered_chars(settings, **latin), 1u);
  // The composed font reaches the CJK face's 4 although the Latin face stands first, because
  // coverage is asked of the whole chain.
  EXPECT_EQ(count_covered_chars(settings, *fonts->compose_fonts(*latin, *cjk)), 4u);

  EXPECT_EQ(fonts->load_font_face(Bytes{1, 2, 3}, 2).error(), "invalid font or face index 2");
  auto system = fonts->load_system_cjk_font("A日本語中文简体繁體");
  ASSERT_TRUE(system) << system.error();
  EXPECT_TRUE((*system)->has_glyph(U'繁'));
  // No ordinary font draws this private-use character. The search must then fail rather than
  // return a font that lacks part of the sample.
  EXPECT_EQ(fonts->load_system_cjk_font("\U0010FFFD").error(), "no usable system font with required glyph coverage");
}

}  // namespace
}  // namespace quillmere::app
