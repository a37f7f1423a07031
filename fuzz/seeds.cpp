// Writes the seed corpora of the fuzz targets: small valid inputs of every format, each made by our
// own writers (archive writer, DSC encoder, CBG encoders, strip-image and movie writers, assembler,
// scenario writer) or by libjpeg's compressor. Run by the build: `quillmere_fuzz_seeds OUT_DIR` makes
// OUT_DIR/<target>/<name> for every target.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/graph_call_input.hpp"
#include "fuzz/movie_streams.hpp"
#include "fuzz/scenario_call.hpp"
#include "na_mpeg2_decoder/tests/fixtures/stream_writer.hpp"
#include "platform/text/charset.hpp"
#include "quillmere-audio/tests/fixtures/bw_writer.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"
#include "quillmere-app/files/tests/fixtures/aplib_encoder.hpp"
#include "quillmere-app/files/tests/fixtures/evb_writer.hpp"
#include "quillmere-app/files/tests/fixtures/font_name_writer.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-archive/tests/fixtures/dsc_encoder.hpp"
#include "quillmere-image/src/cbg2_encode.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-image/src/png.hpp"
#include "quillmere-image/src/raw_image.hpp"
#include "quillmere-image/tests/fixtures/cbg_mt_writer.hpp"
#include "quillmere-image/tests/fixtures/seed_files.hpp"
#include "quillmere-image/tests/fixtures/test_pictures.hpp"
#include "quillmere-image/tests/fixtures/tf_movie_writer.hpp"
#include "quillmere-script/src/native_catalogue.hpp"
#include "quillmere-script/tests/fixtures/scenario_writer.hpp"
#include "quillmere-vm/src/data/dcfs.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/src/data/user_data.hpp"
#include "quillmere-vm/tests/fixtures/legacy_gdb.hpp"
#include "platform/bytes/scramble.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace {

using namespace std::string_view_literals;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
namespace image = quillmere::image;

// Builds small inputs in memory and writes them below one root folder, one subfolder for a target
// and one file for a seed. `main` makes a single Corpus and lends it to one function for a family
// of formats after another; they build bytes with the fixture writers and pass them to `add`, and
// where a writer may return no value, `must` unwraps it first. The functions read nothing from
// each other, so they share just the root and the running count. A failure leaves as an exception
// that `main` turns into exit code 1, and the files written before it stay on disk.
class Corpus {
public:
  // Touches no disk: the root is first created by `add`, together with the target's folder, so a
  // run that fails before its first seed leaves nothing behind.
  explicit Corpus(fs::path root) : root_(std::move(root)) {}

  // The file is opened for truncation, so a second seed with the same target and name replaces the
  // first and still raises the count. Names must therefore be unique within a target. `name` must
  // be a plain file name: just the target's folder is created, and a slash in the name would point
  // into a folder that may not exist.
  void add(std::string_view target, std::string_view name, const Bytes& bytes) {
    const fs::path folder = root_ / target;
    // A folder that is already there is no error, so this can run for each seed. A real failure
    // throws filesystem_error, which derives from std::exception and so reaches the handler in
    // `main`.
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary);
    // An empty vector is a valid seed: the length is 0, nothing is read through the pointer, and a
    // file of zero bytes results. The empty path in `paths` is written this way.
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A stream that did not open stays in its failed state through the write, so this one test
    // after the write reports a failed open as well.
    if (!out) throw std::runtime_error("cannot write " + (folder / name).string());
    ++written_;
  }
  // The bytes, or a failure naming the seed (a writer that fails is a broken build).
  template <typename Result>
  Bytes must(Result result, std::string_view what) {
    // Result may be whatever tests as a bool and dereferences to bytes, such as an optional or an
    // expected. An error value it may carry is not read; `what` is the part of the message that
    // tells which writer gave up.
    if (!result) throw std::runtime_error("seed writer failed: " + std::string(what));
    // `result` is this function's own parameter, so its bytes can be moved out instead of copied.
    return std::move(*result);
  }
  [[nodiscard]] std::size_t written() const { return written_; }

private:
  fs::path root_;
  // Counts successful calls of `add`, not distinct files. It is raised after the stream test, so a
  // seed that failed to write is not in the total.
  std::size_t written_ = 0;
};

// Takes the view's length, adds no terminator and keeps zeros inside the text. A literal with a
// NUL in it needs the `sv` suffix for that: "Data\0a?.*"sv gives 9 bytes, while the plain literal
// would be measured up to its first NUL and give 4.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Puts a target's selector byte in front of the format's own bytes. With an empty `rest` the
// result is that one byte, so a prefixed seed is not an empty file.
Bytes with_prefix(std::uint8_t first, const Bytes& rest) {
  // The vector is made one byte longer and filled with `first`; the copy then overwrites
  // everything from index 1 on. For first = 4 and rest = 61 62 that gives 04 04 04, then 04 61 62.
  Bytes out(rest.size() + 1, first);
  std::copy(rest.begin(), rest.end(), out.begin() + 1);
  return out;
}

void archives(Corpus& corpus) {
  namespace archive = quillmere::archive;
  const Bytes text = bytes_of("a line of text repeated, a line of text repeated, a line of text repeated\n");
  // Four entries for different cases: plain text, binary data under a name with a folder in it, a
  // payload that is itself a DSC stream, and an entry of length zero. Both archive kinds get the
  // same list, so a difference between the two seeds comes from the container and not from its
  // contents.
  const std::vector<archive::fixtures::FixtureEntry> entries{
      {"script.tcs", text},
      {"dir/picture.cbg", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"packed.txt", archive::fixtures::encode_dsc(text)},
      {"empty", {}},
  };
  corpus.add("archive", "packfile", archive::fixtures::write_archive(archive::ArchiveKind::PackFile, entries));
  corpus.add("archive", "arc20", archive::fixtures::write_archive(archive::ArchiveKind::Arc20, entries));
  corpus.add("dsc", "text", archive::fixtures::encode_dsc(text));
  corpus.add("dsc", "pattern", archive::fixtures::encode_dsc(image::testing::make_pattern(16, 16, 3, 1)));
  // The encoder also gets no input at all, which gives a stream that should unpack to zero bytes.
  corpus.add("dsc", "empty", archive::fixtures::encode_dsc({}));
}

void pictures(Corpus& corpus) {
  // `bits / 8` is the number of bytes in a pixel: 1, 2, 3 and 4 for the four depths. The encoded
  // pictures go both to the target of their own codec and to `image`, so a change here alters two
  // corpora at once.
  for (const std::uint16_t bits : {8, 16, 24, 32}) {
    // The size is odd in both directions, 11 x 7, so neither side is a multiple of 8. The depth is
    // also passed as the last argument, which gives the depths different pattern arguments.
    const Bytes pixels = image::testing::make_pattern(11, 7, bits / 8, bits);
    const Bytes v1 = corpus.must(image::encode_cbg_v1({11, 7, bits}, pixels, 0x1234 + bits), "CBG v1");
    corpus.add("cbg", "v1-" + std::to_string(bits), v1);
    corpus.add("image", "cbg-v1-" + std::to_string(bits), v1);
    // Depth 16 gets a v1 and an mt seed but no v2 and no raw one. `must` ends the whole run when
    // an encoder returns nothing, so a depth may be added here only if both the v2 encoder and the
    // raw conversion accept it.
    if (bits != 16) {
      const Bytes v2 = corpus.must(image::encode_cbg_v2({11, 9, bits}, image::testing::make_pattern(11, 9, bits / 8, 3),
                                                        75, 0x55AA),
                                   "CBG v2");
      corpus.add("cbg", "v2-" + std::to_string(bits), v2);
      corpus.add("image", "cbg-v2-" + std::to_string(bits), v2);
      // The raw image is made by decoding the v1 bytes from above, not from the pixels, so this
      // seed also needs a working CBG decoder: if that fails, no further seeds are written.
      corpus.add("image", "raw-" + std::to_string(bits), corpus.must(image::decode_cbg_to_raw_image(v1), "raw image"));
    }
    const Bytes mt = image::testing::write_cbg_mt({13, 10, 4, bits}, image::testing::make_pattern(13, 10, bits / 8, 5));
    corpus.add("cbg_mt", "mt-" + std::to_string(bits), mt);
    corpus.add("image", "cbg-mt-" + std::to_string(bits), mt);
  }
  // 16 bits is left out of this list too, unlike the v1 and mt pictures above.
  for (const std::uint16_t bits : {8, 24, 32}) {
    const Bytes bmp = image::testing::write_test_bmp(9, 5, bits, image::testing::make_pattern(9, 5, bits / 8, 7));
    corpus.add("bmp", "bmp-" + std::to_string(bits), bmp);
    corpus.add("image", "bmp-" + std::to_string(bits), bmp);
  }
  image::RgbaImage rgba;
  rgba.width = 6;
  rgba.height = 5;
  // The pattern is asked for with the width and height set just above and four bytes a pixel. The
  // three values have to change together, since the encoder gets the size from the fields and the
  // data from the vector.
  rgba.pixels = image::testing::make_pattern(6, 5, 4, 9);
  corpus.add("image", "png", corpus.must(image::encode_rgba_png(rgba), "PNG"));
  const Bytes rgb = image::testing::make_pattern(16, 8, 3, 11);
  // This file and the next share pixels, size and last argument; the flag alone makes the second
  // one progressive, so the pair differs in how the scans are coded.
  corpus.add("image", "jpeg", image::testing::write_test_jpeg(16, 8, rgb, false, 60));
  corpus.add("image", "jpeg-progressive", image::testing::write_test_jpeg(16, 8, rgb, true, 60));

  // The versions are written in hexadecimal here but reach the file names through `to_string`, in
  // decimal: 0x10000 gives movie-65536 and 0x10001 gives movie-65537.
  for (const std::uint32_t version : {0x10000u, 0x10001u}) {
    image::testing::TfMovieOptions options{16, 8, 32, version, 80};
    std::vector<image::testing::TfMovieFrame> frames(2);
    frames[0].rgba = image::testing::make_pattern(16, 8, 4, 13);
    frames[1].rgba = image::testing::make_pattern(16, 8, 4, 14);
    // The second frame marks its first entry as coded and the second as not, while the first frame
    // keeps the default. One movie thus holds a frame with an explicit block list as well as one
    // without.
    frames[1].coded_blocks = {true, false};
    // Coded alpha is set for version 0x10001 alone; with 0x10000 both frames keep the default
    // alpha coding.
    if (version == 0x10001u) frames[1].alpha = image::testing::TfAlphaCoding::Blocks;
    corpus.add("tf_movie", "movie-" + std::to_string(version), image::testing::write_tf_movie(options, frames));
    // The same options object is changed for a second movie, so version and the last option carry
    // over. 13 x 5 is a multiple of 8 in neither direction, and the depth falls to 24 bits, yet
    // the frame below is still given as four bytes a pixel, because the `rgba` field holds pixels
    // before they are coded.
    options.width = 13;
    options.height = 5;
    options.bits_per_pixel = 24;
    std::vector<image::testing::TfMovieFrame> odd(1);
    odd[0].rgba = image::testing::make_pattern(13, 5, 4, 15);
    corpus.add("tf_movie", "odd-" + std::to_string(version), image::testing::write_tf_movie(options, odd));
  }
}

