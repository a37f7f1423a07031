#include "quillmere-app/files/src/evb.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/fs/descriptor.hpp"
#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/files/tests/fixtures/aplib_encoder.hpp"
#include "quillmere-app/files/tests/fixtures/evb_writer.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using fixtures::EvbNode;
using fixtures::write_evb_container;
using fixtures::write_evb_package;
using platform::fs::MemoryReader;
using Bytes = std::vector<std::uint8_t>;

using testing::bytes_of;

std::shared_ptr<const EvbPackage> open_bytes(Bytes bytes, std::string source = "game.exe") {
  return open_evb_package(std::make_unique<MemoryReader>(std::move(bytes)), std::move(source));
}

// A file of `length` bytes that holds `head` and then zeros, without keeping the zeros in memory.
class SparseReader final : public platform::fs::RandomAccessReader {
public:
  SparseReader(Bytes head, std::uint64_t length) : head_(std::move(head)), length_(length) {}
  std::expected<void, IoError> seek(std::uint64_t offset) override {
    pos_ = offset;
    return {};
  }
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> out) override {
    const std::uint64_t n = std::min<std::uint64_t>(out.size(), pos_ < length_ ? length_ - pos_ : 0);
    for (std::uint64_t i = 0; i < n; ++i) out[i] = pos_ + i < head_.size() ? head_[pos_ + i] : 0;
    pos_ += n;
    return static_cast<std::size_t>(n);
  }
  std::expected<std::uint64_t, IoError> length() override { return length_; }

private:
  Bytes head_;
  std::uint64_t length_;
  std::uint64_t pos_ = 0;
};

std::string read_text(const EvbPackage& package, std::string_view path) {
  auto bytes = read_evb_file(package, path);
  if (!bytes) return "error: " + bytes.error().display();
  if (!*bytes) return "absent";
  return std::string((*bytes)->begin(), (*bytes)->end());
}

Bytes small_package() { return write_evb_package({EvbNode::file("a.txt", bytes_of("hello"))}); }

TEST(EvbPackage, FoundAtTheStartOrInAnEnigmaSection) {
  const Bytes container = small_package();
  const auto in_section = [&](std::string_view name, std::size_t fillers) {
    std::vector<fixtures::PeSection> sections;
    for (std::size_t i = 0; i < fillers; ++i) sections.push_back(fixtures::pe_section(".data", {1, 2, 3}));
    sections.push_back(fixtures::pe_section(name, container));
    return fixtures::write_pe_image(sections);
  };
  Bytes tag_not_64 = container;
  tag_not_64[4] = 7;  // at offset 0 the dword after the signature is not looked at
  Bytes tail_signature = fixtures::write_pe_image(
      std::vector{fixtures::pe_section(".enigma1", bytes_of(std::string("\0\0\0\0\0\0\0\0EVB\0@\0\0", 15)))});

  const std::vector<std::pair<std::string, std::pair<Bytes, bool>>> cases = {
      {"container at 0", {container, true}},
      {"container at 0, tag not 64", {tag_not_64, true}},
      {"section .enigma1", {in_section(".enigma1", 0), true}},
      {"section .enigma with a zero eighth byte", {in_section(std::string_view(".enigma\0", 8), 3), true}},
      {"section .enigmaX as the 96th", {in_section(".enigmaX", 95), true}},
      {"section .enigma1 as the 97th", {in_section(".enigma1", 96), false}},
      {"section .enigm", {in_section(".enigm", 0), false}},
      {"signature in the last seven scanned bytes", {tail_signature, false}},
      {"empty file", {{}, false}},
      {"MZ only", {bytes_of("MZ"), false}},
  };
  for (const auto& [name, c] : cases) EXPECT_EQ(open_bytes(c.first) != nullptr, c.second) << name;

  // Inside a section, "EVB\0" needs the dword 64 after it; a first match without it is passed over.
  Bytes decoy = bytes_of(std::string("EVB\0\x07\0\0\0", 8));
  decoy.insert(decoy.end(), container.begin(), container.end());
  const auto package =
      open_bytes(fixtures::write_pe_image(std::vector{fixtures::pe_section(".enigma1", decoy)}));
  ASSERT_TRUE(package);
  EXPECT_EQ(read_text(*package, "A.TXT"), "hello");
}

