/*
 * Checks the per-thread records that VM code writes as it runs: a bounded list of recent lines and
 * counters of dispatched calls. Calls are counted by source, group and number, and
 * dispatch_counts() gives them back as a map with text keys. A second set of counters, whose keys
 * also carry the call's name, fills only while count_call_names is set on the thread.
 */
#include "quillmere-vm/src/diagnostics/thread_diagnostics.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

namespace quillmere::vm {
namespace {

VmThread small_thread() { return construct_vm_thread(MemoryBuffer::zeroed(16), {}); }

TEST(RecentLines, KeepTheNewest64) {
  VmThread thread = small_thread();
  for (int i = 1; i <= 65; ++i) push_recent_vm_line(thread, "line " + std::to_string(i));
  ASSERT_EQ(thread.recent_lines.size(), 64u);
  EXPECT_EQ(thread.recent_lines.front(), "line 2");
  EXPECT_EQ(thread.recent_lines.back(), "line 65");
}

TEST(DispatchCounts, KeysAndNames) {
  VmThread thread = small_thread();
  // Equal calls add up under one key. Group and number are padded to at least two hexadecimal
  // digits, so 0x05 keeps its zero and 0x150 keeps all three digits.
  count_dispatch(thread, DispatchSource::Sys, 0x80, 0x1B);
  count_dispatch(thread, DispatchSource::Sys, 0x80, 0x1B);
  count_dispatch(thread, DispatchSource::Graph, 0x90, 0x150);
  count_dispatch(thread, DispatchSource::Opcode, 0x00, 0x05);
  EXPECT_EQ(dispatch_counts(thread), (std::map<std::string, std::uint64_t>{
                                         {"sys:0x80:0x1B", 2}, {"graph:0x90:0x150", 1}, {"opcode:0x00:0x05", 1}}));

  // Named counting only while the thread asks for it.
  count_native_call(thread, DispatchSource::Sys, 0x80, 0x00);
  EXPECT_TRUE(named_dispatch_counts(thread).empty());
  // The call made before this point is not added later: two Sys calls follow, and the count is 2.
  // A call without a known name still gets an entry, under UnknownNativeCall.
  thread.count_call_names = 1;
  count_native_call(thread, DispatchSource::Sys, 0x80, 0x00);
  count_native_call(thread, DispatchSource::User, 0x42, 0x1234);
  count_native_call(thread, DispatchSource::Sys, 0x80, 0x00);
  EXPECT_EQ(named_dispatch_counts(thread), (std::map<std::string, std::uint64_t>{
                                               {"sys:0x80:0x00:Sys80_00_Srand", 2},
                                               {"user:0x42:0x1234:UnknownNativeCall", 1}}));
}

TEST(DispatchCounts, SourceLabels) {
  const std::pair<DispatchSource, const char*> labels[] = {
      {DispatchSource::Opcode, "opcode"}, {DispatchSource::Sys, "sys"},         {DispatchSource::Script, "script"},
      {DispatchSource::User, "user"},     {DispatchSource::Graph, "graph"},     {DispatchSource::Legacy3d, "legacy3d"},
      {DispatchSource::Snd, "snd"},       {DispatchSource::Debug, "debug"},     {DispatchSource::Sound, "sound"},
  };
  for (const auto& [source, label] : labels) EXPECT_EQ(dispatch_source_label(source), label);
}

TEST(DispatchCounts, ManyKeysMatchAMapModel) {
  VmThread thread = small_thread();
  std::map<std::string, std::uint64_t> model;
  // A fixed seed, with plain remainders instead of library distributions, gives the same sequence
  // on every platform.
  std::mt19937 rng(7);
  for (int i = 0; i < 50000; ++i) {
    const auto source = static_cast<DispatchSource>(rng() % kDispatchSourceCount);
    // About one draw in six takes an arbitrary byte as group; the rest fall on 0x80 or 0x81, so
    // that many keys repeat while others are rare.
    const auto group = static_cast<std::uint8_t>(rng() % 6 == 0 ? rng() : 0x80 + rng() % 2);
    const auto number = static_cast<std::uint16_t>(rng() % 3000);
    count_dispatch(thread, source, group, number);
    ++model[fmt::format("{}:0x{:02X}:0x{:02X}", dispatch_source_label(source), group, number)];
  }
  EXPECT_EQ(dispatch_counts(thread), model);
  // The counter's own size is compared as well, since a key stored twice could go unnoticed once
  // the entries are gathered in a map.
  EXPECT_EQ(thread.dispatch_counter.size(), model.size());
}

}  // namespace
}  // namespace quillmere::vm
