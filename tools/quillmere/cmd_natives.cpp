// quillmere natives [GROUP]: lists the native-call catalogue with each call's class, short name and ABI
// (inputs, immediate outputs, deferred) for engine variant 0, followed by the variants that differ.

#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include "quillmere-script/src/native_abi.hpp"
#include "quillmere-script/src/native_catalogue.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

using script::NativeAbi;

// Variants 0..9; every variant above 9 behaves as 9.
constexpr int kLastDistinctVariant = 9;

// Lengths are compared first, so "Graph9" cannot match "Graph90" and b[i] stays in range while the
// loop runs over a.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Both characters go through unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A group label ("Graph90", any case) or its byte in hexadecimal ("0x90" or "90").
std::optional<std::uint8_t> parse_group(std::string_view text) {
  // Labels are tried before numbers, so the hexadecimal reading is reached only when no label fits
  // the whole text.
  for (const std::uint8_t group : script::kNativeCallGroups)
    if (equal_ignoring_case(text, script::native_group_label(group))) return group;
  // std::from_chars does not accept a "0x" prefix even in base 16, so it has to be cut off here.
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole text must be consumed: "90x" stops at the x and is refused, and so is a bare "0x",
  // which is empty by now.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  // The lookup sees only the low byte, so the range test is needed as well: 0x190 would be looked
  // up as 0x90 and accepted without it.
  if (!script::native_group_index(static_cast<std::uint8_t>(value)) || value > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// Used for variant 0 and for each differing run, so an entry that exists only in some variants
// shows as "no entry" on the other side.
std::string describe(const std::optional<NativeAbi>& abi) {
  if (!abi) return "no entry";
  std::string text = "in " + std::to_string(abi->inputs) + " out " + std::to_string(abi->immediate_outputs);
  if (abi->deferred) text += " deferred";
  return text;
}

int usage() {
  std::fprintf(stderr,
               "usage: quillmere natives [GROUP]\n"
               "  lists the native-call catalogue; GROUP is a label (Sys80, Graph91, ...) or a group byte (0x90)\n");
  return kExitUsage;
}

}  // namespace

int run_natives(Args args) {
  std::optional<std::uint8_t> only;
  if (args.size() > 1) return usage();
  if (args.size() == 1) {
    if (args[0] == "--help" || args[0] == "-h") return usage();
    only = parse_group(args[0]);
    if (!only) {
      std::fprintf(stderr, "quillmere natives: unknown group '%.*s'\n", static_cast<int>(args[0].size()),
                   args[0].data());
      return usage();
    }
  }

  std::size_t listed = 0;
  for (const script::NativeCallDescriptor& record : script::native_call_catalogue()) {
    if (only && record.group() != *only) continue;
    const auto base = script::native_abi_for_variant(0, record.group(), record.number());
    std::string line = describe(base);
    // The text is still "no entry" here and is replaced only if a fallback input count exists.
    if (!base) {
      // Calls without an entry still pop the fallback count.
      if (const auto count = script::native_abi_input_count(record.group(), record.number()))
        line = "in " + std::to_string(*count) + " out " +
               std::to_string(script::native_abi_immediate_outputs(record.group(), record.number())) + " (fallback)";
    }
    // Runs of variants with the same differing entry print once ("v3-9+: ...").
    for (int variant = 1; variant <= kLastDistinctVariant;) {
      const auto abi = script::native_abi_for_variant(static_cast<std::uint8_t>(variant), record.group(),
                                                      record.number());
      // Extends the run while the next variant has an equal entry. If 1 and 2 equal the base and 3
      // to 9 share another entry, the first run is 1-2 and prints nothing, the second is 3-9 and
      // prints "v3-9+".
      int last = variant;
      while (last < kLastDistinctVariant &&
             script::native_abi_for_variant(static_cast<std::uint8_t>(last + 1), record.group(), record.number()) == abi)
        ++last;
      // Compares optionals, so two missing entries count as equal and a missing one differs from
      // any present one.
      if (abi != base) {
        line += "  v" + std::to_string(variant);
        if (last != variant) line += "-" + std::to_string(last);
        // The plus sign marks a run that reaches variant 9, whose entry also holds for the
        // variants above it.
        if (last == kLastDistinctVariant) line += "+";
        line += ": " + describe(abi);
      }
      variant = last + 1;
    }
    const std::string_view short_name =
        script::native_call_name(record.group(), record.number()).value_or("-");
    const std::string_view class_name = script::native_call_class_name(record.call_class());
    // The names are string views without a guaranteed terminator, so each is printed with an
    // explicit length.
    std::printf("0x%02X:0x%02X  %-48.*s %-14.*s %-34.*s %s\n", record.group(), record.number(),
                static_cast<int>(record.name.size()), record.name.data(), static_cast<int>(class_name.size()),
                class_name.data(), static_cast<int>(short_name.size()), short_name.data(), line.c_str());
    ++listed;
  }
  std::printf("%zu calls\n", listed);
  return kExitOk;
}

}  // namespace quillmere::tools