TEST(EvbPackage, TreeLimits) {
  const auto files_of = [](std::size_t count) {
    std::vector<EvbNode> files;
    for (std::size_t i = 0; i < count; ++i) files.push_back(EvbNode::file("f" + std::to_string(i), {}));
    return files;
  };
  // The default folder counts as a node.
  EXPECT_TRUE(open_bytes(write_evb_package(files_of(49'999))));
  EXPECT_FALSE(open_bytes(write_evb_package(files_of(50'000))));

  const auto named = [](std::size_t units) {
    EvbNode file{std::u16string(units, u'n')};
    return write_evb_package({file});
  };
  const auto opened = open_bytes(named(255));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->files().contains(std::string(255, 'n')));
  EXPECT_FALSE(open_bytes(named(256)));
}

TEST(EvbPackage, DamagedContainersWarnOnce) {
  const EvbNode root = EvbNode::folder("%DEFAULT FOLDER%", {EvbNode::file("a", bytes_of("x"))});
  const auto with = [&](fixtures::EvbContainerOptions options) { return write_evb_container(std::span(&root, 1), options); };
  Bytes surrogate = write_evb_package({EvbNode{std::u16string(1, static_cast<char16_t>(0xD800))}});
  Bytes bad_kind = write_evb_package({EvbNode{u"a", 9}});
  Bytes bad_name = write_evb_package({EvbNode::file("a:b", {})});
  Bytes cut = small_package();
  cut.resize(60);
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"top-level count 0", with({.top_level_count = 0})},
      {"top-level count 50,001", with({.top_level_count = 50'001})},
      {"node area 0x4000001", with({.node_area_size = 0x4000001})},
      {"node area below 11", with({.node_area_size = 10})},
      {"node area past the file", with({.node_area_size = 100'000})},
      {"unpaired surrogate", surrogate},
      {"kind 9", bad_kind},
      {"name with a colon", bad_name},
      {"header cut short", cut},
  };
  for (const auto& [name, bytes] : cases) {
    vm::testing::LogCapture log;
    EXPECT_FALSE(open_bytes(bytes, "pkg.evb")) << name;
    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u) << name;
    EXPECT_EQ(events[0].level, platform::log::Level::Warn);
    EXPECT_EQ(events[0].target, kEvbLogTarget);
    EXPECT_EQ(events[0].message, "ignoring Enigma Virtual Box package");
    EXPECT_EQ(events[0].fields.at("source"), "pkg.evb");
    if (!name.starts_with("header")) {
      EXPECT_EQ(events[0].fields.at("error"), "damaged Enigma Virtual Box tree") << name;
    }
  }
}

TEST(EvbPackage, NoFilesIsSilentlyNoPackage) {
  vm::testing::LogCapture log;
  EXPECT_FALSE(open_bytes(write_evb_package({})));
  const EvbNode other = EvbNode::folder("%SYSTEM FOLDER%", {EvbNode::file("x.dll", bytes_of("x"))});
  EXPECT_FALSE(open_bytes(write_evb_container(std::span(&other, 1))));
  EXPECT_TRUE(log.events().empty());
}

TEST(EvbPackage, ListsTheDefaultFolderOnly) {
  const std::vector<EvbNode> top = {
      EvbNode::folder("%SYSTEM FOLDER%", {EvbNode::file("skip.dll", bytes_of("0123456789"))}),
      EvbNode::file("loose-at-top", bytes_of("ABC")),
      EvbNode::folder("%DEFAULT FOLDER%",
                      {EvbNode::folder("Data", {EvbNode::file("BGM.arc", bytes_of("bgm")),
                                                 EvbNode::folder("%DEFAULT FOLDER%", {EvbNode::file("n", bytes_of("nested"))})}),
                       EvbNode::file("se.arc", bytes_of("first")), EvbNode::file("SE.ARC", bytes_of("second")),
                       EvbNode::folder("se", {EvbNode::file("other.arc", bytes_of("o"))})}),
  };
  const auto package = open_bytes(write_evb_container(top));
  ASSERT_TRUE(package);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : package->files()) keys.push_back(key);
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"data/%default folder%/n", "data/bgm.arc", "se.arc", "se/other.arc"}));

  const std::vector<std::pair<std::string, std::string>> reads = {
      {"Data\\BGM.ARC", "bgm"},   {"data/bgm.arc", "bgm"}, {"./data//bgm.arc", "bgm"},
      {"data/../bgm.arc", "absent"}, {"se.arc", "second"},  {"Data/%DEFAULT FOLDER%/N", "nested"},
      {"skip.dll", "absent"},     {"", "absent"},
  };
  for (const auto& [path, text] : reads) EXPECT_EQ(read_text(*package, path), text) << path;

  EXPECT_EQ(find_evb_file(*package, "BGM.arc"), "data/bgm.arc");
  EXPECT_EQ(find_evb_file(*package, "se.arc"), "se.arc");
  EXPECT_EQ(find_evb_file(*package, "data/bgm.arc"), std::nullopt);
  EXPECT_EQ(find_evb_file(*package, "missing"), std::nullopt);
  const auto two = open_bytes(write_evb_package({EvbNode::folder("data", {EvbNode::file("bgm.arc", {})}),
                                                 EvbNode::folder("se", {EvbNode::file("bgm.arc", {})})}));
  ASSERT_TRUE(two);
  EXPECT_EQ(find_evb_file(*two, "bgm.arc"), std::nullopt);
}

TEST(EvbPackage, PathNormalisation) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Data\\BGM.ARC", "data/bgm.arc"}, {"./data//bgm.arc/", "data/bgm.arc"}, {"data/../x", std::nullopt},
      {"/./", std::nullopt},             {"ÄÖ/İ", "äö/i̇"},                     {"ΣΑΣ", "σας"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(normalize_evb_path(path), key) << path;
  EXPECT_EQ(join_evb_tree_path("", "a"), "a");
  EXPECT_EQ(join_evb_tree_path("a", "b"), "a/b");
  for (const std::string_view bad : {"", ".", "..", "a/b", "a\\b", "c:"})
    EXPECT_EQ(join_evb_tree_path("a", bad).error().message, "damaged Enigma Virtual Box tree") << bad;
}

Bytes mixed_bytes(std::size_t n) {
  std::mt19937 rng(5);
  Bytes out;
  while (out.size() < n) {
    if (rng() % 3 == 0) {
      for (int i = 0; i < 40; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
    } else {
      const std::string word = "block " + std::to_string(rng() % 50) + "; ";
      out.insert(out.end(), word.begin(), word.end());
    }
  }
  out.resize(n);
  return out;
}

TEST(EvbPackage, PackedFilesUnpackBlockByBlock) {
  const Bytes plain = mixed_bytes(300'000);
  const auto package = open_bytes(write_evb_package({EvbNode::packed_file("big.bin", plain, 0x10000),
                                                     EvbNode::file("after.txt", bytes_of("after"))}));
  ASSERT_TRUE(package);
  const auto bytes = read_evb_file(*package, "big.bin");
  ASSERT_TRUE(bytes && *bytes);
  EXPECT_EQ(**bytes, plain);
  EXPECT_EQ(read_text(*package, "after.txt"), "after");
}

TEST(EvbPackage, DamagedPackedFiles) {
  const Bytes plain = bytes_of("abcdefghabcdefgh-abcdefgh");
  const Bytes stream = fixtures::encode_aplib(plain);
  const auto packed = [&](std::vector<Bytes> streams) { return fixtures::pack_evb_streams(streams); };
  const auto file = [&](Bytes stored, std::uint32_t unpacked) {
    EvbNode node{u"bad"};
    node.stored = std::move(stored);
    node.unpacked_size = unpacked;
    return node;
  };
  const auto size = static_cast<std::uint32_t>(plain.size());

  Bytes table_18 = packed({stream});
  table_18[0] = 18;
  Bytes short_last = packed({stream});
  short_last.push_back(0);  // the last block ends before the stored bytes do
  Bytes zero_block = packed({stream, {}});
  fixtures::AplibStreamWriter not_last('a');
  not_last.end();
  not_last.raw_byte(0);
  // Block 1 reaches back into block 0's output.
  fixtures::AplibStreamWriter cross('x');
  cross.match(3, 4, false);
  cross.end();
  const std::vector<std::pair<std::string, EvbNode>> cases = {
      {"table length 18", file(table_18, size)},
      {"table length 0", file(Bytes(24, 0), size)},
      {"stored size below 4", file(Bytes{1, 2, 3}, 9)},
      {"short last block", file(short_last, size)},
      {"empty block", file(zero_block, size)},
      {"end marker not last", file(packed({not_last.bytes()}), 1)},
      {"cross-block back-reference", file(packed({stream, cross.bytes()}), size + 5)},
      {"more output than the unpacked size", file(packed({stream}), size - 1)},
      {"less output than the unpacked size", file(packed({stream}), size + 1)},
      {"a block past the output", file(packed({stream, stream}), size)},
  };
  for (const auto& [name, node] : cases) {
    const auto package = open_bytes(write_evb_package({node, EvbNode::file("good", bytes_of("fine"))}));
    ASSERT_TRUE(package) << name;
    EXPECT_EQ(read_text(*package, "bad"), "error: damaged packed file") << name;
    EXPECT_EQ(read_text(*package, "good"), "fine") << name;  // the package stays usable
  }
}

TEST(EvbPackage, HugeStoredSizeIsRefusedBeforeReading) {
  // A packed file claiming 0x12C00001 stored bytes in a package that is really that large (zeros).
  EvbNode node{u"huge"};
  node.unpacked_size = 16;
  node.stored_size = 0x12C00001;
  const Bytes head = write_evb_package({node});
  const auto package =
      open_evb_package(std::make_unique<SparseReader>(head, head.size() + 0x12C00001ull), "sparse.evb");
  ASSERT_TRUE(package);
  EXPECT_EQ(read_text(*package, "huge"), "error: damaged packed file");
}

TEST(EvbPackage, OpensOverADescriptorAndReadsFromSeveralThreads) {
  testing::PolicyFolders folders("evb-fd");
  const Bytes plain = mixed_bytes(50'000);
  const Bytes exe = fixtures::write_evb_executable(write_evb_package({EvbNode::packed_file("a", plain, 4096)}));
  archive::fixtures::write_fixture_file(folders.game() / "game.exe", exe);
  auto fd = platform::fs::open_at(AT_FDCWD, (folders.game() / "game.exe").c_str(), O_RDONLY);
  ASSERT_TRUE(fd);
  const auto package = open_evb_package(std::move(*fd), "game.exe");
  ASSERT_TRUE(package);
  EXPECT_EQ(package->source(), "game.exe");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto bytes = read_evb_file(*package, "a");
        if (bytes && *bytes && **bytes == plain) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 20);
}

}  // namespace
}  // namespace quillmere::app
