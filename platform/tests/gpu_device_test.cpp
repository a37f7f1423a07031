// The GPU layer on the machine's real GLES (Mesa's software rasteriser in CI). A machine whose GPU
// cannot be reached fails these tests: the renderer depends on it.

#include "platform/gpu/gpu_device.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace quillmere::platform::gpu;

// ADD_FAILURE records the failure but does not leave the function, and the fatal ASSERT macros
// cannot be used where a value is returned. Failure therefore comes back as null, and a caller has
// to assert on the pointer before using it.
std::unique_ptr<GpuDevice> make_device() {
  auto adapter = request_adapter();
  if (!adapter) {
    ADD_FAILURE() << "no GPU adapter: " << adapter.error();
    return nullptr;
  }
  // The adapter is moved into the device request, so it must not be used after this line.
  auto device = request_device(std::move(*adapter), "quillmere-device");
  if (!device) {
    ADD_FAILURE() << "no GPU device: " << device.error();
    return nullptr;
  }
  return std::move(*device);
}

TEST(GpuDevice, AdapterReportsGlesLimitsAndUnqueryableOnesAsMet) {
  auto adapter = request_adapter();
  ASSERT_TRUE(adapter.has_value()) << adapter.error();
  const AdapterLimits& l = adapter->limits();
  EXPECT_GE(l.max_texture_dimension_2d, 2048u);  // every GLES 3 device
  EXPECT_GE(l.max_texture_array_layers, 256u);
  EXPECT_GE(l.max_vertex_attributes, 16u);
  EXPECT_EQ(l.max_bind_groups, 0xFFFFFFFFu);  // no GL counterpart
  // With all bits set, a check of the form "needed <= limit" passes for whatever size is needed.
  EXPECT_EQ(l.max_buffer_size, ~std::uint64_t{0});
  EXPECT_FALSE(adapter->description().empty());
}

TEST(GpuDevice, ObjectsCarryTheirDebugLabels) {
  auto device = make_device();
  ASSERT_NE(device, nullptr);
  // Asserted before the label checks, so a context without debug output stops here with one clear
  // failure.
  ASSERT_TRUE(device->has_debug_output());
  Texture texture = device->create_texture("quillmere-rgba-texture", 4, 4);
  Sampler sampler = device->create_sampler({.label = "quillmere-linear-sampler", .mag = FilterMode::Linear});
  Buffer buffer = device->create_readback_buffer("quillmere-offscreen-readback", 1024);
  EXPECT_EQ(device->object_label(texture), "quillmere-rgba-texture");
  EXPECT_EQ(device->object_label(sampler), "quillmere-linear-sampler");
  EXPECT_EQ(device->object_label(buffer), "quillmere-offscreen-readback");
}

TEST(GpuDevice, GlErrorsReachTheErrorCallbackAndNotTheLostOne) {
  auto device = make_device();
  ASSERT_NE(device, nullptr);
  std::vector<std::string> errors;
  int lost = 0;
  device->set_fault_callbacks({.on_device_lost = [&](DeviceLostReason, std::string_view) { ++lost; },
                               .on_gpu_error = [&](std::string_view e) { errors.emplace_back(e); }});
  device->provoke_error_for_test();
  // The errors are counted after poll(), so the test holds whether the callback runs at once or
  // waits for the poll.
  device->poll();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("GL_INVALID_ENUM"), std::string::npos) << errors[0];
  EXPECT_EQ(lost, 0);
}

TEST(GpuDevice, ReadsBackWhatWasCleared) {
  auto device = make_device();
  ASSERT_NE(device, nullptr);
  Texture texture = device->create_texture("t", 3, 2);
  auto framebuffer = device->create_framebuffer("f", texture);
  ASSERT_TRUE(framebuffer.has_value()) << framebuffer.error();
  // Two rows of 256 bytes. A row has 3 pixels of 4 bytes, 12 bytes in use, and the rest is padding
  // up to the stride passed to the copy below.
  Buffer buffer = device->create_readback_buffer("b", 2 * 256);
  // Nothing is drawn in the pass, so what is read back comes from the clear colour alone.
  device->begin_render_pass(*framebuffer, 3, 2, {1.0, 0.0, 0.0, 1.0});
  device->end_render_pass();
  device->copy_target_to_buffer(*framebuffer, buffer, 3, 2, 256);
  auto mapped = device->map_read(buffer, 2 * 256);
  ASSERT_TRUE(mapped.has_value()) << mapped.error();
  for (int row = 0; row < 2; ++row)
    for (int x = 0; x < 3; ++x) {
      // Rows are stepped by the stride, not by the pixel width: the last pixel, row 1 and x 2,
      // starts at byte 256 + 8 = 264.
      const std::uint8_t* p = mapped->data() + row * 256 + x * 4;
      EXPECT_EQ(p[0], 255);
      EXPECT_EQ(p[1], 0);
      EXPECT_EQ(p[3], 255);
    }
  // The mapped bytes are read before this call, since the mapping ends here.
  device->unmap(buffer);
}

TEST(GpuDevice, TwoDevicesOnOneThreadKeepTheirOwnObjects) {
  auto first = make_device();
  auto second = make_device();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // GL numbers its objects per context, so both textures may carry the same number. The label
  // lookups show that each device asks its own context, although the second was made last.
  Texture a = first->create_texture("first-texture", 2, 2);
  Texture b = second->create_texture("second-texture", 2, 2);
  EXPECT_EQ(first->object_label(a), "first-texture");
  EXPECT_EQ(second->object_label(b), "second-texture");
  // The texture is released while the device it came from still exists.
  b.reset();
  second.reset();  // the first device still works after the second is gone
  EXPECT_EQ(first->object_label(a), "first-texture");
}

}  // namespace
