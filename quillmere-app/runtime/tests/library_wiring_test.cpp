// The library's own service set is wired whole, found by driving it as a game does: the scenes the
// graph-call fuzz target starts from, then every catalogued call of the graph, system, sound and user
// groups once (after a bitmap, a sprite and a window, with the arguments its seeds give), and every frame
// step once. No warning and no failed call may say that a service has something missing that the set
// should have attached ("... has no ... attached"), which is how a service used outside a wired set
// answers.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fuzz/graph_call_input.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/glyph_cache.hpp"
#include "quillmere-app/runtime/src/frame_tick.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"
#include "quillmere-script/src/native_catalogue.hpp"
#include "quillmere-vm/src/native/graph_call.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

namespace gi = quillmere::fuzz::graph_input;

// The fixture font cut by the font tests, read once.
const render::GlyphFontRef& session_font() {
  static const render::GlyphFontRef font = [] {
    auto bytes = render::read_font_file_bytes(std::string(QUILLMERE_FONT_FIXTURES) + "/latin.ttf");
    if (!bytes) return render::GlyphFontRef();
    auto face = render::load_font_face(std::move(*bytes), 0);
    return face ? render::GlyphFontRef(*face) : render::GlyphFontRef();
  }();
  return font;
}

// The library's set over a booted runtime, driven call by call as a host call runs them (the session's
// CPU font installed, the raster's error slot put back afterwards); the integers calls answer are kept
// for the handle arguments of later ones.
class LibraryDrive {
public:
  LibraryDrive()
      : fonts_{session_font(), std::make_shared<CpuGlyphCache>()},
        installed_(install_cpu_font_session(fonts_)),
        services_(library_services()),
        runtime_(testing::runtime_running(".func main\n    ret\n", services_)) {
    if (runtime_) runtime_->cpu_font_session = fonts_;
  }

  [[nodiscard]] bool booted() const { return runtime_ != nullptr; }
  [[nodiscard]] const std::vector<std::string>& failures() const { return failures_; }

  void run(const std::vector<gi::Call>& calls) {
    for (const gi::Call& c : calls) run(c);
  }
  void run(const gi::Call& c) {
    vm::NativeCall call;
    call.group = c.group;
    call.number = c.number;
    for (const gi::Argument& a : c.arguments) call.args.push_back(gi::value_of(a, kept_));
    const vm::NativeCallResult answer = dispatch(call);
    runtime_->unhandled_call = false;  // what the interpreter does after every call
    if (answer.is_failed()) failures_.push_back(answer.error());
    if (answer.is_done() && answer.value().is_int() && answer.value().as_int() != 0) kept_.push_back(answer.value().as_int());
  }
  // A frame as the host step runs it, every frame step once (a message box the call raised is taken as
  // answered, so that the frame runs whole), then the scene capture.
  void frame() {
    RuntimeState& state = runtime_->state();
    services_.frame_steps->clear_display_frame_flags(state);
    state.frame.pending_blocking_message.reset();
    (void)frame_tick(*runtime_, 16, 16);
    (void)services_.raster->render_scene_cpu(state, std::nullopt, true);
  }

private:
  // As the interpreter routes a call: those it serves itself never reach the runtime.
  vm::NativeCallResult dispatch(vm::NativeCall& call) {
    switch (call.group) {
      case 0x80: case 0x81: return runtime_->dispatch_sys80(call);
      case 0xA0: return runtime_->dispatch_sound_group(call);
      case 0xB0: case 0xC0: return runtime_->dispatch_user_groups(call);
      default:
        if (vm::is_inline_graph_call(runtime_->vm_host().root->engine_variant, call.group, call.number))
          return vm::NativeCallResult::done(vm::VmValue::None());
        return runtime_->dispatch_graph_call(call);
    }
  }

  CpuFontSession fonts_;
  CpuFontSessionGuard installed_;
  RuntimeServices services_;
  std::unique_ptr<EngineRuntime> runtime_;
  std::vector<std::int32_t> kept_;
  std::vector<std::string> failures_;
};

constexpr std::uint8_t kDrivenGroups[] = {0x80, 0x81, 0x90, 0x91, 0x92, 0xA0, 0xB0, 0xC0};

// What a service says when the set it is in left out something it needs.
bool names_a_missing_part(const std::string& text) {
  static const std::regex missing(R"(\bha(s|ve) no [^:]* attached)");
  return std::regex_search(text, missing);
}

TEST(LibraryWiring, NoServiceOfTheLibrarysSetMissesAPart) {
  const vm::testing::LogCapture log(platform::log::Level::Warn);
  std::set<std::string> missing;  // each text once, however often it was said
  const auto keep = [&](const std::string& text) {
    if (names_a_missing_part(text)) missing.insert(text);
  };
  const auto drive_once = [&](const std::vector<gi::Call>& prelude, const std::vector<gi::Call>& calls,
                              const std::string& name) {
    LibraryDrive drive;
    ASSERT_TRUE(drive.booted()) << name;
    drive.run(prelude);
    drive.run(calls);
    drive.frame();
    for (const std::string& failure : drive.failures()) keep(name + ": " + failure);
  };
  for (const auto& [name, calls] : gi::graph_call_scenes()) drive_once({}, calls, std::string(name));
  for (const script::NativeCallDescriptor& record : script::native_call_catalogue()) {
    if (std::ranges::find(kDrivenGroups, record.group()) == std::end(kDrivenGroups) || record.number() > 0xFF) continue;
    drive_once(gi::catalogue_prelude(),
               {gi::Call{record.group(), static_cast<std::uint8_t>(record.number()),
                         gi::catalogue_arguments(record.name, record.number(), record.parameters.size())}},
               std::string(record.name));
  }
  for (const auto& event : log.events()) keep(event.message);
  EXPECT_EQ(missing, std::set<std::string>{});
}

// The check sees the words of a service used outside a wired set, in a warning or a failed call.
TEST(LibraryWiring, TheMissingPartWordsAreThoseOfTheServices) {
  EXPECT_TRUE(names_a_missing_part("render_scene_cpu captured an empty 0 x 0 picture: the raster has no scene source attached"));
  EXPECT_TRUE(names_a_missing_part("Graph91_7F: the graph calls have no landscape back end attached"));
  EXPECT_FALSE(names_a_missing_part("the window is still attached to a parent object"));
}

}  // namespace
}  // namespace quillmere::app
