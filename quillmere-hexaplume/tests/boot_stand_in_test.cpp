// The session over the stand-in boot, on a game folder made by our own writers.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/session.hpp"
#include "quillmere-hexaplume/tests/fixtures/fixture_game.hpp"

namespace {

using namespace quillmere::hexaplume;
using quillmere::archive::fixtures::ScratchDir;

// The config keeps raw pointers into both strings, so they must outlive every use of it; passing
// temporaries would leave it dangling. The sixth value is the options word, and the zero sample
// rate asks for the default.
EngineConfig config_for(const std::string& game, const std::string& user, std::uint32_t options = 0) {
  return EngineConfig{game.c_str(), user.c_str(), nullptr, 0, 0, options, 0, nullptr, 0};
}

// Copies the queue under its lock without consuming it. A poisoned slot reads as empty, so the
// size check fails instead of dereferencing nothing.
std::vector<HostEvent> published_events(SessionHandle* handle) {
  auto slot = handle->shared->events.lock();
  return slot ? std::vector<HostEvent>((*slot)->begin(), (*slot)->end()) : std::vector<HostEvent>{};
}

TEST(StandInBoot, BootsAFixtureGameAndServesSteps) {
  ScratchDir dir("stand-in-boot");
  const auto game = fixtures::write_fixture_game(dir.path());
  const std::string game_root = game.game.string();
  const std::string user_root = game.user.string();
  for (const std::uint32_t options : {0u, 1u}) {
    const EngineConfig config = config_for(game_root, user_root, options);
    // Starts at a value create must overwrite, so the zero below proves a write.
    std::uint32_t status = 99;
    SessionHandle* handle = hxmvk_create(&config, &status);
    ASSERT_NE(handle, nullptr) << hxmvk_last_error();
    EXPECT_EQ(status, 0u);
    // Read before the first step: the boot's notice must already be published when create returns.
    const auto events = published_events(handle);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, options ? "explicit silent mode; MPEG is video-only; full SWF/WMV/TMV/MP4/IME/CDDA not supported"
                                      : "MPEG is video-only; full SWF/WMV/TMV/MP4/IME/CDDA not supported");
    EXPECT_EQ(hxmvk_step(handle, 1000), 0);
    // 999 lies behind the accepted 1000. The text holds none of the classifier's words, so the
    // code falls back to -4.
    EXPECT_EQ(hxmvk_step(handle, 999), -4);
    EXPECT_STREQ(hxmvk_last_error(), "non-monotonic host clock");
    EXPECT_EQ(hxmvk_step(handle, 17000000), 0) << "a backward clock leaves the session running";
    EXPECT_EQ(hxmvk_request_close(handle), 0);
    hxmvk_destroy(handle);
  }
}

TEST(StandInBoot, FailuresNameWhatIsWrong) {
  ScratchDir dir("stand-in-boot-failures");
  const auto game = fixtures::write_fixture_game(dir.path());
  quillmere::archive::fixtures::write_fixture_file(dir / "plain-file", std::vector<std::uint8_t>{1});
  std::filesystem::create_directories(dir / "empty-game");
  struct Case {
    std::string game;
    std::string user;
    std::int32_t code;
    std::string message;
  };
  // Texts with "host_policy:" match the first word group and give -5; the missing resource matches
  // no group and gives -4.
  const Case cases[] = {
      {(dir / "missing").string(), game.user.string(), -5, "io error: host_policy:101:2"},
      {(dir / "plain-file").string(), game.user.string(), -5, "io error: host_policy:104:20"},
      {game.game.string(), (dir / "missing").string(), -5, "io error: host_policy:111:2"},
      {(dir / "empty-game").string(), game.user.string(), -4,
       "parse error: resource not found in archive system.arc: ipl._tp"},
  };
  for (const Case& c : cases) {
    const EngineConfig config = config_for(c.game, c.user);
    // Zero would mean success, so a create that left it alone would be caught.
    std::uint32_t status = 0;
    EXPECT_EQ(hxmvk_create(&config, &status), nullptr) << c.message;
    // The unsigned slot carries a negative code: -5 arrives as 4294967291 and the cast restores
    // it.
    EXPECT_EQ(static_cast<std::int32_t>(status), c.code) << c.message;
    EXPECT_EQ(std::string(hxmvk_last_error()), c.message);
  }
}

}  // namespace
