#pragma once
// A runtime with the graph's neighbours as recording fakes, reached through the UserC0 dispatcher the
// way the user entry reaches it: calls of integer arguments in call order in, answers out.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quillmere-app/effects/src/native_user_c0.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app::testing {

struct ParticleCallsFixture : GraphFixture {
  std::size_t left = 0;  // the arguments the last call left on its list

  vm::NativeCallResult call(std::uint16_t number, const std::vector<std::int32_t>& args) {
    vm::NativeCall c = graph_call(0xC0, number, ints(args));
    vm::NativeCallResult answer = user_c0_dispatch(*runtime, &neighbours, c);
    left = c.args.size();
    return answer;
  }
  // The handle of a new screen; 0 (and a failed test) when creation failed.
  std::int32_t create(std::int32_t width, std::int32_t height) {
    const vm::NativeCallResult answer = call(0x00, {width, height});
    EXPECT_TRUE(answer.is_done()) << (answer.is_failed() ? answer.error() : "not handled");
    return answer.is_done() && answer.value().is_int() ? answer.value().as_int() : 0;
  }
  ParticleSystem& system() { return runtime->particles; }
  ParticleScreen& screen(std::int32_t handle) { return runtime->particles.screens.at(handle); }

  static std::string error_of(const vm::NativeCallResult& answer) {
    return answer.is_failed() ? answer.error() : "(not failed)";
  }
  static bool is_none(const vm::NativeCallResult& answer) { return answer.is_done() && answer.value().is_none(); }
};

}  // namespace quillmere::app::testing
