// Resource streams over the fake runtime's files: opening, reading, writing through the save, seeking,
// closing, their status words and the limits.

#include <gtest/gtest.h>

#include "quillmere-vm/src/data/stream_io.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kHandleSlot = 0x10000;
constexpr std::uint32_t kStatus = 0x10010;
constexpr std::uint32_t kBuffer = 0x11000;

struct Streams {
  VmThread thread = testing::thread_running("ret");
  FakeRuntime runtime;

  // Pushes the call's arguments in call order and runs it through the pops.
  std::int32_t call(std::uint16_t number, std::vector<VmValue> args) {
    for (VmValue& v : args) push_value(thread, std::move(v));
    auto answer = pop_stream_native(thread, runtime, number);
    EXPECT_TRUE(thread.value_stack.empty());
    if (!answer) {
      ADD_FAILURE() << vm_error_display(answer.error());
      return -999;
    }
    return answer->as_int();
  }
  std::int32_t open(std::string path, std::int32_t mode) {
    return call(0x28, {VmValue::Int(kHandleSlot), VmValue::Str(path), VmValue::Int(mode)});
  }
  std::uint32_t handle() { return read_vm_int(thread, kHandleSlot, 2).value(); }
  std::int32_t read(std::uint32_t h, std::uint32_t destination, std::uint32_t length) {
    return call(0x2A, {VmValue::Int(kStatus), VmValue::Int(static_cast<std::int32_t>(h)),
                       VmValue::Int(static_cast<std::int32_t>(destination)), VmValue::Int(static_cast<std::int32_t>(length))});
  }
  std::int32_t seek(std::uint32_t h, std::uint32_t offset) {
    return call(0x2B, {VmValue::Int(kStatus), VmValue::Int(static_cast<std::int32_t>(h)),
                       VmValue::Int(static_cast<std::int32_t>(offset))});
  }
  std::int32_t close(std::uint32_t h) { return call(0x29, {VmValue::Int(kStatus), VmValue::Int(static_cast<std::int32_t>(h))}); }
  std::int32_t status() { return static_cast<std::int32_t>(read_vm_int(thread, kStatus, 2).value()); }
  void set_status(std::int32_t v) { ASSERT_TRUE(write_vm_int(thread, kStatus, 2, static_cast<std::uint32_t>(v))); }
};

TEST(ResourceStreams, ReadsCopyTheContentTakenAtOpen) {
  Streams s;
  s.runtime.loose_files["thirty.bin"] = Bytes(30, 0x5A);
  ASSERT_EQ(s.open("thirty.bin", 0), kStreamOpened);
  EXPECT_EQ(s.handle(), 1u);
  const std::uint32_t h = s.handle();
  s.runtime.loose_files["thirty.bin"] = Bytes(5, 1);  // later changes are not seen
  EXPECT_EQ(s.read(h, kBuffer, 100), 0);
  EXPECT_EQ(s.status(), 30);
  EXPECT_EQ(read_vm_int(s.thread, kBuffer + 29, 0).value(), 0x5Au);
  EXPECT_EQ(s.read(h, kBuffer, 100), 0);
  EXPECT_EQ(s.status(), -1);
  // Destination 0 seeks to the length.
  EXPECT_EQ(s.read(h, 0, 5), 0);
  EXPECT_EQ(s.status(), 1);
  EXPECT_EQ(s.read(h, kBuffer, 100), 0);
  EXPECT_EQ(s.status(), 25);

  // A second stream gets the next handle; the same path in another letter case is refused.
  s.runtime.loose_files["other.bin"] = Bytes(3, 1);
  EXPECT_EQ(s.open("other.bin", 0), kStreamOpened);
  EXPECT_EQ(s.handle(), 2u);
  EXPECT_EQ(s.open("THIRTY.BIN", 0), kStreamAlreadyOpen);
  EXPECT_EQ(s.close(h), 0);
  EXPECT_EQ(s.status(), 1);
  EXPECT_EQ(s.open("thirty.bin", 0), kStreamOpened);
}

