// Creation, limits, the fault model and recreation of the off-screen renderer.

#include "quillmere-render/src/offscreen_renderer.hpp"

#include <gtest/gtest.h>

#include "quillmere-render/tests/renderer_fixture.hpp"

namespace {

using namespace quillmere::render;
using namespace quillmere::render::testing;
using quillmere::platform::gpu::AdapterLimits;
using quillmere::platform::gpu::DeviceLostReason;

// Several values sit exactly on what the check requests, such as 256 array layers, 4 bind groups
// and a buffer size of 268435456. The unchanged set therefore shows that an equal limit passes,
// and lowering a field by one is enough to fail.
AdapterLimits generous_limits() {
  AdapterLimits l;
  l.max_texture_dimension_2d = 8192;
  l.max_texture_array_layers = 256;
  l.max_bind_groups = 4;
  l.max_dynamic_uniform_buffers_per_pipeline_layout = 8;
  l.max_sampled_textures_per_shader_stage = 16;
  l.max_samplers_per_shader_stage = 16;
  l.max_uniform_buffers_per_shader_stage = 11;
  l.max_uniform_buffer_binding_size = 16384;
  l.max_vertex_buffers = 8;
  l.max_vertex_attributes = 16;
  l.max_vertex_buffer_array_stride = 255;
  l.max_inter_stage_shader_components = 31;
  l.max_buffer_size = 268435456;
  l.max_non_sampler_bindings = 1000000;
  return l;
}

TEST(RendererCreation, ZeroSideFailsBeforeAnyAdapterIsRequested) {
  bool adapter_seen = false;
  // The options callback receives the adapter's limits, so it doubles here as a probe for whether
  // creation got as far as an adapter.
  RendererOptions options{[&](AdapterLimits&) { adapter_seen = true; }};
  auto renderer = create_offscreen_renderer(nullptr, 0, 600, options);
  ASSERT_FALSE(renderer.has_value());
  // The limit in the message is the largest 32-bit unsigned value, because no adapter has supplied
  // a smaller one at this point.
  EXPECT_EQ(renderer.error(), "invalid GPU dimensions 0x600 (limit 4294967295)");
  EXPECT_FALSE(adapter_seen);
}

TEST(RendererCreation, LimitsCheckListsEveryShortLimitInTableOrder) {
  EXPECT_TRUE(check_adapter_limits(generous_limits()).has_value());

  struct Case {
    void (*shorten)(AdapterLimits&);
    const char* message;
  };
  // The first case lowers max_bind_groups before max_texture_array_layers, yet the message names
  // the layers first: the order comes from the check, not from the order of the edits. Limits that
  // are met are left out of the message.
  const Case cases[] = {
      {[](AdapterLimits& l) { l.max_bind_groups = 2, l.max_texture_array_layers = 128; },
       "adapter does not meet 2D renderer limits: max_texture_array_layers: requested 256, available 128, "
       "max_bind_groups: requested 4, available 2"},
      {[](AdapterLimits& l) { l.max_buffer_size = 268435455; },
       "adapter does not meet 2D renderer limits: max_buffer_size: requested 268435456, available 268435455"},
      {[](AdapterLimits& l) { l.max_non_sampler_bindings = 0, l.max_vertex_attributes = 15; },
       "adapter does not meet 2D renderer limits: max_vertex_attributes: requested 16, available 15, "
       "max_non_sampler_bindings: requested 1000000, available 0"},
  };
  for (const Case& c : cases) {
    AdapterLimits limits = generous_limits();
    c.shorten(limits);
    auto checked = check_adapter_limits(limits);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.message);
  }
}

TEST(RendererCreation, AShortAdapterIsRefusedWithTheLimitsMessage) {
  // The callback may rewrite the limits before they are checked, which lets this test imitate a
  // weak adapter on any machine.
  RendererOptions options{[](AdapterLimits& l) { l.max_texture_array_layers = 128, l.max_bind_groups = 2; }};
  auto renderer = create_offscreen_renderer(nullptr, 64, 64, options);
  ASSERT_FALSE(renderer.has_value());
  EXPECT_EQ(renderer.error(),
            "adapter does not meet 2D renderer limits: max_texture_array_layers: requested 256, available 128, "
            "max_bind_groups: requested 4, available 2");
}

TEST(RendererCreation, ASizeAboveTheDeviceMaximumIsRefused) {
  // One side above the limit is enough: 100 exceeds 64 while 10 fits. The message still gives both
  // sides.
  auto renderer = create_offscreen_renderer(nullptr, 100, 10, with_max_texture_dimension(64));
  ASSERT_FALSE(renderer.has_value());
  EXPECT_EQ(renderer.error(), "invalid GPU dimensions 100x10 (limit 64)");
}

