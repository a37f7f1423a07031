// `quillmere font discover` and `quillmere game boot --lookup` started as processes on a game folder that
// ships its own font and names it in its executable: discovery shows what it read and chose, and the
// boot notes the font and draws the game's characters with its glyphs.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-app/files/tests/fixtures/evb_writer.hpp"
#include "quillmere-app/files/tests/fixtures/game_folder_writer.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"

namespace quillmere::app {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The exit status of the CLI with `arguments`, its standard output and error in `output`.
int run_cli(const std::string& arguments, std::string& output, const fs::path& folder) {
  const fs::path log = folder / "cli.txt";
  const std::string command = std::string(QUILLMERE_CLI) + " " + arguments + " >'" + log.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream file(log, std::ios::binary);
  output.assign(std::istreambuf_iterator<char>(file), {});
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

struct FontGame {
  archive::fixtures::ScratchDir scratch{"font-cli"};
  Bytes face = read_bytes(fs::path(QUILLMERE_FONT_FIXTURES) / "game_face.ttf");
  FontGame() {
    const Bytes sjis_name{0x89, 0xCB, 0x8B, 0xF3, 0x96, 0xBE, 0x92, 0xA9, 0x00};  // "架空明朝"
    fixtures::GameFolderWriter(scratch / "game")
        .system_arc(".func main\n    ret\n")
        .file("fonts/game.ttf", face)
        .file("latin.ttf", read_bytes(fs::path(QUILLMERE_FONT_FIXTURES) / "latin.ttf"))
        .file("game.exe", fixtures::write_rdata_executable(sjis_name));
    fs::create_directories(scratch / "user");
  }
};

TEST(QuillmereFont, DiscoverShowsTheCandidatesTheNamesAndTheChoice) {
  FontGame game;
  std::string output;
  ASSERT_EQ(run_cli("font discover '" + (game.scratch / "game").string() + "'", output, game.scratch.path()), 0)
      << output;
  EXPECT_NE(output.find("candidates:\n  fonts/game.ttf: font file\n    face 0: 架空明朝\n"), std::string::npos)
      << output;
  EXPECT_NE(output.find("  game.exe: executable, "), std::string::npos) << output;
  EXPECT_NE(output.find("  latin.ttf: font file\n    face 0: DejaVu Sans\n"), std::string::npos) << output;
  EXPECT_NE(output.find("choice: fonts/game.ttf face 0 (架空明朝) named by game.exe\n"), std::string::npos) << output;
}

TEST(QuillmereFont, TheBootDrawsWithTheGamesOwnFont) {
  FontGame game;
  auto face = render::load_font_face(game.face, 0);
  ASSERT_TRUE(face) << face.error();
  std::string output;
  ASSERT_EQ(run_cli("game boot --silent --game '" + (game.scratch / "game").string() + "' --user '" +
                        (game.scratch / "user").string() + "' --lookup あ",
                    output, game.scratch.path()),
            0)
      << output;
  EXPECT_NE(output.find("notice: game font fonts/game.ttf face 0 (架空明朝) named by game.exe\n"), std::string::npos)
      << output;
  EXPECT_NE(output.find("U+3042 あ slot 0 (primary) (the boot's text font) glyph " +
                        std::to_string((*face)->glyph_id(U'あ')) + "\n"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace quillmere::app
