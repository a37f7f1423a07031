// The graph calls (groups 0x90, 0x91, 0x92) as a game script makes them: the input is a sequence of calls
// (graph_call_input.hpp) with small and extreme integers, handles that earlier calls answered, tagged
// handles of every family and short texts in Shift_JIS and UTF-8. They run through the engine runtime's
// own entry (the one the interpreter calls) over the library's real services and a booted runtime with
// the session's CPU font: the graph state, the CPU raster, the text records and fonts, the sound
// channels. Every fourth call and after the last comes a frame: the frame tick with its graph update,
// object tree and filters, then the frame build over a renderer without a GPU; the input ends with the
// CPU scene capture. A call must answer with a value or a refusal: an engine panic, an exception, "not
// handled" from the dispatcher or a frame build that breaks its own texture sizes is a finding, as is
// anything the sanitizers report.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/graph_call_input.hpp"
#include "quillmere-app/graph/src/draw/frame_build.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/glyph_cache.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/frame_tick.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/text/src/frame_text_layout.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"
#include "quillmere-script/src/native_catalogue.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"
#include "quillmere-vm/src/native/graph_call.hpp"
#include "tools/assembler/src/assembler.hpp"

using namespace quillmere;
namespace gi = quillmere::fuzz::graph_input;

namespace {

// Calls of one input: enough for a create, a configuration and a draw of a few objects each.
constexpr std::size_t kMaxCalls = 64;
constexpr std::size_t kFrameEvery = 4;
constexpr std::size_t kMaxKept = 32;
constexpr std::array<std::array<std::int32_t, 4>, 3> kSplinePoints{
    {{0, 0, 0, 0}, {1 << 16, 2 << 16, 0, 0}, {0x7FFFFFFF, INT32_MIN, -1, 1}}};

// The landscape calls the interpreter serves by reading their records from VM memory (Graph91 73, 78 to 7B
// and 7E): here the call's own values fill the landscape, the counts and the records in order (cycling when
// they run out), so the back end sees every count, size and index the bytes can state.
bool landscape_bridge_call(app::EngineRuntime& runtime, std::uint16_t number, const std::vector<vm::VmValue>& args) {
  std::vector<std::int32_t> v;
  for (const vm::VmValue& a : args) v.push_back(a.is_int() ? a.as_int() : 0);
  std::size_t at = 0;
  const auto next = [&] { return v.empty() ? 0 : v[at++ % v.size()]; };
  const auto count = [&](std::int32_t most) { return static_cast<std::size_t>(static_cast<std::uint32_t>(next()) % (most + 1)); };
  const auto records = [&]<std::size_t N>(std::size_t n) {
    std::vector<std::array<std::int32_t, N>> out(n);
    for (auto& record : out)
      for (std::int32_t& word : record) word = next();
    return out;
  };
  const std::int32_t landscape = next();
  switch (number) {
    case 0x73: (void)runtime.hit_test_landscape(landscape, next()); return true;
    case 0x78: {
      const std::int32_t bitmap = next();
      const auto parts = records.template operator()<5>(count(8));
      const std::int32_t spacing = next();
      const auto columns = records.template operator()<34>(count(4));
      (void)runtime.configure_landscape_parts(landscape, bitmap, parts, spacing, columns);
      return true;
    }
    case 0x79: {
      const std::int32_t width = next();
      const std::int32_t height = next();
      std::vector<std::int32_t> cells;
      if (width >= 1 && width <= 256 && height >= 1 && height <= 256)
        for (std::int64_t i = 0; i < std::int64_t{width} * height; ++i) cells.push_back(next());
      (void)runtime.configure_landscape_map(landscape, width, height, cells);
      return true;
    }
    case 0x7A: {
      const std::int32_t bitmap = next();
      (void)runtime.configure_landscape_guides(landscape, bitmap, records.template operator()<5>(count(8)));
      return true;
    }
    case 0x7B: {
      std::vector<std::pair<std::int32_t, std::int32_t>> points(count(8));
      for (auto& [x, y] : points) x = next(), y = next();
      const std::int32_t layer = next();
      const std::int32_t guide = next();
      (void)runtime.set_landscape_cell_guides(landscape, points, layer, guide, next());
      return true;
    }
    case 0x7E: {
      const std::int32_t line = next();
      (void)runtime.landscape_cell_value(landscape, line, next());
      return true;
    }
    default: return false;
  }
}

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "fuzz_graph_calls: %s\n", what.c_str());
  std::abort();
}

// The frame build's renderer without a GPU: ids from 1, never reused, and the GLES renderer's own
// refusals of a texture (so the frame build sees the same errors); a picture whose pixels do not match
// its size is a finding, since the frame build hands on what the graph holds.
class HeadlessRenderer final : public app::OffscreenRenderer {
public:
  bool is_device_lost() override { return false; }
  std::expected<void, std::string> check_gpu_fault() override { return {}; }
  std::optional<app::FramePoint> map_host_point(float x, float y) const override { return app::FramePoint{x, y}; }
  void resize_offscreen_target(float, float) override {}
  void set_frame_items(std::vector<render::FrameItem>) override {}
  std::expected<void, std::string> render_frame() override { return {}; }
  std::optional<app::RendererReadback> readback() const override { return std::nullopt; }
  std::expected<app::RendererTexture, std::string> upload_texture(const image::RgbaImage& picture) override {
    if (auto refused = check(picture); !refused) return std::unexpected(refused.error());
    return app::RendererTexture{next_id_++, picture.width, picture.height};
  }
  std::expected<app::RendererTexture, std::string> update_texture(std::uint64_t id,
                                                                  const image::RgbaImage& picture) override {
    if (auto refused = check(picture); !refused) return std::unexpected(refused.error());
    return app::RendererTexture{id, picture.width, picture.height};
  }
  void release_texture(std::uint64_t) override {}

private:
  static std::expected<void, std::string> check(const image::RgbaImage& picture) {
    if (picture.width == 0 || picture.height == 0) return std::unexpected(std::string("zero-sized texture"));
    if (picture.pixels.size() != std::uint64_t{picture.width} * picture.height * 4)
      finding("the frame build uploads a picture whose pixels do not match its size");
    return {};
  }
  std::uint64_t next_id_ = 1;
};

