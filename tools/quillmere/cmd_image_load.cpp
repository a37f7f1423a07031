// quillmere image load GAME_DIR ARCHIVE ENTRY [--png OUT]: loads a picture the way the game's bitmap
// loads do (loose file, named archive, first archive holding the entry; a composite for an entry with
// '/') on the runtime a game folder starts with, and prints its image key, size, native format code and
// embedded point, with the events the load logged. A person can try a layer list from a shell.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/images/image_loading.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/src/vm_host.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-image/src/png.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"
#include "tools/quillmere/commands.hpp"
#include "tools/quillmere/log_printer.hpp"

namespace quillmere::tools {
namespace {

int usage() {
  std::fprintf(stderr, "usage: quillmere image load GAME_DIR ARCHIVE ENTRY [--png OUT]\n");
  return kExitUsage;
}

int fail(std::string_view what) {
  fmt::print(stderr, "quillmere image: {}\n", what);
  return kExitFailure;
}

}  // namespace

int run_image_load(Args args) {
  std::vector<std::string_view> positional;
  std::optional<std::string_view> png;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--png") {
      positional.push_back(args[i]);
      continue;
    }
    if (i + 1 >= args.size()) return usage();
    png = args[++i];
  }
  if (positional.size() != 3) return usage();
  const std::filesystem::path root(positional[0]);
  const std::string_view archive_name = positional[1];
  const std::string_view entry = positional[2];

  auto archives = archive::open_archive_folder(root, archive::kDefaultArchiveLimits);
  if (!archives) return fail(archives.error().display());
  const app::RuntimeServices services = app::library_services();
  const auto runtime = app::build_runtime(*archives, root, *services.game_folder, vm::process_environment);

  const auto previous = platform::log::set_subscriber(std::make_shared<LogPrinter>(platform::log::Level::Info));
  const bool loaded = app::load_image_into_bitmap(*runtime, *services.graph, std::nullopt, archive_name, entry);
  platform::log::set_subscriber(previous);
  const std::string key = fmt::format("{}:{}", archive_name, entry);
  if (!loaded) return fail(fmt::format("cannot load {}", key));

  const image::RgbaImage& picture = runtime->graph.images.images.at(key);
  const app::LoadedImageState& tables = runtime->graph.loaded_images;
  const auto format = tables.formats.find(key);
  const auto point = tables.embedded_points.find(key);
  fmt::print("key: {}\nsize: {}x{}\nformat: {}\npoint: {}\n", key, picture.width, picture.height,
             format == tables.formats.end() ? app::kNative32Bit : format->second,
             point == tables.embedded_points.end() ? std::string("none")
                                                   : fmt::format("({}, {})", point->second.x, point->second.y));
  if (png) {
    if (auto written = image::write_rgba_png(picture, std::filesystem::path(*png)); !written)
      return fail(written.error().display());
    fmt::print("png: {}\n", *png);
  }
  return kExitOk;
}

}  // namespace quillmere::tools
