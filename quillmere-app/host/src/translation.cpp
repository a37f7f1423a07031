/*
 * Finds stored translations by probing the maps of TranslationState, and turns texts that have
 * none into questions for the host. A look-up strips leading control bytes, tries the rest as
 * given and then trimmed, and puts the stripped bytes back on a hit. A question is a message line
 * (the current unit), a set of options or a batch of queued texts, and the one request document
 * holds the first of these that is open, in that order. Code that opens or closes a question must
 * rebuild the document afterwards, or the host goes on seeing the old one.
 */
#include "quillmere-app/host/src/translation.hpp"

#include <unicode/uchar.h>

#include <array>
#include <limits>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/host/src/host_json.hpp"

namespace quillmere::app {
namespace {

using platform::text::next_utf8;

// Takes an unsigned char because plain char may be signed: the bytes of multi-byte UTF-8
// characters (0x80 and up) would then be negative and pass the test for below 0x20.
bool is_control_prefix_byte(unsigned char b) {
  return b < 0x20 && b != 0x09 && b != 0x0A && b != 0x0D;
}

bool ends_with_line_feed(std::string_view text) { return !text.empty() && text.back() == '\n'; }

// The first hit of `key` in `maps`, in order.
template <std::size_t N>
const std::string* probe(std::string_view key, const std::array<const TranslationMap*, N>& maps) {
  // One hash serves all the maps. The result points into a map, so callers copy it before that map
  // can change.
  const HashedText hashed(key);
  for (const TranslationMap* map : maps)
    if (const auto it = map->find(hashed); it != map->end()) return &it->second;
  return nullptr;
}

// The line-feed rule of a hit on the trimmed text: the rest ended with a line feed, so the result does.
std::string with_line_feed_of(std::string composed, std::string_view rest) {
  // Looks at the composed text too, so a translation stored with its own line feed does not get a
  // second one.
  if (ends_with_line_feed(rest) && !ends_with_line_feed(composed)) composed.push_back('\n');
  return composed;
}

// Each bracket takes three bytes; the literal sizes 6 and 7 in translate_display_text rest on
// this.
constexpr std::string_view kOpenBracket = "\xE3\x80\x90";   // U+3010
constexpr std::string_view kCloseBracket = "\xE3\x80\x91";  // U+3011

}  // namespace

std::pair<std::string_view, std::string_view> split_leading_control_chars(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_control_prefix_byte(static_cast<unsigned char>(text[n]))) ++n;
  // For a text of control bytes alone, n equals its size and the rest is an empty slice.
  return {text.substr(0, n), text.substr(n)};
}

std::string compose_with_prefix(std::string_view prefix, std::string_view translation) {
  if (prefix.empty() || translation.starts_with(prefix)) return std::string(translation);
  std::string out;
  out.reserve(prefix.size() + translation.size());
  out.append(prefix).append(translation);
  return out;
}

std::optional<std::string> translate_message_text(const TranslationState& state, std::string_view text) {
  if (!state.enabled) return std::nullopt;
  const auto [prefix, rest] = split_leading_control_chars(text);
  const std::array<const TranslationMap*, 2> dialogue{&state.host_dialogue, &state.overlay_dialogue};
  const std::array<const TranslationMap*, 2> strings{&state.host_strings, &state.overlay_strings};
  const std::string_view trimmed = trim_white_space(rest);
  const bool trim_changes = trimmed.size() != rest.size();
  // Both forms are tried in the dialogue maps before the string maps, so a trimmed dialogue hit
  // wins over an exact string hit: for "Hi\n", a dialogue entry "Hi" is taken even when the
  // strings hold "Hi\n".
  for (const auto* maps : {&dialogue, &strings}) {
    if (const std::string* hit = probe(rest, *maps)) return compose_with_prefix(prefix, *hit);
    if (trim_changes)
      if (const std::string* hit = probe(trimmed, *maps))
        return with_line_feed_of(compose_with_prefix(prefix, *hit), rest);
  }
  return std::nullopt;
}

