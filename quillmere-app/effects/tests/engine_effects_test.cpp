// The effects service answers every question itself; the passes that need the graph's neighbours draw
// nothing before they are attached and say so.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillmere-app/effects/src/engine_effects.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

TEST(EngineEffects, AnswersEveryQuestionItselfAndSaysWhatItCannotDoWithoutNeighbours) {
  EngineEffects effects;
  RuntimeState runtime;
  struct Case {
    std::function<void()> ask;
    std::string warning;  // the one warning it gives, if any
  };
  const std::vector<Case> cases{
      // The user calls are built here: a number they do not serve is declined, not passed on.
      {[&] {
         vm::NativeCall call;
         call.group = 0xB0;
         call.number = 0x12;
         EXPECT_TRUE(effects.user_b0_dispatch(runtime, call).is_not_handled());
       },
       ""},
      {[&] {
         vm::NativeCall call;
         call.group = 0xC0;
         call.number = 0x50;
         EXPECT_TRUE(effects.user_c0_dispatch(runtime, call).is_not_handled());
       },
       ""},
      // The sprite masks are built here; a sprite changing mode drops its mask record, and nothing is
      // left to pass on.
      {[&] {
         runtime.graph.sprite_masks[0x41];
         runtime.graph.sprite_mask_sources[0x41] = {3, 4};
         effects.forget_sprite_mode_records(runtime, 0x41);
         EXPECT_FALSE(runtime.graph.sprite_masks.contains(0x41));
         EXPECT_FALSE(runtime.graph.sprite_mask_sources.contains(0x41));
       },
       ""},
      {[&] {
         runtime.graph.sprite_masks[0x30];
         runtime.graph.background_effects[0x20];
         EXPECT_EQ(effects.frame_record_handles(runtime, EffectsService::FrameRecords::SpriteMasks),
                   (std::vector<std::int32_t>{0x30}));
         EXPECT_EQ(effects.frame_record_handles(runtime, EffectsService::FrameRecords::BackgroundEffects),
                   (std::vector<std::int32_t>{0x20}));
         (void)effects.frame_record_handles(runtime, EffectsService::FrameRecords::MapFilters);
       },
       ""},
      // The effectors, filters and landscape layouts are built here; forgetting an object drops their
      // records, answers the landscape's layer handles and passes nothing on.
      {[&] {
         runtime.graph.effector_states[0x41];
         runtime.graph.map_filter_bindings.insert(0x41);
         runtime.effect_layers.filters[0x41];
         runtime.effect_layers.landscape_layouts[0x41].layer_handles = {{0x10001, -2}, {0x20001, -3}};
         runtime.effect_layers.filters[0x44];
         EXPECT_EQ(effects.forget_object(runtime, 0x41), (std::vector<std::int32_t>{-2, -3}));
         EXPECT_FALSE(runtime.graph.effector_states.contains(0x41));
         EXPECT_FALSE(runtime.graph.map_filter_bindings.contains(0x41));
         EXPECT_FALSE(runtime.effect_layers.filters.contains(0x41));
         EXPECT_FALSE(runtime.effect_layers.landscape_layouts.contains(0x41));
         EXPECT_TRUE(runtime.effect_layers.filters.contains(0x44));
       },
       ""},
      {[&] { effects.update_effector(runtime, 0x91000002); }, ""},
      // The sprite effects need the graph's neighbours: before they are attached they do nothing.
      {[&] { effects.apply_sprite_filter(runtime); },
       "apply_sprite_filter did nothing: the effects have no graph neighbours attached"},
      {[&] { effects.projected_source_call(runtime, 0x41, {1, 2, 3, 4}); },
       "projected_source_call did nothing: the effects have no graph neighbours attached"},
      {[&] {
         const std::vector<std::int32_t> targets{0x41};
         effects.update_sprite_perspective_targets(runtime, targets);
       },
       "update_sprite_perspective_targets did nothing: the effects have no graph neighbours attached"},
      {[&] {
         EXPECT_EQ(effects.render_projected_source(runtime, 0x41, 1, 2, 0, 0x10000, true).kind,
                   ProjectedSource::Kind::NotNeeded);
         EXPECT_EQ(effects.render_projected_source(runtime, 0x41, 1, 2, 0, 0x10000, false).kind,
                   ProjectedSource::Kind::Unsupported);
       },
       "render_projected_source did nothing: the effects have no graph neighbours attached"},
      {[&] {
         const std::vector<std::int32_t> arguments(20, 0);
         EXPECT_FALSE(effects.update_sprite_perspective(runtime, arguments));
       },
       "update_sprite_perspective did nothing: the effects have no graph neighbours attached"},
      // A sprite configured again loses its projection records here too.
      {[&] {
         runtime.sprite_effects.source_chains[0x41];
         runtime.sprite_effects.mode6[0x41];
         runtime.graph.mode_side_records[0x41];
         effects.forget_sprite_mode_records(runtime, 0x41);
         EXPECT_FALSE(runtime.sprite_effects.source_chains.contains(0x41));
         EXPECT_FALSE(runtime.sprite_effects.mode6.contains(0x41));
         EXPECT_FALSE(runtime.graph.mode_side_records.contains(0x41));
       },
       ""},
      // Without attached graph neighbours the composition pass and the map pictures draw nothing, and a
      // filter configuration is refused naming what is missing.
      {[&] { effects.render_map_filters(runtime); },
       "render_map_filters did nothing: the effects have no graph neighbours attached"},
      {[&] { effects.setup_map_filter(runtime, 0x41); },
       "setup_map_filter did nothing: the effects have no graph neighbours attached"},
      {[&] {
         const std::vector<std::int32_t> arguments{1, 2, 3, 4};
         EXPECT_EQ(effects.map_filter_call(runtime, 0x65, arguments).error(),
                   "90:65: the filters have no graph neighbours attached");
       },
       ""},
      // The map objects with a grid are the frame's map records.
      {[&] {
         runtime.graph.filter_map_objects[0x42].grid.grid_ready = true;
         runtime.graph.filter_map_objects[0x43];
         EXPECT_EQ(effects.frame_record_handles(runtime, EffectsService::FrameRecords::MapFilters),
                   std::vector<std::int32_t>{0x42});
       },
       ""},
  };
  for (const Case& c : cases) {
    const vm::testing::LogCapture log(platform::log::Level::Warn);
    c.ask();
    std::vector<std::string> warnings;
    for (const auto& event : log.events()) warnings.push_back(event.message);
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>(
                                                                            warnings.size(), c.warning));
    if (!c.warning.empty()) {
      EXPECT_FALSE(warnings.empty()) << c.warning;
    }
  }
}

TEST(EngineEffects, AUserB0CallItServesIsRefusedWithoutGraphNeighbours) {
  EngineEffects effects;
  RuntimeState runtime;
  vm::NativeCall call;
  call.group = 0xB0;
  call.number = 0x02;
  const vm::NativeCallResult answer = effects.user_b0_dispatch(runtime, call);
  ASSERT_TRUE(answer.is_failed());
  EXPECT_EQ(answer.error(), "UserB0_02: the UserB0 calls have no graph neighbours attached");
}


}  // namespace
}  // namespace quillmere::app
