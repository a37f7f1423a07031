#pragma once
// The scenario player's pictures: a picture named by a script is found in the archive set (with fallback
// names for numbered soft effects and for character expressions), classed by its name, given the
// reserved graph object and depth of its class and slot, composed over its character's body when it is
// an expression, stored in the image store and faded in on a prepared-image entry. Slots are hidden
// (faded out), transformed (moved, scrolled, faded) and cleared through the same entries and frame-counted
// property tracks, which the per-frame graph update advances.
//
// The reserved handles are fixed by class and slot: they can meet handles others reserve (a background
// in slot 10, 20 or 30 takes the Event, Logo or Ui handle; effect slot 90 the fade plate's); the player
// keeps them as they are. Nothing fails to the caller: a picture not found or not decoded warns and
// changes nothing but the ring of missing resources. Engine thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

enum class ScenarioSpriteClass : std::uint8_t { Modal, Background, Event, Character, Effect, FadePlate, Logo, Ui, Other };
[[nodiscard]] std::string_view scenario_sprite_class_name(ScenarioSpriteClass kind);
// The class a picture's requested name gives it (ASCII case ignored).
[[nodiscard]] ScenarioSpriteClass classify_scenario_sprite(std::string_view name);

// Handles of the single-object classes, and the bases the slot is taken from.
inline constexpr ObjectHandle kScenarioModalHandle = -50000;  // kTransitionCoverHandle
inline constexpr ObjectHandle kScenarioBackgroundBase = -60010;
inline constexpr ObjectHandle kScenarioEventHandle = -60020;
inline constexpr ObjectHandle kScenarioLogoHandle = -60030;
inline constexpr ObjectHandle kScenarioUiHandle = -60040;
inline constexpr ObjectHandle kScenarioEffectBase = -60200;
inline constexpr ObjectHandle kScenarioSepiaHandle = -60201;
inline constexpr ObjectHandle kScenarioFadePlateHandle = -60290;
inline constexpr ObjectHandle kScenarioCharacterBase = -60400;
inline constexpr ObjectHandle kScenarioOtherBase = -60700;
// What the modal sprite's entry carries in its hit handle: pointer hits on it report this.
inline constexpr ObjectHandle kScenarioModalHitHandle = 50000;
// Without a slot of its own a picture takes the sprite counter modulo this.
inline constexpr std::uint32_t kScenarioCounterSlots = 96;

// The parts before and after the last "_d_" of a name.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> find_d_marker(std::string_view name);
// The names tried when `name` itself is not found, in order, without repeats and without the name itself.
[[nodiscard]] std::vector<std::string> scenario_sprite_fallbacks(std::string_view name);
// The accessory layers tried over a character's body: for "{prefix}_d_{d}..." the suffix given, then
// "ax12", "ax11" and "ax14" (each once), as "{prefix}_d_{d}{suffix}"; empty for other names.
[[nodiscard]] std::vector<std::string> sprite_layer_candidates(std::string_view name,
                                                               const std::optional<std::string>& suffix);

void show_scenario_sprite(RuntimeState& runtime, const ScenarioSprite& sprite);
// Fades out the slot's pictures; with no slot, or none in it: the modal sprite, else every scene sprite.
void hide_scenario_slot(RuntimeState& runtime, const ScenarioSlotHide& hide);
void transform_scenario_slot(RuntimeState& runtime, const ScenarioSlotTransform& transform);
// Removes the modal sprite's picture when it has one, else every scene sprite.
void clear_scenario_sprites(RuntimeState& runtime);

}  // namespace quillmere::app
