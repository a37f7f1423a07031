// What of the library's own service set is still a stand-in, found by driving it as a game does: the
// scenes the graph-call fuzz target starts from, then every catalogued call of the graph, system, sound
// and user groups once (after a bitmap, a sprite and a window, with the arguments its seeds give), and
// every frame step once. The stand-ins that say so must be exactly the registry's "reached" entries, and
// no service of the set may be a bare stand-in, which would answer some questions without a word.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/graph_call_input.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/glyph_cache.hpp"
#include "quillmere-app/runtime/src/frame_tick.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"
#include "quillmere-app/state/src/stand_ins.hpp"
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
  [[nodiscard]] const RuntimeServices& services() const { return services_; }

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
};

constexpr std::uint8_t kDrivenGroups[] = {0x80, 0x81, 0x90, 0x91, 0x92, 0xA0, 0xB0, 0xC0};

// The names of the stand-ins that warned while `drive` ran.
template <typename Drive>
std::set<std::string> warned_stand_ins(Drive drive) {
  const vm::testing::LogCapture log(platform::log::Level::Warn);
  drive();
  std::set<std::string> names;
  for (const auto& event : log.events())
    if (const auto subsystem = event.fields.find("subsystem");
        subsystem != event.fields.end() && event.message.find(" is not built yet: ") != std::string::npos)
      names.insert(subsystem->second);
  return names;
}

TEST(StandInReach, TheLibraryReachesExactlyTheRegistrysReachedStandIns) {
  const std::set<std::string> warned = warned_stand_ins([] {
    for (const auto& [name, calls] : gi::graph_call_scenes()) {
      LibraryDrive drive;
      ASSERT_TRUE(drive.booted()) << name;
      drive.run(calls);
      drive.frame();
    }
    for (const script::NativeCallDescriptor& record : script::native_call_catalogue()) {
      if (std::ranges::find(kDrivenGroups, record.group()) == std::end(kDrivenGroups) || record.number() > 0xFF) continue;
      LibraryDrive drive;
      ASSERT_TRUE(drive.booted()) << record.name;
      drive.run(gi::catalogue_prelude());
      drive.run(gi::Call{record.group(), static_cast<std::uint8_t>(record.number()),
                         gi::catalogue_arguments(record.name, record.number(), record.parameters.size())});
      drive.frame();
    }
  });
  std::set<std::string> reached;
  for (const StandIn& stand_in : kStandIns)
    if (stand_in.use == StandInUse::Library) reached.insert(std::string(stand_in.name));
  EXPECT_EQ(warned, reached);
}

// A bare stand-in answers some questions without warning (a poll that finds nothing, a query that knows
// nothing), so its presence in the library's set is looked for by type, not by its words.
TEST(StandInReach, NoServiceOfTheLibrarysSetIsABareStandIn) {
  const RuntimeServices services = library_services();
  const auto bare = [](const auto& service) { return dynamic_cast<const BareStandIn*>(service.get()) != nullptr; };
  EXPECT_FALSE(bare(services.game_folder));
  EXPECT_FALSE(bare(services.system));
  EXPECT_FALSE(bare(services.graph));
  EXPECT_FALSE(bare(services.renderer));
  EXPECT_FALSE(bare(services.fonts));
  EXPECT_FALSE(bare(services.messages));
  EXPECT_FALSE(bare(services.input));
  EXPECT_FALSE(bare(services.sound));
  EXPECT_FALSE(bare(services.effects));
  EXPECT_FALSE(bare(services.raster));
  EXPECT_FALSE(bare(services.scenario));
  EXPECT_FALSE(bare(services.frame_steps));
  EXPECT_FALSE(bare(services.movies));
  EXPECT_FALSE(bare(services.landscapes));
  // And the test sees one when it is there.
  EXPECT_TRUE(bare(not_built_stand_ins().effects));
}

}  // namespace
}  // namespace quillmere::app
