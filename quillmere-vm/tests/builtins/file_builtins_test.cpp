// Files, folders and paths through the runtime; other programs and restart; the deferred results of
// the exclusion wait and the installation procedure.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/data/resource_search.hpp"
#include "quillmere-vm/src/native/procedure_pass.hpp"
#include "quillmere-script/tests/fixtures/scenario_writer.hpp"
#include "quillmere-vm/tests/builtins/builtin_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::Builtins;
using testing::I;
using testing::S;

using testing::kSys80;
using testing::kSys81;

// The names written one after another from `address`, `count` of them.
std::vector<std::string> names_at(Builtins& b, std::uint32_t address, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back(b.text_at(address));
    address += static_cast<std::uint32_t>(names.back().size()) + 1;
  }
  return names;
}

TEST(VmFileBuiltins, DirectoryListingOrderAndCapacity) {
  Builtins b;
  b.runtime.directory_listings["save\\*"] = {"b", ".", "A", "..", "a"};
  // destination, capacity, pattern, max count
  EXPECT_EQ(b.value(kSys80, 0x26, {I(0), I(0), S("save\\*"), I(0)}).as_int(), 6);  // sizes only
  EXPECT_EQ(b.value(kSys80, 0x26, {I(0x1000), I(64), S("save\\*"), I(0)}).as_int(), 3);
  EXPECT_EQ(names_at(b, 0x1000, 3), (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_EQ(b.value(kSys80, 0x26, {I(0x2000), I(64), S("save\\*"), I(2)}).as_int(), 2);
  // Room for the first name only: -1, the first name stays written.
  EXPECT_EQ(b.value(kSys80, 0x26, {I(0x3000), I(3), S("save\\*"), I(0)}).as_int(), -1);
  EXPECT_EQ(b.text_at(0x3000), "A");
}

TEST(VmFileBuiltins, FileListingRecursionNeedsAFolder) {
  Builtins b;
  b.runtime.file_listings["*.dat"] = {"x.dat"};
  b.runtime.file_listings["save\\*.dat"] = {"b.dat", "sub\\c.dat", "a.dat"};
  // destination, capacity, pattern, recursive, max count
  EXPECT_EQ(b.value(kSys80, 0x25, {I(0x1000), I(64), S("*.dat"), I(1), I(0)}).as_int(), 1);
  EXPECT_EQ(b.runtime.log.back(), "enumerate_files *.dat");
  EXPECT_EQ(b.value(kSys80, 0x25, {I(0x1000), I(64), S("save\\*.dat"), I(1), I(0)}).as_int(), 3);
  EXPECT_EQ(b.runtime.log.back(), "enumerate_files save\\*.dat recursive");
  EXPECT_EQ(names_at(b, 0x1000, 3), (std::vector<std::string>{"a.dat", "b.dat", "sub\\c.dat"}));
}

TEST(VmFileBuiltins, PathsRootsAndFolders) {
  Builtins b;
  b.value(kSys80, 0x2B, {I(0x1000), I(0x1100), I(0x1200), I(0x1300), S("C:\\game\\save.dat")});
  EXPECT_EQ(b.text_at(0x1000), "C:");
  EXPECT_EQ(b.text_at(0x1100), "\\game\\");
  EXPECT_EQ(b.text_at(0x1200), "save");
  EXPECT_EQ(b.text_at(0x1300), ".dat");
  EXPECT_EQ(b.value(kSys80, 0x2B, {I(0x1000), I(0), I(0), I(0), I(0)}).as_int(), 0);

  EXPECT_EQ(b.value(kSys80, 0x3A, {I(0x2000), I(4)}).as_int(), 1);  // kind 4 without a folder
  EXPECT_EQ(b.value(kSys80, 0x3A, {I(0x2000), I(1)}).as_int(), 0);
  b.runtime.special_folders[3] = "docs";
  EXPECT_EQ(b.value(kSys80, 0x3A, {I(0x2000), I(3)}).as_int(), 1);
  EXPECT_EQ(b.text_at(0x2000), "docs");

  EXPECT_EQ(b.value(kSys80, 0x3D, {I(0x2100), I(0)}).as_int(), 1);
  EXPECT_EQ(b.text_at(0x2100), "C:/game/");
  EXPECT_EQ(b.value(kSys80, 0x3D, {I(0x2100), I(1)}).as_int(), 0);
  b.thread.secondary_root = "E:\\";
  EXPECT_EQ(b.value(kSys80, 0x3D, {I(0x2200), I(1)}).as_int(), 1);
  EXPECT_EQ(b.text_at(0x2200), "E:\\");

  b.runtime.directories.insert("logs");
  EXPECT_EQ(b.value(kSys80, 0x39, {S("nope")}).as_int(), 0);
  EXPECT_EQ(b.value(kSys80, 0x39, {S("logs")}).as_int(), 1);
  EXPECT_EQ(b.thread.validated_root, "logs/");

  // The Windows folder file: a trailing backslash before the zero byte becomes a zero byte.
  b.runtime.special_folders[0] = "C:\\WINDOWS";
  b.runtime.script_files["C:\\WINDOWS\\dir.txt"] = {'C', ':', '\\', 'x', '\\', 0};
  b.runtime.script_files["C:\\WINDOWS\\plain.txt"] = {'C', ':', '\\', 'x', 0};
  EXPECT_EQ(b.value(kSys80, 0xFA, {I(0x3000), S("dir.txt")}).as_int(), 1);
  EXPECT_EQ(b.bytes_at(0x3000, 6), (std::vector<std::uint8_t>{'C', ':', '\\', 'x', 0, 0}));
  EXPECT_EQ(b.value(kSys80, 0xFA, {I(0x3100), S("plain.txt")}).as_int(), 0);
  EXPECT_EQ(b.text_at(0x3100), "C:\\x");
  EXPECT_EQ(b.value(kSys80, 0xFA, {I(0x3100), S("none.txt")}).as_int(), 0);

  b.value(kSys80, 0xE8, {I(0x3200)});
  EXPECT_EQ(b.text_at(0x3200), "GAME");
  b.value(kSys81, 0x3F, {I(0x3300)});
  EXPECT_EQ(b.text_at(0x3300), "system.arc");

  struct Label {
    std::string path, label;
  };
  for (const Label& l : {Label{"/data/x", "/"}, Label{"./a", "."}, Label{"../a", ".."}, Label{"a/b", "a"},
                         Label{"C:\\x", "C:\\x"}, Label{"", ""}}) {
    SCOPED_TRACE(l.path);
    EXPECT_EQ(b.value(kSys81, 0x3D, {I(0x3400), S(l.path)}).as_int(), l.label.empty() ? 0 : 1);
    EXPECT_EQ(b.text_at(0x3400), l.label);
  }
}

TEST(VmFileBuiltins, FileQueriesAskTheRuntime) {
  Builtins b;
  b.runtime.game_files = {"data\\a.bin"};
  b.poke(0x1000, {1, 1, 1, 1, 1});
  // path, a, b, c popped: c, b, a receive 16 zero bytes each when nonzero.
  EXPECT_EQ(b.value(kSys81, 0x2C, {I(0x1000), I(0), I(0x1100), S("data\\a.bin")}).as_int(), 1);
  EXPECT_EQ(b.peek(0x1000), 0u);
  EXPECT_EQ(b.peek(0x100C), 0u);
  EXPECT_EQ(b.peek(0x1010), 1u);
  EXPECT_EQ(b.value(kSys81, 0x2C, {I(0), I(0), I(0), S("C:\\Windows\\win.ini")}).as_int(), 0);
  EXPECT_EQ(b.value(kSys81, 0x2D, {S("data\\a.bin"), I(1), I(2), I(3)}).as_int(), 1);
  EXPECT_EQ(b.value(kSys81, 0x37, {I(0x1200), S("data\\a.bin")}).as_int(), 1);
  EXPECT_EQ(b.value(kSys81, 0x3E, {I(0x1200), S("missing")}).as_int(), 0);
  EXPECT_EQ(b.peek(0x1200), 0u);
  EXPECT_EQ(b.value(kSys81, 0x3C, {S("data\\a.bin")}).as_int(), 1);
  b.runtime.directories.insert("data");
  EXPECT_EQ(b.value(kSys81, 0x3C, {S("data")}).as_int(), 1);
  EXPECT_EQ(b.value(kSys81, 0x3C, {S("/etc/passwd")}).as_int(), 0);
  EXPECT_EQ(b.value(kSys81, 0x36, {I(0x1300)}).as_int(), 0);

  // The writable probe is the runtime's to make and name: the VM hands over only the folder.
  b.runtime.writable_folders.insert("save");
  EXPECT_EQ(b.value(kSys81, 0x2F, {S("save")}).as_int(), 1);
  EXPECT_EQ(b.runtime.log.back(), "test_path_writable save");
  EXPECT_EQ(b.value(kSys81, 0x2F, {S("C:\\")}).as_int(), 0);
}

TEST(VmFileBuiltins, DirectFileRead) {
  Builtins b;
  b.poke(0x1000, {0xAAAAAAAA});
  b.poke(0x2000, {0xAAAAAAAA, 0xAAAAAAAA});
  // maximum, destination, path, length address
  EXPECT_EQ(b.value(kSys81, 0x32, {I(10), I(0x2000), S("missing.txt"), I(0x1000)}).as_int(), 1);
  EXPECT_EQ(b.peek(0x1000), 0xAAAAAAAAu);
  EXPECT_EQ(b.peek(0x2000), 0xAAAAAAAAu);
  b.runtime.script_files["four.txt"] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(b.value(kSys81, 0x32, {I(10), I(0x2000), S("four.txt"), I(0x1000)}).as_int(), 0);
  EXPECT_EQ(b.peek(0x1000), 4u);
  EXPECT_EQ(b.bytes_at(0x2000, 5), (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 0xAA}));
  EXPECT_EQ(b.value(kSys81, 0x32, {I(-1), I(0x2000), S("four.txt"), I(0x1000)}).as_int(), 0);
  EXPECT_EQ(b.peek(0x1000), 0u);
}

TEST(VmFileBuiltins, ResourceEnumerationRuns) {
  Builtins b;
  b.runtime.resource_listings["data.arc"] = {"ab.txt", "c"};
  // destination, count address, pattern
  EXPECT_EQ(b.value(kSys81, 0x39, {I(0), I(0x1000), S("data.arc")}).as_int(), 0);
  EXPECT_EQ(b.peek(0x1000), 9u);  // the two names and their zero bytes
  EXPECT_EQ(b.value(kSys81, 0x39, {I(0x2000), I(0x1000), S("data.arc")}).as_int(), 0);
  EXPECT_EQ(b.peek(0x1000), 2u);
  EXPECT_EQ(names_at(b, 0x2000, 2), (std::vector<std::string>{"ab.txt", "c"}));
  EXPECT_EQ(b.value(kSys81, 0x39, {I(0x2000), I(0x1000), S("none.arc")}).as_int(), 1);
  // A run past the end of memory fails instead of growing it.
  EXPECT_NE(b.error(kSys81, 0x39, {I(static_cast<std::int32_t>(kRootMemorySize - 3)), I(0), S("data.arc")}), "");
}

TEST(VmFileBuiltins, CompositeArchives) {
  Builtins b;
  b.runtime.pointer_lists = true;
  const std::uint8_t names[] = {'a', '.', 'a', 'r', 'c', 0, 'b', '.', 'a', 'r', 'c', 0};
  b.poke_bytes(0x1000, names);
  b.poke(0x2000, {0x1000, 0x1006, 0});
  b.poke(0x2100, {0});
  EXPECT_EQ(b.value(kSys80, 0x38, {S("N"), I(0x2000)}).as_int(), 1);
  EXPECT_EQ(b.runtime.log.back(), "register_composite_archive N a.arc b.arc");
  EXPECT_EQ(b.thread.composite_archives.at("N"), (std::vector<std::string>{"a.arc", "b.arc"}));
  EXPECT_EQ(b.value(kSys80, 0x38, {S("n"), I(0x2000)}).as_int(), 0);  // taken, whatever the case
  EXPECT_EQ(b.value(kSys80, 0x38, {S("M"), I(0x2100)}).as_int(), 0);  // no components
  EXPECT_EQ(b.value(kSys80, 0x38, {I(0), I(0x2000)}).as_int(), 0);
}

TEST(VmFileBuiltins, ProgramsAndRestart) {
  Builtins b;
  // folder, program, extra text, unused integer
  EXPECT_EQ(b.value(kSys80, 0xE0, {I(0), S("setup.exe"), S("retry?"), I(0)}).as_int(), 0);
  EXPECT_EQ(b.runtime.log[b.runtime.log.size() - 2], "launch_process C:/game/ | C:/game/setup.exe");
  EXPECT_EQ(b.runtime.log.back(), "retry_quit_prompt retry?");
  EXPECT_EQ(b.value(kSys80, 0xE2, {S("D:\\tools"), S("x.exe"), S("done")}).as_int(), 0);
  EXPECT_EQ(b.runtime.log.back(), "launch_process D:\\tools | D:\\tools\\x.exe");
  EXPECT_EQ(b.runtime.message_boxes.back(), "done");
  EXPECT_EQ(b.value(kSys80, 0xE3, {S("http://example.com")}).as_int(), 0);

  EXPECT_EQ(b.error(kSys80, 0xE1, {I(0), I(0), I(0)}), "外部プログラムのファイル名にNULLポインタが指定されました");
  Builtins restart;
  EXPECT_TRUE(restart.value(kSys80, 0xE1, {I(0), S("game.exe"), S("-x")}).is_none());
  EXPECT_EQ(restart.runtime.log.back(), "schedule_restart C:/game/ | C:/game/game.exe | -x");
  EXPECT_EQ(restart.thread.request_byte, 3);  // the interpreter ends after this instruction
  EXPECT_TRUE(restart.thread.value_stack.empty());
  Builtins hosted;
  hosted.runtime.hosted = true;
  EXPECT_TRUE(hosted.value(kSys80, 0xE1, {S("F:\\"), I(0), I(0)}).is_none());
  EXPECT_EQ(hosted.runtime.log.back(), "schedule_restart F:\\ |  | -");

  EXPECT_EQ(b.value(kSys81, 0xE0, {I(0), S("a"), S("b"), I(0), I(0), S("again?"), I(0)}).as_int(), 0);
  EXPECT_EQ(b.runtime.log.back(), "retry_quit_prompt again?");
}

TEST(VmDeferredBuiltins, ExclusionWaitOnAnUnknownSection) {
  Builtins b;
  EXPECT_TRUE(b.value(kSys80, 0xB4, {S("nobody"), I(1)}).is_none());
  EXPECT_TRUE(b.thread.value_stack.empty());
  ASSERT_TRUE(b.thread.procedure.present());
  ASSERT_TRUE(poll_current_procedure(b.thread, b.runtime, false).has_value());
  EXPECT_EQ(testing::stack_ints(b.thread), (std::vector<std::int32_t>{static_cast<std::int32_t>(0x80000001u)}));

  // A known section queues a real wait that enters at its poll.
  Builtins q;
  EXPECT_EQ(q.value(kSys80, 0xB0, {S("sec"), I(1)}).as_int(), 1);
  EXPECT_TRUE(q.value(kSys80, 0xB4, {S("sec"), I(1)}).is_none());
  EXPECT_EQ(q.thread.procedure.kind, 9);
  ASSERT_TRUE(poll_current_procedure(q.thread, q.runtime, false).has_value());
  EXPECT_EQ(testing::stack_ints(q.thread), (std::vector<std::int32_t>{0}));
}

TEST(VmDeferredBuiltins, InstallationProcedure) {
  // t6, f, e, n, d, c, b, a, t5..t1 in pop order; pushed in call order.
  const auto args = [](std::int32_t e, std::int32_t n) {
    return std::vector<VmValue>{S("root"), I(0), I(e), I(n), I(0), I(0), I(0), I(0),
                                S("t5"),   S("t4"), S("t3"), S("t2"), S("t1")};
  };
  Builtins b;
  b.runtime.pointer_lists = true;
  EXPECT_EQ(b.value(kSys81, 0xF2, args(0x1000, 0x10001)).as_int(), -1);
  EXPECT_FALSE(b.thread.procedure.present());
  EXPECT_EQ(b.value(kSys81, 0xF2, args(0, 0)).as_int(), 2);
  b.poke(0x1000, {0});
  EXPECT_EQ(b.value(kSys81, 0xF2, args(0x1000, 1)).as_int(), -1);  // descriptors at address 0
  b.runtime.procedure_answer = -1;
  EXPECT_EQ(b.value(kSys81, 0xF2, args(0x1000, 0)).as_int(), -1);  // refused by the runtime
  b.runtime.procedure_answer = 5;
  EXPECT_EQ(b.value(kSys81, 0xF2, args(0x1000, 0)).as_int(), 5);
  b.runtime.procedure_answer.reset();  // finished
  EXPECT_TRUE(b.value(kSys81, 0xF2, args(0x1000, 0)).is_none());
  EXPECT_TRUE(b.thread.procedure.present());
  ASSERT_TRUE(poll_current_procedure(b.thread, b.runtime, false).has_value());
  EXPECT_TRUE(b.thread.value_stack.empty());  // the job pushes nothing
}

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i + 1);
  return out;
}

