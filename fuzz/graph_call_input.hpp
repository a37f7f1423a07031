#pragma once
// The input of the graph calls' fuzz target: a sequence of calls, each a group, a number and its
// arguments, read by the target and written by the seed writer. Every byte string is some sequence:
// a group byte other than the graph groups 0x90, 0x91, 0x92 and the user groups 0xB0, 0xC0 picks one
// of them, an argument kind out of range wraps, and a call cut short by the end of the input takes
// what is left.
//
//   call      := group number count argument*
//   group     := 0x90 | 0x91 | 0x92 | 0xB0 | 0xC0 | any other byte (kGroups[byte % 5])
//   count     := 0xFF (as many as the catalogue lists for the call) | n (n % 16 arguments)
//   argument  := kind payload, by kind % 8:
//     0 small   one signed byte
//     1 extreme one byte: an entry of kExtremes
//     2 word    four bytes, little-endian
//     3 handle  one byte: the (byte % kept)-th integer an earlier call answered (0 while none)
//     4 tagged  one byte: a handle of family (byte >> 5) (0x80000000 + family << 28) and slot (byte & 31)
//     5 text    one byte: an entry of kTexts
//     6 bytes   a length byte (at most 48), then the text's bytes
//     7 none    no payload: an argument with no value

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::fuzz::graph_input {

inline constexpr std::uint8_t kGroups[] = {0x90, 0x91, 0x92, 0xB0, 0xC0};
inline constexpr std::uint8_t kCatalogueCount = 0xFF;
inline constexpr std::size_t kMaxTextBytes = 48;

// Sizes, coordinates and the values around every width a field may have.
inline constexpr std::int32_t kExtremes[] = {
    0,      1,      -1,      2,          3,          255,        256,        0x7FFF,     0x8000,     0xFFFF,
    0x10000, 4095,  4096,    4097,       16384,      16385,      65535,      1 << 24,    0x7FFFFFFF, INT32_MIN,
    INT32_MIN + 1, 0x40000000, -2, 800,  600,        1280,       720,        100,        -100,       0x80000000 >> 1,
    0x00FFFFFF, -0x10000};

// Short texts: Shift_JIS (kana, kanji, half-width kana, a lead byte without its trail), UTF-8 (kanji, an
// accent, a character past the basic plane, a cut sequence), ASCII names and markup, and nothing.
inline constexpr std::string_view kTexts[] = {
    "",
    "abc",
    "\x82\xa0\x82\xa2\x82\xa4",          // Shift_JIS あいう
    "\x83\x65\x83\x58\x83\x67",          // Shift_JIS テスト
    "\x93\xfa\x96\x7b\x8c\xea",          // Shift_JIS 日本語
    "\xb1\xb2\xb3",                      // Shift_JIS half-width kana
    "\x82",                              // a lead byte alone
    "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",  // UTF-8 日本語
    "caf\xc3\xa9",                       // UTF-8 café
    "\xf0\x9f\x98\x80",                  // UTF-8 past the basic plane
    "\xe3\x81",                          // UTF-8 cut short
    "bg01.bmp",
    "system.arc",
    "font\\msgothic.ttc",
    "<r>\x8a\xbf\x8e\x9a<\x82\xa9\x82\xf1\x82\xb6>",  // ruby markup around Shift_JIS
    "line one\nline two\r\nthree",
    "%d %s %08X",
    "\x81\x40\x81\x40\x81\x40",          // Shift_JIS ideographic spaces
    // The target's own game folder: its archive and what it holds.
    "data.arc",
    "bg.cbg",
    "pattern.cbg",
    "movie.mpg",
    "main",
};

struct Argument {
  enum class Kind : std::uint8_t { Small, Extreme, Word, Handle, Tagged, Text, Bytes, None };
  Kind kind = Kind::Small;
  std::int32_t number = 0;  // Small, Extreme (index), Word, Handle (index), Tagged (byte), Text (index)
  std::string bytes;        // Bytes

  static Argument small(std::int8_t v) { return {Kind::Small, v, {}}; }
  static Argument extreme(std::uint8_t index) { return {Kind::Extreme, index, {}}; }
  static Argument word(std::int32_t v) { return {Kind::Word, v, {}}; }
  static Argument handle(std::uint8_t kept) { return {Kind::Handle, kept, {}}; }
  static Argument tagged(std::uint8_t family, std::uint8_t slot) {
    return {Kind::Tagged, static_cast<std::int32_t>((family & 7) << 5 | (slot & 31)), {}};
  }
  static Argument text(std::uint8_t index) { return {Kind::Text, index, {}}; }
  static Argument literal(std::string_view text) { return {Kind::Bytes, 0, std::string(text.substr(0, kMaxTextBytes))}; }
  static Argument none() { return {Kind::None, 0, {}}; }
};

struct Call {
  std::uint8_t group = 0x90;
  std::uint8_t number = 0;
  std::vector<Argument> arguments;  // at most 15, or as many as the catalogue lists
};

// Reads the input's calls one at a time.
class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] bool done() const { return at_ >= bytes_.size(); }

  // The next call's group, number and argument count (kCatalogueCount or 0..15).
  struct Head {
    std::uint8_t group;
    std::uint8_t number;
    std::uint8_t count;
  };
  Head head() {
    const std::uint8_t g = byte();
    Head h{};
    h.group = std::ranges::find(kGroups, g) != std::end(kGroups) ? g : kGroups[g % std::size(kGroups)];
    h.number = byte();
    const std::uint8_t count = byte();
    h.count = count == kCatalogueCount ? kCatalogueCount : static_cast<std::uint8_t>(count % 16);
    return h;
  }
  Argument argument() {
    const auto kind = static_cast<Argument::Kind>(byte() % 8);
    switch (kind) {
      case Argument::Kind::Small: return Argument::small(static_cast<std::int8_t>(byte()));
      case Argument::Kind::Extreme: return Argument::extreme(byte());
      case Argument::Kind::Word: {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return Argument::word(static_cast<std::int32_t>(v));
      }
      case Argument::Kind::Handle: return Argument::handle(byte());
      case Argument::Kind::Tagged: {
        const std::uint8_t b = byte();
        return Argument::tagged(static_cast<std::uint8_t>(b >> 5), static_cast<std::uint8_t>(b & 31));
      }
      case Argument::Kind::Text: return Argument::text(byte());
      case Argument::Kind::Bytes: {
        const std::size_t length = std::min<std::size_t>(byte(), kMaxTextBytes);
        std::string text;
        for (std::size_t i = 0; i < length && !done(); ++i) text.push_back(static_cast<char>(byte()));
        return Argument::literal(text);
      }
      case Argument::Kind::None: break;
    }
    return Argument::none();
  }