// Programs in the assembler's syntax: every family of opcodes, loops, calls, texts and native calls.
const char* const kPrograms[] = {
    ".header 16\n push_dword 3\n push_dword 4\n add\n push_byte 2\n mul\n drop\n ret\n",
    ".header 16\n push_dword 0x1000\n push_string \"hello\"\n strcpy\n push_dword 0x1100\n push_dword 0x1000\n"
    " push_string \" world\"\n strconcat\n push_dword 0x1100\n strlen\n drop\n ret\n",
    ".header 16\n push_dword 0x1000\n push_byte 1\n push_byte 65\n memset\n"
    "loop: push_dword 0x1000\n push_dword 0x1000\n push_dword 0x1000\n strconcat\n jmp_rel loop\n ret\n",
    ".header 16\n sys1 0x01\n push_byte 0\n push_dword 0x7FFFFFFF\n memory_equal\n ret\n",
    ".header 16\n push_dword 0x2000\n push_string \"%d-%s\"\n push_dword 7\n push_string \"x\"\n sprintf\n"
    " push_dword 0x2100\n push_string \"quoted\"\n push_byte 34\n quote_string\n push_dword 0x2100\n tolower\n ret\n",
    ".header 16\n push_dword 0x3000\n push_dword 0x3100\n push_byte 16\n memcpy\n push_dword 0x3000\n push_byte 8\n"
    " push_byte 4\n push_dword 0x3100\n memrepeat\n push_dword 0x3000\n push_byte 8\n push_byte 4\n push_dword 0x3100\n"
    " memfind\n drop\n ret\n",
    ".header 16\n push_offset f\n call\n push_byte 1\n jc 8, done\n push_byte 2\ndone: ret\n.func f\n push_byte 5\n ret\n",
    ".header 16\n push_dword 0x10000\n push_byte 3\n drop\n sys2 4\n grp1 0x50\n snd1 0\n usr1 0x80\n ret\n",
    ".header 16\n push_string \"a\\r\\nb\"\n push_string utf8 \"\\xC3\\xA9\"\n drop\n drop\n ret\n",
};

// The game-logic opcode: a grid of 4 x 4 cells read at `cells` (zeros at 0x30000, the input's own bytes
// at 0x1000), a unit placed and flooded, its route, reach table and reachable cells read back, angles.
std::string logic_program(const std::string& cells) {
  // `cells` is pasted into the source as text, so it has to be one operand the assembler accepts
  // after push_dword. The two programs made from this differ in that operand alone. A `drop`
  // follows each legacy_3d call before the arguments of the next are pushed.
  return ".header 16\n push_dword 0x20000\n push_byte 0\n push_byte 16\n legacy_3d 0\n drop\n"
         " push_byte 1\n push_byte 4\n push_byte 4\n push_dword " + cells + "\n legacy_3d 4\n drop\n"
         " push_dword 0x20004\n push_byte 1\n legacy_3d 16\n drop\n"
         " push_byte 1\n push_dword 0x20000000\n push_byte 1\n push_byte 2\n legacy_3d 20\n drop\n"
         " push_byte 1\n push_dword 0x20000000\n push_byte 2\n push_byte 0\n push_byte -1\n push_byte -1\n"
         " legacy_3d 32\n drop\n"
         " push_dword 0x20100\n push_dword 0x20010\n push_byte 1\n push_dword 0x20000000\n push_byte 3\n"
         " push_byte 3\n legacy_3d 33\n drop\n"
         " push_dword 0x20200\n push_byte 1\n push_dword 0x20000000\n legacy_3d 34\n drop\n"
         " push_dword 0x20800\n push_dword 0x20014\n push_byte 1\n push_dword 0x20000000\n legacy_3d 35\n drop\n"
         " push_dword 0x20018\n push_byte 3\n push_byte 0\n push_byte 1\n push_dword 0x20000000\n legacy_3d 44\n"
         " drop\n push_dword 0x2001C\n push_byte 1\n push_byte 0\n push_byte 0\n push_byte 3\n push_byte 3\n"
         " legacy_3d 45\n drop\n ret\n";
}

void programs(Corpus& corpus) {
  int n = 0;
  // The nine programs of the table become program-0 to program-8, and the two logic programs added
  // below program-9 and program-10. Names follow the position, so inserting a program in the
  // middle renames those after it. In the table a comma ends a program: neighbouring literals
  // without one are joined into a single source.
  std::vector<std::string> sources(std::begin(kPrograms), std::end(kPrograms));
  sources.push_back(logic_program("0x30000"));
  sources.push_back(logic_program("0x1000"));
  for (const std::string& source : sources) {
    const std::string name = "program-" + std::to_string(n++);
    // Assembled once, and the same bytes go to three targets. The assembler target gets text
    // instead: the source as written and the listing made back from the bytes, which brings in the
    // spelling the disassembler uses.
    const auto bytes = quillmere::assembler::assemble(source);
    // The message carries the assembler's error and the full source, since a position such as
    // program-7 says little about which text failed.
    if (!bytes) throw std::runtime_error("seed program does not assemble: " + bytes.error().text() + "\n" + source);
    corpus.add("tp", name, *bytes);
    corpus.add("tp_dump", name, *bytes);
    corpus.add("vm", name, *bytes);
    corpus.add("asm", name, bytes_of(source));
    corpus.add("asm", name + "-listing", bytes_of(quillmere::assembler::tp_listing(*bytes, name)));
  }
  // The guard of the pass's in-place loop draws its programs from its input's bytes: any bytes do.
  std::mt19937 rng(117);
  // The files grow by 32 bytes a step, from 32 for k = 0 to 256 for k = 7. One generator with a
  // fixed start value runs through all eight, so each build writes the same bytes, and a change to
  // one length shifts the bytes of the files after it.
  for (int k = 0; k < 8; ++k) {
    std::vector<std::uint8_t> choices(32 + 32 * k);
    // The generator yields 32 bits a draw and the cast keeps the low 8, so a byte costs one draw.
    for (std::uint8_t& b : choices) b = static_cast<std::uint8_t>(rng());
    corpus.add("vm_fast_path", "choices-" + std::to_string(k), choices);
  }
}

using quillmere::fuzz::scenario_call;