TEST(VmResourceRead, WindowsAndStatuses) {
  Builtins b;
  b.runtime.resources["x.arc/r.bin"] = counting_bytes(100);
  b.runtime.loose_files["r.bin"] = counting_bytes(100);
  constexpr std::uint32_t kDest = 0x3000;
  using R = ResourceReadResult;
  struct Case {
    const char* archive;
    std::uint32_t destination;
    std::uint64_t offset, length;
    R expected;
  };
  const Case cases[] = {
      {"x.arc", kDest, 90, 50, {10, 0}},            // a short read of a named archive is fine
      {"  X.ARC ", kDest, 90, 50, {10, 0}},         // ... whatever its case and surrounding spaces
      {"", kDest, 90, 50, {10, 3}},                 // ... of a loose file it is not
      {"dir\\x.arc", kDest, 90, 50, {10, 3}},       // a folder part: not an archive file name
      {"x.arc", kDest, 100, 5, {0, 2}},             // offset at the end
      {"x.arc", kDest, 100, 0, {0, 0}},             // ... with nothing asked for
      {"x.arc", 0, 10, 20, {20, 0}},                // destination 0 counts without writing
      {"x.arc", kDest, 0, 0x4000001, {0, 3}},       // above the limit: nothing searched
      {"x.arc", kDest, 0, 0x4000000, {100, 0}},     // the limit itself is served
      {"y.arc", kDest, 0, 4, {4, 0}},               // the loose file stands in for a missing entry
      {"", kDest, 0, 4, {4, 0}},
  };
  for (const Case& c : cases) {
    b.runtime.log.clear();
    b.poke(kDest, {0, 0});
    const auto read = read_resource_to_buffer(b.thread, b.runtime, c.destination, c.archive, "r.bin", c.offset,
                                              c.length);
    ASSERT_TRUE(read) << c.archive;
    EXPECT_EQ(*read, c.expected) << c.archive << " " << c.offset << " " << c.length;
    if (c.length > kResourceReadLimit) {
      EXPECT_TRUE(b.runtime.log.empty());
    }
    if (c.destination == 0) {
      EXPECT_EQ(b.peek(kDest), 0u);
    }
  }
  const auto copied = read_resource_to_buffer(b.thread, b.runtime, kDest, "x.arc", "r.bin", 90, 50);
  ASSERT_TRUE(copied);
  EXPECT_EQ(b.bytes_at(kDest, 10), (std::vector<std::uint8_t>{91, 92, 93, 94, 95, 96, 97, 98, 99, 100}));

  // A composite archive: the member B is the third candidate, after N and A.
  b.thread.composite_archives["N"] = {"A.arc", "B.arc"};
  b.runtime.archive_entries[{"B.arc", "only-b.bin"}] = counting_bytes(3);
  b.runtime.log.clear();
  EXPECT_EQ(read_resource_to_buffer(b.thread, b.runtime, kDest, "N", "only-b.bin", 0, 3), (R{3, 0}));
  EXPECT_EQ(b.runtime.log, (std::vector<std::string>{"load_file_bytes N only-b.bin", "load_file_bytes A.arc only-b.bin",
                                                      "load_file_bytes B.arc only-b.bin"}));
  EXPECT_EQ(read_resource_to_buffer(b.thread, b.runtime, kDest, "x.arc", "none.bin", 0, 4), (R{0, 1}));
  // A destination memory refuses fails the call.
  EXPECT_FALSE(read_resource_to_buffer(b.thread, b.runtime, 0xFFFFFFF0u, "x.arc", "r.bin", 0, 4));
}

