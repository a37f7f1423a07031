#pragma once
// Every stand-in of the library in one table: the name its warning carries ("{name} is not built yet:
// ..." with the field subsystem={name}), whether the library's own service set reaches it, the page of
// docs/ that describes its area, and what it stands for. A warning can only name a stand-in of this table
// (`StandInName` refuses any other name when the code compiles), and `scripts/check_stand_ins` (the test
// build.stand_ins) holds the pages to it: the "Not built yet" list of each page and the README's "not built
// yet" column name exactly the library's stand-ins of that page, and every name here is still warned by some
// code. The issue that builds a stand-in's part deletes its line here; a new stand-in adds one; then
// `scripts/check_stand_ins --write` rewrites the lists.

#include <array>
#include <cstdint>
#include <string_view>

namespace quillmere::app {

enum class StandInUse : std::uint8_t {
  Library,  // the library's own service set reaches it: that part of the area is not built
  BareSet,  // only a service set assembled without the area's own service reaches it (tests, tools)
};

struct StandIn {
  std::string_view name;
  StandInUse use;
  std::string_view page;        // from the checkout's root
  std::string_view stands_for;  // one sentence without its full stop, for the page's list
};

// One line per stand-in (scripts/check_stand_ins reads the lines as they stand), grouped by page.
// clang-format off
inline constexpr auto kStandIns = std::to_array<StandIn>({
    {"particle screens", StandInUse::BareSet, "docs/effects.md", "the particle screens: their frame tables, simulation and drawing"},
    {"the UserB0 handler", StandInUse::BareSet, "docs/effects.md", "the UserB0 calls the effects serve: each is declined and takes the stub path"},
    {"the UserC0 handler", StandInUse::BareSet, "docs/effects.md", "the UserC0 calls the effects serve: each is declined and takes the stub path"},
    {"sprite masks", StandInUse::BareSet, "docs/effects.md", "the sprite-mask pictures of masked sprites: Graph90 0x5A keeps the sprite's settings only"},
    {"effect records", StandInUse::BareSet, "docs/effects.md", "the effect records of objects and sprite modes, for a set without the effects service: none is ever dropped"},
    {"background effects", StandInUse::BareSet, "docs/effects.md", "the pictures of the background classes the effects draw (Graph90 0x44 to 0x4A keep their settings only)"},
    {"the multi-layer background", StandInUse::BareSet, "docs/effects.md", "the composition of multi-layer background layers"},
    {"effectors", StandInUse::BareSet, "docs/effects.md", "the effector configuration and its frame rendering"},
    {"Flash controls", StandInUse::BareSet, "docs/effects.md", "the Flash controls: every create is refused and no start finds a control"},
    {"the effect map store", StandInUse::BareSet, "docs/effects.md", "the vector and distance maps, their patterns and generators, the VM wave cells and the warp"},
    {"the bitmap synthesis kernels", StandInUse::BareSet, "docs/effects.md", "the synthesis kernels of the bitmap transforms and the outline halo: the bitmaps stay as they were"},
    {"sprite filters", StandInUse::BareSet, "docs/effects.md", "the sprite filter layers"},
    {"map filters", StandInUse::BareSet, "docs/effects.md", "the filter configuration, the map objects' pictures and the effect composition pass"},
    {"the perspective blit", StandInUse::BareSet, "docs/effects.md", "the perspective blit of the bitmap calls"},
    {"sprite projection", StandInUse::BareSet, "docs/effects.md", "the projected sources of mode-5 sprites and the perspective of mode-6 sprites"},
    {"the timed playback", StandInUse::BareSet, "docs/effects.md", "the timed playback of the user calls: the screen shake, the cursor follow and the rain timing"},
    {"the font store", StandInUse::BareSet, "docs/fonts.md", "the registered font slots and their faces"},
    {"the text markup", StandInUse::BareSet, "docs/fonts.md", "the markup reader that strips a message's tags"},
    {"the CPU font", StandInUse::BareSet, "docs/fonts.md", "the standard line breaks measured with the CPU font"},
    {"the landscape back end", StandInUse::BareSet, "docs/graph-calls.md", "the landscape layout, its cells and the parts they copy, for a graph service no back end was attached to"},
    {"the Graph90 handler", StandInUse::BareSet, "docs/graph-calls.md", "a Graph90 call that needs the VM host, reached without one"},
    {"input routing", StandInUse::BareSet, "docs/input.md", "the routing of host input to the input codes, scopes and pointer targets"},
    {"the legacy title screen", StandInUse::BareSet, "docs/input.md", "the legacy title controls and title images"},
    {"knobs", StandInUse::BareSet, "docs/input.md", "the knobs' drags, values and targets"},
    {"the selection windows", StandInUse::BareSet, "docs/input.md", "the selection windows' hit items"},
    {"icon input", StandInUse::BareSet, "docs/input.md", "the icon-input processors"},
    {"the image sweep", StandInUse::BareSet, "docs/graph-model.md", "the filter of the archive image sweep"},
    {"message windows", StandInUse::BareSet, "docs/messages.md", "the message windows, their reveal and their text records"},
    {"the CPU text layout", StandInUse::BareSet, "docs/messages.md", "redrawing a translated text drawn into a bitmap"},
    {"the CPU text blocks", StandInUse::BareSet, "docs/messages.md", "the window text baked on the CPU"},
    {"the CPU scene render", StandInUse::BareSet, "docs/raster.md", "the scene capture from the draw list"},
    {"the glyph-run line breaks", StandInUse::BareSet, "docs/raster.md", "the line breaker of wrapped glyph runs"},
    {"the text block ruby", StandInUse::BareSet, "docs/raster.md", "the ruby boxes of text blocks"},
    {"the scenario player", StandInUse::BareSet, "docs/scenario-player.md", "the scenario VM's playback in the runtime and the appliers of its actions"},
    {"bitmap movies", StandInUse::BareSet, "docs/sound-and-movies.md", "the bitmap-movie records and their playback: every bitmap movie call finds none"},
    {"effect movies", StandInUse::BareSet, "docs/sound-and-movies.md", "the effect-movie decoder: every movie open fails"},
});
// clang-format on

// Declared and never defined, so that a stand-in name missing from the table stops the build here.
void stand_in_name_not_in_the_registry();

// A stand-in's name, checked against the table when the code compiles.
class StandInName {
public:
  consteval StandInName(const char* name) : StandInName(std::string_view(name)) {}
  consteval StandInName(std::string_view name) : entry_(&find(name)) {}

  [[nodiscard]] constexpr const StandIn& entry() const { return *entry_; }
  [[nodiscard]] constexpr std::string_view name() const { return entry_->name; }

private:
  static consteval const StandIn& find(std::string_view name) {
    for (const StandIn& stand_in : kStandIns)
      if (stand_in.name == name) return stand_in;
    stand_in_name_not_in_the_registry();
    return kStandIns.front();
  }
  const StandIn* entry_;
};

}  // namespace quillmere::app