const std::vector<std::uint8_t>& root_program() {
  static const std::vector<std::uint8_t> program = [] {
    auto assembled = assembler::assemble(".func main\n    ret\n");
    if (!assembled) finding("the root program does not assemble");
    return std::move(*assembled);
  }();
  return program;
}

std::uint64_t image_store_bytes(const app::RuntimeState& state) {
  std::uint64_t bytes = 0;
  for (const auto& [key, picture] : state.graph.images.images) bytes += picture.pixels.size();
  return bytes;
}

// The session's CPU font: a Japanese system face when there is one (read once), else a Latin one, else
// none (the text calls then refuse, as they do in a session without fonts).
const render::GlyphFontRef& session_font() {
  static const render::GlyphFontRef font = [] {
    for (const char* path : {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"})
      if (auto bytes = render::read_font_file_bytes(path))
        if (auto face = render::load_font_face(std::move(*bytes), 0)) return render::GlyphFontRef(*face);
    return render::GlyphFontRef();
  }();
  return font;
}

void run(std::span<const std::uint8_t> input) {
  // As a session's host call does: the session's font installed for the CPU text, and the raster's
  // error slot put back afterwards.
  const app::CpuFontSession fonts{session_font(), std::make_shared<app::CpuGlyphCache>()};
  const app::CpuFontSessionGuard installed = app::install_cpu_font_session(fonts);
  const app::RuntimeServices services = app::library_services();
  auto host = app::build_vm_host_at_boot({{}, root_program(), nullptr, {}}, {}, services,
                                         [](const char*) -> std::optional<std::string> { return std::nullopt; });
  if (!host) finding("the runtime does not boot: " + host.error());
  app::EngineRuntime runtime(std::move(*host), services);
  runtime.cpu_font_session = fonts;
  const app::GraphNeighbours neighbours = app::graph_neighbours(services);
  HeadlessRenderer renderer;
  app::FrameTextRecords text(services.graph);
  app::UploadedTextures uploaded;
  const auto frame = [&] {
    (void)app::frame_tick(runtime, 16, 16);
    (void)app::build_render_frame(renderer, runtime.state(), neighbours, text, uploaded);
  };

  const std::uint8_t variant = runtime.vm_host().root->engine_variant;
  gi::Reader reader(input);
  std::vector<std::int32_t> kept;
  for (std::size_t calls = 0; calls < kMaxCalls && !reader.done(); ++calls) {
    const gi::Reader::Head head = reader.head();
    std::size_t count = head.count;
    if (count == gi::kCatalogueCount) {
      const script::NativeCallDescriptor* record = script::find_native_call_descriptor(head.group, head.number);
      count = record ? record->parameters.size() : 0;
    }
    vm::NativeCall call;
    call.group = head.group;
    call.number = head.number;
    for (std::size_t i = 0; i < count; ++i) call.args.push_back(gi::value_of(reader.argument(), kept));
    // As the interpreter routes a call: those it serves itself never reach the runtime, and the spline
    // control takes its points from VM memory (here a fixed few, one far out).
    if (head.group == 0x91 && landscape_bridge_call(runtime, head.number, call.args)) continue;
    if (vm::is_inline_graph_call(variant, head.group, head.number)) continue;
    const vm::NativeCallResult answer = head.group == 0x90 && head.number == 0x29
                                            ? runtime.start_spline_object_control(call, kSplinePoints)
                                            : runtime.dispatch_graph_call(call);
    runtime.unhandled_call = false;  // what the interpreter does after every graph call
    if (answer.is_not_handled())
      finding(fmt::format("the dispatcher answered not handled to 0x{:02X} 0x{:02X}", head.group, head.number));
    if (answer.is_done() && answer.value().is_int() && answer.value().as_int() != 0) {
      if (kept.size() == kMaxKept) kept.erase(kept.begin());
      kept.push_back(answer.value().as_int());
    }
    // Every picture the store takes is admitted by the session's image budget first: holding more than
    // the budget means some path stored pixels it never asked for.
    if (const auto& store = runtime.state().graph.images; image_store_bytes(runtime.state()) > store.budget.limit())
      finding(fmt::format("the image store holds {} bytes past its budget of {}", image_store_bytes(runtime.state()),
                          store.budget.limit()));
    if ((calls + 1) % kFrameEvery == 0) frame();
  }
  frame();
  (void)services.raster->render_scene_cpu(runtime.state(), std::nullopt, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  try {
    run(quillmere::fuzz::input(data, size));
  } catch (const vm::VmPanic& panic) {
    finding(std::string("engine panic: ") + panic.what());
  } catch (const std::exception& e) {
    finding(std::string("exception: ") + e.what());
  }
  return 0;
}