TEST(VmResourceRead, ScenarioReadFromItsStartIsRegistered) {
  script::fixtures::ScenarioWriter writer;
  writer.add_namespace("story");
  const auto entry = writer.new_label();
  writer.add_sub("intro", entry);
  writer.push_string("plain");
  writer.ret();
  writer.bind(entry);
  writer.push_string("line");
  writer.ret();
  writer.append_tail(std::vector<std::uint8_t>(16, 0));
  const std::vector<std::uint8_t> file = writer.build();
  Builtins b;
  b.runtime.resources["s.arc/scene.tcs"] = file;
  const auto size = static_cast<std::uint64_t>(file.size());
  ASSERT_TRUE(read_resource_to_buffer(b.thread, b.runtime, 0x4000, "s.arc", "scene.tcs", 1, size));
  EXPECT_TRUE(b.thread.scenario_images.empty());
  ASSERT_TRUE(read_resource_to_buffer(b.thread, b.runtime, 0x4000, "s.arc", "scene.tcs", 0, size));
  ASSERT_EQ(b.thread.scenario_images.size(), 1u);
  EXPECT_EQ(b.thread.scenario_images[0].script_name, "scene.tcs");
  ASSERT_TRUE(read_resource_to_buffer(b.thread, b.runtime, 0, "s.arc", "scene.tcs", 0, size));
  EXPECT_EQ(b.thread.scenario_images.size(), 1u);  // nothing copied, nothing registered
}