void scenarios(Corpus& corpus) {
  using quillmere::script::fixtures::ScenarioWriter;
  // The labels are made first and bound later, because the subroutine table, the `jc` and the
  // `call` name positions that are not written yet. A label has to be bound before `build` can
  // give it an address.
  ScenarioWriter w;
  w.add_namespace("story");
  const auto start = w.new_label();
  const auto sub = w.new_label();
  const auto skip = w.new_label();
  w.add_sub("start", start);
  w.add_sub("helper", sub);
  w.bind(start);
  w.line("scene 1", 1);
  w.push_string("\x82\xA0\x82\xA2");
  // The literal is split after the byte order mark on purpose. A hexadecimal escape takes in every
  // hexadecimal digit that follows, and c, a and f are such digits, so "\xBFcaf" would be read as
  // one escape that does not fit in a char.
  w.push_string("\xEF\xBB\xBF" "caf\xC3\xA9");
  w.push_dword(42);
  // The jump leads over the call straight to `ret`, so the script has a branch with two ways to
  // go, one through `sub` and one past it.
  w.jc(skip);
  w.call(sub);
  w.bind(skip);
  w.ret();
  w.bind(sub);
  w.push_string("plain");
  // The resolver entry ties a name to the label `sub` from inside the code of that same
  // subroutine, and `resolver_end` has to close the list before ordinary instructions go on.
  w.resolver_entry("__helper", sub);
  w.resolver_end();
  w.ret();
  // The writer gives two forms of one script: `build` the whole file, `build_code` the seed named
  // `code`. The scenario and text-sample targets take both, the player and the VM targets the
  // whole file.
  const Bytes file = w.build();
  corpus.add("scenario", "story", file);
  corpus.add("scenario", "code", w.build_code());
  corpus.add("scenario_player", "story", file);
  corpus.add("text_sample", "story", file);
  corpus.add("text_sample", "code", w.build_code());
  // The bits are read by scenario_vm.cpp: bit 0 picks engine variant 2, bits 1-2 the text mode,
  // bit 3 opens the function table. So 0x00 is variant 1 with no table, 0x08 adds the table, 0x09
  // is the table with variant 2, and 0x0A the table with text mode 1. The file names use decimal:
  // story-0, story-8, story-9, story-10.
  for (const std::uint8_t settings : {0x00, 0x08, 0x09, 0x0A})
    corpus.add("scenario_vm", "story-" + std::to_string(settings), with_prefix(settings, file));

  // Played by the runtime over the target's game folder (its names: bg01, bg.cbg, sp01, se_click and the
  // scenario next), after the bytes of the clicks and the message modes.
  const auto played = [&](std::string_view name, std::uint8_t clicks, std::uint8_t modes,
                          void (*script)(ScenarioWriter&)) {
    // A fresh writer for each script, so no strings or labels carry over. `script` is a plain
    // function pointer, so the lambdas passed here cannot capture anything; what they need has to
    // be made inside them.
    ScenarioWriter p;
    script(p);
    // The closing `ret` is added here for all scripts, so the lambdas leave it out. The loop of
    // values-outgrow jumps back before it and does not get this far.
    p.ret();
    p.append_tail(std::vector<std::uint8_t>(28, 0));
    // The playback target takes clicks from byte 0 and modes from byte 1 and plays the rest, so
    // the order of these two matters. The braces make a vector of two elements; parentheses would
    // mean a count and a fill value.
    Bytes input{clicks, modes};
    const Bytes body = p.build();
    input.insert(input.end(), body.begin(), body.end());
    corpus.add("scenario_playback", name, input);
  };
  // 0x88 has bits 3 and 7 set, so the target clicks in frames 3, 7, 11 and so on, 12 of its 48
  // frames. With modes 0 neither skip nor auto mode is on.
  played("scene", 0x88, 0, [](ScenarioWriter& p) {
    scenario_call(p, 0x260, {"bg01"});
    scenario_call(p, 0x140, {"\x83\x7E\x83\x41", "\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd"});
    scenario_call(p, 0x180, {"se_click"});
    // As an example of the layout: the text "sp01" is pushed, then 1, 10, 20 and 8, then op 0x3F
    // with the count 5, then op 0x280. The count is taken from the two lists, so it stays right
    // when an argument is added.
    scenario_call(p, 0x280, {"sp01"}, {1, 10, 20, 8});
    scenario_call(p, 0x110, {}, {4});
    scenario_call(p, 0x288, {}, {1, 2});
    scenario_call(p, 0x261, {"bg.cbg"}, {6});
    scenario_call(p, 0x28A, {}, {2});
    scenario_call(p, 0x1A0, {"bgm01"});
  });
  // No click bit is set and modes is 2, which is bit 1, the auto mode: the three messages are
  // played without the player doing anything.
  played("messages-auto", 0x00, 2, [](ScenarioWriter& p) {
    for (const std::string_view line : {"\x82\xa0\x82\xa2\x82\xa4", "second line", "\x83\x65\x83\x58\x83\x67"})
      scenario_call(p, 0x140, {line});
  });
  // 0xFF clicks in every frame and modes 1 turns the skip mode on, the fastest way through a
  // script that the two bytes can ask for. The transfer comes last because it hands over to
  // another script.
  played("transfer", 0xFF, 1, [](ScenarioWriter& p) {
    scenario_call(p, 0x260, {"bg01"});
    scenario_call(p, 0xF0, {"next"});  // exec_script
  });
  // 0x55 has the even bits set, so every second frame gets a click, 24 of 48.
  played("system-functions", 0x55, 0, [](ScenarioWriter& p) {
    // Each function is called by name through the one opcode 0x1C: its name is the first text, the
    // object the second, then 1 and 30, four arguments in all. `_PlaySE` gets the sound's name,
    // the others the sprite's, so that the name exists in the game folder.
    for (const std::string_view function : {"_SPR", "_BS", "_Exec", "_PlaySE", "_FSPR", "_Wait", "_DrawScene"})
      scenario_call(p, 0x1C, {function, function == "_PlaySE" ? "se_click" : "sp01"}, {1, 30});
  });
  // A loop that stores a long text in a memory cell, loads it back and keeps every copy on the stack:
  // within a few frames its values pass their byte bound and the script is stopped with its warning.
  played("values-outgrow", 0x00, 0, [](ScenarioWriter& p) {
    // The loop has no `drop` and no exit. A round pushes the 6,000-byte text twice and loads it
    // once more from the cell, so the size of the values grows by thousands of bytes with each
    // round and not by a few. The string is made inside the lambda because a capture would not
    // convert to the function pointer `played` takes.
    const std::string text(6000, 'x');
    // Bound right away, before the body, since this jump goes backwards, unlike the forward labels
    // of the story script.
    const ScenarioWriter::Label top = p.new_label();
    p.bind(top);
    p.push_string(text);
    p.push_dword(100);
    p.push_string(text);
    p.op(0x09, {2});  // move: the cell takes the text, which stays on the stack
    p.push_dword(100);
    p.op(0x08, {2});  // load: a copy of the cell
    p.jmp(top);
  });
}

void texts(Corpus& corpus) {
  using quillmere::platform::text::Charset;
  const std::string_view text = "plain ASCII, \xE3\x81\x82\xE3\x81\x84 kana, \xE6\xBC\xA2\xE5\xAD\x97 kanji, \xC3\xA9 \xD0\x96";
  // The loop counts over the numeric values 0 to 7 of Charset, and the same number is the first
  // byte of the seed, so target and encoder agree on the charset as long as both go by these
  // values. A reordered enumeration changes what the files hold but not their names.
  for (std::uint8_t c = 0; c < 8; ++c) {
    const auto encoded = quillmere::platform::text::encode(static_cast<Charset>(c), text);
    corpus.add("charset", "text-" + std::to_string(c), with_prefix(c, encoded.bytes));
  }
  const Bytes sjis = quillmere::platform::text::encode(Charset::ShiftJis, text).bytes;
  // One Shift_JIS text under five different first bytes: the bytes stay the same while the
  // target's setting changes, so for some settings text and setting may not match, which is a case
  // of its own.
  for (std::uint8_t e = 0; e < 5; ++e) corpus.add("game_text", "sjis-" + std::to_string(e), with_prefix(e, sjis));
  // These bytes are written out by hand, not made by the encoder, because an encoder gives back
  // well-formed text and this seed is there for the unusual sequences.
  corpus.add("game_text", "escapes", with_prefix(0, {0x82, 0x41, 0xFD, 0x80, 0xA0, 0x81, 0x7F, 0x87, 0x90, 0xED, 0x40}));
  corpus.add("game_text", "utf8", with_prefix(4, bytes_of(text)));
}

// Strips of coefficients: settings (colour and rows, width, stored count), the quantisation bytes,
// then the coefficients, some of them large enough to clip.
void strips(Corpus& corpus) {
  // The second byte, the width, comes from the first as 5 + 7 * settings: 5, 12, 110 and 47 for
  // the four settings, all within one byte. A new settings value has to stay at or below 35, or
  // the cast cuts the width.
  for (const std::uint8_t settings : {0x00, 0x01, 0x0F, 0x06}) {
    Bytes strip{settings, static_cast<std::uint8_t>(5 + settings * 7), 0xFF, 0x0F};
    // The result lies between 1 and 40 and so is never zero. For i = 0 and settings 0x0F it is 1 +
    // 15 % 40 = 16.
    for (int i = 0; i < 128; ++i) strip.push_back(static_cast<std::uint8_t>(1 + (i * 37 + settings) % 40));
    for (int i = 0; i < 3 * 13 * 64; ++i) {
      // Every 64th value, the first of its block, falls by 9 a block, from 40 down to 40 - 38 * 9
      // = -302 in the last of the 39 blocks. The values between stay within -11 and 11, so a block
      // has one large value and 63 small ones.
      const int value = i % 64 == 0 ? 40 - (i / 64) * 9 : (i * 7919 + settings) % 23 - 11;
      // Stored low byte first in two's complement: -302 is 0xFED2 and becomes D2 FE. A strip is 4
      // + 128 + 2,496 * 2 = 5,124 bytes long.
      strip.push_back(static_cast<std::uint8_t>(value & 0xFF));
      strip.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    }
    corpus.add("cbg_v2_strips", "strip-" + std::to_string(settings), strip);
  }
  // Coefficients at the ends of their range, which push samples past 0..255 on both sides, in a colour
  // strip of two block columns that stores fewer coefficients than it needs.
  Bytes extreme{0x03, 12, 0x00, 0x01};  // 256 of the 384 coefficients stored
  // Quantisation values alternate between the largest a byte can hold and 1, so the extreme
  // coefficients below are met by both.
  for (int i = 0; i < 128; ++i) extreme.push_back(static_cast<std::uint8_t>(i % 2 == 0 ? 0xFF : 1));
  // As signed 16-bit numbers the values cycle through 32,767, -32,768 and 0. All 384 are in the
  // file, while the count in the header bytes says 256, so the last 128 lie beyond what the strip
  // claims to store.
  for (int i = 0; i < 384; ++i) {
    const std::uint16_t value = i % 3 == 0 ? 0x7FFF : i % 3 == 1 ? 0x8000 : 0;
    extreme.push_back(static_cast<std::uint8_t>(value & 0xFF));
    extreme.push_back(static_cast<std::uint8_t>(value >> 8));
  }
  corpus.add("cbg_v2_strips", "extremes", extreme);
}

// The first two bytes are the window size, low byte first. A control byte below 0x80 is followed
// by one literal more than its value, so 0x02 takes three; 0x85 repeats the next byte 5 + 3 = 8
// times. The runs below fill 3 + 8 + 3 = 14 of the 40 bytes, and the rest of the window keeps the
// zeros the target made it with.
void records(Corpus& corpus) {
  // A window of 40 bytes: "abc", then 'z' eight times, then three literal bytes.
  corpus.add("records", "runs", {40, 0, 0x02, 'a', 'b', 'c', 0x85, 'z', 0x02, 1, 2, 3});
  // `sv` is needed here, since the second byte is already a zero. The text starts with a window
  // size of 16; the target also packs the whole input, these two bytes included, and the six zeros
  // give that direction a run among literals.
  corpus.add("records", "plain", bytes_of("\x10\x00record bytes with a run of zeros\0\0\0\0\0\0 and the rest"sv));
}

// Record arrays (as our encoder writes them) and sentence-table images.
void record_stores(Corpus& corpus) {
  namespace vm = quillmere::vm;
  // Twenty records of 12 bytes, in the order the encoder is told below: record size, then count.
  // Their product has to equal the length of the data.
  Bytes records(12 * 20);
  // The first byte of a record is its own offset, 0, 12, 24 up to 228, so it differs in each
  // record and still fits a byte. The other bytes cycle through 0 to 4; as 12 is no multiple of 5,
  // they too shift from one record to the next.
  for (std::size_t i = 0; i < records.size(); ++i) records[i] = static_cast<std::uint8_t>(i % 12 == 0 ? i : i % 5);
  corpus.add("dcfs", "changing", vm::encode_dcfs_image(records, 12, 20));
  // The opposite of the seed before: thirty records without a single difference between
  // neighbours.
  corpus.add("dcfs", "same", vm::encode_dcfs_image(Bytes(8 * 30, 7), 8, 30));
  // The text is exactly 13 bytes long, which is the record size given, and there is no earlier
  // record to compare it with.
  corpus.add("dcfs", "one", vm::encode_dcfs_image(bytes_of("single record"sv), 13, 1));

  const auto u32 = [](Bytes& out, std::uint32_t v) {
    // Growing first and then storing at size - 4 appends the number whatever the length was
    // before, so it needs no alignment: the strings ahead of a count may have any length.
    out.resize(out.size() + 4);
    quillmere::platform::store_le<std::uint32_t>(out.data() + out.size() - 4, v);
  };
  const auto text = [](Bytes& out, std::string_view t) {
    // Strings end with a zero byte and have no length in front, so an empty string is that one
    // byte.
    out.insert(out.end(), t.begin(), t.end());
    out.push_back(0);
  };
  Bytes table;
  // The layout is a count of sections, then for a section its name, its count of entries and that
  // many pairs of key and value. The counts are written by hand and have to match the strings that
  // follow, or the reader takes a name for a key.
  u32(table, 2);
  text(table, "menu");
  u32(table, 2);
  text(table, "start");
  text(table, "\xE3\x81\xAF\xE3\x81\x98\xE3\x82\x81\xE3\x82\x8B");
  text(table, "quit");
  // The two empty strings in a row have different roles: this one is the value of "quit", the next
  // is the name of the second section.
  text(table, "");
  text(table, "");
  u32(table, 1);
  text(table, "k");
  text(table, "v");
  corpus.add("sentences", "two_sections", table);
  Bytes empty;
  // A table with no sections is just its count, four zero bytes.
  u32(empty, 0);
  corpus.add("sentences", "empty", empty);
}