TEST(RendererCreation, StartsWithTheInitialStateAndLabelledObjects) {
  auto renderer = make_renderer(32, 16);
  ASSERT_NE(renderer, nullptr);
  OffscreenRenderer& r = *renderer;
  EXPECT_EQ(r.next_texture_id, 1u);
  EXPECT_TRUE(r.textures_changed);
  EXPECT_EQ(r.clear_color, (std::array<double, 4>{0, 0, 0, 1}));
  ASSERT_TRUE(r.target.has_value());
  EXPECT_TRUE(r.target->dirty);
  EXPECT_EQ(r.target->frame_serial, 0u);
  // There is nothing to read back until a first frame has been rendered, which matches the serial
  // of 0.
  EXPECT_FALSE(frame_readback(r).has_value());
  EXPECT_EQ(r.device->label(), "quillmere-device");
  EXPECT_EQ(r.device->object_label(r.target->texture), "quillmere-offscreen-target");
  EXPECT_EQ(r.device->object_label(r.target->readback_buffer), "quillmere-offscreen-readback");
  EXPECT_EQ(r.device->object_label(r.pipelines->shader), "quillmere-2d-shader");
  EXPECT_EQ(r.device->object_label(r.pipelines->linear_sampler), "quillmere-linear-sampler");
  EXPECT_EQ(r.device->object_label(r.pipelines->nearest_sampler), "quillmere-nearest-sampler");
  const char* labels[] = {"quillmere-2d-alpha-pipeline", "quillmere-2d-replace-pipeline",
                          "quillmere-2d-additive-pipeline", "quillmere-2d-subtractive-pipeline",
                          "quillmere-2d-constant-interpolation-pipeline"};
  // The position in this array is the index that choose_pipeline returns, for example 1 for
  // replace and 4 for constant interpolation, so reordering the pipelines would make quads draw
  // with the wrong blend.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(r.pipelines->pipelines[i].label, labels[i]);
}

TEST(GpuFaults, CallbacksStoreTheNewestTextAndSetTheLostFlagOnlyForLoss) {
  struct Case {
    const char* error;
    bool lost;
  };
  // The cases that count as loss contain both "device" and "lost", in either order, in any letter
  // case and with other text between them.
  const Case cases[] = {
      {"Validation error: texture view is invalid", false},
      {"Parent Device is LOST", true},
      {"the device was ... and then lost", true},
      {"DEVICE_lost", true},
      {"lost a device", true},
      {"out of memory", false},
  };
  for (const Case& c : cases) {
    // Each case needs its own fault state, because a stored text and a set lost flag stay until
    // the state is replaced.
    GpuFaults faults;
    on_gpu_error(faults, c.error);
    EXPECT_EQ(faults.lost.load(), c.lost) << c.error;
    EXPECT_EQ(faults_mean_device_lost(faults), c.lost) << c.error;
    auto checked = check_faults(faults);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), std::string("GPU error: ") + c.error);
  }

  GpuFaults faults;
  on_gpu_error(faults, "first");
  // The later report replaces "first", and it is stored with its own prefix and the reason instead
  // of "GPU error: ". A deliberate destroy sets the lost flag like any other loss.
  on_device_lost(faults, DeviceLostReason::Destroyed, "gone");
  EXPECT_EQ(check_faults(faults).error(), "device lost (Destroyed): gone");
  EXPECT_TRUE(faults.lost.load());
}

TEST(GpuFaults, AStoredReadbackLossCountsAsDeviceLossAndPoisoningAsNeither) {
  GpuFaults readback;
  // Writing the text straight into the state bypasses the callbacks, so the flag stays false and
  // the loss can only be recognised from the words "readback" and "lost", again regardless of
  // case.
  readback.state.store("GPU error: offscreen ReadBack LOST");
  EXPECT_FALSE(readback.lost.load());
  EXPECT_TRUE(faults_mean_device_lost(readback));

  GpuFaults poisoned;
  poisoned.state.poison();
  // A poisoned state takes no new text: the check returns its fixed message and "ignored" appears
  // nowhere.
  on_gpu_error(poisoned, "ignored");
  EXPECT_EQ(check_faults(poisoned).error(), "GPU fault state poisoned");
  EXPECT_FALSE(faults_mean_device_lost(poisoned));
}

TEST(GpuFaults, AValidationErrorFailsEveryCheckedOperationWithoutMeaningLoss) {
  auto renderer = make_renderer(16, 16);
  ASSERT_NE(renderer, nullptr);
  OffscreenRenderer& r = *renderer;
  on_gpu_error(*r.faults, "Validation error: bad bind group");
  const std::string text = "GPU error: Validation error: bad bind group";
  EXPECT_FALSE(is_device_lost(r));
  EXPECT_EQ(check_gpu_fault(r).error(), text);
  EXPECT_EQ(upload_texture(r, solid_image(2, 2, {1, 2, 3, 4})).error(), text);
  // Nothing was uploaded, so id 1 names no texture, yet the result is the stored fault: the fault
  // check comes before the id matters.
  EXPECT_EQ(update_texture(r, 1, solid_image(2, 2, {1, 2, 3, 4})).error(), text);
  EXPECT_EQ(set_target_size(r, 8, 8).error(), text);
  EXPECT_EQ(render_frame(r).error(), text);
  // The refused resize to 8x8 left the old target size in place.
  EXPECT_EQ(r.target->width, 16u);  // nothing changed
}

