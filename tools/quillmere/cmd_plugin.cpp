// quillmere plugin: the plugin table's session-free slots, called as the Android host calls them.
//   quillmere plugin inspect GAME_DIR     the document of a game folder
//   quillmere plugin saves FILE [--name N] [--game DIR] [--font F]
//                                         the save report of one user-folder file; the name the host
//                                         would give (relative to the user folder) defaults to FILE's
//                                         own file name

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/android_plugin/save_file_report.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

int usage() {
  fmt::print(stderr,
             "usage: quillmere plugin inspect GAME_DIR\n"
             "       quillmere plugin saves FILE [--name N] [--game DIR] [--font F]\n");
  return kExitUsage;
}

int fail(std::string_view what) {
  fmt::print(stderr, "quillmere plugin: {}\n", what);
  return kExitFailure;
}

int inspect(const PluginTable& table, std::string_view dir) {
  const std::string root(dir);
  const std::int32_t size = table.inspect_game(root.c_str(), 0, nullptr, 0);
  if (size < 0) return fail(fmt::format("{} (status {})", table.last_error(nullptr), size));
  std::string document(static_cast<std::size_t>(size), '\0');
  if (table.inspect_game(root.c_str(), 0, document.data(), document.size()) != size)
    return fail("the folder changed while it was inspected");
  document.pop_back();
  fmt::print("{}\n", document);
  return kExitOk;
}

// The file's first bytes: one past the report's cap is enough to call a larger file damaged.
std::optional<std::vector<std::uint8_t>> read_save_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes(hexaplume::plugin::kMaxSaveFileBytes + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

int saves(const PluginTable& table, Args args) {
  const std::string file(args[0]);
  nlohmann::json request = nlohmann::json::object();
  request["file_name"] = std::filesystem::path(file).filename().string();
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage();
    const std::string value(args[i + 1]);
    if (args[i] == "--name") request["file_name"] = value;
    else if (args[i] == "--game") request["game_root"] = value;
    else if (args[i] == "--font") request["text_font"] = value;
    else return usage();
  }
  const std::optional<std::vector<std::uint8_t>> bytes = read_save_file(file);
  if (!bytes) return fail(fmt::format("cannot read {}", file));
  // Names from the command line need not be UTF-8; the host's JSON text always is.
  const std::string text = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  char probe[1];
  const std::int32_t size = table.inspect_saves(bytes->data(), bytes->size(), text.c_str(), probe, sizeof probe);
  if (size < 0) return fail("the save report failed");
  std::string report(static_cast<std::size_t>(size), '\0');
  (void)table.inspect_saves(bytes->data(), bytes->size(), text.c_str(), report.data(), report.size());
  report.pop_back();
  fmt::print("{}\n", report);
  return kExitOk;
}

}  // namespace

int run_plugin(Args args) {
  const PluginTable* table = hx_android_engine_plugin_v1();
  if (args.size() == 2 && args[0] == "inspect") return inspect(*table, args[1]);
  if (args.size() >= 2 && args[0] == "saves") return saves(*table, args.subspan(1));
  return usage();
}

}  // namespace quillmere::tools
