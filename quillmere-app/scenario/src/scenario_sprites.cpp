/*
 * Carries out the scenario's picture actions on the graph state. A sprite's name leads to an
 * archive entry, its class to an object handle, depth and position, and the result is an image
 * cache entry that an opacity track fades in. Slotted handles are a class base minus the slot,
 * which is how later hides and transforms find the picture again without a record of their own. A
 * hide just fades; pictures are released by a clear or when a new background or event takes the
 * covers away. `scene_sprites` holds the handles placed since the last clear, apart from the modal
 * one.
 */
#include "quillmere-app/scenario/src/scenario_sprites.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/raster/src/animation/motion_tables.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"
#include "quillmere-app/scenario/src/scenario_support.hpp"
#include "quillmere-image/src/image.hpp"

namespace quillmere::app {
namespace {

// A name like "ef_soft7" tries at most this many lower numbers before "ef_soft": the number is the
// script's, and four billion lookups would stall the frame.
constexpr std::uint32_t kMaxSoftEffectSteps = 32;

// Text for the debug lines: a slot of 3 reads "Some(3)", a missing one "None".
template <typename T>
std::string sprite_some_or_none(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

bool sprite_is_digit(char c) { return c >= '0' && c <= '9'; }

// The N of "ef_soft" followed by an optional "+" and decimal digits, at most 4,294,967,295.
std::optional<std::uint32_t> soft_effect_number(std::string_view s) {
  constexpr std::string_view kPrefix = "ef_soft";
  if (!s.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = s.substr(kPrefix.size());
  // `from_chars` accepts no plus sign, so it is taken off first; a second one then fails the digit
  // test.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, sprite_is_digit)) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Catches numbers past 32 bits: "ef_soft4294967296" gives none instead of a wrapped value.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// The entry's picture, decoded within what the image store has left for `key`.
std::optional<image::RgbaImage> read_picture(const RuntimeState& runtime, const archive::ArchiveSet& archives,
                                             const archive::ResourceEntry& entry, std::string_view key) {
  auto bytes = archives.read_resource(entry);
  if (!bytes) return std::nullopt;
  auto decoded = image::decode_image(*bytes, store_decode_limits(runtime.graph.images, key));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The pixel buffers are compared as well as the sides, since blending walks two buffers together
// and needs them equally long.
bool same_size(const image::RgbaImage& a, const image::RgbaImage& b) {
  return a.width == b.width && a.height == b.height && a.pixels.size() == b.pixels.size();
}

// A character expression over its body, with the first accessory layer of the body's size between
// them; the expression alone when no body of its size is found.
image::RgbaImage compose_expression(const RuntimeState& runtime, const archive::ArchiveSet& archives,
                                    std::string_view found, const std::optional<std::string>& body_layer,
                                    std::string_view key, image::RgbaImage picture) {
  // Applies to names whose part after the last "_d_" begins with a digit. One that ends in "base"
  // is a body already and is returned as it is.
  const auto marker = find_d_marker(found);
  if (!marker || marker->second.empty() || !sprite_is_digit(marker->second.front()) || marker->second.ends_with("base"))
    return picture;
  const auto& [prefix, rest] = *marker;
  std::vector<std::string> bodies;
  // The expression's own digit comes first, then 1, 2 and 3 without repeats: "x_d_2a01" looks for
  // "x_d_2base", "x_d_1base" and "x_d_3base".
  for (const char v : {rest.front(), '1', '2', '3'}) {
    std::string body = fmt::format("{}_d_{}base", prefix, v);
    if (std::ranges::find(bodies, body) == bodies.end()) bodies.push_back(std::move(body));
  }
  std::optional<archive::ResourceEntry> body_entry;
  // Stops at the first body that exists. If that one cannot be decoded or has another size, no
  // further body is tried.
  for (const std::string& body : bodies)
    if ((body_entry = archives.find_resource_entry(body))) break;
  if (!body_entry) return picture;
  std::optional<image::RgbaImage> body = read_picture(runtime, archives, *body_entry, key);
  if (!body || !same_size(*body, picture)) return picture;
  // Unlike the body, a layer that is absent, undecodable or of another size is passed over for the
  // next candidate, and at most one is drawn.
  for (const std::string& layer_name : sprite_layer_candidates(found, body_layer)) {
    const auto layer_entry = archives.find_resource_entry(layer_name);
    if (!layer_entry) continue;
    const std::optional<image::RgbaImage> layer = read_picture(runtime, archives, *layer_entry, key);
    if (!layer || !same_size(*layer, picture)) continue;
    alpha_over_rgba(body->pixels, layer->pixels);
    break;
  }
  // The expression goes on last so that it lies over both body and accessory; the blend is made in
  // the body's own buffer, which becomes the result.
  alpha_over_rgba(body->pixels, picture.pixels);
  return std::move(*body);
}

// Where a sprite goes: the object it occupies, its depth, and the rule by which
// `show_scenario_sprite` works out its position from the picture and screen sizes.
struct Placement {
  ObjectHandle handle = 0;
  std::int32_t depth = 0;
  enum class Kind : std::uint8_t { FullScreen, Centred, CentredXTop, CentredXShifted, CentredShifted } kind{};
};

// Classes with a fixed handle hold one picture at a time, so a new one replaces the last; the
// others get a handle for each slot. Modal, event, logo and UI sprites also have a fixed depth and
// ignore `z`.
Placement place_class(ScenarioSpriteClass kind, std::string_view lowered, std::int32_t slot, bool slot_given,
                      std::optional<std::int32_t> z) {
  using K = Placement::Kind;
  // The script's depth, or the class's own, is kept within the class's band. A character in slot 3
  // without `z` gets 73; with a `z` of 2000 it gets 899, and with 10 it gets 40.
  const auto depth = [&](std::int32_t fallback, std::int32_t low, std::int32_t high) {
    return std::clamp(z.value_or(fallback), low, high);
  };
  switch (kind) {
    case ScenarioSpriteClass::Modal: return {kScenarioModalHandle, 50000, K::Centred};
    case ScenarioSpriteClass::Background:
      // Without a valid slot the base handle is used, not the counter's slot, so successive
      // backgrounds replace one another instead of piling up.
      return {slot_given ? kScenarioBackgroundBase - slot : kScenarioBackgroundBase, depth(10, 0, 899), K::FullScreen};
    case ScenarioSpriteClass::Event: return {kScenarioEventHandle, 50, K::FullScreen};
    case ScenarioSpriteClass::Character:
      return {kScenarioCharacterBase - slot, depth(70 + slot, 40, 899), K::CentredXShifted};
    case ScenarioSpriteClass::Effect:
      // Soft effects share one handle whatever their slot, the same one as slot 0 of the ordinary
      // effects; sepia has a handle to itself. Both tests must come before the slotted return.
      if (lowered.starts_with("ef_soft")) return {kScenarioEffectBase, depth(96, 0, 899), K::CentredXTop};
      if (lowered.starts_with("ef_sepia")) return {kScenarioSepiaHandle, depth(95, 0, 899), K::CentredXTop};
      return {kScenarioEffectBase - slot, depth(90 + slot, 0, 899), K::CentredXTop};
    case ScenarioSpriteClass::FadePlate: return {kScenarioFadePlateHandle, depth(900, 0, 999), K::FullScreen};
    case ScenarioSpriteClass::Logo: return {kScenarioLogoHandle, 60, K::Centred};
    case ScenarioSpriteClass::Ui: return {kScenarioUiHandle, 950, K::Centred};
    case ScenarioSpriteClass::Other: break;
  }
  return {kScenarioOtherBase - slot, depth(65 + slot, 20, 899), K::CentredShifted};
}

// Used when the call names no opacity. Effects are laid over the scene, so they stay partly
// transparent by default.
float default_opacity(ScenarioSpriteClass kind, std::string_view lowered) {
  if (kind != ScenarioSpriteClass::Effect) return 1.0f;
  if (lowered.starts_with("ef_soft")) return 0.28f;
  if (lowered.starts_with("ef_sepia")) return 0.42f;
  return 0.5f;
}

// Replaces any opacity track the object has, so that two fades never drive the same value. The
// current opacity is not written here; callers give it as `from`.
void fade_opacity(RuntimeState& runtime, ObjectHandle handle, float from, float to, std::uint32_t frames) {
  MotionTables& tables = runtime.graph.motion_tables;
  remove_object_property_tracks(tables, handle, TrackProperty::Opacity);
  tables.property_tracks.push_back(
      PropertyTrack{handle, from, to, frames, 0, 0, static_cast<std::uint8_t>(TrackProperty::Opacity)});
}

// Takes the picture, the object, its side-map records, its tracks and its scene membership away.
void release_scenario_handle(RuntimeState& runtime, ObjectHandle handle) {
  GraphState& graph = runtime.graph;
  graph.image_cache.erase(handle);
  remove_object_node(graph, handle);
  graph.graph_layer_images.erase(handle);
  graph.graph_layer_marks.erase(handle);
  remove_object_tracks(graph.motion_tables, handle);
  runtime.scenario.scene_sprites.erase(handle);
}

// The slot's three handles that have a picture, in the order background, character, other; none for a
// slot outside 0..99, which names no handle.
std::vector<ObjectHandle> slot_targets(const GraphState& graph, std::int32_t slot) {
  std::vector<ObjectHandle> targets;
  // Effects and the fixed handles are not looked up here, so a slot transform does not reach them.
  // Each handle returned has a cache entry, which callers may rely on.
  if (slot < 0 || slot >= 100) return targets;
  for (const ObjectHandle base : {kScenarioBackgroundBase, kScenarioCharacterBase, kScenarioOtherBase})
    if (graph.image_cache.contains(base - slot)) targets.push_back(base - slot);
  return targets;
}

bool is_background_handle(ObjectHandle handle) {
  // Slots count downwards from the base, so the range runs from the base itself (slot 0) to the
  // base minus 99.
  return handle <= kScenarioBackgroundBase && handle > kScenarioBackgroundBase - 100;
}

float image_side(const GraphState& graph, const std::string& key, bool width) {
  const auto image = graph.images.images.find(key);
  // A picture no longer in the store counts as size 0, which leaves a background no room to
  // scroll.
  if (image == graph.images.images.end()) return 0;
  return static_cast<float>(width ? image->second.width : image->second.height);
}

// The scroll into a background's extra size for a move of `by`: the picture moves left (up), never past
// its edge.
float background_scroll(std::int32_t by, float image, float placed) {
  // A picture 1600 wide placed at 1280 has 320 to spare: a move of -100 scrolls to 100, one of
  // -500 stops at 320, and one of 50 stays at 0.
  const float limit = std::max(0.0f, image - placed);
  return std::clamp(-static_cast<float>(by), 0.0f, limit);
}

}  // namespace

std::string_view scenario_sprite_class_name(ScenarioSpriteClass kind) {
  // Indexed by the enum's value, so the names must keep the enum's order and number.
  static constexpr std::array<std::string_view, 9> kNames = {"Modal", "Background", "Event", "Character", "Effect",
                                                             "FadePlate", "Logo", "Ui", "Other"};
  return kNames[static_cast<std::size_t>(kind)];
}

// The class comes from the name alone, in any case, and the first matching test wins, so their
// order is part of the rule. The plain black and white plates must be caught before the general
// "bg" test.
ScenarioSpriteClass classify_scenario_sprite(std::string_view name) {
  const std::string s = archive::ascii_lowered(name);
  const std::string_view v = s;
  if (v.size() >= 4 && v.starts_with("warn")) return ScenarioSpriteClass::Modal;
  if (v == "bg_black" || v == "bg_white") return ScenarioSpriteClass::FadePlate;
  if (v.starts_with("bg")) return ScenarioSpriteClass::Background;
  if (v.starts_with("ev")) return ScenarioSpriteClass::Event;
  if (v.starts_with("ef")) return ScenarioSpriteClass::Effect;
  // Must precede the first-letter test below: "main_logo" begins with "m" and would otherwise
  // become a character. The same holds for the "msg" names on the next line.
  if (v.starts_with("brandlogo") || v.contains("logo")) return ScenarioSpriteClass::Logo;
  if (v.starts_with("msg") || v.starts_with("sys")) return ScenarioSpriteClass::Ui;
  for (const std::string_view prefix : {"ll_", "lm_", "ml_", "mm_", "sl_", "sm_", "l_", "m_", "s_"})
    if (v.starts_with(prefix)) return ScenarioSpriteClass::Character;
  // A loose last resort: any name still unclassified that begins with c, f, h or m counts as a
  // character.
  if (!v.empty() && std::string_view("cfhm").contains(v.front())) return ScenarioSpriteClass::Character;
  return ScenarioSpriteClass::Other;
}

std::optional<std::pair<std::string, std::string>> find_d_marker(std::string_view name) {
  // The last marker splits the name: "a_d_b_d_1c" gives "a_d_b" and "1c". The match is
  // case-sensitive, and the second part may be empty.
  const std::size_t at = name.rfind("_d_");
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(name.substr(0, at)), std::string(name.substr(at + 3))};
}

// Replacement names in order of preference, lowercased. The requested name itself and repeats are
// left out, so the caller makes no lookup twice.
std::vector<std::string> scenario_sprite_fallbacks(std::string_view name) {
  const std::string s = archive::ascii_lowered(name);
  std::vector<std::string> out;
  const auto add = [&](std::string candidate) {
    if (candidate != s && std::ranges::find(out, candidate) == out.end()) out.push_back(std::move(candidate));
  };
  if (const auto n = soft_effect_number(s)) {
    // Counts down to 2 at the lowest, or over 32 names: 7 gives 6 to 2, and 40 gives 39 to 8. The
    // comparison comes before the subtraction so that a small number cannot wrap around. For 2 or
    // less the plain "ef_soft" is the one candidate.
    const std::uint32_t lowest = *n > kMaxSoftEffectSteps + 2 ? *n - kMaxSoftEffectSteps : 2;
    for (std::uint32_t k = *n; k > lowest;) add(fmt::format("ef_soft{}", --k));
    add("ef_soft");
  }
  if (const auto marker = find_d_marker(s); marker && marker->second.size() >= 2 && sprite_is_digit(marker->second.front())) {
    const auto& [prefix, rest] = *marker;
    const std::string_view tail = std::string_view(rest).substr(1);
    // Each digit goes through all the tails before the next digit is tried, the name's own digit
    // and tail first. For "x_d_2b05" the first candidate is "x_d_2a01", as the name itself is
    // skipped; "x_d_1b05" comes after the other tails of 2.
    for (const char v : {rest.front(), '1', '2', '3'})
      for (const std::string_view t : {tail, std::string_view("a01"), std::string_view("a03"), std::string_view("c01"),
                                       std::string_view("e01"), std::string_view("1base"), std::string_view("2base"),
                                       std::string_view("3base")})
        add(fmt::format("{}_d_{}{}", prefix, v, t));
  }
  return out;
}

std::vector<std::string> sprite_layer_candidates(std::string_view name, const std::optional<std::string>& suffix) {
  const auto marker = find_d_marker(name);
  if (!marker || marker->second.empty() || !sprite_is_digit(marker->second.front())) return {};
  std::vector<std::string> suffixes;
  // The layer the call asks for comes before the standard ones: "x_d_2a01" with "ax11" gives
  // "x_d_2ax11", "x_d_2ax12" and "x_d_2ax14".
  if (suffix) suffixes.push_back(*suffix);
  for (const char* accessory : {"ax12", "ax11", "ax14"})
    if (std::ranges::find(suffixes, accessory) == suffixes.end()) suffixes.emplace_back(accessory);
  std::vector<std::string> out;
  for (const std::string& s : suffixes) out.push_back(fmt::format("{}_d_{}{}", marker->first, marker->second.front(), s));
  return out;
}

void show_scenario_sprite(RuntimeState& runtime, const ScenarioSprite& sprite) {
  const archive::ArchiveSet* archives = runtime.game.archives.get();
  std::string found = sprite.name;
  std::optional<archive::ResourceEntry> entry;
  if (archives != nullptr) {
    entry = archives->find_resource_entry(found);
    if (!entry)
      for (std::string& candidate : scenario_sprite_fallbacks(sprite.name))
        if ((entry = archives->find_resource_entry(candidate))) {
          found = std::move(candidate);
          break;
        }
  }
  // A missing picture is noted under the name the script asked for and changes nothing on screen,
  // so whatever the slot showed stays.
  if (!entry) {
    runtime.game.missing_resources.note(sprite.name);
    QM_LOG_FIELDS(platform::log::Level::Warn, kScenarioPlaybackTarget, ({"file", sprite.name}), "TCS scenario sprite missing");
    return;
  }

  GraphState& graph = runtime.graph;
  ScenarioPlaybackState& scenario = runtime.scenario;
  const std::string lowered = archive::ascii_lowered(sprite.name);
  // Class and default opacity follow the requested name, not the fallback found, so a substitute
  // picture takes the place meant for the original.
  const ScenarioSpriteClass kind = classify_scenario_sprite(sprite.name);
  // Slots name handles below the class bases; one outside 0..99 names none, so the counter's is used.
  const bool slot_given = sprite.slot && *sprite.slot >= 0 && *sprite.slot < 100;
  const std::int32_t slot =
      slot_given ? *sprite.slot : static_cast<std::int32_t>(scenario.sprite_counter % kScenarioCounterSlots);
  const Placement placement = place_class(kind, lowered, slot, slot_given, sprite.z);
  const ObjectHandle handle = placement.handle;

  if (kind == ScenarioSpriteClass::Background || kind == ScenarioSpriteClass::Event) {
    // A modal sprite or fade plate would otherwise go on covering the new scene, as its depth is
    // above the one a background or event gets by default.
    for (const ObjectHandle cover : {kScenarioModalHandle, kScenarioFadePlateHandle}) {
      if (!graph.image_cache.contains(cover)) continue;
      release_scenario_handle(runtime, cover);
      scenario_debug_line(runtime, "TCS playback clear transition cover layer={}", cover);
    }
  }

  const std::string archive = scenario_archive_name(*entry);
  // The body layer is part of the key because it changes the composed picture; without it, two
  // looks of one expression would share whichever was stored first.
  const std::string key = sprite.body_layer ? fmt::format("{}:{}+{}", archive, found, *sprite.body_layer)
                                            : fmt::format("{}:{}", archive, found);
  std::uint32_t image_width = 0, image_height = 0;
  if (const auto held = graph.images.images.find(key); held != graph.images.images.end()) {
    image_width = held->second.width;
    image_height = held->second.height;
  } else {
    // `archives` cannot be null here, as an entry is found only through it.
    std::optional<image::RgbaImage> picture = read_picture(runtime, *archives, *entry, key);
    if (!picture) {
      QM_LOG_FIELDS(platform::log::Level::Warn, kScenarioPlaybackTarget, ({"archive", archive}, {"file", found}), "TCS scenario sprite decode failed");
      return;
    }
    // The composed picture is what gets stored, so the blending is done once for each key and
    // later shows reuse it.
    if (kind == ScenarioSpriteClass::Character)
      picture = compose_expression(runtime, *archives, found, sprite.body_layer, key, std::move(*picture));
    image_width = picture->width;
    image_height = picture->height;
    put_named_image(graph.images, key, std::move(*picture));
  }

  // Stops at the maximum instead of wrapping to 0. The slot was chosen before this step, and a
  // sprite that failed to load does not use up a number.
  if (scenario.sprite_counter != std::numeric_limits<std::uint32_t>::max()) ++scenario.sprite_counter;
  // The modal sprite is kept out of the scene set because `clear_scenario_sprites` deals with it
  // separately.
  if (kind != ScenarioSpriteClass::Modal) scenario.scene_sprites.insert(handle);
  const float opacity = std::clamp(sprite.opacity.value_or(default_opacity(kind, lowered)), 0.0f, 1.0f);
  // A fade lasts at least one frame, so a request for 0 still gives the track a length.
  const std::uint32_t frames = std::max<std::uint32_t>(1, sprite.frames);

  // A game of another screen size centres and clips its pictures to its own screen.
  const BitmapSize screen = runtime.display.screen_size();
  const auto w = static_cast<float>(image_width), h = static_cast<float>(image_height);
  const auto sw = static_cast<float>(screen.width), sh = static_cast<float>(screen.height);
  ObjectImageCacheEntry placed;
  placed.image_key = key;
  placed.width = w;
  placed.height = h;
  // An 800 wide picture on a 1280 wide screen starts at 240; one wider than the screen starts at 0
  // instead of a negative position.
  const float centred_x = std::max(0.0f, sw - w) * 0.5f;
  const float centred_y = std::max(0.0f, sh - h) * 0.5f;
  const float shift = static_cast<float>(sprite.x.value_or(0));
  using K = Placement::Kind;
  switch (placement.kind) {
    case K::FullScreen:
      // The part beyond the screen is cut from the placed size, not from the picture.
      // `transform_scenario_slot` can later scroll into it: 1600 on a 1280 screen leaves 320.
      placed.width = std::min(w, sw);
      placed.height = std::min(h, sh);
      break;
    case K::Centred: placed.x = centred_x, placed.y = centred_y; break;
    case K::CentredXTop: placed.x = centred_x; break;
    case K::CentredXShifted: placed.x = centred_x + shift; break;
    case K::CentredShifted: placed.x = centred_x + shift, placed.y = centred_y; break;
  }
  // Starts invisible; the opacity track added below brings it up to the target.
  placed.opacity = 0;
  placed.priority = placement.depth;
  // The message window's hit field carries the modal mark: pointer hits on the modal sprite report it.
  placed.hit_handle = kind == ScenarioSpriteClass::Modal ? kScenarioModalHitHandle : 0;
  (void)ensure_object_node(graph, handle, GraphObjectKind::Sprite);
  // Replaces the whole entry, so scroll and draw offsets of an earlier picture on this handle do
  // not carry over to the new one.
  graph.image_cache.insert_or_assign(handle, placed);
  fade_opacity(runtime, handle, 0.0f, opacity, frames);

  scenario_debug_line(runtime,
             "TCS scenario sprite {} requested={} class={} layer={} slot={} x={:.1f} y={:.1f} z={} blocks={} "
             "opacity={:.2f} fade={} layer={}x{} image={}x{}",
             key, sprite.name, scenario_sprite_class_name(kind), handle, sprite_some_or_none(sprite.slot), placed.x, placed.y,
             placement.depth, kind == ScenarioSpriteClass::Modal, opacity, frames, placed.width, placed.height,
             image_width, image_height);
  QM_LOG_FIELDS(platform::log::Level::Info, kScenarioPlaybackTarget,
                ({"archive", archive}, {"file", sprite.name}, {"resolved", found},
                 {"width", std::to_string(image_width)}, {"height", std::to_string(image_height)},
                 {"class", std::string(scenario_sprite_class_name(kind))}, {"layer", std::to_string(handle)},
                 {"slot", std::to_string(slot)}, {"x", fmt::format("{:.1f}", placed.x)},
                 {"y", fmt::format("{:.1f}", placed.y)}, {"z", std::to_string(placement.depth)}),
                "TCS scenario sprite loaded");
}

void hide_scenario_slot(RuntimeState& runtime, const ScenarioSlotHide& hide) {
  GraphState& graph = runtime.graph;
  std::vector<ObjectHandle> targets;
  if (hide.slot) targets = slot_targets(graph, *hide.slot);
  // Both a missing slot and one without pictures end up here. The modal sprite, if shown, is then
  // hidden alone; otherwise every sprite of the scene is.
  if (targets.empty()) {
    if (graph.image_cache.contains(kScenarioModalHandle))
      targets.push_back(kScenarioModalHandle);
    else
      targets.assign(runtime.scenario.scene_sprites.begin(), runtime.scenario.scene_sprites.end());
  }
  const std::uint32_t frames = std::max<std::uint32_t>(1, hide.frames);
  for (const ObjectHandle handle : targets) {
    const auto entry = graph.image_cache.find(handle);
    // A scene handle may have lost its picture since it was recorded, and is then skipped.
    if (entry == graph.image_cache.end()) continue;
    // Fades from the present opacity, so hiding a sprite halfway through its fade-in does not make
    // it jump. The entry itself stays in the cache, and its handle stays in the scene set.
    fade_opacity(runtime, handle, entry->second.opacity, 0.0f, frames);
  }
  scenario_debug_line(runtime, "TCS playback hide sprite slot={} fade={}", sprite_some_or_none(hide.slot), frames);
}

void transform_scenario_slot(RuntimeState& runtime, const ScenarioSlotTransform& transform) {
  GraphState& graph = runtime.graph;
  const std::vector<ObjectHandle> targets = slot_targets(graph, transform.slot);
  if (targets.empty()) {
    scenario_debug_line(runtime, "TCS playback transform skipped missing slot={} x={} y={} opacity={}", transform.slot,
               sprite_some_or_none(transform.x), sprite_some_or_none(transform.y), sprite_some_or_none(transform.opacity));
    return;
  }
  const std::uint32_t frames = std::max<std::uint32_t>(1, transform.frames);
  MotionTables& tables = graph.motion_tables;
  // Starts at the present offset and replaces the property's earlier track. The target is an
  // offset in its own right, not a distance added to the present one.
  const auto move = [&](ObjectHandle handle, TrackProperty property, float from, std::int32_t to) {
    remove_object_property_tracks(tables, handle, property);
    tables.property_tracks.push_back(
        PropertyTrack{handle, from, static_cast<float>(to), frames, 0, 0, static_cast<std::uint8_t>(property)});
  };
  for (const ObjectHandle handle : targets) {
    // The lookup cannot fail, as `slot_targets` lists handles with an entry, and nothing in the
    // loop adds or removes entries while the reference is in use.
    ObjectImageCacheEntry& entry = graph.image_cache.at(handle);
    const bool background = is_background_handle(handle);
    if (transform.x) {
      // A background is moved at once by shifting the part of the picture that is shown, as its
      // placed size already fills the screen. Other sprites travel over `frames` through an offset
      // track.
      if (background)
        entry.source_x = background_scroll(*transform.x, image_side(graph, entry.image_key, true), entry.width);
      else
        move(handle, TrackProperty::OffsetX, entry.draw_offset_x, *transform.x);
    }
    if (transform.y) {
      if (background)
        entry.source_y = background_scroll(*transform.y, image_side(graph, entry.image_key, false), entry.height);
      else
        move(handle, TrackProperty::OffsetY, entry.draw_offset_y, *transform.y);
    }
    // Independent of the move: a transform with an opacity alone fades the sprite where it stands.
    if (transform.opacity) fade_opacity(runtime, handle, entry.opacity, std::clamp(*transform.opacity, 0.0f, 1.0f), frames);
    scenario_debug_line(runtime, "TCS playback transform layer={} slot={} x={} y={} opacity={} frames={}", handle, transform.slot,
               sprite_some_or_none(transform.x), sprite_some_or_none(transform.y), sprite_some_or_none(transform.opacity), frames);
  }
}

void clear_scenario_sprites(RuntimeState& runtime) {
  GraphState& graph = runtime.graph;
  // One call takes away either the modal sprite or the scene, not both: with a modal sprite up,
  // the scene beneath it is left alone until the next clear.
  if (graph.image_cache.erase(kScenarioModalHandle) != 0) {
    // The modal sprite's object stays: only its picture goes.
    remove_object_tracks(graph.motion_tables, kScenarioModalHandle);
    scenario_debug_line(runtime, "TCS playback clear modal sprite");
    return;
  }
  // The set is moved into a local first, because `release_scenario_handle` erases from
  // `scene_sprites` and would invalidate a loop over that same set.
  const std::set<ObjectHandle> scene = std::move(runtime.scenario.scene_sprites);
  // A moved-from set has unspecified contents, so it is emptied explicitly.
  runtime.scenario.scene_sprites.clear();
  for (const ObjectHandle handle : scene) remove_object_tracks(graph.motion_tables, handle);
  for (const ObjectHandle handle : scene) release_scenario_handle(runtime, handle);
  scenario_debug_line(runtime, "TCS playback clear scene sprites count={}", scene.size());
}

}  // namespace quillmere::app
