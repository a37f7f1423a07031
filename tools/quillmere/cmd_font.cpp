// quillmere font lookup: which face of the session's font store draws each character of a text.
// quillmere font discover: the game font a game folder's executables name.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/descriptor.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/text/src/game_fonts.hpp"
#include "quillmere-render/src/font/font_store.hpp"
#include "quillmere-render/src/font/font_store_font.hpp"
#include "quillmere-render/src/font/system_fonts.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

namespace font = render;

constexpr std::string_view kUsage =
    "usage: quillmere font lookup [--font F] [--font-dir D]... [--lang L] TEXT\n"
    "       quillmere font discover GAME_DIR\n"
    "\n"
    "lookup  builds a font store as a session does and prints, per character of TEXT, the face slot\n"
    "        (0 primary, 1 translation, 2 custom, 3 and up the system fallback faces), the face's file\n"
    "        and the glyph chosen in it. The primary face is F (face 0), else the system CJK font; D\n"
    "        adds a host font folder (repeatable), L is the target language.\n"
    "discover  lists a game folder's candidates (font files three folders down, executables at the\n"
    "        top), the faces and names of each font file and the bytes searched in each executable,\n"
    "        then the face whose name an executable holds, as a session's boot chooses it.\n";

int usage_error() {
  std::fprintf(stderr, "%.*s", static_cast<int>(kUsage.size()), kUsage.data());
  return kExitUsage;
}

// All slots other than the three named ones share the name "fallback", so the lookup prints the
// slot number beside it to tell them apart.
std::string_view slot_name(font::FaceSlot slot) {
  switch (slot) {
    case font::kPrimarySlot: return "primary";
    case font::kTranslationSlot: return "translation";
    case font::kCustomSlot: return "custom";
    default: return "fallback";
  }
}

// Works in two steps: each candidate is listed with what can be learned from it, then the opened
// candidates are handed to discover_game_fonts for the actual choice. The listing does not
// influence that choice, except that files which cannot be opened are left out.
int run_discover(Args args) {
  if (args.size() != 1) return usage_error();
  const std::filesystem::path folder{std::string(args[0])};
  std::vector<std::string> paths;
  app::scan_font_candidates(folder, "", 0, paths);
  // Sorting makes the listing, and the order in which candidates reach the chooser, independent of
  // the order in which the folder scan found them.
  std::ranges::sort(paths);
  std::vector<app::FontCandidate> candidates;
  std::printf("candidates:\n");
  for (std::string& path : paths) {
    std::optional<platform::fs::UniqueFd> fd = app::open_inside_folder(folder, folder / path);
    if (!fd) {
      std::printf("  %s (unreadable)\n", path.c_str());
      continue;
    }
    if (app::is_executable_candidate_path(path)) {
      std::printf("  %s: executable, %zu bytes searched\n", path.c_str(), app::executable_search_data(fd->get()).size());
    } else {
      const auto status = platform::fs::stat_fd(fd->get());
      std::optional<std::vector<std::uint8_t>> bytes;
      // The size is checked before reading, so an oversized file is never loaded. When the stat,
      // the size or the read fails, bytes stays empty, the line below says so and no faces are
      // looked for, yet the file still joins the candidates.
      if (status && status->size <= app::kMaxGameFontFileBytes) bytes = app::read_file_range(fd->get(), 0, status->size);
      std::printf("  %s: font file%s\n", path.c_str(), bytes ? "" : " (not read: unreadable or over 64 MiB)");
      for (const app::FaceNames& face : app::font_faces_and_names(bytes ? *bytes : std::vector<std::uint8_t>{})) {
        std::string names;
        // Joins the names with a separator between them only: "A" and "B" give "A | B".
        for (const std::string& name : face.names) names += (names.empty() ? "" : " | ") + name;
        std::printf("    face %u: %s\n", face.face, names.c_str());
      }
    }
    // Path and descriptor are moved out here, so this must stay the last use of both in the loop.
    // The descriptor then belongs to the candidate.
    candidates.push_back({std::move(path), std::move(*fd)});
  }
  const std::optional<app::GameFontChoice> choice = app::discover_game_fonts(std::move(candidates));
  // Finding no match is a valid answer and exits with success.
  if (!choice) {
    std::printf("choice: none\n");
    return kExitOk;
  }
  std::printf("choice: %s face %u (%s) named by %s\n", choice->file.c_str(), choice->face, choice->family.c_str(),
              choice->named_by.c_str());
  return kExitOk;
}

