// String namespaces: interning, replacing from C strings, serialising, lookups with their status words,
// and non-ASCII entries that read back the same through every call.

#include <gtest/gtest.h>

#include "quillmere-vm/src/threads/async_program.hpp"
#include "quillmere-vm/tests/builtins/builtin_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::Builtins;
using testing::I;
using testing::S;

using testing::kSys80;

TEST(VmStringNamespaces, InternCountAndSerialise) {
  Builtins b;
  // Interning into a new id creates it with the text at index 0; the same text again gives the same index.
  EXPECT_EQ(b.value(kSys80, 0xDC, {I(7), S("ab")}).as_int(), 0);
  EXPECT_EQ(b.value(kSys80, 0xDC, {I(7), S("c")}).as_int(), 1);
  EXPECT_EQ(b.value(kSys80, 0xDC, {I(7), S("ab")}).as_int(), 0);
  EXPECT_EQ(b.value(kSys80, 0xDC, {I(7), S("AB")}).as_int(), 2);  // bytes, no case folding
  EXPECT_EQ(b.value(kSys80, 0xD9, {I(7)}).as_int(), 3);
  EXPECT_EQ(b.value(kSys80, 0xD9, {I(8)}).as_int(), 0);

  // Serialising ab and c: destination 0 only measures.
  b.thread.string_namespaces[9] = {"ab", "c"};
  EXPECT_EQ(b.value(kSys80, 0xDB, {I(0), I(9)}).as_int(), 5);
  EXPECT_EQ(b.bytes_at(0x2000, 6), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(b.value(kSys80, 0xDB, {I(0x2000), I(9)}).as_int(), 5);
  EXPECT_EQ(b.bytes_at(0x2000, 6), (std::vector<std::uint8_t>{0x61, 0x62, 0x00, 0x63, 0x00, 0x00}));
  EXPECT_EQ(b.value(kSys80, 0xDB, {I(0x2000), I(10)}).as_int(), 0);  // missing namespace

  b.value(kSys80, 0xD8);
  EXPECT_TRUE(b.thread.string_namespaces.empty());
}

TEST(VmStringNamespaces, ReplaceFromCStrings) {
  Builtins b;
  const std::uint8_t packed[] = {'o', 'n', 'e', 0, 0, 't', 'w', 'o', 0};  // "one", "", "two"
  b.poke_bytes(0x3000, packed);
  EXPECT_EQ(b.value(kSys80, 0xDA, {I(4), I(3), I(0x3000)}).as_int(), 1);
  EXPECT_EQ(b.thread.string_namespaces[4], (StringNamespace{"one", "", "two"}));

  // A negative count or address 0 changes nothing.
  EXPECT_EQ(b.value(kSys80, 0xDA, {I(4), I(-1), I(0x3000)}).as_int(), 0);
  EXPECT_EQ(b.value(kSys80, 0xDA, {I(4), I(2), I(0)}).as_int(), 0);
  EXPECT_EQ(b.thread.string_namespaces[4].size(), 3u);
  // A read past memory fails and keeps the old entries.
  EXPECT_NE(b.error(kSys80, 0xDA, {I(4), I(1), I(0x7FFFFFF0)}), "");
  EXPECT_EQ(b.thread.string_namespaces[4].size(), 3u);

  // Count 0 removes the namespace.
  EXPECT_EQ(b.value(kSys80, 0xDA, {I(4), I(0), I(0)}).as_int(), 1);
  EXPECT_EQ(b.value(kSys80, 0xD9, {I(4)}).as_int(), 0);
  EXPECT_EQ(b.value(kSys80, 0xDD, {I(0x4000), I(4), I(0)}).as_int(), static_cast<std::int32_t>(0x80000001u));
}

TEST(VmStringNamespaces, LookupStatusWords) {
  struct Case {
    std::int32_t id;
    std::int32_t index;
    std::uint32_t status;
  };
  const Case cases[] = {
      {1, 0, 0}, {1, 1, 0}, {1, 2, 0x80000002u}, {1, -1, 0x80000002u}, {2, 0, 0x80000001u}, {3, 0, 0x80000002u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + ":" + std::to_string(c.index));
    Builtins b;
    b.thread.string_namespaces[1] = {"first", "second"};
    b.thread.string_namespaces[3] = {};
    b.poke(0x5000, {0xAAAAAAAA});
    b.poke(0x5100, {0xAAAAAAAA});
    EXPECT_EQ(b.value(kSys80, 0xDD, {I(0x5000), I(c.id), I(c.index)}).as_int(), static_cast<std::int32_t>(c.status));
    EXPECT_EQ(b.value(kSys80, 0xDE, {I(0x5100), I(c.id), I(c.index)}).as_int(), static_cast<std::int32_t>(c.status));
    if (c.status == 0) {
      const std::string expected = c.index == 0 ? "first" : "second";
      EXPECT_EQ(b.text_at(0x5000).substr(0, expected.size()), expected);
      EXPECT_EQ(b.peek(0x5100), expected.size());
    } else {  // nothing written
      EXPECT_EQ(b.peek(0x5000), 0xAAAAAAAAu);
      EXPECT_EQ(b.peek(0x5100), 0xAAAAAAAAu);
    }
  }
}

TEST(VmStringNamespaces, NonAsciiEntriesAgreeAcrossCalls) {
  Builtins b;
  b.thread.system81->lock()->text_mode = 0;  // Shift_JIS strings in memory
  const std::uint8_t sjis[] = {0x82, 0xA0, 'x', 0};  // "あx"
  b.poke_bytes(0x3000, sjis);
  EXPECT_EQ(b.value(kSys80, 0xDA, {I(5), I(1), I(0x3000)}).as_int(), 1);
  // The entry replaced from memory and the same text handed over as a value are one entry.
  EXPECT_EQ(b.value(kSys80, 0xDC, {I(5), S("\xE3\x81\x82x")}).as_int(), 0);
  EXPECT_EQ(b.value(kSys80, 0xDC, {I(5), I(0x3000)}).as_int(), 0);
  // Measured, serialised and copied in the VM encoding: three bytes.
  EXPECT_EQ(b.value(kSys80, 0xDE, {I(0x4000), I(5), I(0)}).as_int(), 0);
  EXPECT_EQ(b.peek(0x4000), 3u);
  EXPECT_EQ(b.value(kSys80, 0xDB, {I(0x4100), I(5)}).as_int(), 4);
  EXPECT_EQ(b.bytes_at(0x4100, 4), (std::vector<std::uint8_t>{0x82, 0xA0, 'x', 0}));
  EXPECT_EQ(b.value(kSys80, 0xDD, {I(0x4200), I(5), I(0)}).as_int(), 0);
  EXPECT_EQ(b.bytes_at(0x4200, 4), (std::vector<std::uint8_t>{0x82, 0xA0, 'x', 0}));
}

TEST(VmStringNamespaces, TravelWithTheProgramState) {
  Builtins b;
  VmThread other = testing::thread_running("ret");
  b.thread.string_namespaces[1] = {"a"};
  b.thread.random_seed = 77;
  b.thread.async_binary_armed = true;
  b.thread.composite_archives["n"] = {"a.arc"};
  transfer_shared_state(b.thread, other);
  EXPECT_EQ(other.string_namespaces[1], (StringNamespace{"a"}));
  EXPECT_EQ(other.random_seed, 77u);
  EXPECT_TRUE(other.async_binary_armed);
  EXPECT_EQ(other.composite_archives.size(), 1u);
  EXPECT_TRUE(b.thread.string_namespaces.empty());
  transfer_shared_state(other, b.thread);
  EXPECT_EQ(b.thread.string_namespaces[1], (StringNamespace{"a"}));
}

}  // namespace
}  // namespace quillmere::vm
