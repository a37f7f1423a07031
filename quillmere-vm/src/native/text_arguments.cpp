/*
 * Turns the addresses and slots that native calls pass into usable text. Slot reading takes a
 * stored `Str` as it is or follows a pointer, and list reading repeats that for each slot.
 * Recovery starts from the plain reading and, only when that is not displayable, probes fixed
 * distances around the address, taking the first text found. Re-reading works on text alone: it
 * rebuilds Shift_JIS bytes and decodes them again in another encoding. The thread is const
 * throughout, so nothing here changes VM memory.
 */
#include "quillmere-vm/src/native/text_arguments.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"

namespace quillmere::vm {

namespace {

using script::TextEncoding;

// Looks for U+FFFD as UTF-8 bytes and as decimal or hexadecimal character references, since a
// failed decoding may appear in any of these forms.
bool has_replacement(std::string_view text) {
  return text.find("\xEF\xBF\xBD") != std::string_view::npos || text.find("&#65533;") != std::string_view::npos ||
         text.find("&#xFFFD;") != std::string_view::npos;
}

// The text stored "behind" an address: the memory text when it should win over a stored `Str`, else
// the stored `Str` when it is displayable.
std::optional<std::string> shadow_text_at(const VmThread& thread, std::uint32_t address, TextEncoding encoding) {
  // Once memory text is preferred, a failed read gives nothing; it does not fall back to the
  // stored `Str`.
  if (prefer_memory_text(thread, address, encoding)) {
    auto text = read_vm_text(thread, address, encoding);
    if (!text) return std::nullopt;
    return *text;
  }
  return read_trace_string(thread, address);
}

// A failed read and an undisplayable text both give nothing, so a probing caller simply moves on
// to its next candidate.
std::optional<std::string> plausible_text_at(const VmThread& thread, std::uint32_t address, TextEncoding encoding) {
  auto text = read_vm_text(thread, address, encoding);
  if (!text || !script::is_displayable_text(*text)) return std::nullopt;
  return *text;
}

// Byte distances in the order they are tried: the address itself, forward to +64, then back to
// -16. The order matters because the first hit wins.
constexpr std::array<std::int32_t, 21> kDisplacements = {0,  4,  8,  12, 16, 20, 24, 28, 32, 36, 40,
                                                         44, 48, 52, 56, 60, 64, -4, -8, -12, -16};

// For nested kinds, `at` is the pointer's target while the offset belongs to the slot holding it:
// start 0x1000 with 0x2000 stored at 0x1008 logs address 0x2000, offset 8.
void trace_text(std::uint32_t start, std::uint32_t at, std::int32_t displacement, std::string_view kind,
                std::string_view text) {
  if (std::getenv("TRACE_TEXT_ARGS") == nullptr) return;
  QM_DEBUG("quillmere_vm", "TextDescriptorString start=0x{:08X} address=0x{:08X} offset={} kind={} text={}", start, at,
           displacement, kind, text);
}

}  // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, VmError> read_string_slot(const VmThread& thread,
                                                                                  std::uint32_t address) {
  const VmValue value = QM_TRY(load_vm_value(thread, address, 2));
  if (value.is_str()) {
    const std::string_view bytes = value.as_str().view();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  const std::uint32_t pointer = QM_TRY(read_vm_int(thread, address, 2));
  // Nothing here means a null pointer, which callers can tell apart from a pointer to an empty
  // text.
  if (pointer == 0) return std::nullopt;
  const std::string text = QM_TRY(read_vm_text(thread, pointer, TextEncoding::ShiftJis));
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::expected<std::vector<std::vector<std::uint8_t>>, VmError> read_value_array(const VmThread& thread,
                                                                               std::uint32_t address,
                                                                               std::uint32_t count) {
  std::vector<std::vector<std::uint8_t>> out;
  // Tested before the address, so a null address with a count of zero is an empty list and not an
  // error.
  if (count == 0) return out;
  if (address == 0) return std::unexpected(VmError::text("null counted native string-pointer list"));
  // Every slot is read through memory before anything is kept, so a huge count fails at the first slot
  // past memory rather than allocating for it.
  for (std::uint32_t i = 0; i < count; ++i) {
    auto slot = QM_TRY(read_string_slot(thread, address + 4 * i));
    // A null slot still adds an entry, which keeps result index i matched to slot i.
    out.push_back(slot ? std::move(*slot) : std::vector<std::uint8_t>{});
  }
  return out;
}

std::expected<std::string, VmError> recover_text_argument(const VmThread& thread, const VmValue& value,
                                                          TextEncoding encoding) {
  std::string text = QM_TRY(value_to_text(thread, value, encoding));
  // Only an integer or pointer can be probed as an address; any other value keeps its plain
  // reading, displayable or not.
  if (script::is_displayable_text(text) || !(value.is_int() || value.is_ptr())) return text;
  const std::uint32_t address = value.int_view();
  if (address == 0 || (address >= 0x04000000u && address < 0x06000000u)) return text;
  const auto probe_address = [&](std::int32_t displacement) -> std::optional<std::uint32_t> {
    // Widened to 64 bits so that a probe outside the 32-bit range is skipped instead of wrapping:
    // address 8 with -12 gives -4 and is dropped.
    const std::int64_t w = std::int64_t{address} + displacement;
    if (w < 0 || w > 0xFFFFFFFFll) return std::nullopt;
    return static_cast<std::uint32_t>(w);
  };
  for (const std::int32_t displacement : kDisplacements) {
    const auto w = probe_address(displacement);
    if (!w) continue;
    if (auto found = shadow_text_at(thread, *w, encoding)) {
      trace_text(address, *w, displacement, "shadow", *found);
      return *found;
    }
    // Probe failures are swallowed, unlike a failure of the plain reading above, because
    // neighbouring addresses may be unreadable.
    if (auto loaded = load_vm_value(thread, *w, 2); loaded && loaded->is_ptr() && loaded->as_ptr() != 0) {
      const std::uint32_t u = loaded->as_ptr();
      if (auto found = shadow_text_at(thread, u, encoding)) {
        trace_text(address, u, displacement, "nested_shadow", *found);
        return *found;
      }
      if (auto found = plausible_text_at(thread, u, encoding)) {
        trace_text(address, u, displacement, "nested_cstr", *found);
        return *found;
      }
    }
    // Reads the same slot as a plain integer, which also catches an address that was not stored as
    // a pointer value.
    if (auto word = read_vm_int(thread, *w, 2); word && *word != 0) {
      if (auto found = shadow_text_at(thread, *word, encoding)) {
        trace_text(address, *word, displacement, "nested_int_shadow", *found);
        return *found;
      }
      if (auto found = plausible_text_at(thread, *word, encoding)) {
        trace_text(address, *word, displacement, "nested_int_cstr", *found);
        return *found;
      }
    }
  }
  // Raw bytes around the address are tried only after every nested lookup has failed, so a pointer
  // at +64 wins over readable bytes at +0. A plain reading with replacement marks skips this pass
  // and is returned unchanged.
  if (!has_replacement(text)) {
    for (const std::int32_t displacement : kDisplacements) {
      const auto w = probe_address(displacement);
      if (!w) continue;
      if (auto found = plausible_text_at(thread, *w, encoding)) {
        trace_text(address, *w, displacement, "cstr", *found);
        return *found;
      }
    }
  }
  return text;
}

std::optional<std::string> reread_literal_text(const VmThread& thread, std::string_view text, TextEncoding encoding) {
  bool special = false;
  for (std::size_t i = 0; i < text.size() && !special;) {
    const platform::text::Utf8Char c = platform::text::next_utf8(text, i);
    const char32_t cp = c.code_point;
    special = (cp >= 0xFF61 && cp <= 0xFF9F) || (cp >= 0xF700 && cp <= 0xF7FF) || (cp >= 0xE000 && cp <= 0xE757);
    i += c.length;
  }
  // Compares contents, not identity, so any text equal to a pooled literal qualifies.
  const bool pooled = std::any_of(thread.string_pool.begin(), thread.string_pool.end(),
                                  [&](const VmString& s) { return s.view() == text; });
  if (!pooled && !special) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size();) {
    const platform::text::Utf8Char c = platform::text::next_utf8(text, i);
    const char32_t cp = c.code_point;
    i += c.length;
    // This range carries one raw byte per character: U+F7A0 becomes byte 0xA0.
    if (cp >= 0xF700 && cp <= 0xF7FF) {
      bytes.push_back(static_cast<std::uint8_t>(cp - 0xF700));
    } else if (cp >= 0xE000 && cp - 0xE000 <= 1879) {
      // User-defined characters map to two bytes, 188 to each lead byte from 0xF0. The extra 1
      // skips trail byte 0x7F: k = 62 gives F0 7E, k = 63 gives F0 80, and k = 188 gives F1 40.
      const std::uint32_t k = cp - 0xE000;
      bytes.push_back(static_cast<std::uint8_t>(0xF0 + k / 188));
      bytes.push_back(static_cast<std::uint8_t>(0x40 + k % 188 + (k % 188 >= 63 ? 1 : 0)));
    } else {
      // A character the Shift_JIS encoder cannot encode ends the re-reading.
      const auto encoded = platform::text::encode_code_point(platform::text::Charset::ShiftJis, cp);
      if (!encoded) return std::nullopt;
      bytes.insert(bytes.end(), encoded->begin(), encoded->end());
    }
  }
  return platform::text::decode(script::to_charset(encoding), bytes).text;
}

}  // namespace quillmere::vm
