/*
 * Holds one runtime state and one service set per fixture object, so what an earlier call or put
 * leaves in the state is there for the later ones. Calls go through the graph service's
 * dispatcher, while pictures are put and read on the state directly, without a script call.
 */
#pragma once
// A runtime over the library's own services (`library_services()`), with the graph calls a test makes
// through the dispatcher as a script would, and the bitmaps it puts and reads.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app::testing {

struct LibraryGraph {
  RuntimeServices services = library_services();
  std::unique_ptr<RuntimeState> runtime = std::make_unique<RuntimeState>();
  GraphState& graph() { return runtime->graph; }
  // Integer arguments in call order.
  vm::NativeCallResult call(std::uint8_t group, std::uint16_t number, const std::vector<std::int32_t>& args) {
    vm::NativeCall c;
    c.group = group;
    c.number = number;
    for (std::int32_t v : args) c.args.push_back(vm::VmValue::Int(v));
    bool unhandled = false;
    vm::NativeCallResult answer = services.graph->dispatch_graph_call(*runtime, c, unhandled);
    // Non-fatal, so the answer still reaches the caller; group 0x90, number 0x65 is reported as
    // "90:65".
    EXPECT_FALSE(unhandled) << fmt::format("{:02X}:{:02X}", group, number);
    return answer;
  }
  std::string error_of(std::uint8_t group, std::uint16_t number, const std::vector<std::int32_t>& args) {
    vm::NativeCallResult answer = call(group, number, args);
    // A call that succeeds yields this fixed text, so a test comparing messages shows a mismatch
    // instead of asking a successful answer for its error.
    return answer.is_failed() ? answer.error() : std::string("(no error)");
  }
  void create_bitmap(std::int32_t number, std::int32_t width, std::int32_t height, std::int32_t format) {
    // A fatal assertion leaves only this helper; the calling test runs on unless it checks for the
    // failure itself.
    ASSERT_TRUE(call(0x90, 0x11, {number, width, height, format}).is_done()) << number;
  }
  void put(std::int32_t number, const image::RgbaImage& picture, std::int32_t format) {
    register_runtime_bitmap(graph(), number, picture, format);
  }
  image::RgbaImage picture(std::int32_t number) {
    GraphNeighbours neighbours = graph_neighbours(services);
    return bitmap_image(*runtime, neighbours, number).value();
  }
};

}  // namespace quillmere::app::testing
