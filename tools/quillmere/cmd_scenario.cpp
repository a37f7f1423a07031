// quillmere scenario list FILE: a compiled scenario script's namespaces, subs, "__" functions, warnings
// and the decoded listing. A file without the scenario header is listed as a bare code image when it
// looks like one.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-script/src/compiled_script.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

// Lists a compiled scenario script as text. run_scenario reads the whole file into memory, tries
// it as a full script and, if that gives nothing, as a bare code image. Both results go through
// print_listing, which builds the complete text in one string before writing it. An unreadable
// file, or one that neither attempt accepts, ends in a message on standard error and kExitFailure.
constexpr std::string_view kUsage =
    "usage: quillmere scenario list FILE\n"
    "  lists a compiled scenario script (or a bare scenario code image): namespaces, subs, \"__\"\n"
    "  functions, warnings and every instruction reached from the entry points, one per line:\n"
    "  script address, file position, opcode, mnemonic, operands\n";

int usage() {
  std::fprintf(stderr, "%.*s", static_cast<int>(kUsage.size()), kUsage.data());
  return kExitUsage;
}

// An empty file gives an empty vector; nullopt is kept for a file that cannot be opened or that
// fails while being read.
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

// With bare set, the header, namespace, sub and function sections give way to a single line; the
// ends, warnings and instructions are printed either way.
void print_listing(const script::CompiledScript& s, bool bare) {
  std::string out;
  auto line = [&out](std::string text) {
    out += text;
    out += '\n';
  };
  if (bare) {
    line("bare code image");
  } else {
    line(fmt::format("header size {}, code offset 0x{:X}", s.header_size, s.code_offset));
    line(fmt::format("namespaces ({}):", s.namespaces.size()));
    for (const std::string& name : s.namespaces) line("  " + script::format_scenario_value(script::ScenarioString{name}));
    line(fmt::format("subs ({}):", s.subs.size()));
    // The sub's address is widened to 64 bits before the bias is added, so the sum cannot wrap in
    // a narrower type. Function addresses below are printed without adding the bias.
    for (const script::ScriptSub& sub : s.subs)
      line(fmt::format("  @0x{:08X}  {}", std::uint64_t{sub.address} + script::kScriptAddressBias,
                       script::format_scenario_value(script::ScenarioString{sub.name})));
    if (s.has_function_table) {
      line(fmt::format("functions ({}, table ends at 0x{:X}):", s.functions.size(), s.function_table_end));
      for (const script::ScriptFunction& f : s.functions)
        line(fmt::format("  @0x{:08X}  {}  (entry at 0x{:X})", f.address,
                         script::format_scenario_value(script::ScenarioString{f.name}), f.position));
    } else {
      line("functions: none");
    }
  }
  line(fmt::format("main end 0x{:X}, highest end 0x{:X}", s.main_end, s.highest_end));
  line(fmt::format("warnings ({}):", s.warnings.size()));
  for (const std::string& w : s.warnings) line("  " + w);
  line(fmt::format("instructions ({}):", s.instructions.size()));
  // The mnemonic is padded to 22 columns so that operands line up, and "?" stands in when there is
  // none. An instruction without operands would end in that padding, so trailing spaces are
  // stripped.
  for (const script::ScenarioInstruction& i : s.instructions) {
    std::string text = fmt::format("  0x{:08X}  0x{:08X}  {:03X}  {:<22}", i.address, i.position, i.opcode,
                                   i.mnemonic ? *i.mnemonic : std::string_view("?"));
    for (std::size_t k = 0; k < i.operands.size(); ++k)
      text += (k ? ", " : " ") + script::format_scenario_value(i.operands[k]);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    line(std::move(text));
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int run_scenario(Args args) {
  if (args.size() != 2 || args[0] != "list") return usage();
  const std::string path(args[1]);
  const auto bytes = read_whole_file(path);
  if (!bytes) {
    std::fprintf(stderr, "quillmere scenario: cannot read '%s'\n", path.c_str());
    return kExitFailure;
  }
  if (const auto script = script::parse_compiled_script(*bytes)) {
    print_listing(*script, false);
    return kExitOk;
  }
  // Reached only after the full parse gave nothing, so a file with a usable header keeps its
  // namespace, sub and function sections.
  if (const auto image = script::list_compiled_script(*bytes)) {
    print_listing(*image, true);
    return kExitOk;
  }
  std::fprintf(stderr, "quillmere scenario: '%s' is not a compiled scenario script (header \"%s\")\n", path.c_str(),
               script::kCompiledScriptMagic.data());
  return kExitFailure;
}

}  // namespace quillmere::tools
