// quillmere capture: the diagnostics capture sanitiser from a shell.
//   quillmere capture redact        each line of standard input as a capture carries it (private paths
//                                   redacted, white space folded, cut to 512 bytes), one per line
//   quillmere capture bound FILE    the capture document FILE (JSON) bounded as it would leave the
//                                   engine, written compact; its size before and after on stderr

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "quillmere-app/system/src/capture_text.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quillmere capture redact < TEXT\n"
               "       quillmere capture bound FILE.json\n");
  return kExitUsage;
}

int fail(std::string_view what) {
  fmt::print(stderr, "quillmere capture: {}\n", what);
  return kExitFailure;
}

int redact() {
  std::string line;
  while (std::getline(std::cin, line)) fmt::print("{}\n", app::redact_capture_text(line, app::kCaptureMessageBytes));
  return kExitOk;
}

int bound(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return fail(fmt::format("cannot open {}", path));
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  app::CaptureJson document = app::CaptureJson::parse(text, nullptr, false);
  if (document.is_discarded()) return fail(fmt::format("{} is not JSON", path));
  const std::size_t before = app::dump_capture_json(document).size();
  app::truncate_capture_json(document);
  const std::string after = app::dump_capture_json(document);
  fmt::print("{}\n", after);
  fmt::print(stderr, "{} bytes -> {} bytes\n", before, after.size());
  return kExitOk;
}

}  // namespace

int run_capture(Args args) {
  if (args.size() == 1 && args[0] == "redact") return redact();
  if (args.size() == 2 && args[0] == "bound") return bound(args[1]);
  return usage();
}

}  // namespace quillmere::tools