// Options and TEXT may come in any order. An option without a value and a second plain argument
// both end in the usage text, and a TEXT that begins with "--" is not accepted.
int run_lookup(Args args) {
  std::optional<std::string> primary_path;
  std::vector<std::string> folders;
  std::optional<std::string> language;
  std::optional<std::string> text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--font" && has_value) primary_path = std::string(args[++i]);
    else if (arg == "--font-dir" && has_value) folders.emplace_back(args[++i]);
    else if (arg == "--lang" && has_value) language = std::string(args[++i]);
    else if (!arg.starts_with("--") && !text) text = std::string(arg);
    else return usage_error();
  }
  if (!text) return usage_error();

  // The lambda names its return type so that both of its returns, an error and a loaded face, fit
  // the same expected, which also matches the other branch.
  std::expected<font::GlyphFontRef, std::string> primary =
      primary_path ? [&]() -> std::expected<font::GlyphFontRef, std::string> {
        auto bytes = font::read_font_file_bytes(*primary_path);
        if (!bytes) return std::unexpected(std::move(bytes).error());
        return font::load_font_face(std::move(*bytes), 0);
      }()
                   : font::load_system_cjk_font("A\u65E5\u672C\u8A9E\u4E2D\u6587");
  // A --font file that does not load ends the command. There is no quiet switch to the system
  // font, which would make the output describe a face the user did not ask for.
  if (!primary) {
    std::fprintf(stderr, "quillmere font: %s: %s\n", primary_path.value_or("system CJK font").c_str(),
                 primary.error().c_str());
    return kExitFailure;
  }
  // The face is moved into the store, so primary holds nothing useful afterwards. The created
  // object must stay alive for as long as the store reference below is used.
  const font::CreatedFontStore created = font::create_font_store(std::move(*primary), {}, false, false);
  font::FontStore& store = *created.store;
  for (const std::string& folder : folders) font::add_font_dir(store, folder);
  // The result is dropped on purpose: the lookup goes on whatever the language setting returns.
  if (language) (void)font::set_target_language(store, language);

  print_glyph_lookup(store, *created.font, *text, primary_path.value_or("(system CJK font)"));
  return kExitOk;
}

}  // namespace

// Stands outside the unnamed namespace because "game boot --lookup" calls it too, with a running
// session's store. The caller passes the text to show for the primary face, which need not be a
// real path.
void print_glyph_lookup(render::FontStore& store, const render::GlyphFont& font, std::string_view text,
                        std::string_view primary_file) {
  // The loop has no step of its own: pos moves by the byte length of each decoded character. For
  // "aé" it goes 0, 1, 3.
  for (std::size_t pos = 0; pos < text.size();) {
    const platform::text::Utf8Char ch = platform::text::next_utf8(text, pos);
    const std::string shown(text.substr(pos, ch.length));
    pos += ch.length;
    // The font answers with an id that is valid across the whole store. Resolving it gives the
    // slot and the glyph number inside that slot's face, or nothing when no face has the
    // character.
    const font::GlyphId id = font.glyph_id(ch.code_point);
    const std::optional<font::ResolvedGlyph> resolved = font::resolve_glyph_id(store, id);
    // The code point has at least four digits, as in U+0041 and U+1F600. Ignorable characters are
    // shown as "-", since printing them would leave a gap nobody can read.
    std::string line = fmt::format("U+{:04X} {} ", static_cast<std::uint32_t>(ch.code_point),
                                   font::is_ignorable_char(ch.code_point) ? std::string("-") : shown);
    if (!resolved) {
      line += "no glyph";
    } else {
      // Starts empty for every slot but the primary one, and the checks below fill it in. If none
      // of them applies, the line simply shows no file.
      std::string file = resolved->slot == font::kPrimarySlot ? std::string(primary_file) : "";
      const font::FontStoreView view = font::view_font_store(store);
      if (resolved->slot == font::kCustomSlot && view.custom_font) file = view.custom_font->path;
      if (resolved->slot == font::kTranslationSlot && view.translation_font) file = view.translation_font->path;
      {
        // The list of fallback files is read under the store's lock. The inner braces release it
        // before the line is built and printed.
        const std::scoped_lock hold(store.lock);
        for (const font::FallbackFile& fallback : store.fallback_files)
          if (fallback.slot == resolved->slot) file = fallback.path;
      }
      line += fmt::format("slot {} ({}) {} glyph {}", resolved->slot, slot_name(resolved->slot), file, resolved->glyph);
    }
    std::printf("%s\n", line.c_str());
  }
}

int run_font(Args args) {
  // This test must come before args[0] is read. The handlers get the arguments without the
  // subcommand's name.
  if (args.empty()) return usage_error();
  if (args[0] == "lookup") return run_lookup(args.subspan(1));
  if (args[0] == "discover") return run_discover(args.subspan(1));
  return usage_error();
}

}  // namespace quillmere::tools
