/*
 * Applies the host's font settings to a store and mirrors them to the registry as paths, face
 * indexes and a language tag. Each setter takes the store's lock, compares the new value with the
 * held one, and only on a real change updates the store, publishes to the registry and invalidates
 * the lookup caches. Publishing happens while the store's lock is held, so the registry receives
 * one store's changes in the order they were made. The custom and translation fonts share one
 * loading path, which replaces the held face only after every step that can fail.
 */
#include "quillmere-render/src/font/font_store.hpp"

#include <system_error>

#include "platform/sync/poisonable_mutex.hpp"
#include "platform/text/white_space.hpp"
#include "quillmere-render/src/font/font_store_font.hpp"

namespace quillmere::render {
namespace {

namespace fs = std::filesystem;

// The path's components without the empty one a trailing separator leaves and without "." past the
// first.
std::vector<fs::path> path_components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (part.empty()) continue;
    // "a/./b/" gives a, b, but "./a" keeps its leading "." and so differs from "a". The disk is
    // not consulted: ".." stays a component and links are not followed.
    if (part == "." && !parts.empty()) continue;
    parts.push_back(part);
  }
  return parts;
}

std::vector<std::string> folder_strings(const std::vector<fs::path>& folders) {
  std::vector<std::string> out;
  out.reserve(folders.size());
  for (const fs::path& folder : folders) out.push_back(folder.string());
  return out;
}

// Under the store's lock, after a change: what was looked up with the old settings is stale. Fallback
// faces stay, so a slot handed out once keeps naming its face.
void invalidate(FontStore& store, bool classes_too) {
  // These three go together: pair_ids and char_cache hold ids that index glyph_pairs, and the next
  // id handed out is 1 again.
  store.char_cache.clear();
  store.pair_ids.clear();
  store.glyph_pairs.clear();
  // A new folder may hold a face for a class that had none, so the class results are searched
  // afresh only when the folder list changes.
  if (classes_too) {
    store.class_cache.clear();
    store.unusable_files.clear();
  }
  // Raised last and still under the lock: a reader that sees the new number and then looks up a
  // character waits for the lock and finds the caches already emptied.
  store.generation.fetch_add(1, std::memory_order_acq_rel);
}

void publish_effective_custom_font(FontStore& store) {
  // With a game font as primary and policy FallbackOnly, none is published even though a custom
  // font is set.
  std::optional<FontFileFace> effective;
  if (store.custom_font_in_force()) effective = FontFileFace{store.custom_font->path, store.custom_font->face_index};
  store.options.registry->publish_custom_font(std::move(effective));
}

// Steps shared by the custom and the translation font: whether `slot` changed, or why the file is not
// usable (the slot then stays).
std::expected<bool, std::string> set_loaded_face(FontStore& store, std::optional<LoadedFace>& slot,
                                                 const std::optional<std::string>& path, std::uint32_t face_index) {
  if (!path) {
    if (!slot) return false;
    slot.reset();
    return true;
  }
  // Compared before any reading, so repeating a setting costs no file access and keeps the ids in
  // use.
  if (slot && slot->face_index == face_index && same_path_components(slot->path, *path)) return false;
  auto bytes = store.read_file(*path);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto face = load_font_face(std::move(*bytes), face_index);
  if (!face) return std::unexpected(std::move(face).error());
  // The primary is const for the store's life, so a scale computed once at loading stays right.
  const float scale = face_scale(store.primary.get(), **face);
  slot = LoadedFace{*path, std::move(*face), face_index, scale};
  return true;
}

}  // namespace

// " zh_TW " becomes "zh-tw". Spellings that differ only in case, separator or outer white space
// compare equal in set_target_language and so cause no invalidation.
std::optional<std::string> normalize_language_tag(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  std::string tag(platform::text::trim_white_space(*language));
  if (tag.empty()) return std::nullopt;
  for (char& c : tag) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return tag;
}

bool same_path_components(const fs::path& a, const fs::path& b) { return path_components(a) == path_components(b); }

// --- the registry ---

FontRegistry& FontRegistry::process() {
  static FontRegistry registry;
  return registry;
}

// The guard is declared after the lock and so destroyed before it: the flag is set while other
// threads are still kept out. Once it is set, later writes are dropped.
template <typename Write>
void FontRegistry::write(Write&& write_field) {
  const std::scoped_lock hold(lock_);
  if (poisoned_) return;
  const platform::sync::PoisonOnUnwind poison(poisoned_);
  write_field(state_);
}

FontRegistryState FontRegistry::snapshot() {
  const std::scoped_lock hold(lock_);
  if (poisoned_) return {};
  return state_;
}

