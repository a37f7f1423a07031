#pragma once
// What the session targets (graph_calls, scenario_playback) share: a booted engine runtime over the
// library's real services with the session's CPU font, a small game folder of its own, and the frame a
// session runs (the frame tick with its graph update, composition pass, object tree and filters, then
// the frame build over a renderer without a GPU). Each target defines `finding`, which names it.
//
// The game folder is one archive, data.arc, written once into a scratch folder (removed at exit) by our
// own writers and opened once; the runs only read it:
//   bg.cbg, bg01     a 32 x 24 picture (32-bit CBG)      pattern.cbg   a 32 x 24 grey pattern (8-bit CBG)
//   sp01             a 16 x 16 picture with alpha         se_click      a short RIFF/WAVE sound
//   movie.mpg        a 32 x 32 MPEG-1 film in a program stream, with a stream of MPEG audio beside it
//                    (queued for the mixer, which a fuzz run has not); also loose beside the archive
//   long.mpg         eight pictures, 16 MiB of sound (more than a movie open indexes), then movie.mpg
//   main, next       compiled scenarios: main shows bg01, speaks, plays se_click, shows sp01 and waits;
//                    next shows bg.cbg and ends

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <stdlib.h>

#include "fuzz/movie_streams.hpp"
#include "fuzz/scenario_call.hpp"
#include "na_mpeg2_decoder/tests/fixtures/stream_writer.hpp"
#include "quillmere-app/effects/src/movies/effect_movie.hpp"
#include "quillmere-app/graph/src/draw/frame_build.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/glyph_cache.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/frame_tick.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/text/src/frame_text_layout.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace quillmere::fuzz::session {

[[noreturn]] void finding(const std::string& what);

inline constexpr std::int32_t kScreenWidth = 64, kScreenHeight = 48;

struct GameFolder {
  std::filesystem::path scratch;
  std::shared_ptr<archive::ArchiveSet> archives;
  ~GameFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  }
};

inline std::vector<std::uint8_t> cbg_file(std::uint16_t width, std::uint16_t height, std::uint16_t bits, std::uint8_t seed) {
  image::CbgImageRecord record;
  record.width = width;
  record.height = height;
  record.bits_per_pixel = bits;
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * (bits / 8));
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * seed + (i >> 5) * 7);
  auto file = image::encode_cbg_v1(record, pixels, 0x1234u + seed);
  if (!file) finding("the folder's picture does not encode: " + file.error().display());
  return std::move(*file);
}

// `bytes` of MPEG-1 layer II sound: a frame header (48 kHz, 128 kbit/s, stereo) every 48 bytes.
inline std::vector<std::uint8_t> film_sound(std::size_t bytes) {
  std::vector<std::uint8_t> audio(bytes, 0x55);
  for (std::size_t at = 0; at + 4 <= bytes; at += 48) {
    audio[at] = 0xFF;
    audio[at + 1] = 0xFD;
    audio[at + 2] = 0x84;
    audio[at + 3] = 0x00;
  }
  return audio;
}

inline std::vector<std::uint8_t> film() {
  namespace mpeg = na_mpeg2::testing;
  const mpeg::PicturePlan pictures[] = {{.coding_type = 1, .y = 40, .cb = 200, .cr = 90, .column_luma = {10, 200}},
                                        {.coding_type = 2, .temporal_reference = 2, .vector = {5, -3}},
                                        {.coding_type = 3, .temporal_reference = 1, .vector = {-7, 2}}};
  return program_stream(mpeg::write_stream({.width = 32, .height = 32, .mpeg2 = false}, pictures), film_sound(96));
}