// Paths as scripts name them, a NUL, then a wildcard to list them by.
void paths(Corpus& corpus) {
  const std::string_view kPaths[] = {
      "Data/a.txt", "mvk-resource/DATA/A.TXT", "mvk-user/UserData/c.dat", "save001.sud", "mvk-resource/save001.sud",
      "sub\\deeper\\B.BIN", "links/outside.txt", "links/up/outside.txt", "../outside.txt", "Data", "",
  };
  int n = 0;
  // These seeds have no NUL, so they carry a path and no wildcard. The last of the list is the
  // empty string and makes a file of length zero, path-10.
  for (const std::string_view path : kPaths) corpus.add("files", "path-" + std::to_string(n++), bytes_of(path));
  corpus.add("files", "list-data", bytes_of("Data\0a?.*"sv));
  // The NUL comes first here, so the path is empty and the wildcard applies to whatever an empty
  // path names.
  corpus.add("files", "list-tree", bytes_of("\0*.bin"sv));
  corpus.add("files", "list-user", bytes_of("mvk-user\0*"sv));
  corpus.add("files", "list-links", bytes_of("links\0*"sv));
}

// A byte for where the JSON goes and one for the dialog's shape (see host_json.cpp), then the JSON.
void host_json(Corpus& corpus) {
  // The first byte is 0 for the overlay, 1 for a submission, 2 for a dialog and 3 for the text
  // entry; the second varies among the dialogs. Each literal needs `sv`, because one of its first
  // two bytes is often zero and would end a plain C string there. A double backslash before u
  // keeps the escape in the JSON for its parser instead of having the C++ compiler resolve it.
  const std::pair<std::string_view, std::string_view> kDocuments[] = {
      {"overlay", "\x00\x00{\"dialogue\":{\"S\":\"A\",\"N\":5},\"entries\":{\"S\":\"B\"},\"strings\":{\"one\":\"1\"}}"sv},
      {"submit-serial", "\x01\x00{\"serial\":1,\"text\":\"Ligne\",\"speaker\":\"Mia-fr\"}"sv},
      {"submit-items", "\x01\x00{\"items\":[{\"id\":\"x\",\"text\":\"P\"}],\"options\":[\"Oui\",null]}"sv},
      {"submit-config", "\x01\x00{\"kind\":\"config\",\"display_mode\":\"translated\",\"target_language\":\"fr\"}"sv},
      {"dialog-input", "\x02\x00{\"accepted\":true,\"texts\":[\"-12\"]}"sv},
      {"dialog-fields", "\x02\x02{\"accepted\":true,\"texts\":[\"abcdefgh\",\"7\"]}"sv},
      {"dialog-select", "\x02\x04{\"accepted\":true,\"index\":1}"sv},
      {"dialog-date", "\x02\x05{\"accepted\":true,\"texts\":[\"2026\",\"12\",\"16\",\"x\"]}"sv},
      {"dialog-refused", "\x02\x03{\"accepted\":false}"sv},
      {"text-entry", "\x03\x00{\"accepted\":true,\"texts\":[\"\xE3\x81\x82\\u0007b\"]}"sv},
  };
  for (const auto& [name, document] : kDocuments) corpus.add("host_json", std::string(name), bytes_of(document));
  // At the nesting limit (64 levels, the answer object being the first). A wide overlay is a test of its
  // own (translation_overlay_test.cpp): as a seed it would hold the target at a hundred runs a second.
  std::string deep = std::string("\x02\x00", 2) + "{\"accepted\":true,\"texts\":[\"x\"],\"n\":";
  // The outer object is level 1 and the 63 arrays are levels 2 to 64, so the innermost pair of
  // brackets sits exactly on the limit; one more would pass it.
  deep += std::string(63, '[') + std::string(63, ']') + "}";
  corpus.add("host_json", "dialog-deep-64", bytes_of(deep));
  // Each line is a different case: blanks around the key and the value, a comment, a line with no
  // equals sign, and a value with a second equals sign in it. There is no selector byte, since the
  // target takes its whole input as the file.
  corpus.add("platform_store", "lines", bytes_of(" Software\\Vendor\\Game = v \n# note\nno equals\nk=a=b\n"sv));
}

// Save slot files: the save time (eight little-endian 16-bit fields), then the title and its NUL, after
// the byte that picks the request (see save_report.cpp).
void save_reports(Corpus& corpus) {
  namespace text = quillmere::platform::text;
  const auto slot = [](std::uint8_t options, std::initializer_list<std::uint16_t> time, std::string_view utf8,
                       text::Charset charset) {
    // With braces this is one element that holds `options`. In parentheses the same value would be
    // taken as a length, and the save file would start after that many zeros.
    Bytes out{options};
    // The low byte goes first: 2024 is 0x07E8 and becomes E8 07. Nothing checks that eight fields
    // were given; with fewer, the title would start before offset 16 of the save file and be read
    // as part of the time.
    for (const std::uint16_t field : time) {
      out.push_back(static_cast<std::uint8_t>(field));
      out.push_back(static_cast<std::uint8_t>(field >> 8));
    }
    const Bytes title = text::encode(charset, utf8).bytes;
    out.insert(out.end(), title.begin(), title.end());
    out.push_back(0);
    return out;
  };
  // 0x80 asks for file name 0 with automatic encoding and an output buffer of 1 << 8 = 256 bytes.
  // The third time field is the day of the week, counted from 0 for Sunday, and the fourth the day
  // of the month.
  corpus.add("save_report", "sjis", slot(0x80, {2024, 3, 2, 5, 7, 8, 9, 10}, "<R\xE3\x81\x82>\xEF\xBD\xB1 title", text::Charset::ShiftJis));
  // 0x21 picks the name under UserData and leaves the encoding automatic, so the GBK title has to
  // be recognised. The buffer is 1 << 2 = 4 bytes, so the report is cut very early. The date is a
  // real leap day.
  corpus.add("save_report", "gbk", slot(0x21, {2000, 2, 2, 29, 23, 59, 59, 999}, "\xE4\xB8\xAD\xE6\x96\x87", text::Charset::Gbk));
  // 0xF4 asks for Shift_JIS and the largest buffer, 1 << 15 = 32,768 bytes. The date does not
  // exist, so the fields are in range one by one but not together.
  corpus.add("save_report", "february-31", slot(0xF4, {2024, 2, 0, 31, 0, 0, 0, 0}, "<color>x</color>", text::Charset::ShiftJis));
  // 0x62 names the global data file, with a buffer of 1 << 6 = 64 bytes. An empty title leaves
  // just its NUL after the 16 bytes of the time.
  corpus.add("save_report", "global", slot(0x62, {1990, 1, 1, 1, 0, 0, 0, 0}, "", text::Charset::ShiftJis));
}

