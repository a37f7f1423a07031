// The runtime's program cache and the game-folder stand-in that reads program files.

#include <gtest/gtest.h>

#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/runtime/src/program_loading.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/src/vm_host.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace quillmere::app {
namespace {

using testing::CountingGameFolder;
using testing::table_env;

// Assembles a main of two instructions, push_word with the value and then ret. Programs made from
// different values therefore differ in their bytes, which lets a test tell which copy it got back.
std::vector<std::uint8_t> program_bytes(int value) {
  auto bytes = assembler::assemble(".func main\n    push_word " + std::to_string(value) + "\n    ret\n");
  EXPECT_TRUE(bytes) << bytes.error().text();
  return *bytes;
}

// The folder is declared before the runtime because members are initialised in declaration order
// and build_runtime receives the folder. Destruction runs the other way, so the runtime goes
// first.
struct Fixture {
  CountingGameFolder folder;
  std::unique_ptr<RuntimeState> runtime = build_runtime(nullptr, {}, folder, table_env({}));
  // Passes the fixture's own runtime and folder each time, so repeated calls meet the same cache.
  // The last argument is the name that the log's "syscall" field reports.
  script::TpProgram load(std::string_view archive, std::string_view file) {
    return load_program(*runtime, folder, archive, file, "LoadProgram");
  }
};

TEST(ProgramLoading, SecondLoadIsACacheHit) {
  Fixture f;
  f.folder.files["sysprg.arc:title._tp"] = program_bytes(7);
  vm::testing::LogCapture log;
  // Asked before the first load. The read list checked below holds one entry, so this query
  // neither reads the folder nor fills the cache.
  EXPECT_FALSE(program_cache_contains(*f.runtime, "sysprg.arc", "title._tp"));
  const script::TpProgram first = f.load("sysprg.arc", "title._tp");
  EXPECT_TRUE(program_cache_contains(*f.runtime, "sysprg.arc", "title._tp"));
  const script::TpProgram second = f.load("sysprg.arc", "title._tp");

  // Two loads but one read: the second was answered without the folder.
  EXPECT_EQ(f.folder.reads, std::vector<std::string>{"sysprg.arc:title._tp"});
  EXPECT_EQ(log.count("LoadProgram cache hit"), 1u);
  // The count above has already shown that exactly one event matches, so the field checks in this
  // loop cannot be skipped unnoticed.
  for (const auto& e : log.events()) {
    if (e.message == "LoadProgram cache hit") {
      EXPECT_EQ(e.fields.at("archive"), "sysprg.arc");
      EXPECT_EQ(e.fields.at("file"), "title._tp");
      EXPECT_EQ(e.fields.at("syscall"), "LoadProgram");
    }
  }
  EXPECT_EQ(first.script_name, "sysprg.arc:title._tp");
  EXPECT_TRUE(first.instructions.shares_storage_with(second.instructions));  // instances share the code
  // The two instructions are the push_word and the ret of program_bytes.
  EXPECT_EQ(first.instructions->size(), 2u);
}

// A failed read is cached like a good one. The first load reads, logs the fallback and keeps a
// program made of a single ret; the two later loads return that program without reading or logging
// again.
TEST(ProgramLoading, MissingProgramBecomesOneRetReadOnce) {
  Fixture f;
  vm::testing::LogCapture log;
  const script::TpProgram program = f.load("sysprg.arc", "missing._tp");
  const script::TpProgram again = f.load("sysprg.arc", "missing._tp");
  f.folder.files["sysprg.arc:missing._tp"] = program_bytes(1);  // added later: the fallback stays
  const script::TpProgram later = f.load("sysprg.arc", "missing._tp");

  EXPECT_EQ(f.folder.reads.size(), 1u);
  EXPECT_EQ(log.count("LoadProgram fell back to empty program"), 1u);
  for (const auto& e : log.events()) {
    if (e.message == "LoadProgram fell back to empty program") {
      // The reason in the log is the folder's own error text, ending in the "archive:file" key.
      EXPECT_EQ(e.fields.at("err"), "resource not found in archive sysprg.arc:missing._tp");
    }
  }
  // All three results must be alike, including the one loaded after the file was added.
  for (const script::TpProgram* p : {&program, &again, &later}) {
    EXPECT_EQ(p->script_name, "sysprg.arc:missing._tp");
    // The generated code is one byte, 0x17, which the checks below tie to the opcode named ret.
    EXPECT_EQ(std::vector<std::uint8_t>(p->code.bytes().begin(), p->code.bytes().end()), std::vector<std::uint8_t>{0x17});
    // This one is an ASSERT because front() on an empty list would be undefined.
    ASSERT_EQ(p->instructions->size(), 1u);
    const script::TpInstruction& ret = p->instructions->front();
    EXPECT_EQ(ret.offset, 0u);
    EXPECT_EQ(ret.opcode.code, 0x17);
    EXPECT_EQ(ret.opcode.name, "ret");
    EXPECT_TRUE(ret.operands.empty());
    EXPECT_EQ(ret.warning, "generated empty program after runtime load failure");
    // The same text stands on the ret instruction and in the program's own warning list.
    EXPECT_EQ(p->warnings, std::vector<std::string>{"generated empty program after runtime load failure"});
    EXPECT_TRUE(p->strings->empty() && p->functions->empty());
  }
}

// Two names that differ only in the case of one letter must give two cache entries and two reads,
// not a hit on the first.
TEST(ProgramLoading, KeysAreCaseSensitive) {
  Fixture f;
  f.folder.files["sysprg.arc:Title._tp"] = program_bytes(1);
  f.folder.files["sysprg.arc:title._tp"] = program_bytes(2);
  (void)f.load("sysprg.arc", "Title._tp");
  (void)f.load("sysprg.arc", "title._tp");
  EXPECT_EQ(f.runtime->program_cache.programs.size(), 2u);
  EXPECT_EQ(f.folder.reads.size(), 2u);
}

// Runs all four combinations of the two flags. A missing program records a denial only when a
// policy is installed and the report flag is set.
TEST(ProgramLoading, CapabilityDenialNeedsPolicyAndReportFlag) {
  const struct {
    bool policy, report, recorded;
  } cases[] = {{false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};
  for (const auto& c : cases) {
    // Each case needs a new fixture: in a shared one the fallback for "gone._tp" would already be
    // cached after the first case.
    Fixture f;
    f.folder.policy_installed = c.policy;
    f.runtime->capabilities.report_flag = c.report;
    // Cleared before the load, so a value found afterwards was put there by the load.
    f.runtime->capabilities.last_capability_denial = std::nullopt;
    (void)f.load("sysprg.arc", "gone._tp");
    EXPECT_EQ(f.runtime->capabilities.last_capability_denial.has_value(), c.recorded) << c.policy << c.report;
    if (c.recorded) {
      EXPECT_EQ(*f.runtime->capabilities.last_capability_denial,
                "unsupported or denied host capability: missing TP program; empty-program fallback denied");
    }
  }
}

// Here the policy flag is not set by hand: the real GameFolderFiles finds it through a policy
// installed with ScopedFilePolicy. The same runtime loads one missing program before the policy is
// installed and one after.
TEST(ProgramLoading, AnInstalledFilePolicyMakesTheRuntimeHosted) {
  archive::fixtures::ScratchDir dir("runtime-hosted-load");
  std::filesystem::create_directories(dir / "game");
  std::filesystem::create_directories(dir / "user");
  auto policy = open_file_policy((dir / "game").string(), (dir / "user").string());
  ASSERT_TRUE(policy);
  GameFolderFiles folder;
  auto runtime = build_runtime(nullptr, dir / "game", folder, table_env({}));
  runtime->capabilities.report_flag = true;
  (void)load_program(*runtime, folder, "sysprg.arc", "a._tp", "LoadProgram");
  // The report flag is set but no policy is installed yet, so nothing is recorded.
  EXPECT_FALSE(runtime->capabilities.last_capability_denial);
  // Takes over the opened policy. The next load asks for "b._tp" and not "a._tp", whose fallback
  // is already cached and would not go through the failure path again.
  ScopedFilePolicy scope(std::move(*policy));
  (void)load_program(*runtime, folder, "sysprg.arc", "b._tp", "LoadProgram");
  EXPECT_EQ(runtime->capabilities.last_capability_denial, std::string(kEmptyProgramDenial));
}

// Fills the cache exactly to its limit, then checks that further loads still work but are not
// kept, and that nothing already cached is thrown out for them.
TEST(ProgramLoading, CacheStopsGrowingAtItsCap) {
  Fixture f;
  vm::testing::LogCapture log;
  // The folder is empty, so each of these distinct names becomes a fallback program, and each
  // takes up one cache entry.
  for (std::size_t i = 0; i < kProgramCacheCap; ++i) (void)f.load("a", std::to_string(i));
  EXPECT_EQ(f.runtime->program_cache.programs.size(), kProgramCacheCap);
  // Taken as a baseline, so the checks below count only the reads made once the cache is full.
  const auto reads = f.folder.reads.size();

  const script::TpProgram past = f.load("a", "past");
  const script::TpProgram past_again = f.load("a", "past");
  EXPECT_EQ(past.script_name, "a:past");
  EXPECT_EQ(f.runtime->program_cache.programs.size(), kProgramCacheCap);
  EXPECT_EQ(f.folder.reads.size(), reads + 2);  // not kept, so read again
  // Both loads of "past" met a full cache, yet the message appears once.
  EXPECT_EQ(log.count("LoadProgram cache is full; further programs are loaded without being kept"), 1u);
  (void)f.load("a", "0");  // what is cached still resolves from the cache
  EXPECT_EQ(f.folder.reads.size(), reads + 2);
}

// The game folder's service reads through the calling thread's file policy: loose copies only under
// one, the archive otherwise; identity and profile come from the programs.
TEST(GameFolderFiles, ReadsThroughTheThreadPolicy) {
  archive::fixtures::ScratchDir dir("runtime-program-files");
  std::filesystem::create_directories(dir / "user");
  // The two contents differ in the pushed value, so the checks below can tell the archived copy
  // from the loose one.
  const auto archived = program_bytes(1);
  const auto loose = program_bytes(2);
  const archive::fixtures::FixtureEntry entries[] = {{"title._tp", archived}};
  archive::fixtures::write_fixture_file(dir / "game" / "sysprg.arc",
                                        archive::fixtures::write_archive(archive::ArchiveKind::Arc20, entries));
  archive::fixtures::write_fixture_file(dir / "game" / "title._tp", loose);
  auto set = archive::open_archive_folder(dir / "game", archive::kDefaultArchiveLimits);
  ASSERT_TRUE(set) << set.error().display();

  GameFolderFiles folder;
  EXPECT_EQ(folder.read_program_file(set->get(), "sysprg.arc", "title._tp"), archived);
  // Without an archive set the read fails, even though the loose file exists on disk.
  EXPECT_FALSE(folder.read_program_file(nullptr, "sysprg.arc", "title._tp"));
  EXPECT_FALSE(folder.file_policy_installed());
  {
    // The block limits the policy's life to these checks; the identity and title checks after it
    // run without one.
    auto policy = open_file_policy((dir / "game").string(), (dir / "user").string());
    ASSERT_TRUE(policy);
    ScopedFilePolicy scope(std::move(*policy));
    EXPECT_TRUE(folder.file_policy_installed());
    EXPECT_EQ(folder.read_program_file(set->get(), "sysprg.arc", "title._tp"), loose);
  }
  EXPECT_EQ(folder.detect_game_id(set->get()), (GameIdentity{std::string(kFallbackGameId), "fallback"}));
  EXPECT_EQ(folder.load_title_program(set->get(), archived).abi, 0);
}

}  // namespace
}  // namespace quillmere::app
