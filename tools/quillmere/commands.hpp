#pragma once
// The developer CLI's command families. Each family is one function taking the arguments after its
// name; it prints its own usage on a wrong call and returns the process exit status.

#include <span>
#include <string_view>

namespace quillmere::render {
class FontStore;
class GlyphFont;
}  // namespace quillmere::render

namespace quillmere::tools {

using Args = std::span<const std::string_view>;

struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(Args args);
};

// Exit statuses shared by all commands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// quillmere image decode|encode-cbg: pictures to PNG, pictures to CBG version 1; load: a game's picture
// loaded as a bitmap load does (run_image_load).
int run_image(Args args);
int run_image_load(Args args);

// quillmere natives [GROUP]: the native-call catalogue and ABI.
int run_natives(Args args);

// quillmere text decode|encode: game text between its encodings and UTF-8; shape|markup|wrap: the
// shaper, the markup parser and the line breaker (run_text_layout, kExitUsage on a wrong call).
int run_text(Args args);
int run_text_layout(std::string_view action, Args args);

// quillmere font lookup [--font F] [--font-dir D] [--lang L] TEXT: the face and glyph of each character.
// quillmere font discover GAME_DIR: the game font a folder's executables name.
int run_font(Args args);
// One line per character of UTF-8 `text`: the face slot of `store` that draws it through `font`, that
// face's file (`primary_file` for the primary) and the glyph.
void print_glyph_lookup(render::FontStore& store, const render::GlyphFont& font, std::string_view text,
                        std::string_view primary_file);

// quillmere scenario list FILE: a compiled scenario script's tables and decoded listing.
int run_scenario(Args args);

// quillmere archive list GAME_DIR | cat GAME_DIR NAME: archives, entries and resource bytes.
int run_archive(Args args);
// quillmere files read|stat|ls --game DIR --user DIR PATH: the session's file sandbox;
// quillmere files get|size|exists|enum --game DIR [--user DIR] [--archive A] PATH: script file queries.
int run_files(Args args);

// quillmere evb list FILE | cat FILE PATH: Enigma Virtual Box packages.
int run_evb(Args args);
// quillmere game id|profile DIR: the game identifier and native runtime profile of a game folder.
int run_game(Args args);

// quillmere runtime info GAME_DIR: the engine runtime a game folder would start with.
int run_runtime(Args args);

// quillmere graph call GAME_DIR GROUP ID [ARGS...]: one graph call on a booted runtime.
int run_graph(Args args);

// quillmere system lookup|text-index GAME_DIR ARCHIVE FILE: the system calls' file back ends.
int run_system(Args args);
// quillmere data read GAME_DIR FILE [--archive A] [--offset N --length N]
int run_data(Args args);

// quillmere run GAME_DIR [--frames N] [--hz H] [--user DIR] [--frame-png OUT]: a session through the C
// interface on a virtual clock.
int run_run(Args args);

// quillmere play GAME_DIR [--user DIR] [--frames N] [--frame-ms MS] [--png OUT.png] [--png-every K DIR]
// [--state OUT.json] [--input SCRIPT] [--wav OUT.wav] [--font F] [--font-dir DIR]...: a game through
// libengine_quillmere.so.
int run_play(Args args);

// quillmere tp dump FILE | tp asm IN.asm OUT._tp: system program listings and the assembler.
int run_tp(Args args);

// quillmere vm run FILE._tp [--passes N] [--variant V]: a program on a console runtime, then the VM's state.
int run_vm(Args args);
// quillmere data sdc encode|decode IN OUT | gdb FILE | cad FILE: the VM's save data (run_data).
// quillmere data read GAME_DIR FILE [--archive A] [--offset N --length N]: a script's ranged load.
int run_data_read(Args args);

// quillmere render ITEMS.json OUT.png: frame items drawn by the GPU renderer, written as PNG.
int run_render(Args args);
// quillmere render-cpu ITEMS.json OUT.png: the same list drawn on the CPU raster, written as PNG.
int run_render_cpu(Args args);

// quillmere capture redact | bound FILE.json: the diagnostics capture sanitiser.
int run_capture(Args args);

// quillmere plugin inspect GAME_DIR | saves FILE [--name N] [--game DIR] [--font F]: the plugin table's
// game folder document and save report, without a session.
int run_plugin(Args args);

// quillmere mpeg decode FILE.m2v --planes OUT.yuv | --png DIR: an MPEG-1/2 video stream's pictures.
int run_mpeg(Args args);

}  // namespace quillmere::tools