private:
  std::uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Writes calls in the reader's form (the seed writer's side). A call of more than 15 arguments is written
// with the catalogue's count, so it must hold as many as the catalogue lists for it.
inline void write_call(std::vector<std::uint8_t>& out, const Call& call) {
  out.push_back(call.group);
  out.push_back(call.number);
  out.push_back(call.arguments.size() > 15 ? kCatalogueCount : static_cast<std::uint8_t>(call.arguments.size()));
  for (const Argument& a : call.arguments) {
    out.push_back(static_cast<std::uint8_t>(a.kind));
    switch (a.kind) {
      case Argument::Kind::Word:
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(a.number) >> (8 * i)));
        break;
      case Argument::Kind::Bytes:
        out.push_back(static_cast<std::uint8_t>(a.bytes.size()));
        out.insert(out.end(), a.bytes.begin(), a.bytes.end());
        break;
      case Argument::Kind::None: break;
      default: out.push_back(static_cast<std::uint8_t>(a.number)); break;
    }
  }
}

inline std::vector<std::uint8_t> write_calls(const std::vector<Call>& calls) {
  std::vector<std::uint8_t> out;
  for (const Call& call : calls) write_call(out, call);
  return out;
}

// The value an argument stands for, `kept` holding the integers earlier calls answered.
inline vm::VmValue value_of(const Argument& a, const std::vector<std::int32_t>& kept) {
  using Kind = Argument::Kind;
  switch (a.kind) {
    case Kind::Small: case Kind::Word: return vm::VmValue::Int(a.number);
    case Kind::Extreme: return vm::VmValue::Int(kExtremes[static_cast<std::size_t>(a.number) % std::size(kExtremes)]);
    case Kind::Handle:
      return vm::VmValue::Int(kept.empty() ? 0 : kept[static_cast<std::size_t>(a.number) % kept.size()]);
    case Kind::Tagged: {
      const auto family = static_cast<std::uint32_t>(a.number) >> 5;
      const auto slot = static_cast<std::uint32_t>(a.number) & 31;
      return vm::VmValue::Int(static_cast<std::int32_t>(0x80000000u + (family << 28) + slot));
    }
    case Kind::Text: return vm::VmValue::Str(kTexts[static_cast<std::size_t>(a.number) % std::size(kTexts)]);
    case Kind::Bytes: return vm::VmValue::Str(a.bytes);
    case Kind::None: break;
  }
  return vm::VmValue::None();
}