void game_folder_formats(Corpus& corpus) {
  namespace fx = quillmere::app::fixtures;
  const Bytes text = bytes_of("the packed file's text, the packed file's text again, and once more the text");
  corpus.add("aplib", "text", fx::encode_aplib(text));
  corpus.add("aplib", "zeros", fx::encode_aplib(Bytes(300, 0)));
  // What the two seeds above leave out: a copy overlapping itself from 16 or more back, offsets past 1280
  // and 32000 (each lengthens the copy), more than the 64 KiB the target decodes into, a repeat of the
  // previous offset, and a gamma code too long for 64 bits.
  Bytes pattern;
  // Forty rounds of the same 20 letters make 800 bytes with a period of 20. A copy from 20 back
  // that is longer than 20 bytes reads bytes it has itself just written.
  for (int i = 0; i < 40; ++i)
    for (std::uint8_t b = 0; b < 20; ++b) pattern.push_back(static_cast<std::uint8_t>('a' + b));
  corpus.add("aplib", "overlap-20", fx::encode_aplib(pattern));
  Bytes far;
  // A fixed start value makes the noise the same in each build. Noise offers an encoder hardly any
  // long matches nearby, and 33,000 bytes of it leave room for an offset past 32,000.
  std::minstd_rand noise(7);
  for (int i = 0; i < 33000; ++i) far.push_back(static_cast<std::uint8_t>(noise()));
  far.insert(far.end(), far.begin(), far.begin() + 200);          // from 33000 back
  far.insert(far.end(), far.end() - 1500, far.end() - 1400);      // from 1500 back
  corpus.add("aplib", "far-offsets", fx::encode_aplib(far));
  // Whole copies of the 76-byte text are added until the length reaches 70,000: 922 copies, 70,072
  // bytes, which is more than 65,536.
  Bytes long_text;
  while (long_text.size() < 70000) long_text.insert(long_text.end(), text.begin(), text.end());
  corpus.add("aplib", "past-64k", fx::encode_aplib(long_text));
  // The elements are written one by one here, because the encoder picks its own and need not use
  // every kind. The first byte goes to the constructor, not to `literal`.
  fx::AplibStreamWriter repeat('a');
  // `sv` matters in this loop: over a plain literal it would also visit the closing NUL and write
  // it as an eighth letter.
  for (const char c : "bcdefgh"sv) repeat.literal(static_cast<std::uint8_t>(c));
  repeat.match(4, 6, false);
  // This literal is needed between the match and the repeat: an aPLib decoder reads the code for
  // the previous offset as such only when the element before it was a literal.
  repeat.literal('x');
  repeat.repeat(5);
  repeat.one_byte(3);
  repeat.one_byte(0);
  repeat.short_match(2, true);
  repeat.end();
  corpus.add("aplib", "every-element", repeat.bytes());
  fx::AplibStreamWriter endless('a');
  endless.bit(1);
  endless.bit(0);
  // The bits 1 and 0 open a copy whose offset starts with a gamma code. Such a code comes in
  // pairs, a data bit and a bit that says whether another pair follows. With ones throughout it
  // does not stop: 140 bits are 70 pairs, six more than 64 bits can take in. No end element
  // follows.
  for (int i = 0; i < 140; ++i) endless.bit(1);
  corpus.add("aplib", "gamma-past-64-bits", endless.bytes());
  // The same text is stored once as it is and once packed, both inside a folder, with another file
  // beside the folder, so the tree has two levels.
  const Bytes package = fx::write_evb_package(
      {fx::EvbNode::folder("data", {fx::EvbNode::file("a.txt", text), fx::EvbNode::packed_file("b.bin", text, 32)}),
       fx::EvbNode::file("c.txt", bytes_of("c"))});
  corpus.add("evb", "container", package);
  // The package from above is placed in an executable, so both seeds hold the same container and
  // differ in having to find it first.
  corpus.add("evb", "executable", fx::write_evb_executable(package));
  // The names of platform 3 are UTF-16 with the high byte first, the one of platform 1 is plain
  // bytes. The last name starts with a character above U+FFFF, which takes two 16-bit units, D83D
  // and DE00.
  corpus.add("game_fonts", "names",
             fx::write_named_face({{.platform = 3, .name_id = 1, .text = fx::utf16be(u"\u67b6\u7a7a\u660e\u671d")},
                                   {.platform = 1, .name_id = 4, .text = bytes_of("Kakuu Mincho")},
                                   {.platform = 3, .name_id = 16, .text = fx::utf16be(u"\U0001F600 Face")}}));
  corpus.add("game_fonts", "executable", fx::write_rdata_executable(bytes_of("Kakuu Mincho"), bytes_of("packed")));
  corpus.add("ciallohook", "utf8",
             bytes_of("[FilePatch]\nEnable=1\nPatchFolderCount=2\nPatchFolderName_0=patch\\ja\nPatchFolderName_1=..\\x\n"
                      "[CialloHook]\nEnableCnJpMap=true\nCnJpMapJson=map.json\nFont=a.ttf\n"
                      "[CodePage]\nEnable=1\nFromCodePage=932\nToCodePage=65001\n"));
  // A small file in UTF-16 with the low byte first, after its byte order mark: a section, a line
  // break and one key with its value. It is written as bytes, so each ASCII character is followed
  // by a zero.
  corpus.add("ciallohook", "utf16", {0xFF, 0xFE, '[', 0, 'a', 0, ']', 0, '\n', 0, 'k', 0, '=', 0, 'v', 0});
  corpus.add("text_hooks", "uif_config",
             bytes_of(R"({"character_substitution": {"enable": true, "source_characters": "AB", "target_characters": "xy"},
"tunnel_decoder": {"enable": true, "mapping": "\u7532\u4e59"}, "font_manager": {"enable": true, "resource_files": ["a.ttf"]}})"));
  corpus.add("text_hooks", "utf16_table", {0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE});
  corpus.add("messages", "markup", bytes_of("\x05<ruby漢字,かんじ>今日は<b>漢字</b>を<t10>書く<ev7>。\n<l>link</l><c ff0000>赤</c>"));
  corpus.add("messages", "ruby_records", bytes_of("漢字\\かんじ\n山\\やま\n"));
  corpus.add("cpu_text", "kinsoku_indent", bytes_of("\x0A\x04\x19\x07「今日は、<c ff0000>晴れ</c>。ーー」\n<l>link</l> words wider than the line"));
  corpus.add("cpu_text", "right_to_left", bytes_of("\x10\x04\x40\x08שָׁלוֹם עולם abc مرحبا\u200b"));
  // The text cells' header: encoding, flags (bold, proportional, wrap, glyph run), size, width percent / 3,
  // pitch, x / 4, y / 4, spacing, destination width and height (low byte, then the high bits).
  const Bytes cells_header = {0, 0x04, 24, 33, 20, 0, 0, 0, 0x40, 0, 0xF0, 0};
  Bytes cells = cells_header;
  // The text starts right after the twelve header bytes and mixes character bytes with control
  // bytes.
  for (const std::uint8_t b : {0x82, 0xA0, 0x61, 0x03, 0x32, 0x0A, 0x04, 0x7F, 0xEF, 0x40, 0x81, 0x76, 0x62}) cells.push_back(b);
  corpus.add("text_cells", "sjis_controls", cells);
  Bytes styled = cells;
  // The header of the first seed sets 0x04, wrapping alone. 0x0F turns on all four flags, while
  // the text and the rest of the header stay the same.
  styled[1] = 0x0F;
  corpus.add("text_cells", "proportional_run", styled);
}

// SDC containers, global data images (packed, both layouts) and configuration slot files.
void save_data(Corpus& corpus) {
  namespace vm = quillmere::vm;
  const Bytes text = bytes_of("a line of text repeated, a line of text repeated, a line of text repeated\n");
  corpus.add("sdc", "text", vm::encode_sdc_container(text, 7));
  corpus.add("sdc", "zeros", vm::encode_sdc_container(Bytes(600, 0), 8));
  corpus.add("sdc", "empty", vm::encode_sdc_container({}, 9));

  // The size given in parentheses fills the image with zeros, so everything not set below is zero.
  Bytes image(vm::kFreshGlobalDataImage);
  std::copy(vm::kGlobalDataMagic.begin(), vm::kGlobalDataMagic.end(), image.begin());
  // Overwrites four bytes in place, low byte first, and checks no bound: the offset plus 4 has to
  // lie within the image.
  const auto put_u32 = [&](std::size_t at, std::uint32_t v) { quillmere::platform::store_le<std::uint32_t>(image.data() + at, v); };
  // This field repeats the length of the image itself, so it is taken from the vector and follows
  // when the constant changes.
  put_u32(16, static_cast<std::uint32_t>(image.size()));
  put_u32(28, 1024);
  put_u32(1056, 0x100000);
  corpus.add("gdb", "fresh", vm::encode_sdc_container(image, 1));
  // This legacy image and the next differ in their sizes, 4,096 against 16,384, which also name
  // the seeds, and in how many names they list. Like the fresh image they are packed as SDC
  // containers.
  corpus.add("gdb", "legacy4096", vm::encode_sdc_container(
      vm::testing::legacy_gdb_image(459784 + 2, 4096, {"bgm", "se"}, {{"A", 10, 0}}), 2));
  corpus.add("gdb", "legacy16384", vm::encode_sdc_container(
      vm::testing::legacy_gdb_image(853000 + 4, 16384, {"bgm"}, {{"B", 30, 0}}), 3));

  // One selector byte, a header of 64 bytes and a body of 1,024, 1,089 in all. The offsets below
  // are written as 1 + x so that x is the place within the slot file.
  Bytes slot(1 + 64 + 1024, 0);
  const std::string_view label = "slot label";
  std::copy(label.begin(), label.end(), slot.begin() + 1 + 16);
  for (std::size_t i = 0; i < 1024; ++i) slot[1 + 64 + i] = static_cast<std::uint8_t>(i * 13);
  // `add` writes the bytes before it returns, so the same buffer can be turned into the scrambled
  // slot below without a copy.
  corpus.add("cad", "plain", slot);
  slot[0] = 1;
  // The value stored here and the one that starts the generator two lines on have to be the same,
  // since a reader has just this byte from which to restart the sequence.
  slot[1 + 14] = 0x2A;
  quillmere::platform::ScrambleGenerator generator(0x2A);
  std::uint8_t sum = 0;
  std::uint8_t xor_value = 0;
  for (std::size_t i = 0; i < 1024; ++i) {
    std::uint8_t& b = slot[1 + 64 + i];
    // The addition wraps at 256: a body byte 13 and a generator value 250 give 263, stored as 7.
    // The generator moves on by one for each byte, so the bytes have to be taken in order.
    b = static_cast<std::uint8_t>(b + generator.next());
    // Sum and exclusive or are taken after the addition, over the scrambled bytes, so they can be
    // checked without undoing the scrambling. Moving them above it would give values for the plain
    // body.
    sum = static_cast<std::uint8_t>(sum + b);
    xor_value ^= b;
  }
  slot[1 + 56] = sum;
  slot[1 + 57] = xor_value;
  slot[1 + 60] = 1;
  corpus.add("cad", "scrambled", slot);
}

}  // namespace

using quillmere::fuzz::program_stream;
using quillmere::fuzz::transport_stream;

