#pragma once
// The session's font store: every font setting the host can change while a game runs (extra font
// folders, the custom font and its policy, the target language, the translation font) beside the primary
// face chosen at mount, the system fallback faces loaded on demand and the caches of the glyph lookup
// (font_store_font.hpp). Every change that can alter which face draws a character raises the generation;
// whoever keeps glyph ids or what was drawn with them drops it when the generation moved.
//
// Beside the stores, the process's `FontRegistry` mirrors the same settings as file paths and face
// indexes for the complex-script shaper, which needs files rather than faces. It is process-wide on
// purpose: the shaper's face cache is process-wide too. Every store of the process writes into it; the
// last write wins.
//
// Threads: any thread may call a store. Its lock guards every field but the generation and is held for a
// whole setter and a whole glyph lookup, font file reads included; the generation is read without it.
// Lock order: store, then registry.
//
// Font files are read through the store's `FontFileReader` (freetype_face.hpp): the host's and the
// system's fonts, outside the game's file policy.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillmere-render/src/font/freetype_face.hpp"
#include "quillmere-render/src/font/glyph_font.hpp"
#include "quillmere-render/src/font/system_fonts.hpp"

namespace quillmere::render {

// 0 primary face, 1 translation font, 2 custom font, 3 and up the fallback faces in load order.
using FaceSlot = std::uint16_t;
inline constexpr FaceSlot kPrimarySlot = 0;
inline constexpr FaceSlot kTranslationSlot = 1;
inline constexpr FaceSlot kCustomSlot = 2;
inline constexpr FaceSlot kFirstFallbackSlot = 3;

// With FallbackOnly a game's own primary font keeps the characters it has; with Force the custom font
// draws every character it has.
enum class CustomFontPolicy : std::uint8_t { FallbackOnly = 0, Force = 1 };

// A custom or translation font: the path as given, the face, its index and its scale to the primary.
struct LoadedFace {
  std::string path;
  GlyphFontRef face;
  std::uint32_t face_index = 0;
  float scale = 1.0f;
};

struct FallbackFace {
  GlyphFontRef face;
  float scale = 1.0f;
};

// The file a fallback face was read from, so a later search meets it without reading it again.
struct FallbackFile {
  std::string path;
  FaceSlot slot = 0;
};

// A glyph of one face; interned pairs are the store font's glyph ids.
struct GlyphPair {
  FaceSlot slot = 0;
  GlyphId glyph = 0;

  friend bool operator==(const GlyphPair&, const GlyphPair&) = default;
};

// At most this many pairs exist per generation, so ids fit 16 bits.
inline constexpr std::size_t kMaxGlyphPairs = 65535;

// "trimmed of Unicode white space, ASCII lower case, '_' replaced by '-'"; none for no text or a tag that
// trims to nothing.
[[nodiscard]] std::optional<std::string> normalize_language_tag(const std::optional<std::string>& language);

// Whether two paths name the same file component by component: repeated separators, a trailing one and
// "." components (other than a leading one) do not count.
[[nodiscard]] bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// What the registry holds.
struct FontRegistryState {
  std::vector<std::string> font_dirs;
  std::optional<FontFileFace> custom_font;
  std::optional<FontFileFace> translation_font;
  std::optional<std::string> target_language;

  friend bool operator==(const FontRegistryState&, const FontRegistryState&) = default;
};

class FontRegistry {
public:
  // The process's registry, created empty on first use; the engine's stores all write into it.
  [[nodiscard]] static FontRegistry& process();
  // A registry of one's own (tests); empty.
  FontRegistry() = default;
  FontRegistry(const FontRegistry&) = delete;
  FontRegistry& operator=(const FontRegistry&) = delete;

  // A copy; empty when a writer failed inside the lock.
  [[nodiscard]] FontRegistryState snapshot();
  // Each write replaces one field; after a failure inside the lock the registry keeps its values.
  void publish_font_dirs(std::vector<std::string> dirs);
  void publish_custom_font(std::optional<FontFileFace> font);
  void publish_translation_font(std::optional<FontFileFace> font);
  void publish_target_language(std::optional<std::string> language);

private:
  template <typename Write>
  void write(Write&& write_field);