// The publish functions take their values by value, so copying happens before the registry's lock
// and only a move runs inside it.
void FontRegistry::publish_font_dirs(std::vector<std::string> dirs) {
  write([&](FontRegistryState& state) { state.font_dirs = std::move(dirs); });
}
void FontRegistry::publish_custom_font(std::optional<FontFileFace> font) {
  write([&](FontRegistryState& state) { state.custom_font = std::move(font); });
}
void FontRegistry::publish_translation_font(std::optional<FontFileFace> font) {
  write([&](FontRegistryState& state) { state.translation_font = std::move(font); });
}
void FontRegistry::publish_target_language(std::optional<std::string> language) {
  write([&](FontRegistryState& state) { state.target_language = std::move(language); });
}

// --- the store ---

CreatedFontStore create_font_store(GlyphFontRef primary, std::vector<fs::path> font_dirs, bool latin_width_check,
                                   bool game_font_primary, FontStoreOptions options) {
  auto store = std::make_shared<FontStore>(std::move(primary), std::move(font_dirs), latin_width_check,
                                           game_font_primary, std::move(options));
  // The arguments were moved into the store, so the folders and the registry are read back from
  // there. No lock is needed, as no other thread has the store yet.
  store->options.registry->publish_font_dirs(folder_strings(store->font_dirs));
  store->options.registry->publish_custom_font(std::nullopt);
  return {std::make_shared<const FontStoreFont>(store), store};
}

void add_font_dir(FontStore& store, const fs::path& folder) {
  std::error_code ec;
  // The error code keeps a failed query from throwing; it counts as no folder. The disk is asked
  // before the lock is taken.
  if (folder.empty() || !fs::is_directory(folder, ec)) return;
  const std::scoped_lock hold(store.lock);
  for (const fs::path& listed : store.font_dirs)
    if (same_path_components(listed, folder)) return;
  store.font_dirs.push_back(folder);
  store.options.registry->publish_font_dirs(folder_strings(store.font_dirs));
  invalidate(store, true);
}

std::expected<bool, std::string> set_custom_font(FontStore& store, const std::optional<std::string>& path,
                                                 std::uint32_t face_index) {
  const std::scoped_lock hold(store.lock);
  const std::expected<bool, std::string> changed = set_loaded_face(store, store.custom_font, path, face_index);
  // Three outcomes: an error, false for no change, true for a change. Only the last publishes and
  // raises the generation.
  if (changed && *changed) {
    publish_effective_custom_font(store);
    // Needed even where the font is not in force, since it still draws characters the primary
    // lacks.
    invalidate(store, false);
  }
  return changed;
}

std::expected<bool, std::string> set_translation_font(FontStore& store, const std::optional<std::string>& path,
                                                      std::uint32_t face_index) {
  const std::scoped_lock hold(store.lock);
  const std::expected<bool, std::string> changed = set_loaded_face(store, store.translation_font, path, face_index);
  if (changed && *changed) {
    std::optional<FontFileFace> published;
    // Unlike the custom font, this one is published whatever the policy; after a removal none is
    // published.
    if (store.translation_font)
      published = FontFileFace{store.translation_font->path, store.translation_font->face_index};
    store.options.registry->publish_translation_font(std::move(published));
    invalidate(store, false);
  }
  return changed;
}

bool set_custom_font_policy(FontStore& store, CustomFontPolicy policy) {
  const std::scoped_lock hold(store.lock);
  if (store.policy == policy) return false;
  store.policy = policy;
  publish_effective_custom_font(store);
  invalidate(store, false);
  return true;
}

bool set_target_language(FontStore& store, const std::optional<std::string>& language) {
  std::optional<std::string> tag = normalize_language_tag(language);
  const std::scoped_lock hold(store.lock);
  if (tag == store.target_language) return false;
  // Copied here first, because the next line moves the tag away.
  store.target_language = tag;
  store.options.registry->publish_target_language(std::move(tag));
  invalidate(store, false);
  return true;
}

std::uint64_t font_store_generation(const FontStore& store) {
  return store.generation.load(std::memory_order_acquire);
}

FontStoreView view_font_store(FontStore& store) {
  const std::scoped_lock hold(store.lock);
  // The values follow the field order of FontStoreView; several neighbours are plain counts, so a
  // swapped pair would still compile.
  return {store.font_dirs,
          store.custom_font,
          store.translation_font,
          store.policy,
          store.target_language,
          store.fallback_faces.size(),
          store.glyph_pairs.size(),
          store.char_cache.size(),
          store.class_cache.size(),
          store.font_file_reads};
}

}  // namespace quillmere::render