// MPEG video streams from our stream writer, each after the byte that cuts it into packets.
void movies(Corpus& corpus) {
  namespace mpeg = na_mpeg2::testing;
  using na_mpeg2::ChromaFormat;
  // The pictures stand in coding order: an intra picture, a predicted one shown third, and a
  // bidirectional one shown between them. The temporal references 2 and 1 say so; the last picture
  // needs both others decoded first, which is why the order of display cannot be used here.
  const mpeg::PicturePlan ipb[] = {{.coding_type = 1, .y = 40, .cb = 200, .cr = 90, .column_luma = {10, 200}},
                                   {.coding_type = 2, .temporal_reference = 2, .vector = {5, -3}},
                                   {.coding_type = 3, .temporal_reference = 1, .vector = {-7, 2}}};
  struct Seed {
    const char* name;
    mpeg::StreamPlan plan;
    std::uint8_t piece;
  };
  // The last number of an entry becomes the first byte of the seed, and mpeg2.cpp cuts the stream
  // by it: 0 hands over the whole stream at once, 1 a single byte at a time, 7 and 64 packets of
  // that size. The three chroma formats are covered, with MPEG-1 and a low-delay stream beside
  // them.
  const Seed seeds[] = {
      {"mpeg1_ipb", {.width = 32, .height = 32, .mpeg2 = false}, 0},
      {"mpeg2_420_ipb", {.width = 48, .height = 32}, 7},
      {"mpeg2_422_ipb", {.width = 32, .height = 16, .chroma_format = ChromaFormat::k422, .intra_dc_precision = 1}, 1},
      {"mpeg2_444_ipb", {.width = 16, .height = 32, .chroma_format = ChromaFormat::k444, .intra_vlc_format = true}, 64},
      {"mpeg2_low_delay", {.width = 32, .height = 32, .low_delay = true, .intra_dc_precision = 3}, 0},
  };
  for (const Seed& seed : seeds) corpus.add("mpeg2", seed.name, with_prefix(seed.piece, mpeg::write_stream(seed.plan, ipb)));
  // Frames coded as field pairs: field, 16 x 8 and dual-prime motion, a second field predicted from
  // its first, skipped macroblocks.
  const mpeg::PicturePlan fields[] = {
      {.coding_type = 1, .cb = 90, .macroblock_luma = {30, 90, 150, 210}, .structure = 1},
      {.coding_type = 1, .cb = 150, .macroblock_luma = {200, 20, 120, 60}, .structure = 2},
      {.coding_type = 2, .temporal_reference = 3, .vector = {5, -3}, .structure = 1, .field_select = {1, 0}},
      {.coding_type = 2, .temporal_reference = 3, .vector = {-7, 4}, .structure = 2, .motion_type = 2,
       .field_select = {0, 1}, .lower_vector = {3, 9}},
      {.coding_type = 3, .temporal_reference = 1, .vector = {2, 1}, .structure = 1, .backward = true,
       .backward_vector = {-4, 3}, .backward_field_select = 1, .skip_inside = true},
      {.coding_type = 3, .temporal_reference = 1, .vector = {1, 1}, .structure = 2},
      {.coding_type = 2, .temporal_reference = 6, .vector = {4, 6}, .structure = 2, .motion_type = 3, .dual_prime = {1, -1}},
      {.coding_type = 2, .temporal_reference = 6, .vector = {-3, 5}, .structure = 1, .motion_type = 3, .dual_prime = {0, 1}},
  };
  // The eight field pictures pair up into four frames, one field of structure 1 and one of
  // structure 2 each; in the last pair structure 2 comes first. With the prefix 5 the stream
  // arrives five bytes at a time.
  corpus.add("mpeg2", "mpeg2_field_pictures",
             with_prefix(5, mpeg::write_stream({.width = 48, .height = 64, .progressive_sequence = false}, fields)));

  // Whole movie files: one stream bare, in a program stream and in a transport stream.
  const Bytes video = mpeg::write_stream({.width = 32, .height = 32}, ipb);
  // Movie seeds have no selector byte, so this one is the plain video stream, and the next two
  // wrap the same bytes. `program_stream` gets no audio and so writes no sound packet.
  corpus.add("movie", "bare", video);
  corpus.add("movie", "program_stream", program_stream(video));
  corpus.add("movie", "transport_stream", transport_stream(video));
  // A film of several kilobytes: the target indexes a file of odd size a few hundred bytes at a time, so
  // this one's index is still unfinished after the open and the frames walk it on. A padding packet of
  // one byte makes its size odd when the pictures make it even.
  std::vector<mpeg::PicturePlan> many;
  // There are 48 pictures in four groups of twelve: an intra picture at 0, 12, 24 and 36,
  // predicted ones after it, and a temporal reference that starts again at 0 in each group.
  // Without bidirectional pictures the order of coding is also that of display.
  for (int i = 0; i < 48; ++i) {
    mpeg::PicturePlan picture{.coding_type = i % 12 == 0 ? 1 : 2, .temporal_reference = i % 12};
    // At i = 47 the two changing values are 235 and 15, so both stay within a byte for the whole
    // film. More than 51 pictures would take them out of range.
    picture.macroblock_luma = {static_cast<std::uint8_t>(i * 5), 90, 150, static_cast<std::uint8_t>(250 - i * 5)};
    // The vector moves through -3 to 3 across and -2 to 2 down with periods of 7 and 5, so a pair
    // repeats after 35 pictures. Picture 10, for example, has (0, -2).
    picture.vector = {i % 7 - 3, i % 5 - 2};
    picture.inward = true;
    many.push_back(std::move(picture));
  }
  Bytes long_film = program_stream(mpeg::write_stream({.width = 32, .height = 32}, many));
  // The packet is seven bytes, six of header and one of padding, and an odd number added to an
  // even size gives an odd one. The padding packet inside `program_stream` carries two bytes and
  // is eight long, so it would not change the parity.
  if (long_film.size() % 2 == 0) long_film.insert(long_film.end(), {0x00, 0x00, 0x01, 0xBE, 0x00, 0x01, 0xFF});
  corpus.add("movie", "program_stream_long", long_film);
}

void sounds(Corpus& corpus) {
  namespace audio = quillmere::audio;
  // 0.05 seconds at 8,000 samples a second is 400 samples, short enough for small files. The sound
  // seeds below, apart from the MPEG frames and the code trees, are made from this one tone.
  const auto tone = audio::fixtures::sine(440, 8000, 0.05, 0.5);
  struct Wave {
    const char* name;
    audio::fixtures::WaveLayout layout;
  };
  // Six layouts over the same tone, covering each sample type named here once and, with the flag
  // of f32-extensible, the extended header as well. The files go to the wave target and to the
  // general audio target under the same name.
  for (const Wave& w : {Wave{"u8-mono", {1, 8000, audio::WaveSample::U8, false}},
                        Wave{"s16-stereo", {2, 8000, audio::WaveSample::S16, false}},
                        Wave{"s24-mono", {1, 8000, audio::WaveSample::S24, false}},
                        Wave{"s32-stereo", {2, 8000, audio::WaveSample::S32, false}},
                        Wave{"f32-extensible", {2, 8000, audio::WaveSample::F32, true}},
                        Wave{"f64-mono", {1, 8000, audio::WaveSample::F64, false}}}) {
    const Bytes wave = audio::fixtures::write_wave(w.layout, tone);
    corpus.add("wave", std::string(w.name) + ".wav", wave);
    corpus.add("audio", std::string(w.name) + ".wav", wave);
  }
  corpus.add("audio", "mono.ogg", audio::fixtures::encode_vorbis(tone, 1, 8000, 0.1f));
  corpus.add("audio", "stereo.ogg", audio::fixtures::encode_vorbis(tone, 2, 8000, 0.1f));
  corpus.add("audio", "mono.flac", audio::fixtures::encode_flac(tone, 1, 8000, 16));
  corpus.add("audio", "stereo24.flac", audio::fixtures::encode_flac(tone, 2, 8000, 24));
  // Two MPEG-1 layer III frame headers (128 kbit/s, 44.1 kHz, 417 bytes a frame) with empty bodies.
  Bytes mp3(2 * 417);
  // 417 is the frame length that follows from the header: 144 * 128,000 / 44,100 is 417.96,
  // rounded down when the padding bit is clear. The second header sits exactly there, so a decoder
  // that steps on by one frame finds it.
  for (std::size_t at : {std::size_t{0}, std::size_t{417}}) {
    mp3[at] = 0xFF;
    mp3[at + 1] = 0xFB;
    // In this byte the upper four bits are 9, which stands for 128 kbit/s in layer III of MPEG-1,
    // the next two are 0 for 44.1 kHz, and the padding bit is 0. Another value here would change
    // the frame length, and 417 would no longer be right.
    mp3[at + 2] = 0x90;
  }
  corpus.add("audio", "frames.mp3", mp3);

  namespace fx = audio::fixtures;
  // Made once and used both bare and inside the BW wrapper, so the wrapped seeds differ from the
  // plain ones by the header alone.
  const Bytes ogg = fx::encode_vorbis(tone, 1, 8000, 0.1f);
  const Bytes wave = fx::write_wave({1, 8000, audio::WaveSample::S16, false}, tone);
  const auto mono = fx::pcm16(tone, 1);
  const auto stereo = fx::pcm16(tone, 2);
  corpus.add("bw_sound", "plain.ogg", ogg);
  corpus.add("bw_sound", "plain.wav", wave);
  // The sound start takes every format: the other two decoders' kinds too.
  corpus.add("bw_sound", "plain.flac", audio::fixtures::encode_flac(tone, 1, 8000, 16));
  corpus.add("bw_sound", "plain.mp3", mp3);
  // The header says 300 samples, fewer than the 400 of the tone, with a loop from 100, so count
  // and stream disagree. The RIFF seed below states the full 400 and has no loop.
  corpus.add("bw_sound", "over-ogg.bw", fx::wrap_in_bw(ogg, {.header_size = 80, .sample_count = 300, .loop_start = 100}));
  corpus.add("bw_sound", "over-riff.bw", fx::wrap_in_bw(wave, {.sample_count = 400}));
  corpus.add("bw_sound", "pcm-looped.bw", fx::write_bw_pcm(stereo, {.sample_rate = 8000, .channels = 2, .loop_flag = 1,
                                                                   .loop_start = 50}));
  corpus.add("bw_sound", "adpcm-mono.bw", fx::write_bw_adpcm(mono, {.sample_rate = 8000, .channels = 1}));
  corpus.add("bw_sound", "adpcm-stereo.bw", fx::write_bw_adpcm(stereo, {.sample_rate = 8000, .channels = 2,
                                                                       .loop_flag = 1, .loop_start = 10}));
  // A code tree of three leaves under two inner nodes, and one whose root is a leaf.
  corpus.add("bw_sound", "code-tree.bw",
             fx::write_bw_code_tree({256, {{1, 257}, {0x81, 5}}}, "0101101110010011",
                                                  {.sample_count = 12, .sample_rate = 8000, .channels = 1}));
  corpus.add("bw_sound", "code-tree-leaf-root.bw",
             fx::write_bw_code_tree({3, {}}, "", {.sample_count = 100, .sample_rate = 8000, .channels = 2, .tree_shift = 5}));
}