// The scenes the graph call tests set up: a bitmap shown by a sprite, a window with its text, a map, a
// group with a knob, a filter, a text style, a dual-bitmap sprite, the bitmap kernels, the bitmap
// transforms and extreme sizes.
inline std::vector<std::pair<std::string_view, std::vector<Call>>> graph_call_scenes() {
  using A = Argument;
  const auto call = [](std::uint8_t group, std::uint8_t number, std::vector<A> arguments = {}) {
    return Call{group, number, std::move(arguments)};
  };
  const A first = A::handle(0), second = A::handle(1);
  const Call bitmap = call(0x90, 0x11, {A::small(5), A::small(64), A::small(32), A::small(0)});
  return {
      {"sprite", {bitmap, call(0x90, 0x50), call(0x90, 0x56, {first, A::small(40), A::small(-8), A::small(5), A::small(1),
                                                                A::small(64), A::small(3)}),
                  call(0x90, 0x53, {first, A::small(0), A::small(0), A::small(4), A::small(0)}),
                  call(0x90, 0x54, {first, A::small(1)}), call(0x90, 0x57, {first, A::small(5)}),
                  call(0x90, 0x3C, {first, A::small(41)}), call(0x90, 0x51, {first})}},
      {"window", {bitmap, call(0x90, 0x80, {A::small(0), A::small(0)}),
                  call(0x90, 0x86, {first, A::small(11), A::small(12), A::small(40)}),
                  call(0x90, 0x88, {first, A::small(5), A::small(40), A::small(50), A::small(0), A::small(0), A::small(1)}),
                  call(0x90, 0x8E, {first}), call(0x90, 0x81, {first})}},
      {"map", {bitmap, call(0x90, 0x70), call(0x90, 0x76, {first, A::small(3), A::small(2), A::small(32), A::small(16)}),
               call(0x90, 0x75, {first, A::small(10), A::small(20), A::small(5), A::extreme(6), A::small(0), A::small(3)}),
               call(0x90, 0x79, {first, A::small(0), A::small(0), A::small(0), A::small(0), A::small(0)})}},
      {"group", {call(0x90, 0xE0), call(0x90, 0x80, {A::small(0), A::small(0)}), call(0x90, 0xD0, {A::small(1)}),
                 call(0x90, 0xE5, {first, A::small(100), A::small(50), A::small(0)}),
                 call(0x90, 0xE8, {first, second, A::small(0), A::small(0)}), call(0x90, 0xE9, {first, second}),
                 call(0x90, 0xD9, {A::handle(2), A::small(1), A::small(1)})}},
      {"filter", {bitmap, call(0x90, 0x60), call(0x90, 0x64, {first, A::small(1), A::small(0)}), call(0x90, 0x50),
                  call(0x90, 0x56, {second, A::small(0), A::small(0), A::small(5), A::small(1), A::small(64), A::small(3)})}},
      {"text", {bitmap, call(0x92, 0x97, {A::small(2), A::small(24), A::small(0), A::small(0)}),
                call(0x92, 0x98, {A::word(0xF001), A::small(-1), A::small(0), A::small(0), A::small(0)}),
                call(0x92, 0x9D, {A::small(2), A::small(1)}), call(0x92, 0x9F, {A::small(5)}),
                call(0x90, 0xC7, {A::small(3), A::literal("NS"), A::literal("BG.cbg"), A::small(1)})}},
      {"dual-sprite", {bitmap, call(0x90, 0x11, {A::small(6), A::small(64), A::small(32), A::small(0)}), call(0x90, 0x50),
                       call(0x90, 0x58, {first, A::small(10), A::small(20), A::small(5), A::small(6), A::small(100),
                                         A::small(0), A::small(3), A::small(0)}),
                       call(0x90, 0x54, {first, A::small(1)}), call(0x90, 0x53, {first, A::small(0), A::small(0),
                                                                                 A::small(4), A::small(0)})}},
      {"kernels", {bitmap, call(0x90, 0x11, {A::small(6), A::small(64), A::small(32), A::small(2)}),
                   call(0x91, 0x1B, {A::small(5), A::small(6), A::small(1), A::small(2), A::small(3)}),
                   call(0x91, 0x1C, {A::small(6), A::small(5), A::small(2), A::small(2), A::small(0)}),
                   call(0x91, 0x1D, {A::small(5), A::small(6), A::small(1), A::small(0), A::small(0)}),
                   call(0x91, 0x1E, {A::small(5), A::small(6), A::extreme(5), A::small(0)})}},
      // The transforms that write their destination in place, from another bitmap and from itself, over
      // two pictures of the game folder (loaded, so that both are stored pictures of one format), and the
      // general transform's perspective blit of one into the other.
      {"transforms", {call(0x90, 0x10, {A::small(5), A::literal("data.arc"), A::literal("bg.cbg")}),
                      call(0x90, 0x10, {A::small(6), A::literal("data.arc"), A::literal("bg01")}),
                      call(0x90, 0x19, {A::small(5), A::small(3), A::small(-2), A::small(6), A::small(-1), A::small(0),
                                        A::small(100)}),
                      call(0x90, 0x19, {A::small(5), A::small(1), A::small(1), A::small(5), A::small(-1), A::small(0),
                                        A::small(127)}),
                      call(0x90, 0x1C, {A::small(5), A::small(-3), A::small(0), A::small(40), A::small(20), A::small(6),
                                        A::small(1), A::small(2), A::small(30), A::small(9)}),
                      call(0x90, 0x1B, {A::small(5), A::small(6), A::small(5), A::small(3)}),
                      call(0x90, 0x1D, {A::small(5), A::small(6), A::word(80'000), A::word(30 << 16)}),
                      call(0x90, 0x1D, {A::small(6), A::small(6), A::word(80'000), A::word(30 << 16)}),
                      // Position (16.16), source, anchor, scale (16.16), offset, depth, pitch, heading and bank
                      // (degrees), rotation order, focal distance (none) and both samplings.
                      call(0x90, 0xC8, {A::small(5), A::word(8 << 16), A::word(4 << 16), A::small(6), A::small(0),
                                        A::small(0), A::word(0x10000), A::word(0xC000), A::small(0), A::small(0),
                                        A::small(0), A::small(10), A::small(20), A::small(5), A::small(1), A::small(0),
                                        A::small(0), A::small(0)})}},
      {"extremes", {call(0x90, 0x11, {A::small(6), A::extreme(14), A::extreme(12), A::small(0)}),
                    call(0x90, 0x11, {A::small(7), A::extreme(18), A::extreme(1), A::small(0)}),
                    call(0x90, 0x11, {A::small(8), A::extreme(19), A::extreme(19), A::extreme(2)})}},
  };
}

// What a catalogued call follows: a bitmap, a sprite and a window.
inline std::vector<Call> catalogue_prelude() {
  using A = Argument;
  return {Call{0x90, 0x11, {A::small(5), A::small(64), A::small(32), A::small(0)}}, Call{0x90, 0x50, {}},
          Call{0x90, 0x80, {A::small(0), A::small(0)}}};
}

// The arguments of a catalogued call with `parameters` parameters (at most 15 are given): the objects
// first, then small numbers, and a text last where the call's name says it takes one.
inline std::vector<Argument> catalogue_arguments(std::string_view name, std::uint16_t number, std::size_t parameters) {
  static constexpr std::string_view kTextWords[] = {"Text", "Font", "String", "Name", "Load", "File", "Resource", "Message"};
  static constexpr std::int8_t kSmall[] = {5, 16, 1, 0, 8, 2, 32};
  const bool names_text = std::ranges::any_of(kTextWords, [&](std::string_view w) { return name.find(w) != std::string_view::npos; });
  std::vector<Argument> arguments;
  const std::size_t count = std::min<std::size_t>(parameters, 15);
  for (std::size_t i = 0; i < count; ++i) {
    if (i == 0) arguments.push_back(Argument::handle(static_cast<std::uint8_t>(number % 2)));
    else if (names_text && i + 1 == count) arguments.push_back(Argument::text(static_cast<std::uint8_t>(2 + number % 6)));
    else arguments.push_back(Argument::small(kSmall[i % std::size(kSmall)]));
  }
  return arguments;
}

}  // namespace quillmere::fuzz::graph_input
