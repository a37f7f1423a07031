/*
 * Parses a binary image of sections, keys and texts into a nested map and answers lookups in it. A
 * load checks and builds the complete table from VM memory without the lock, then swaps it into
 * the shared System81State, so a refused image leaves the current table alone. A lookup copies its
 * text out under the same lock and writes to VM memory only after releasing it. The two low-level
 * readers share one cursor, which moves forward only when a read succeeds.
 */
#include "quillmere-vm/src/data/sentence_table.hpp"

#include <algorithm>
#include <limits>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

namespace {

// The cursor must not lie past the end, or the subtraction would wrap and let the read through.
std::optional<std::uint32_t> read_count(std::span<const std::uint8_t> bytes, std::size_t& cursor) {
  if (bytes.size() - cursor < 4) return std::nullopt;
  const auto value = platform::load_le<std::uint32_t>(bytes.data() + cursor);
  cursor += 4;
  return value;
}

}  // namespace

// The returned view points into `bytes` and lives no longer than that buffer.
std::optional<std::string_view> read_nul_terminated_utf8(std::span<const std::uint8_t> bytes, std::size_t& cursor) {
  // Besides refusing an exhausted buffer, this makes sure there is a first byte for `&*begin` to
  // refer to.
  if (cursor >= bytes.size()) return std::nullopt;
  // A 0 byte at offset 65536 still ends the string; none by then fails it.
  const std::size_t window = std::min(bytes.size() - cursor, kSentenceMaxStringBytes + 1);
  const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(cursor);
  const auto nul = std::find(begin, begin + static_cast<std::ptrdiff_t>(window), std::uint8_t{0});
  if (nul == begin + static_cast<std::ptrdiff_t>(window)) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(&*begin), static_cast<std::size_t>(nul - begin));
  if (!platform::text::is_valid_utf8(text)) return std::nullopt;
  // An empty string still moves the cursor by one, past its 0 byte.
  cursor += text.size() + 1;
  return text;
}

std::expected<SentenceTable, std::string> parse_sentence_table(std::span<const std::uint8_t> bytes) {
  // Tested before anything is parsed, so the image size bounds the work and memory spent below.
  if (bytes.size() > kSentenceImageMaxBytes) return std::unexpected(std::string("image larger than 16 MiB"));
  std::size_t cursor = 0;
  const std::optional<std::uint32_t> sections = read_count(bytes, cursor);
  if (!sections) return std::unexpected(std::string("image shorter than its section count"));
  if (*sections > kSentenceMaxSections)
    return std::unexpected("section count " + std::to_string(*sections) + " above 4096");
  SentenceTable table;
  // Holds at most 262144 before a 32-bit count is added, so the 64-bit total cannot wrap.
  std::uint64_t entries = 0;
  for (std::uint32_t s = 0; s < *sections; ++s) {
    const std::string where = "section " + std::to_string(s);
    const auto name = read_nul_terminated_utf8(bytes, cursor);
    if (!name) return std::unexpected(where + ": name is not a terminated UTF-8 string of at most 65536 bytes");
    const std::optional<std::uint32_t> count = read_count(bytes, cursor);
    if (!count) return std::unexpected(where + ": entry count is cut off");
    entries += *count;
    // Refuses an excessive count before any entry of that section is read.
    if (entries > kSentenceMaxEntries) return std::unexpected(where + ": more than 262144 entries in all");
    std::map<std::string, std::string, std::less<>> section;
    for (std::uint32_t e = 0; e < *count; ++e) {
      const auto key = read_nul_terminated_utf8(bytes, cursor);
      // The text is read only after its key succeeded; otherwise the cursor would still stand at
      // the broken key.
      const auto text = key ? read_nul_terminated_utf8(bytes, cursor) : std::nullopt;
      if (!key || !text)
        return std::unexpected(where + ", entry " + std::to_string(e) +
                               ": not a terminated UTF-8 string of at most 65536 bytes");
      // emplace leaves the first entry in place and reports the duplicate, which refuses the whole
      // image. Key and text are copied into strings, so the table does not depend on the image
      // bytes.
      if (!section.emplace(*key, *text).second)
        return std::unexpected(where + ": key \"" + std::string(*key) + "\" appears twice");
    }
    if (!table.emplace(*name, std::move(section)).second)
      return std::unexpected("section name \"" + std::string(*name) + "\" appears twice");
  }
  // The cursor has to end exactly at the end of the image. Four 0 bytes are thus a valid image
  // with no sections.
  if (cursor != bytes.size())
    return std::unexpected(std::to_string(bytes.size() - cursor) + " bytes after the last entry");
  return table;
}

// The view refers to the string stored in the table, so it must be used or copied before the table
// changes.
std::optional<std::string_view> sentence_table_lookup(const SentenceTable& table, std::string_view section,
                                                      std::string_view key) {
  const auto s = table.find(section);
  if (s == table.end()) return std::nullopt;
  const auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

std::expected<VmValue, VmError> Sys81_D8_LoadSentenceTable(VmThread& thread, std::uint32_t address, std::uint32_t size) {
  // Only both zeros together clear the table. Size 0 at another address goes on to the parser,
  // which refuses an image without a section count.
  if (size == 0 && address == 0) {
    thread.system81->lock()->sentence_table.clear();
    return VmValue::Int(1);
  }
  // Comes before the range lookup, so an oversized request answers 0 whatever its address.
  if (size > kSentenceImageMaxBytes) return VmValue::Int(0);
  const MemoryRange range = QM_TRY(resolve_vm_range(thread, address, size));
  note_vm_work(thread, size);
  // Parsed in place, without the lock; only the swap holds it.
  auto parsed = parse_sentence_table(thread.memory.span().subspan(range.start, range.end - range.start));
  if (!parsed) return VmValue::Int(0);
  // Declared outside the locked block so that the replaced table, with up to 262144 entries, is
  // freed after the lock is released.
  SentenceTable old;
  {
    auto state = thread.system81->lock();
    old = std::exchange(state->sentence_table, std::move(*parsed));
  }
  return VmValue::Int(1);
}

std::expected<VmValue, VmError> Sys81_DA_LookupSentence(VmThread& thread, std::uint32_t destination,
                                                        std::string_view section, std::string_view key) {
  std::string text;
  {
    auto state = thread.system81->lock();
    const auto found = sentence_table_lookup(state->sentence_table, section, key);
    if (!found) return VmValue::Int(0);
    // Copied while the lock is held, because the view points into a table that a load may replace.
    text = *found;
  }
  // Destination 0 asks for the length alone. The length leaves out the closing 0 byte, so a buffer
  // needs one byte more.
  if (destination != 0) {
    QM_TRY(write_c_string_bytes(thread, destination,
                                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    note_vm_write(thread, destination, text.size() + 1);
    note_vm_work(thread, text.size() + 1);
    // Reached only when the write succeeded, so a failed one records no string value.
    thread.shadow_values.insert_or_assign(translate_vm_address(thread, destination), VmValue::Str(text));
  }
  return VmValue::Int(static_cast<std::int32_t>(std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max())));
}

}  // namespace quillmere::vm