// Font files as the complex-line shaper reads them: table directories with and without layout tables,
// alone, in a collection, and a real face written by the font-name writer.
void shaping_faces(Corpus& corpus) {
  namespace fx = quillmere::app::fixtures;
  const auto directory = [](const std::vector<std::string>& tags) {
    // Twelve bytes of header: the version, then the number of tables in two bytes, high byte
    // first. The cast keeps the low one of them, so a list may hold at most 255 tags.
    Bytes out = {0, 1, 0, 0, 0, static_cast<std::uint8_t>(tags.size()), 0, 0x10, 0, 0, 0, 0};
    for (const std::string& tag : tags) {
      out.insert(out.end(), tag.begin(), tag.end());
      // A table record is 16 bytes: the tag, then checksum, offset and length, all zero here. The
      // tables are therefore listed but have no content. A tag has to be four characters long, or
      // the records after it are out of step.
      out.insert(out.end(), 12, 0);
    }
    return out;
  };
  // Tags go in ascending byte order, as font files keep them, and capitals sort before small
  // letters, which puts "cmap" last. The directory is 12 + 4 * 16 = 76 bytes long.
  const Bytes layout = directory({"GDEF", "GPOS", "GSUB", "cmap"});
  corpus.add("shaping_face", "layout", layout);
  corpus.add("shaping_face", "plain", directory({"cmap", "glyf", "head"}));
  // The header says two fonts and gives both the offset 20, which is its own length: tag, version,
  // count and two offsets of four bytes each. Both fonts thus share the one directory that
  // follows.
  Bytes collection = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 20, 0, 0, 0, 20};
  collection.insert(collection.end(), layout.begin(), layout.end());
  corpus.add("shaping_face", "collection", collection);
  corpus.add("shaping_face", "named-face", fx::write_named_face({{.platform = 1, .name_id = 4, .text = bytes_of("Face")}}));
}