// Eight pictures, then more sound than a movie open indexes, then the film: the open (and the first
// picture, which the eight cover) leave the index unfinished, and the frames index the rest a frame's
// work at a time.
inline std::vector<std::uint8_t> long_film() {
  namespace mpeg = na_mpeg2::testing;
  std::vector<mpeg::PicturePlan> pictures{{.coding_type = 1, .y = 90, .column_luma = {60, 120}}};
  for (int i = 1; i < 8; ++i) pictures.push_back({.coding_type = 2, .temporal_reference = i, .vector = {i - 4, 2 - i % 3}});
  std::vector<std::uint8_t> out =
      program_stream(mpeg::write_stream({.width = 32, .height = 32, .mpeg2 = false}, pictures), film_sound(96));
  constexpr std::size_t kPayload = 0xFFFF - 3;  // a PES packet's largest, after its three header bytes
  const std::vector<std::uint8_t> sound = film_sound(kPayload);
  for (std::uint64_t walked = 0; walked <= app::kMovieIndexSliceBytes; walked += kPayload) {
    out.insert(out.end(), {0x00, 0x00, 0x01, 0xC0, 0xFF, 0xFF, 0x80, 0x00, 0x00});
    out.insert(out.end(), sound.begin(), sound.end());
  }
  const std::vector<std::uint8_t> tail = film();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// A mono 16-bit RIFF/WAVE sound: a twentieth of a second of a sine at 22,050 Hz.
inline std::vector<std::uint8_t> wave_sound() {
  return audio::fixtures::write_wave({1, 22050, audio::WaveSample::S16, false},
                                     audio::fixtures::sine(440, 22050, 0.05, 0.5));
}

inline std::vector<std::uint8_t> scenario_file(bool main) {
  script::fixtures::ScenarioWriter w;
  if (main) {
    scenario_call(w, 0x260, {"bg01"});                                                             // bg
    scenario_call(w, 0x140, {"\x83\x7E\x83\x41", "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd"});  // say
    scenario_call(w, 0x180, {"se_click"});                                                         // sound
    scenario_call(w, 0x280, {"sp01"});                                                             // sprite
    scenario_call(w, 0x288, {"sp01"});                                                             // sprite_hide
  } else {
    scenario_call(w, 0x260, {"bg.cbg"});
  }
  w.ret();
  w.append_tail(std::vector<std::uint8_t>(28, 0));
  return w.build();
}

inline const GameFolder& game_folder() {
  static const GameFolder folder = [] {
    std::string name = (std::filesystem::temp_directory_path() / "quillmere-fuzz-session-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) finding("no scratch folder for the game folder");
    const std::filesystem::path root = name;
    const std::vector<std::uint8_t> movie = film();
    const std::vector<archive::fixtures::FixtureEntry> entries{
        {"bg.cbg", cbg_file(32, 24, 32, 3)},    {"bg01", cbg_file(32, 24, 32, 3)},   {"pattern.cbg", cbg_file(32, 24, 8, 5)},
        {"sp01", cbg_file(16, 16, 32, 9)},      {"se_click", wave_sound()},          {"movie.mpg", movie},
        {"main", scenario_file(true)},          {"next", scenario_file(false)},      {"long.mpg", long_film()}};
    archive::fixtures::write_fixture_file(root / "data.arc",
                                          archive::fixtures::write_archive(archive::ArchiveKind::PackFile, entries));
    archive::fixtures::write_fixture_file(root / "movie.mpg", movie);
    auto set = archive::open_archive_folder(root, archive::kDefaultArchiveLimits);
    if (!set) finding("the game folder does not open: " + set.error().display());
    return GameFolder{root, std::move(*set)};
  }();
  return folder;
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

inline const std::vector<std::uint8_t>& root_program() {
  static const std::vector<std::uint8_t> program = [] {
    auto assembled = assembler::assemble(".func main\n    ret\n");
    if (!assembled) finding("the root program does not assemble");
    return std::move(*assembled);
  }();
  return program;
}

// The session's CPU font: a Japanese system face when there is one (read once), else a Latin one, else
// none (the text calls then refuse, as they do in a session without fonts).
inline const render::GlyphFontRef& session_font() {
  static const render::GlyphFontRef font = [] {
    for (const char* path : {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"})
      if (auto bytes = render::read_font_file_bytes(path))
        if (auto face = render::load_font_face(std::move(*bytes), 0)) return render::GlyphFontRef(*face);
    return render::GlyphFontRef();
  }();
  return font;
}

inline std::uint64_t image_store_bytes(const app::RuntimeState& state) {
  std::uint64_t bytes = 0;
  for (const auto& [key, picture] : state.graph.images.images) bytes += picture.pixels.size();
  return bytes;
}

// One run's session, as a session's host call holds it: the font installed for the CPU text (and the
// raster's error slot put back afterwards), the runtime booted over the game folder with a small screen
// (the effect maps and effectors take its size, and every frame composes all of it).
class Session {
public:
  Session() {
    auto host = app::build_vm_host_at_boot({{}, root_program(), game_folder().archives, game_folder().scratch}, {},
                                           services, [](const char*) -> std::optional<std::string> { return std::nullopt; });
    if (!host) finding("the runtime does not boot: " + host.error());
    runtime_.emplace(std::move(*host), services);
    runtime_->cpu_font_session = fonts_;
    state().display.logical_width = kScreenWidth;
    state().display.logical_height = kScreenHeight;
  }
  app::EngineRuntime& runtime() { return *runtime_; }
  app::RuntimeState& state() { return runtime_->state(); }

  void frame() {
    (void)app::frame_tick(*runtime_, 16, 16);
    (void)app::build_render_frame(renderer_, state(), neighbours, text_, uploaded_);
    check_image_budget();
  }
  // Every picture the store takes is admitted by the session's image budget first: holding more than the
  // budget means some path stored pixels it never asked for.
  void check_image_budget() {
    const auto& store = state().graph.images;
    if (const std::uint64_t held = image_store_bytes(state()); held > store.budget.limit())
      finding("the image store holds " + std::to_string(held) + " bytes past its budget of " +
              std::to_string(store.budget.limit()));
  }
  // The session's end: the CPU scene capture.
  void capture() { (void)services.raster->render_scene_cpu(state(), std::nullopt, true); }

private:
  app::CpuFontSession fonts_{session_font(), std::make_shared<app::CpuGlyphCache>()};
  app::CpuFontSessionGuard installed_ = app::install_cpu_font_session(fonts_);

public:
  const app::RuntimeServices services = app::library_services();
  const app::GraphNeighbours neighbours = app::graph_neighbours(services);

private:
  std::optional<app::EngineRuntime> runtime_;
  HeadlessRenderer renderer_;
  app::FrameTextRecords text_{services.graph};
  app::UploadedTextures uploaded_;
};

}  // namespace quillmere::fuzz::session