std::optional<std::string> translate_display_text(const TranslationState& state, std::string_view text) {
  if (!state.enabled) return std::nullopt;
  const auto [prefix, rest] = split_leading_control_chars(text);
  const std::array<const TranslationMap*, 4> maps{&state.host_strings, &state.overlay_strings, &state.host_dialogue,
                                                  &state.overlay_dialogue};
  // Unlike the message look-up, this tries the exact form in all four maps before any other form.
  if (const std::string* hit = probe(rest, maps)) return compose_with_prefix(prefix, *hit);
  const std::string_view trimmed = trim_white_space(rest);
  if (trimmed.size() != rest.size()) {
    // A blank text ends here, so the empty string is not probed as a trimmed key.
    if (trimmed.empty()) return std::nullopt;
    if (const std::string* hit = probe(trimmed, maps)) return with_line_feed_of(compose_with_prefix(prefix, *hit), rest);
  }
  // Six bytes are the two brackets alone, so the subtraction below cannot wrap. The name inside is
  // looked up without its brackets and gets them back around the translation.
  if (trimmed.size() >= 6 && trimmed.starts_with(kOpenBracket) && trimmed.ends_with(kCloseBracket)) {
    const std::string_view inner = trim_white_space(
        trimmed.substr(kOpenBracket.size(), trimmed.size() - kOpenBracket.size() - kCloseBracket.size()));
    if (!inner.empty())
      if (const std::string* hit = probe(inner, maps)) {
        std::string out;
        // Seven is two brackets of three bytes and one possible line feed.
        out.reserve(prefix.size() + hit->size() + 7);
        out.append(prefix).append(kOpenBracket).append(*hit).append(kCloseBracket);
        if (ends_with_line_feed(text)) out.push_back('\n');
        return out;
      }
  }
  return std::nullopt;
}

void queue_translation_prefetch(TranslationState& state, std::string_view text, std::uint8_t entry_kind) {
  if (!state.dynamic || !state.enabled) return;
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || !has_visible_letter(trimmed) || looks_like_game_file_name(trimmed)) return;
  // Uses the display look-up, so a bracketed name whose inner text is already translated is not
  // queued either.
  if (translate_display_text(state, trimmed)) return;
  // A text stays marked after its batch is answered, so one the host left out is not asked again
  // until the marks are cleared.
  if (state.requested.contains(trimmed)) return;
  // A full queue drops the text unmarked, so it can be queued again once there is room.
  if (state.pending_sources.size() >= kMaxPendingSources) return;
  state.requested.emplace(trimmed);
  state.pending_sources.push_back(PendingSource{std::string(trimmed), entry_kind});
  // Needed besides the rebuild, which forms a batch only when no unit and no options are open;
  // this way the batch is ready behind them.
  start_translation_batch(state);
  build_translation_request(state);
}

// --- The request document ---

std::uint64_t next_translation_serial(TranslationState& state) {
  // Wrapping to 0 must not happen: 0 means "no document" in request_serial and "the question now
  // open" in an answer.
  if (state.serial_counter != std::numeric_limits<std::uint64_t>::max()) ++state.serial_counter;
  return state.serial_counter;
}

namespace {

using OrderedJson = HostJson;

// The members every request document begins with.
OrderedJson question_header(std::uint64_t serial, std::uint64_t generation, std::string_view kind) {
  OrderedJson doc;
  doc["serial"] = serial;
  doc["generation"] = generation;
  doc["kind"] = kind;
  return doc;
}

std::string unit_document(const TranslationUnit& unit) {
  OrderedJson doc = question_header(unit.serial, unit.generation, "unit");
  doc["source"] = unit.source;
  doc["speaker"] = unit.speaker ? OrderedJson(*unit.speaker) : OrderedJson(nullptr);
  doc["entry_kind"] = 0;
  doc["rule"] = 0;
  doc["next"] = unit.next_lines;
  return dump_compact(doc);
}

std::string options_document(const OptionsRequest& request) {
  OrderedJson doc = question_header(request.serial, request.generation, "options");
  doc["options"] = request.options;
  doc["rule"] = 0;
  return dump_compact(doc);
}

std::string batch_document(const TranslationBatch& batch) {
  OrderedJson doc = question_header(batch.serial, batch.generation, "batch");
  OrderedJson items = OrderedJson::array();
  for (const BatchItem& item : batch.items) {
    OrderedJson entry;
    entry["id"] = item.id;
    entry["source"] = item.source;
    entry["entry_kind"] = item.entry_kind;
    entry["rule"] = 0;
    items.push_back(std::move(entry));
  }
  doc["items"] = std::move(items);
  return dump_compact(doc);
}

}  // namespace

