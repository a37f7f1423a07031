// quillmere font lookup: which face of the session's font store draws each character of a text.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "quillmere-render/src/font/font_store.hpp"
#include "quillmere-render/src/font/font_store_font.hpp"
#include "quillmere-render/src/font/system_fonts.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

namespace font = render;

constexpr std::string_view kUsage =
    "usage: quillmere font lookup [--font F] [--font-dir D]... [--lang L] TEXT\n"
    "\n"
    "lookup  builds a font store as a session does and prints, per character of TEXT, the face slot\n"
    "        (0 primary, 1 translation, 2 custom, 3 and up the system fallback faces), the face's file\n"
    "        and the glyph chosen in it. The primary face is F (face 0), else the system CJK font; D\n"
    "        adds a host font folder (repeatable), L is the target language.\n";

int usage_error() {
  std::fprintf(stderr, "%.*s", static_cast<int>(kUsage.size()), kUsage.data());
  return kExitUsage;
}

std::string_view slot_name(font::FaceSlot slot) {
  switch (slot) {
    case font::kPrimarySlot: return "primary";
    case font::kTranslationSlot: return "translation";
    case font::kCustomSlot: return "custom";
    default: return "fallback";
  }
}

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

  std::expected<font::GlyphFontRef, std::string> primary =
      primary_path ? [&]() -> std::expected<font::GlyphFontRef, std::string> {
        auto bytes = font::read_font_file_bytes(*primary_path);
        if (!bytes) return std::unexpected(std::move(bytes).error());
        return font::load_font_face(std::move(*bytes), 0);
      }()
                   : font::load_system_cjk_font("A\u65E5\u672C\u8A9E\u4E2D\u6587");
  if (!primary) {
    std::fprintf(stderr, "quillmere font: %s: %s\n", primary_path.value_or("system CJK font").c_str(),
                 primary.error().c_str());
    return kExitFailure;
  }
  const font::CreatedFontStore created = font::create_font_store(std::move(*primary), {}, false, false);
  font::FontStore& store = *created.store;
  for (const std::string& folder : folders) font::add_font_dir(store, folder);
  if (language) (void)font::set_target_language(store, language);

  for (std::size_t pos = 0; pos < text->size();) {
    const platform::text::Utf8Char ch = platform::text::next_utf8(*text, pos);
    const std::string shown = text->substr(pos, ch.length);
    pos += ch.length;
    const font::GlyphId id = created.font->glyph_id(ch.code_point);
    const std::optional<font::ResolvedGlyph> resolved = font::resolve_glyph_id(store, id);
    std::string line = fmt::format("U+{:04X} {} ", static_cast<std::uint32_t>(ch.code_point),
                                   font::is_ignorable_char(ch.code_point) ? std::string("-") : shown);
    if (!resolved) {
      line += "no glyph";
    } else {
      std::string file = resolved->slot == font::kPrimarySlot ? primary_path.value_or("(system CJK font)") : "";
      const font::FontStoreView view = font::view_font_store(store);
      if (resolved->slot == font::kCustomSlot && view.custom_font) file = view.custom_font->path;
      if (resolved->slot == font::kTranslationSlot && view.translation_font) file = view.translation_font->path;
      {
        const std::scoped_lock hold(store.lock);
        for (const font::FallbackFile& fallback : store.fallback_files)
          if (fallback.slot == resolved->slot) file = fallback.path;
      }
      line += fmt::format("slot {} ({}) {} glyph {}", resolved->slot, slot_name(resolved->slot), file, resolved->glyph);
    }
    std::printf("%s\n", line.c_str());
  }
  return kExitOk;
}

}  // namespace

int run_font(Args args) {
  if (args.empty()) return usage_error();
  if (args[0] == "lookup") return run_lookup(args.subspan(1));
  return usage_error();
}

}  // namespace quillmere::tools
