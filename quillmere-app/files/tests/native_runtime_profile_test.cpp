/*
 * Checks how a game's runtime profile is worked out from the instructions in its boot program and
 * in the programs of sysprg.arc. The sources are assembled, mostly packed into archives in a
 * scratch folder, and run through detection, and the resulting abi number or profile is compared.
 * A fingerprint that matches both the boot and the title program settles the profile by itself;
 * otherwise the instructions found decide.
 */
#include "quillmere-app/files/src/native_runtime_profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere-app/files/tests/fixtures/game_folder_writer.hpp"
#include "quillmere-archive/src/archive_set.hpp"

namespace quillmere::app {
namespace {

using fixtures::GameFolderWriter;
using fixtures::ProgramSource;
using Bytes = std::vector<std::uint8_t>;

// The body must end in a newline when it is not empty, since the ret line is joined straight onto
// it.
std::string program(std::string_view body) { return ".func main\n" + std::string(body) + "    ret\n"; }

// These three instructions must follow each other directly to select the fallback rules; the last
// row of the variant table puts an add between them and gets 0.
constexpr std::string_view kFileAssociation = "    sys1 0xFC\n    push_offset main\n    jc 0\n";

// The abi of a game whose boot program is `boot` and whose sysprg.arc holds `system` (none: no archive).
std::uint8_t abi_of(std::string_view boot, const std::vector<ProgramSource>& system) {
  archive::fixtures::ScratchDir dir("runtime-profile");
  GameFolderWriter game(dir.path());
  game.system_arc(boot);
  if (!system.empty()) game.sysprg_arc(system);
  auto set = archive::open_archive_folder(dir.path(), archive::kDefaultArchiveLimits);
  if (!set) throw std::runtime_error(set.error().display());
  const Bytes ipl = *(*set)->read_resource_in_archive("system.arc", "ipl._tp");
  const vm::RuntimeProfile profile = detect_native_runtime_profile(set->get(), ipl);
  // These three values are the same for each abi the callers expect, so they are checked here once
  // for all of them.
  EXPECT_EQ(profile.se_channel_count, 128u);
  EXPECT_EQ(profile.code_area_size, 0x100000u);
  EXPECT_EQ(profile.data_area_size, 0x40000u);
  return profile.abi;
}

TEST(NativeRuntimeProfile, Abi2Markers) {
  // Four push_packed 0x84 are enough and three are not, whereas a single grp3 0x99, grp2 0x09 or
  // sys2 0xD8 is enough alone.
  const std::vector<std::pair<std::string, bool>> cases = {
      {program(std::string(3, ' ') + "push_packed 0x84\n    push_packed 0x84\n    push_packed 0x84\n"), false},
      {program("    push_packed 0x84\n    push_packed 0x84\n    push_packed 0x84\n    push_packed 0x84\n"), true},
      {program("    grp3 0x99\n"), true},
      {program("    grp2 0x09\n"), true},
      {program("    sys2 0xD8\n"), true},
      {program("    sys2 0x01\n"), false},
      {program("    sys1 0x00\n"), false},
  };
  for (const auto& [source, markers] : cases)
    EXPECT_EQ(program_shows_abi2_markers(fixtures::assemble_program_bytes(source)), markers) << source;
}

TEST(NativeRuntimeProfile, VariantTable) {
  const std::string plain = program("");
  const auto sys = [](std::string body) { return std::vector<ProgramSource>{{"title._tp", program(body)}}; };
  // With grp1 0x8D alone the result is 3. A modern graph call with snd1 0x12 gives 4, but sys1
  // 0xFE or snd1 0x16 beside them brings it back to 3, and snd1 0x12 without a graph call stays at
  // 0. Among the fallback rows, grp2 0x60 gives 5 even with sys1 0x4D present.
  const std::vector<std::tuple<std::string, std::string, std::vector<ProgramSource>, int>> cases = {
      {"no system programs", plain, {}, 0},
      {"no modern graph call", plain, sys("    snd1 0x12\n"), 0},
      {"boot markers", program("    grp3 0x99\n"), {}, 2},
      {"system program markers", plain, sys("    sys2 0x21\n"), 2},
      {"SoundA0 0x12 alone", plain, sys("    grp2 0x8F\n    snd1 0x12\n"), 4},
      {"with Sys80 0xFE", plain, sys("    grp1 0x8D\n    snd1 0x12\n    sys1 0xFE\n"), 3},
      {"with SoundA0 0x16", plain, sys("    grp1 0x8D\n    snd1 0x12\n    snd1 0x16\n"), 3},
      {"modern graph only", plain, sys("    grp1 0x8D\n"), 3},
      {"Sys80 0xFF: fallback, neither", plain, sys("    sys1 0xFF\n"), 6},
      {"fallback: Sys80 0x4D", program(kFileAssociation), sys("    sys1 0x4D\n    grp1 0x17\n"), 8},
      {"fallback: Graph90 0x17 alone", program(kFileAssociation), sys("    grp1 0x17\n"), 7},
      {"fallback: neither", program(kFileAssociation), sys("    sys1 0x4E\n"), 6},
      {"fallback: Graph91 0x60", program(kFileAssociation), sys("    grp2 0x60\n    sys1 0x4D\n"), 5},
      {"fallback: UserC0 0x25", program(kFileAssociation), sys("    usr2 0x25\n"), 5},
      {"pattern broken by an instruction", program("    sys1 0xFC\n    add\n    push_offset main\n    jc 0\n"),
       sys("    sys1 0x4D\n"), 0},
  };
  for (const auto& [name, boot, system, abi] : cases) EXPECT_EQ(abi_of(boot, system), abi) << name;
}

TEST(NativeRuntimeProfile, ScansStopAfter256Programs) {
  std::vector<ProgramSource> system;
  for (int i = 0; i < 256; ++i) system.push_back({"p" + std::to_string(i) + "._tp", program("")});
  system.push_back({"late._tp", program("    grp2 0x8F\n    snd1 0x12\n")});
  system.push_back({"other.txt", program("    grp3 0x99\n")});  // not a program name
  // The 256 plain programs use up the scan, so late._tp in place 257 is not seen and the abi stays
  // 0.
  EXPECT_EQ(abi_of(program(""), system), 0);
  // Dropping one plain program moves late._tp to place 256, the last one scanned, and its two
  // calls now give 4.
  system.erase(system.begin());
  EXPECT_EQ(abi_of(program(""), system), 4);
}

TEST(NativeRuntimeProfile, FingerprintNeedsTheTitleProgramToo) {
  archive::fixtures::ScratchDir dir("runtime-fingerprint");
  GameFolderWriter game(dir.path());
  const Bytes boot = fixtures::assemble_program_bytes(program("    add\n"));
  const Bytes title = fixtures::assemble_program_bytes(program("    add\n    add\n"));
  game.archive("sysprg.arc", std::vector{archive::fixtures::FixtureEntry{"title._tp", title}});
  auto set = *archive::open_archive_folder(dir.path(), archive::kDefaultArchiveLimits);
  // The area sizes differ from the 0x100000 and 0x40000 that scanning yields, so an equal profile
  // can only have come from the table.
  const vm::RuntimeProfile known{128, 0x800000, 0x400000, 0};
  const KnownGameFingerprint match[] = {{boot.size(), fnv1a64(boot), title.size(), fnv1a64(title), known}};
  EXPECT_EQ(detect_native_runtime_profile(set.get(), boot, match), known);
  // The title size is right but the hash is the boot program's, so the entry must not match and
  // the default profile comes back.
  const KnownGameFingerprint other_title[] = {{boot.size(), fnv1a64(boot), title.size(), fnv1a64(boot), known}};
  EXPECT_EQ(detect_native_runtime_profile(set.get(), boot, other_title), vm::RuntimeProfile{});
  EXPECT_TRUE(known_game_fingerprints().empty());
  const std::uint8_t a = 'a';
  // The well-known 64-bit FNV-1a value for the single byte a; it pins both the constants and the
  // order of xor before multiply.
  EXPECT_EQ(fnv1a64({&a, 1}), 0xaf63dc4c8601ec8cull);
}

}  // namespace
}  // namespace quillmere::app