TEST(GpuFaults, AGlErrorRaisedByTheDriverReachesTheFaultState) {
  auto renderer = make_renderer(16, 16);
  ASSERT_NE(renderer, nullptr);
  // This raises a real driver error instead of calling the callback directly, so the whole path
  // from the driver to the fault state is covered.
  renderer->device->provoke_error_for_test();
  auto checked = check_gpu_fault(*renderer);
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(checked.error().starts_with("GPU error: ")) << checked.error();
  EXPECT_NE(checked.error().find("GL_INVALID_ENUM"), std::string::npos) << checked.error();
  EXPECT_FALSE(is_device_lost(*renderer));
}

TEST(Recreation, AFailedReadBackIsRecordedAsLostSoTheRendererIsReplaced) {
  auto renderer = make_renderer(8, 8);
  ASSERT_NE(renderer, nullptr);
  ASSERT_TRUE(render_frame(*renderer).has_value());
  // Without this the second render would find a clean target, do no work and never reach the map
  // that is meant to fail.
  renderer->target->dirty = true;
  renderer->device->fail_next_map_for_test();
  auto rendered = render_frame(*renderer);
  ASSERT_FALSE(rendered.has_value());
  EXPECT_EQ(rendered.error(), "GPU error: offscreen readback lost (map failed (injected))");
  EXPECT_TRUE(renderer->target->dirty);
  // The failed frame neither replaces the last good read-back nor uses up a serial, and the target
  // stays dirty because the frame was not delivered.
  EXPECT_EQ(frame_readback(*renderer)->serial, 1u);
  // The failure is recorded as text only, so code that asks about loss must call is_device_lost
  // and not read the flag alone.
  EXPECT_FALSE(renderer->faults->lost.load());
  EXPECT_TRUE(is_device_lost(*renderer));
  EXPECT_EQ(render_frame(*renderer).error(), rendered.error());  // faulted until replaced

  ASSERT_TRUE(recreate_renderer(renderer).has_value());
  ASSERT_TRUE(render_frame(*renderer).has_value());
  // Recreation carried frame 1 over, so numbering goes on at 2 and a reader can still tell new
  // frames by their serial.
  EXPECT_EQ(frame_readback(*renderer)->serial, 2u);
}

TEST(Recreation, CarriesClearColourLogicalSizeAndTheLastFrame) {
  auto renderer = make_renderer(8, 4);
  ASSERT_NE(renderer, nullptr);
  set_frame_items(*renderer, {ClearColor{{1.0f, 0.0f, 0.0f, 1.0f}}});
  ASSERT_TRUE(render_frame(*renderer).has_value());
  // The bytes are copied because the read-back view points into a renderer that is about to be
  // replaced.
  const std::vector<std::uint8_t> before(frame_readback(*renderer)->rgba.begin(), frame_readback(*renderer)->rgba.end());
  renderer->logical_size = {4.0f, 2.0f};
  // The upload uses up an id and leaves a texture behind, so the checks for a first id of 1 and an
  // empty texture map below really test a reset.
  ASSERT_TRUE(upload_texture(*renderer, solid_image(1, 1, {0, 0, 0, 255})).has_value());
  on_device_lost(*renderer->faults, DeviceLostReason::Unknown, "test");
  ASSERT_TRUE(is_device_lost(*renderer));

  ASSERT_TRUE(recreate_renderer(renderer).has_value());
  // The reference is bound only after recreation, since one taken earlier would name the renderer
  // that was replaced.
  OffscreenRenderer& r = *renderer;
  EXPECT_FALSE(is_device_lost(r));
  EXPECT_TRUE(check_gpu_fault(r).has_value());
  EXPECT_EQ(r.clear_color, (std::array<double, 4>{1, 0, 0, 1}));
  EXPECT_EQ(r.logical_size, (std::array<float, 2>{4.0f, 2.0f}));
  // Ids start again and no texture is carried over, so ids handed out before the loss must not be
  // reused; textures have to be uploaded again.
  EXPECT_EQ(r.next_texture_id, 1u);
  EXPECT_TRUE(r.single_textures.empty());
  EXPECT_TRUE(r.frame_items.empty());
  EXPECT_TRUE(r.target->dirty);
  auto frame = frame_readback(r);
  ASSERT_TRUE(frame.has_value());
  // The old frame can be read before anything new is drawn, under its old serial.
  EXPECT_EQ(frame->serial, 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(frame->rgba.begin(), frame->rgba.end()), before);

  // No items were handed over since recreation, so the red pixel comes from the carried clear
  // colour alone.
  ASSERT_TRUE(render_frame(r).has_value());
  EXPECT_EQ(frame_readback(r)->serial, 2u);
  EXPECT_EQ(pixel_at(r, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
}

}  // namespace