// Graph call sequences: the scenes the graph call tests set up (a bitmap shown by a sprite, a window with
// its text, a map, a group with a knob, a text style), then every catalogued graph call after a bitmap,
// a sprite and a window, with as many arguments as the catalogue lists: the objects first, then small
// numbers, and a text where the call names one.
void graph_calls(Corpus& corpus) {
  namespace gi = quillmere::fuzz::graph_input;
  using A = gi::Argument;
  const auto call = [](std::uint8_t group, std::uint8_t number, std::vector<A> arguments = {}) {
    return gi::Call{group, number, std::move(arguments)};
  };
  // Handles count the objects a sequence has made, in order, starting at 0, while bitmaps are
  // named by a number the script picks, such as 5. Which object `first` means therefore depends on
  // the scene: the sprite in those built by `scene_of`, the particle screen in `particles`.
  const A first = A::handle(0), second = A::handle(1);
  // Bitmap 5, 64 wide and 32 high. Later calls refer to it by the number 5, so it has to be made
  // before a call that draws from it.
  const gi::Call bitmap = call(0x90, 0x11, {A::small(5), A::small(64), A::small(32), A::small(0)});
  for (const auto& [name, calls] : gi::graph_call_scenes()) corpus.add("graph_calls", name, gi::write_calls(calls));

  // The effects the frame's composition pass and graph update draw, over the target's 64 x 48 screen:
  // displacement and vector maps of the screen's size made by every generator, effectors of every kind
  // over a shown sprite, a landscape board, a mode-6 sprite, particle and rain screens, and the films of
  // the target's game folder in bitmaps, as the global movie and through the loose-path calls.
  const auto smalls = [](std::initializer_list<std::int8_t> values) {
    // The list holds signed bytes, so a constant outside -128 to 127 does not compile inside the
    // braces. That is why values such as 128 or 256 are spelled A::word in the scenes below.
    std::vector<A> out;
    for (const std::int8_t v : values) out.push_back(A::small(v));
    return out;
  };
  const auto with = [](A head, std::vector<A> rest) {
    // Both parameters are copies, so the caller's list stays as it is. With `first` and the
    // numbers 1, 1, 6 the result is the handle, 1, 1, 6.
    rest.insert(rest.begin(), head);
    return rest;
  };
  const A screen_width = A::small(64), screen_height = A::small(48);
  // The sprite is made, given bitmap 5 and then switched on. It becomes handle 0, so no other call
  // that makes a handle may be put in front of these.
  const gi::Call shown_sprite[] = {call(0x90, 0x50),
                                   call(0x90, 0x56, {first, A::small(0), A::small(0), A::small(5), A::small(1),
                                                     A::small(64), A::small(3)}),
                                   call(0x90, 0x54, {first, A::small(1)})};
  // The four bitmaps have to exist before the generators below write into them. 20 and 22 are made
  // with mode 4 and filled by the calls of group 0x91, 21 and 23 with mode 6 and filled by the two
  // of group 0x92 that name them.
  const gi::Call maps[] = {
      call(0x90, 0x11, {A::small(20), screen_width, screen_height, A::small(4)}),
      call(0x90, 0x11, {A::small(22), screen_width, screen_height, A::small(4)}),
      call(0x90, 0x11, {A::small(21), screen_width, screen_height, A::small(6)}),
      call(0x90, 0x11, {A::small(23), screen_width, screen_height, A::small(6)}),
      call(0x91, 0x10, smalls({20, 1, 0, 0, 1})),
      call(0x91, 0x11, smalls({22, 9})),
      call(0x91, 0x12, smalls({20, 32, 24, 4, 8, 2})),
      call(0x91, 0x13, smalls({22, 32, 24, 8, 4})),
      call(0x91, 0x14, smalls({20, 32, 24, 8, 4})),
      call(0x91, 0x15, smalls({22, 32, 24, 8, 20})),
      call(0x91, 0x16, smalls({20, 8, 0, 4, 8, 0, 4})),
      call(0x91, 0x17, smalls({22, 4, 4, 32, 24, 3})),
      call(0x92, 0x10, smalls({21, 0, 32, 24, 8})),
      call(0x92, 0x11, smalls({23, 1, 32, 24, 8})),
      call(0x92, 0x01, smalls({2, 3, 100, 1, 1, 1, 1})),
  };
  // Puts an effect's own calls behind the shared start: the bitmap, three calls for the sprite and
  // the fifteen of `maps`, 19 calls in all. The bitmap goes to the front last but has to run
  // first, as the sprite names it. The first object an effect makes then gets handle 1, which
  // `second` stands for.
  const auto scene_of = [&](std::vector<gi::Call> calls) {
    std::vector<gi::Call> out(std::begin(shown_sprite), std::end(shown_sprite));
    out.insert(out.begin(), bitmap);
    out.insert(out.end(), std::begin(maps), std::end(maps));
    out.insert(out.end(), calls.begin(), calls.end());
    return out;
  };
  // Effects that need the sprite and the maps go through `scene_of`; the others list every call
  // themselves and start with no objects, so their handles count from 0. The order within a scene
  // matters: an object is made, then set up, then shown, and a call that names it comes after
  // that. The names become file names beside those of the scenes above and must differ from them.
  const std::vector<std::pair<std::string_view, std::vector<gi::Call>>> effects = {
      {"effector-warp", scene_of({call(0x91, 0x60), call(0x91, 0x65, with(second, smalls({20, -1, 0, 1, 5}))),
                                  call(0x91, 0x64, {second, A::small(1)}), call(0x91, 0x65, with(second, smalls({20, 22, 0, 0, 5})))})},
      {"effector-gradient", scene_of({call(0x91, 0x60), call(0x91, 0x66, with(second, smalls({4, 3, 5})))})},
      {"effector-ripple", scene_of({call(0x91, 0x60), call(0x91, 0x67, with(second, {A::small(21), A::small(3), A::small(2),
                                                                                       A::word(128), A::small(5)}))})},
      {"effector-transform", scene_of({call(0x91, 0x60), call(0x91, 0x68, with(second, {A::word(3 << 16), A::word(2 << 16),
                                                                                          A::word(30 << 16), A::word(98304),
                                                                                          A::word(65536), A::small(1),
                                                                                          A::word(256), A::small(5)}))})},
      {"effector-surface", scene_of({call(0x91, 0x60), call(0x91, 0x69, with(second, {A::word(192), A::small(5)}))})},
      {"map-filter", scene_of({call(0x90, 0x60), call(0x90, 0x66, with(second, smalls({7, 0, -1, 0, 1, 6}))),
                               call(0x90, 0x65, with(second, smalls({2, 0, 0, 1, 6}))), call(0x90, 0x64, {second, A::small(1)}),
                               call(0x90, 0x18, {A::small(23), A::small(0), A::small(0), A::small(21), A::small(0), A::word(256)}),
                               call(0x90, 0x1B, smalls({23, 21}))})},
      {"vm-warp", scene_of({call(0x91, 0x1D, smalls({5, 21, 1, 0, 0})), call(0x91, 0x1E, smalls({5, 21, 2, 0}))})},
      {"landscape", {bitmap,
                     call(0x91, 0x70, smalls({32, 8, 8, 100, 10, 1})),
                     // One part (the bitmap's top 32 x 16), spacing 3, one column of one level of that part;
                     // the column's other words cycle through the call's values, its word 33 (the entry shown)
                     // lands on the 1 at index 13.
                     call(0x91, 0x78, with(first, smalls({5, 1, 0, 0, 32, 16, 0, 3, 1, 1, 0, 0, 1, 0}))),
                     call(0x91, 0x79, with(first, smalls({3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))),
                     call(0x91, 0x7A, with(first, smalls({5, 1, 0, 0, 8, 8, 0}))),
                     call(0x91, 0x7B, with(first, smalls({1, 1, 1, 0, 0, 0}))),
                     call(0x91, 0x75, with(first, smalls({0, 0, 0, 1, 0}))),
                     call(0x91, 0x74, {first, A::small(1)}),
                     call(0x91, 0x76, with(first, smalls({1, 1, 1}))),
                     call(0x91, 0x7D, with(first, smalls({1, 1, 0}))),
                     call(0x91, 0x7C, with(first, smalls({0, 6, 0, 0}))),
                     call(0x91, 0x7F, with(first, smalls({1, 1, 6}))),
                     call(0x91, 0x73, {first, A::small(0)}),
                     call(0x91, 0x7E, with(first, smalls({1, 1})))}},
      {"mode6-sprite", {bitmap, call(0x90, 0x50),
                        call(0x90, 0x5D, with(first, {A::small(4), A::small(6), A::small(0), A::small(5), A::small(-1),
                                                      A::small(0), A::small(-1), A::small(0), A::small(0), A::small(1),
                                                      A::small(2), A::small(3), A::small(0), A::small(0), A::small(0),
                                                      A::small(0), A::word(128), A::small(0), A::small(0)})),
                        call(0x90, 0x54, {first, A::small(1)}), call(0x90, 0x53, with(first, smalls({0, 0, 16, 16})))}},
      {"mode5-sprite", {bitmap, call(0x90, 0x50),
                        call(0x90, 0x5C, with(first, {A::small(4), A::small(6), A::small(0), A::small(5), A::small(-1),
                                                      A::small(0), A::small(-1), A::small(0), A::small(0), A::small(1),
                                                      A::small(2), A::small(3), A::small(0), A::small(0), A::word(128)})),
                        call(0x90, 0x54, {first, A::small(1)}), call(0x90, 0x53, with(first, smalls({0, 0, 16, 16})))}},
      {"particle-banks", {call(0x90, 0x11, {A::small(5), A::small(8), A::small(8), A::small(2)}),
                          call(0xC0, 0x00, smalls({64, 48})), call(0xC0, 0x05, with(first, smalls({0, 0, 0, 100, 5}))),
                          call(0xC0, 0x04, {first, A::small(1)}), call(0xC0, 0x24, smalls({0, 5})), call(0xC0, 0x2C, smalls({1, 5})),
                          call(0xC0, 0x25, smalls({0, 64, 0, 32, 16, 8, 64, 8, 0, 0, 0})),
                          call(0xC0, 0x29, smalls({1, 40, 4, 64, 0, 32, 16, 8, 64, 8, 0, 0, 0, 0, 0, 0})),
                          call(0xC0, 0x20, with(first, smalls({0, 16, 1}))), call(0xC0, 0x28, with(first, smalls({1, 8, 2}))),
                          call(0xC0, 0x18, smalls({0, 2, 1, 5, 4, 1, 1})), call(0xC0, 0x1A, smalls({1, 1, 1, 5, 4, 1, 1, 64})),
                          call(0xC0, 0x0C, {first, A::small(10)}), call(0xC0, 0x09, {first, A::small(16)}),
                          call(0xC0, 0x0D, {first, A::small(100)}), call(0xC0, 0x08, {first})}},
      {"particles", {bitmap, call(0xC0, 0x00, smalls({64, 48})), call(0xC0, 0x05, with(first, smalls({0, 0, 0, 100, 5}))),
                     call(0xC0, 0x0A, {first, A::small(32)}), call(0xC0, 0x04, {first, A::small(1)}),
                     call(0xC0, 0x20, with(first, smalls({0, 5, 1}))),
                     call(0xC0, 0x10, with(first, smalls({0, 32, 24, 4, 4, 1, 2, 3, 10, 20, 1}))),
                     call(0xC0, 0x0C, {first, A::small(100)}), call(0xC0, 0x09, {first, A::small(1)}),
                     call(0xC0, 0x06, with(first, smalls({1, 0, 0}))), call(0xC0, 0x08, {first}),
                     call(0xC0, 0x0D, {first, A::small(8)}), call(0xC0, 0x0B, with(first, smalls({0, 1, 2, 3, 4, 5, 6, 7, 8}))),
                     call(0xC0, 0x18, with(first, smalls({0, 5, 2, 2, 8, 8}))),
                     call(0xC0, 0x1A, with(first, smalls({0, 0, 5, 0, 0, 8}))), call(0xC0, 0x1B, {first, A::small(0)}),
                     call(0xC0, 0x25, with(first, smalls({0, 1, 2, 3, 4, 5, 6, 7, 8, 0}))),
                     call(0xC0, 0x0D, {first, A::small(8)})}},
      {"rain", {bitmap, call(0x90, 0x11, {A::small(6), A::small(8), A::small(8), A::small(2)}),
                call(0xC0, 0x40, smalls({64, 48})), call(0xC0, 0x42, {first, A::word(200)}),
                call(0xC0, 0x43, {first, A::small(6)}), call(0xC0, 0x44, {first, A::small(1)}),
                call(0xC0, 0x45, with(first, smalls({0, 0, 2, 100, 9}))), call(0xC0, 0x4A, {first, A::small(50)}),
                call(0xC0, 0x4B, {first, A::small(7)}), call(0xC0, 0x4C, with(first, smalls({8, 9, 10}))),
                call(0xC0, 0x4D, with(first, smalls({1, 12, 1}))), call(0xC0, 0x4E, {first, A::small(14)}),
                call(0xC0, 0x4F, {first, A::small(30)})}},
      {"splines-and-shake", {call(0xC0, 0xC0), call(0xC0, 0xC2, with(first, smalls({3, 40, 0, 0, 0, 10, 10, 0, 20, 0, 5}))),
                             call(0xC0, 0xC3, {first, A::small(10)}), call(0xB0, 0x08, smalls({1, 4, 2, 3, 10, 30, 0})),
                             call(0xB0, 0x26, {A::text(2)}), call(0xB0, 0x27, {A::small(0)}), call(0xC0, 0xC1, {first})}},
      {"movies", {call(0x90, 0x50),
                  call(0x92, 0xF2, {A::small(30), A::literal("data.arc"), A::literal("movie.mpg"), A::small(1), A::small(100)}),
                  call(0x90, 0x56, {first, A::small(0), A::small(0), A::small(30), A::small(1), A::small(64), A::small(3)}),
                  call(0x90, 0x54, {first, A::small(1)}), call(0x91, 0xF1, {A::small(0), A::small(30)}),
                  call(0x92, 0xF4, {A::small(30), A::small(20)}), call(0x92, 0xF6, {A::small(30), A::small(50)}),
                  call(0x91, 0xF3, {A::small(30), A::small(1)}), call(0x91, 0xF3, {A::small(30), A::small(0)}),
                  call(0x92, 0xF5, {A::small(30)}),
                  call(0x92, 0xF0, {A::literal("data.arc"), A::literal("movie.mpg"), A::small(0), A::small(0), A::small(32),
                                    A::small(32)}),
                  call(0x91, 0xF0, {A::small(31), A::literal("movie.mpg"), A::small(1), A::small(64)}),
                  call(0x91, 0xF1, {A::small(0), A::small(31)}), call(0x91, 0xF3, {A::small(31), A::small(1)}),
                  call(0x91, 0xF3, {A::small(31), A::small(0)}), call(0x91, 0xF7, {A::small(0), A::small(31)}),
                  call(0x90, 0xF0, {A::literal("movie.mpg"), A::small(0), A::small(0), A::small(32), A::small(32)}),
                  call(0x91, 0xF2, {A::small(31)}), call(0x92, 0xF2, {A::small(30), A::literal("data.arc"),
                                                                      A::literal("movie.mpg"), A::small(0), A::small(0)})}},
      // A film longer than an open indexes, played in a bitmap: the frames index the rest of it.
      {"long-movie", {call(0x90, 0x50),
                      call(0x92, 0xF2, {A::small(30), A::literal("data.arc"), A::literal("long.mpg"), A::small(1),
                                        A::small(100)}),
                      call(0x90, 0x56, {first, A::small(0), A::small(0), A::small(30), A::small(1), A::small(64), A::small(3)}),
                      call(0x90, 0x54, {first, A::small(1)}), call(0x91, 0xF1, {A::small(0), A::small(30)}),
                      call(0x92, 0xF5, {A::small(30)}), call(0x92, 0xF5, {A::small(30)}), call(0x92, 0xF5, {A::small(30)}),
                      call(0x92, 0xF4, {A::small(30), A::small(20)}), call(0x92, 0xF5, {A::small(30)})}},
      {"folder-pictures", {call(0x90, 0x10, {A::small(7), A::literal("data.arc"), A::literal("bg.cbg")}),
                           call(0x90, 0x10, {A::small(8), A::literal("data.arc"), A::literal("pattern.cbg")}),
                           call(0x90, 0xC7, {A::small(9), A::literal("data"), A::literal("bg.cbg"), A::small(1)})}},
  };
  for (const auto& [name, calls] : effects) corpus.add("graph_calls", name, gi::write_calls(calls));

  // Particle screen, rain screen and spline are made in this order and so are handles 0, 1 and 2.
  // The bitmap may come last because it is named by its number and does not shift them.
  const std::vector<gi::Call> user_prelude = {call(0xC0, 0x00, smalls({64, 48})), call(0xC0, 0x40, smalls({64, 48})),
                                               call(0xC0, 0xC0), bitmap};
  for (const auto& record : quillmere::script::native_call_catalogue()) {
    const bool user = record.group() == 0xB0 || record.group() == 0xC0;
    // Kept are the groups 0x90 to 0x92 and the two user groups, and of these the numbers that fit
    // one byte. A call stores its number in one byte, so without the last test 0x100 would turn
    // into 0 and the seed would run a different call under this one's name.
    if ((!user && (record.group() < 0x90 || record.group() > 0x92)) || record.number() > 0xFF) continue;
    // A user call after a particle screen, a rain screen and a spline (the handles it may name first).
    std::vector<gi::Call> calls = user ? user_prelude : gi::catalogue_prelude();
    // The cast loses nothing, since larger numbers were skipped above. The argument count comes
    // from the catalogue's parameter list, so a call whose entry changes gets a matching seed at
    // the next run.
    calls.push_back(call(record.group(), static_cast<std::uint8_t>(record.number()),
                         gi::catalogue_arguments(record.name, record.number(), record.parameters.size())));
    // The catalogue's name is the file name, so it has to be usable as one. Two entries with the
    // same name, or one named like a scene above, would leave just the later file.
    corpus.add("graph_calls", std::string(record.name), gi::write_calls(calls));
  }
}

int main(int argc, char** argv) {
  // A wrong number of arguments gives 2, before a file is touched; a failure while writing gives 1
  // and success 0, so the build can tell them apart.
  if (argc != 2) {
    std::fprintf(stderr, "usage: quillmere_fuzz_seeds OUT_DIR\n");
    return 2;
  }
  try {
    // Made inside the `try`, so that turning the argument into a path is covered by the handler
    // too.
    Corpus corpus{fs::path(argv[1])};
    archives(corpus);
    pictures(corpus);
    programs(corpus);
    scenarios(corpus);
    texts(corpus);
    strips(corpus);
    records(corpus);
    record_stores(corpus);
    save_data(corpus);
    paths(corpus);
    game_folder_formats(corpus);
    shaping_faces(corpus);
    host_json(corpus);
    save_reports(corpus);
    movies(corpus);
    sounds(corpus);
    graph_calls(corpus);
    std::printf("%zu seeds written to %s\n", corpus.written(), argv[1]);
  } catch (const std::exception& error) {
    // Takes in the errors thrown by `add` and `must` as well as those of the filesystem library
    // and of the writers, as long as they derive from std::exception. The first one ends the run,
    // so the seeds after it are missing and the count is not printed.
    std::fprintf(stderr, "quillmere_fuzz_seeds: %s\n", error.what());
    return 1;
  }
  return 0;
}