bool build_translation_request(TranslationState& state) {
  if (!state.dynamic || !state.enabled) {
    const bool had = !state.request_json.empty();
    state.request_json.clear();
    state.request_serial = 0;
    return had;
  }
  std::string document;
  std::uint64_t serial = 0;
  // A batch waiting behind a unit or options keeps its serial and items, so it is offered as it
  // was once they are closed.
  if (state.current_unit) {
    document = unit_document(*state.current_unit);
    serial = state.current_unit->serial;
  } else if (state.options_request) {
    document = options_document(*state.options_request);
    serial = state.options_request->serial;
  } else {
    start_translation_batch(state);
    if (state.batch) {
      document = batch_document(*state.batch);
      serial = state.batch->serial;
    }
  }
  state.request_json = std::move(document);
  // The serial alone tells questions apart: going from unit 7 to batch 8, or to 0 with nothing
  // open, is a change, while rebuilding the same question is not.
  const bool changed = serial != state.request_serial;
  state.request_serial = serial;
  return changed;
}

void start_translation_batch(TranslationState& state) {
  if (state.batch || state.pending_sources.empty()) return;
  TranslationBatch batch;
  batch.serial = next_translation_serial(state);
  batch.generation = state.generation;
  const std::size_t count = std::min(kMaxBatchItems, state.pending_sources.size());
  batch.items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // This reference is valid only until pop_front below, so the text is moved out first.
    PendingSource& source = state.pending_sources.front();
    // The first item of batch 12 gets the id b12_0, by which host_submit_translation finds the
    // source again.
    batch.items.push_back(BatchItem{"b" + std::to_string(batch.serial) + "_" + std::to_string(i),
                                    std::move(source.source), source.entry_kind});
    state.pending_sources.pop_front();
  }
  state.batch = std::move(batch);
}

bool set_translation_unit(TranslationState& state, std::string_view text, std::optional<std::string_view> speaker,
                          std::int32_t message_kind, std::int32_t window, bool replay_last_message) {
  if (!state.dynamic || !state.enabled) return false;
  // The host is asked about the rest alone; the prefix is kept in the unit so that it can be put
  // before the answer.
  const auto [prefix, rest] = split_leading_control_chars(text);
  if (!has_visible_letter(rest)) return false;
  std::optional<std::string> kept_speaker;
  if (speaker) {
    const std::string_view trimmed = trim_white_space(*speaker);
    // A speaker without visible letters is dropped, but the line itself is still asked.
    if (!trimmed.empty() && has_visible_letter(trimmed)) kept_speaker.emplace(trimmed);
  }
  std::vector<std::string> next_lines;
  // Collects the script lines that follow this one, up to the limit. Lines equal to it, without
  // letters or already in a dialogue map are skipped and do not count towards the limit. A text
  // not found in the script gets no next lines.
  if (const auto at = state.script_line_index.find(rest); at != state.script_line_index.end()) {
    for (std::size_t i = at->second + 1; i < state.script_lines.size() && next_lines.size() < kMaxNextLines; ++i) {
      const std::string& line = state.script_lines[i];
      if (line == rest || !has_visible_letter(line) || state.overlay_dialogue.contains(line) ||
          state.host_dialogue.contains(line))
        continue;
      next_lines.push_back(line);
    }
  }
  TranslationUnit unit;
  unit.full_text = std::string(text);
  unit.source = std::string(rest);
  unit.control_prefix = std::string(prefix);
  unit.next_lines = std::move(next_lines);
  unit.speaker = std::move(kept_speaker);
  unit.message_kind = message_kind;
  unit.window = window;
  unit.serial = next_translation_serial(state);
  unit.generation = state.generation;
  unit.replay_last_message = replay_last_message;
  // A unit still open is replaced, not kept as context, so an answer under its old serial finds no
  // question.
  state.current_unit = std::move(unit);
  build_translation_request(state);
  return true;
}

std::optional<TranslationUnit> take_translation_unit(TranslationState& state) {
  if (!state.current_unit) return std::nullopt;
  TranslationUnit unit = std::move(*state.current_unit);
  state.current_unit.reset();
  if (!unit.replay_last_message) {
    // At the limit the oldest unit makes room; an answer that comes for it later no longer
    // matches.
    if (state.context_units.size() >= kMaxContextUnits) state.context_units.pop_front();
    state.context_units.push_back(unit);
  }
  build_translation_request(state);
  return unit;
}

}  // namespace quillmere::app