  std::mutex lock_;
  bool poisoned_ = false;
  FontRegistryState state_;
};

// Where the store looks for system fonts and how it reads them; the engine passes the system's own.
struct FontStoreOptions {
  FontSearchPaths search = FontSearchPaths::system();
  FontFileReader read_file = read_font_file_bytes;
  FontRegistry* registry = &FontRegistry::process();
};

class FontStore;
class FontStoreFont;

// What a store holds, read under its lock (tests and diagnostics).
struct FontStoreView {
  std::vector<std::filesystem::path> font_dirs;
  std::optional<LoadedFace> custom_font;
  std::optional<LoadedFace> translation_font;
  CustomFontPolicy policy = CustomFontPolicy::FallbackOnly;
  std::optional<std::string> target_language;
  std::size_t fallback_faces = 0;
  std::size_t glyph_pairs = 0;
  std::size_t cached_chars = 0;
  std::size_t cached_classes = 0;
  std::uint64_t font_file_reads = 0;  // files read by the store since it was created
};

// A new store over `primary` with a copy of `font_dirs`, policy FallbackOnly and generation 1, and the
// store font that draws through it. Publishes the folder list and no custom font to the registry.
struct CreatedFontStore {
  std::shared_ptr<const FontStoreFont> font;
  std::shared_ptr<FontStore> store;
};
[[nodiscard]] CreatedFontStore create_font_store(GlyphFontRef primary, std::vector<std::filesystem::path> font_dirs,
                                                 bool latin_width_check, bool game_font_primary,
                                                 FontStoreOptions options = {});

// An existing folder (links followed) not listed yet is appended; anything else changes nothing.
void add_font_dir(FontStore& store, const std::filesystem::path& folder);
// None removes the font. The same path and face index again change nothing; an unreadable or unusable
// file leaves the store as it was and gives the read error or "invalid font or face index {}".
[[nodiscard]] std::expected<bool, std::string> set_custom_font(FontStore& store, const std::optional<std::string>& path,
                                                               std::uint32_t face_index);
[[nodiscard]] bool set_custom_font_policy(FontStore& store, CustomFontPolicy policy);
[[nodiscard]] bool set_target_language(FontStore& store, const std::optional<std::string>& language);
[[nodiscard]] std::expected<bool, std::string> set_translation_font(FontStore& store,
                                                                    const std::optional<std::string>& path,
                                                                    std::uint32_t face_index);
// Starts at 1 and only grows; read without the lock.
[[nodiscard]] std::uint64_t font_store_generation(const FontStore& store);
[[nodiscard]] FontStoreView view_font_store(FontStore& store);

// The store's fields. Only the store's own operations (here, the glyph lookup and the fallback search)
// touch them, under `lock`.
class FontStore {
public:
  FontStore(GlyphFontRef primary, std::vector<std::filesystem::path> font_dirs, bool latin_width_check,
            bool game_font_primary, FontStoreOptions options)
      : font_dirs(std::move(font_dirs)), primary(std::move(primary)), latin_width_check(latin_width_check),
        game_font_primary(game_font_primary), options(std::move(options)) {}
  FontStore(const FontStore&) = delete;
  FontStore& operator=(const FontStore&) = delete;

  struct PairHash {
    std::size_t operator()(const GlyphPair& pair) const noexcept {
      return std::hash<std::uint32_t>{}(std::uint32_t{pair.slot} << 16 | pair.glyph);
    }
  };

  mutable std::mutex lock;
  std::vector<std::filesystem::path> font_dirs;
  std::vector<FallbackFace> fallback_faces;  // append-only: slot 3 + i stays valid for the store's life
  std::vector<GlyphPair> glyph_pairs;        // id i + 1 names pair i
  std::optional<std::string> target_language;
  std::optional<LoadedFace> custom_font;
  std::optional<LoadedFace> translation_font;
  std::unordered_map<std::uint8_t, std::optional<FaceSlot>> class_cache;
  std::unordered_map<char32_t, GlyphId> char_cache;
  std::unordered_map<GlyphPair, GlyphId, PairHash> pair_ids;
  CustomFontPolicy policy = CustomFontPolicy::FallbackOnly;
  const GlyphFontRef primary;
  std::atomic<std::uint64_t> generation{1};
  const bool latin_width_check;
  const bool game_font_primary;
  const FontStoreOptions options;
  // Files that could not be read or parsed, kept with the class results: a search meets each once.
  std::vector<std::string> unusable_files;
  std::vector<FallbackFile> fallback_files;  // grows with fallback_faces
  std::uint64_t font_file_reads = 0;

  // Under the lock: whether the custom font draws ahead of the primary.
  [[nodiscard]] bool custom_font_in_force() const {
    return custom_font && (!game_font_primary || policy == CustomFontPolicy::Force);
  }
  // Under the lock: the file's bytes through the store's reader, counted.
  [[nodiscard]] std::expected<FontBytes, std::string> read_file(const std::string& path) {
    ++font_file_reads;
    return options.read_file(path);
  }
};

}  // namespace quillmere::render