TEST(ResourceStreams, WritesSaveTheWholeContent) {
  Streams s;
  ASSERT_TRUE(write_vm_int(s.thread, kBuffer, 2, 0x64636261));
  ASSERT_TRUE(write_vm_int(s.thread, kBuffer + 4, 2, 0x68676665));
  ASSERT_EQ(s.open("save.dat", 1), kStreamOpened);
  EXPECT_EQ(s.runtime.file_text("save.dat"), "");  // created at open
  const std::uint32_t h = s.handle();
  EXPECT_EQ(s.read(h, kBuffer, 10), 0);
  EXPECT_EQ(s.status(), 10);
  EXPECT_EQ(s.runtime.files["save.dat"].size(), 10u);
  EXPECT_EQ(s.runtime.file_text("save.dat")->substr(0, 8), "abcdefgh");
  EXPECT_EQ(s.seek(h, 20), 0);
  EXPECT_EQ(s.status(), -1);
  EXPECT_EQ(s.seek(h, 0xFFFFFFFF), 0);
  EXPECT_EQ(s.status(), 1);
  EXPECT_EQ(s.seek(h, 10), 0);  // at the end: allowed
  EXPECT_EQ(s.status(), 1);
  // A failed save is status -1 and leaves the stream as it was.
  s.runtime.refuse_writes = "disk full";
  EXPECT_EQ(s.read(h, kBuffer, 4), 0);
  EXPECT_EQ(s.status(), -1);
  s.runtime.refuse_writes.reset();
  EXPECT_EQ(s.seek(h, 0), 0);
  EXPECT_EQ(s.read(h, kBuffer + 4, 2), 0);
  EXPECT_EQ(s.runtime.file_text("save.dat")->substr(0, 4), "efcd");
  EXPECT_EQ(s.runtime.files["save.dat"].size(), 10u);

  // Mode 2 keeps the content; on a missing file it starts empty.
  ASSERT_EQ(s.close(h), 0);
  ASSERT_EQ(s.open("save.dat", 2), kStreamOpened);
  EXPECT_EQ(s.runtime.files["save.dat"].size(), 10u);
  ASSERT_EQ(s.open("new.dat", 2), kStreamOpened);
  EXPECT_EQ(s.runtime.file_text("new.dat"), "");
}

TEST(ResourceStreams, OpenFailuresAndHandlesThatAreNotOpen) {
  Streams s;
  EXPECT_EQ(s.open("a", 3), kStreamBadMode);
  EXPECT_TRUE(s.runtime.files.empty());
  EXPECT_EQ(s.open("missing", 0), kStreamOpenFailed);
  s.runtime.refuse_writes = "no";
  EXPECT_EQ(s.open("a", 1), kStreamOpenFailed);
  s.runtime.refuse_writes.reset();

  // Outside a hosted session a read stream falls back to the host file; inside one it does not.
  s.runtime.host_files["/game/direct.bin"] = Bytes(2, 9);
  s.runtime.hosted = true;
  EXPECT_EQ(s.open("/game/direct.bin", 0), kStreamOpenFailed);
  s.runtime.hosted = false;
  EXPECT_EQ(s.open("/game/direct.bin", 0), kStreamOpened);

  s.set_status(77);
  EXPECT_EQ(s.close(99), kStreamNotOpen);
  EXPECT_EQ(s.read(99, kBuffer, 1), kStreamNotOpen);
  EXPECT_EQ(s.seek(99, 0), kStreamNotOpen);
  EXPECT_EQ(s.status(), 77);

  // No more than kMaxOpenStreams at once.
  for (std::size_t i = 1; i < kMaxOpenStreams; ++i) ASSERT_EQ(s.open("f" + std::to_string(i), 1), kStreamOpened) << i;
  EXPECT_EQ(s.open("one-too-many", 1), kStreamOpenFailed);
  EXPECT_FALSE(s.runtime.files.contains("one-too-many"));
}

TEST(ResourceStreams, HandlesWrapPastZero) {
  System81State state;
  state.next_stream_handle = 0xFFFFFFFF;
  EXPECT_EQ(stream_registry_open(state, ResourceStream{"a", {}, 0, 0}), 0xFFFFFFFFu);
  EXPECT_EQ(stream_registry_open(state, ResourceStream{"b", {}, 0, 0}), 1u);
  EXPECT_EQ(state.next_stream_handle, 2u);
}

}  // namespace
}  // namespace quillmere::vm
