// quillmere text shape|markup|wrap: the shaper, the markup parser and the line breaker on a text given
// on the command line, without a game.

#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/utf8.hpp"
#include "quillmere-app/text/src/line_breaking.hpp"
#include "quillmere-app/text/src/text_markup.hpp"
#include "quillmere-render/src/shaping/text_shaping.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

// Writes by length because a string_view need not end in a NUL, so printf with a plain %s could
// read past its end.
void print(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// The text with line breaks and other controls shown as escapes, in quotes.
std::string quoted(std::string_view s) {
  // Builds the result byte by byte, so each test sees one char. Bytes from 0x80 up fail the
  // control test thanks to the cast to unsigned char, and multi-byte UTF-8 characters pass through
  // unchanged. A tab becomes \x09, while a newline takes the first branch and stays the more
  // readable \n.
  std::string out = "\"";
  for (const char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') (out += '\\') += c;
    else if (static_cast<unsigned char>(c) < 0x20) {
      // Backslash, x, two digits and the closing NUL take five bytes. Only values below 0x20 get
      // here, so the cast to unsigned cannot sign-extend into a longer number.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
      out += escape;
    } else out += c;
  }
  return out + "\"";
}

// Accepts --rtl anywhere among the arguments and exactly one text; a second text or no text at all
// is a usage error.
int run_shape(Args args) {
  std::optional<std::string_view> input;
  bool rtl = false;
  for (const std::string_view arg : args) {
    if (arg == "--rtl") rtl = true;
    else if (!input) input = arg;
    else return kExitUsage;
  }
  if (!input) return kExitUsage;
  // The direction comes from the flag alone. The header line prints text_is_rtl beside it, so a
  // text whose detected direction differs from the one used for shaping can be spotted.
  const render::ShapedLine line = render::shape_text_clusters(*input, 0, rtl);
  std::printf("paragraph: %s (text_is_rtl: %s)\n", rtl ? "right-to-left" : "left-to-right",
              render::text_is_rtl(*input) ? "true" : "false");
  for (const render::ShapedChar& c : line.chars) {
    std::string glyph;
    platform::text::append_utf8(glyph, c.code_point);
    // The code point is padded to at least four hex digits, so A shows as U+0041, while a value
    // beyond the basic plane shows its five or six digits.
    std::printf("%llu U+%04X %s%s\n", static_cast<unsigned long long>(c.position), c.code_point, glyph.c_str(),
                c.combining ? " combining" : "");
  }
  return kExitOk;
}

// Prints the parser's result as one line per item: the text, then style runs, rubies, links and
// events. Parsed strings go through quoted(), so a line break inside a text or a reading cannot
// split an item over two output lines.
void print_styled(const app::StyledText& styled) {
  print("text: " + quoted(styled.text) + "\n");
  for (const app::StyleRun& run : styled.styles) {
    std::printf("style %llu..%llu%s%s", static_cast<unsigned long long>(run.start),
                static_cast<unsigned long long>(run.end), run.bold ? " bold" : "", run.italic ? " italic" : "");
    // The colour is optional, and a run without one prints nothing for it. Six padded digits keep
    // leading zeros: 0xFF prints as #0000FF.
    if (run.colour) std::printf(" colour #%06X", *run.colour);
    std::printf("\n");
  }
  for (const app::RubySpan& ruby : styled.rubies)
    print("ruby " + std::to_string(ruby.start) + ".." + std::to_string(ruby.end) + " " + quoted(ruby.reading) + "\n");
  for (const app::LinkSpan& link : styled.links)
    print("link " + std::to_string(link.start) + ".." + std::to_string(link.end) + " " + quoted(link.text) + "\n");
  for (const app::TextEvent& event : styled.events) {
    if (event.kind == app::TextEvent::Kind::Timed)
      std::printf("event t value %lld at %llu\n", static_cast<long long>(event.value),
                  static_cast<unsigned long long>(event.position));
    else
      std::printf("event ev index %u value %lld at %llu\n", event.index, static_cast<long long>(event.value),
                  static_cast<unsigned long long>(event.position));
  }
}

int run_markup(Args args) {
  if (args.size() != 1) return kExitUsage;
  // The registry starts empty on each call, so the output depends only on the one argument.
  app::RubyRegistry registry;
  print_styled(app::parse_text_markup(args[0], registry, false, 0));
  return kExitOk;
}

// Takes the whole string as a non-negative number or gives nullopt. An empty string or one with
// trailing characters, such as 12px, is refused because parsing must end exactly at the end of the
// input. The test is written as !(value >= 0) rather than value < 0 so that NaN, which fails every
// comparison, is refused too. Zero is accepted.
std::optional<float> number(std::string_view s) {
  float value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc{} || end != s.data() + s.size() || !(value >= 0)) return std::nullopt;
  return value;
}

int run_wrap(Args args) {
  app::TextState style;
  style.height = std::numeric_limits<float>::infinity();  // no line limit
  std::optional<float> width, size;
  std::optional<std::string_view> input;
  // An option that takes a value matches only when a next argument exists, and --style also looks
  // at that value before consuming it. Anything left unmatched that starts with -- ends in the
  // usage error, and so does a second text. This also means a text starting with -- cannot be
  // given.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--width" && i + 1 < args.size()) width = number(args[++i]);
    else if (args[i] == "--size" && i + 1 < args.size()) size = number(args[++i]);
    else if (args[i] == "--style" && i + 1 < args.size() && (args[i + 1] == "mvk100" || args[i + 1] == "standard"))
      style.wrap_rule.kind = args[++i] == "mvk100" ? app::LineBreakStyle::Kind::Mvk100 : app::LineBreakStyle::Kind::Standard;
    else if (args[i] == "--kinsoku") style.wrap_rule.kinsoku = true;
    else if (!input && !args[i].starts_with("--")) input = args[i];
    else return kExitUsage;
  }
  // A value that number() refused left its optional empty, so bad numbers are caught here together
  // with missing ones.
  if (!width || !size || !input) return kExitUsage;
  style.width = *width;
  style.font_size = *size;
  style.line_height = *size;
  app::RubyRegistry registry;
  // No game font here: the advance that needs none.
  const auto advance = [](char32_t c, float font_size) { return app::fallback_char_advance(c, font_size, 0); };
  // Runs the same markup parser as run_markup, with the same settings, then breaks the styled
  // result into lines. The breaks come back as newline characters inside the wrapped text.
  const app::WrappedText wrapped =
      app::wrap_styled_text(app::parse_text_markup(*input, registry, false, 0), style, advance);
  // Walks the wrapped text one newline at a time and numbers the pieces from 1. For ab, newline,
  // cd the first find gives 2, ab is printed and three bytes are dropped; the second find gives
  // npos, so the remaining cd is printed and the loop ends. The stop test comes after the print,
  // so an empty text still shows one empty line.
  std::string_view rest = wrapped.styled.text;
  for (std::size_t line = 1;; ++line) {
    const std::size_t end = rest.find('\n');
    std::printf("%3zu | %.*s\n", line, static_cast<int>(rest.substr(0, end).size()), rest.data());
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return kExitOk;
}

}  // namespace

// Prints no usage of its own: kExitUsage, for an unknown action or from the chosen one, leaves
// that to the caller.
int run_text_layout(std::string_view action, Args args) {
  if (action == "shape") return run_shape(args);
  if (action == "markup") return run_markup(args);
  if (action == "wrap") return run_wrap(args);
  return kExitUsage;
}

}  // namespace quillmere::tools