TEST(VmResourceRead, ReadBinaryArmedOnceAndResourceSize) {
  Builtins b;
  b.runtime.resources["x.arc/r.bin"] = counting_bytes(100);
  // destination, archive, file, offset, length in call order.
  const auto args = [](std::int32_t offset, std::int32_t length) {
    return std::vector<VmValue>{I(0x3000), S("x.arc"), S("r.bin"), I(offset), I(length)};
  };
  EXPECT_EQ(b.value(kSys81, 0x30, args(-5, 4)).as_int(), 0);  // a negative offset reads from the start
  EXPECT_EQ(b.bytes_at(0x3000, 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(b.value(kSys81, 0x30, args(0, -1)).as_int(), 0);  // a negative length reads nothing
  EXPECT_EQ(b.value(kSys81, 0x30, args(200, 1)).as_int(), 2);

  // Armed: the first read waits for its status, the second answers at once.
  EXPECT_TRUE(b.value(kSys80, 0x53).is_none());
  EXPECT_TRUE(b.value(kSys81, 0x30, args(200, 1)).is_none());
  EXPECT_FALSE(b.thread.async_binary_armed);
  ASSERT_TRUE(b.thread.procedure.present());
  EXPECT_TRUE(b.thread.value_stack.empty());
  ASSERT_TRUE(poll_current_procedure(b.thread, b.runtime, false).has_value());
  EXPECT_EQ(testing::stack_ints(b.thread), (std::vector<std::int32_t>{2}));
  (void)pop_value(b.thread);
  EXPECT_EQ(b.value(kSys81, 0x30, args(0, 0x4000001)).as_int(), 3);

  // The size of a resource by name (empty archive), then of a host file outside a hosted session.
  b.runtime.loose_files["loose.bin"] = counting_bytes(7);
  b.runtime.host_files["/abs/host.bin"] = counting_bytes(9);
  EXPECT_EQ(b.value(kSys81, 0x35, {I(0), S("loose.bin")}).as_int(), 7);
  EXPECT_EQ(b.value(kSys81, 0x35, {I(0), S("/abs/host.bin")}).as_int(), 9);
  EXPECT_EQ(b.value(kSys81, 0x35, {I(0), S("missing.bin")}).as_int(), 0);
  EXPECT_TRUE(b.thread.value_stack.empty());
}

}  // namespace
}  // namespace quillmere::vm
