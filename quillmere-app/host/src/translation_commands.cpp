/*
 * Applies the host's commands to TranslationState. Configuring sets the two switches and may start
 * a new generation, which discards the host's earlier answers and open questions; a submission is
 * one JSON document that is sorted into a prefetched text, settings, or the answer to options, a
 * batch or a message line. Answers go into the host maps, where later look-ups find them, and the
 * closed question makes way for the next one in the request document. What the screen must show is
 * gathered in a TranslationRedisplay and handed over once, after the state has changed.
 */
#include "quillmere-app/host/src/translation_commands.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/host/src/host_json.hpp"
#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-app/files/src/game_fonts.hpp"

namespace quillmere::app {
namespace {

// Empties every open question of the host (the host maps stay).
void drop_open_questions(TranslationState& state) {
  // The current unit is not touched: both places that call this take it out themselves, to offer
  // it again or show it. Clearing the requested marks lets the same texts be queued anew.
  state.context_units.clear();
  state.pending_sources.clear();
  state.requested.clear();
  state.options_request.reset();
  state.batch.reset();
}

// Leaves the speaker's translation empty; the answer to a message line fills it in afterwards.
UnitDisplay display_of(const TranslationUnit& unit, std::string text_to_show) {
  return UnitDisplay{.full_text = unit.full_text,
                     .text_to_show = std::move(text_to_show),
                     .speaker = unit.speaker,
                     .speaker_translation = std::nullopt,
                     .message_kind = unit.message_kind,
                     .window = unit.window,
                     .replay_last_message = unit.replay_last_message};
}

// A serial that is absent or 0 names the question now open.
bool serial_matches(std::uint64_t serial, std::uint64_t open) { return serial == 0 || serial == open; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Only A to Z are folded, so "Original" matches "original", and texts of different lengths never
  // match.
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A requested change of the translation font: a path with its face, or none to remove it.
struct FontUpdate {
  std::optional<std::string> path;
  std::uint32_t face_index = 0;
};

std::string describe(const FontUpdate& update) {
  return update.path ? fmt::format("set {} face {}", *update.path, update.face_index) : std::string("remove");
}

}  // namespace

void host_configure_translation(TranslationState& state, RedisplaySeam& redisplay, bool dynamic, bool enabled,
                                std::uint64_t generation) {
  TranslationRedisplay out;
  // Both old values are read before anything below changes the switches; they decide later whether
  // the last message is offered or shown again.
  const bool was_fully_on = state.dynamic && state.enabled;
  const bool was_enabled = state.enabled;
  bool new_generation = false;
  // Generation 0 or the current number keeps all answers. A new number clears the host maps, while
  // the overlay maps stay, as they do not come from the host's answers.
  if (generation != 0 && generation != state.generation) {
    new_generation = true;
    state.generation = generation;
    state.host_dialogue.clear();
    state.host_strings.clear();
    drop_open_questions(state);
    std::optional<TranslationUnit> unit = std::move(state.current_unit);
    // Moving from an optional leaves it engaged, so without the reset the emptied unit would still
    // count as open.
    state.current_unit.reset();
    if (unit) {
      if (dynamic && enabled) {
        // Offered again at once, under a new serial and the new generation.
        state.dynamic = dynamic;
        // Both switches must be set before the call below, which refuses to make a unit while
        // either is off.
        state.enabled = enabled;
        (void)set_translation_unit(state, unit->full_text,
                                   unit->speaker ? std::optional<std::string_view>(*unit->speaker) : std::nullopt,
                                   unit->message_kind, unit->window, unit->replay_last_message);
      } else if (!unit->replay_last_message) {
        // With no answer to wait for, the script's line is shown in its original text. A replay
        // needs no such display, since the last message is marked for reshowing below.
        out.unit = display_of(*unit, unit->full_text);
      }
    }
  }
  state.dynamic = dynamic;
  state.enabled = enabled;
  if (dynamic && enabled) {
    // Repeating the same command must not ask about the last message again; only switching on or a
    // new generation does.
    const bool same_as_before = was_fully_on && !new_generation;
    // The message already on screen is offered as a replay when no unit is open and no stored
    // translation covers it.
    if (!state.current_unit && state.last_message && !same_as_before &&
        !translate_message_text(state, state.last_message->text)) {
      const LastMessage last = *state.last_message;
      std::optional<std::string_view> speaker;
      if (state.last_bitmap_text) speaker = state.last_bitmap_text->source_text;
      (void)set_translation_unit(state, last.text, speaker, last.kind, last.window, true);
    }
  } else {
    // If a new generation already took the unit above, there is none here and the display chosen
    // there stands.
    std::optional<TranslationUnit> unit = std::move(state.current_unit);
    state.current_unit.reset();
    if (unit && !unit->replay_last_message) {
      std::string shown = unit->full_text;
      // With only dynamic translation off, a stored translation may still be shown; with display
      // off, the original text is.
      if (!dynamic && enabled)
        if (auto translated = translate_message_text(state, unit->full_text)) shown = std::move(*translated);
      out.unit = display_of(*unit, std::move(shown));
    }
    drop_open_questions(state);
  }
  // Switching dynamic translation alone does not redraw the last message; a change in what
  // look-ups may return does.
  out.reshow_last_message = (state.enabled != was_enabled || new_generation) && state.last_message.has_value();
  out.request_changed = build_translation_request(state);
  redisplay.redisplay_translated_message(out);
}

std::expected<void, std::string> host_submit_translation(TranslationState& state, FontCommandContext& fonts,
                                                         RedisplaySeam& redisplay, std::string_view json) {
  auto parsed = parse_host_json(json);
  if (!parsed) return std::unexpected(fmt::format("invalid submit_translation JSON: {}", parsed.error()));
  const HostJson& doc = *parsed;
  TranslationRedisplay out;

  const HostJson* generation_member = json_member(doc, "generation");
  const std::optional<std::uint64_t> generation =
      generation_member ? json_value_to_u64(*generation_member) : std::nullopt;
  // An answer from another generation is dropped whole, its settings included: with generation 4
  // here, 3 is ignored. A missing or zero generation on either side lets the document through.
  if (generation && *generation != 0 && state.generation != 0 && *generation != state.generation) {
    redisplay.redisplay_translated_message(out);
    return {};
  }

  // Target language: marked for the font store only when it really changes.
  std::optional<std::optional<std::string>> language_change;
  // The outer optional tells whether the language changed, the inner one holds the new language or
  // none. A blank text removes the language, and a missing member leaves it as it is.
  if (const auto language = json_string_member(doc, "target_language")) {
    const std::string_view trimmed = trim_white_space(*language);
    if (!trimmed.empty()) {
      if (state.target_language != trimmed) {
        state.target_language = std::string(trimmed);
        language_change = std::optional<std::string>(std::string(trimmed));
      }
    } else if (state.target_language) {
      state.target_language.reset();
      language_change = std::optional<std::string>();
    }
  }

  const HostJson* serial_member = json_member(doc, "serial");
  const std::uint64_t serial = serial_member ? json_value_to_u64(*serial_member).value_or(0) : 0;
  const auto kind = json_string_member(doc, "kind");
  const HostJson* options = json_member(doc, "options");
  const HostJson* items = json_member(doc, "items");
  std::optional<FontUpdate> font_update;

  // The two named kinds are tested first. Other documents are matched by their array to the open
  // options or batch, and the last branch treats what remains as an answer to a message line.
  if (kind == "prefetch") {
    const auto source = json_string_member(doc, "source");
    const auto text = json_string_member(doc, "text");
    if (source && text) {
      // Look-ups probe without leading control bytes, so a key that kept them would not be found.
      const std::string_view rest = split_leading_control_chars(*source).second;
      // Stored in both maps, so the message and display look-ups each find it in the group they
      // try first.
      state.host_dialogue.insert_or_assign(std::string(rest), std::string(*text));
      state.host_strings.insert_or_assign(std::string(rest), std::string(*text));
    }
  } else if (kind == "config") {
    if (const auto mode = json_string_member(doc, "display_mode")) {
      const bool show_original = iequals_ascii(*mode, "original");
      // True only when the switch has to flip: "original" while translations are shown, or any
      // other mode while they are not.
      if (show_original == state.enabled) {
        state.enabled = !show_original;
        if (state.last_message) out.reshow_last_message = true;
      }
    }
    if (const HostJson* font_path = json_member(doc, "font_path")) {
      // A blank path or null removes the font; a value of another type leaves it unchanged.
      if (font_path->is_string()) {
        const std::string_view path = trim_white_space(font_path->get_ref<const std::string&>());
        const HostJson* face_member = json_member(doc, "font_face_index");
        const std::optional<std::uint64_t> face = face_member ? json_value_to_u64(*face_member) : std::nullopt;
        if (path.empty())
          font_update = FontUpdate{};
        else
          font_update = FontUpdate{std::string(path), static_cast<std::uint32_t>(face.value_or(0))};
      } else if (font_path->is_null()) {
        font_update = FontUpdate{};
      }
    }
    // Display may just have been switched, which drops the document or brings one back.
    out.request_changed = build_translation_request(state);
  } else if (options && options->is_array() && state.options_request &&
             serial_matches(serial, state.options_request->serial)) {
    OptionsRequest request = std::move(*state.options_request);
    state.options_request.reset();
    // Starts from the original options, so those without a usable answer keep their own text. For
    // three options and the answers "A" and "", only the first is translated; answers beyond the
    // third would be ignored.
    std::vector<std::string> translated = request.options;
    const std::size_t n = std::min(translated.size(), options->size());
    for (std::size_t i = 0; i < n; ++i) {
      const HostJson& answer = (*options)[i];
      if (!answer.is_string() || answer.get_ref<const std::string&>().empty()) continue;
      state.host_strings.insert_or_assign(request.options[i], answer.get<std::string>());
      translated[i] = answer.get<std::string>();
    }
    out.request_changed = build_translation_request(state);
    out.options = TranslatedOptions{request.selection_key, std::move(translated)};
  } else if (items && items->is_array() && state.batch && serial_matches(serial, state.batch->serial)) {
    TranslationBatch batch = std::move(*state.batch);
    state.batch.reset();
    for (const HostJson& element : *items) {
      const auto id = json_string_member(element, "id");
      const auto text = json_string_member(element, "text");
      if (!id || !text || text->empty()) continue;
      // Matching by id lets answers come in any order and leaves out unknown ones. A missing or
      // empty text stores nothing for its item.
      const auto item = std::ranges::find(batch.items, *id, &BatchItem::id);
      if (item != batch.items.end()) state.host_strings.insert_or_assign(item->source, std::string(*text));
    }
    // Forms the next batch even while a unit or options are open, when the rebuild alone would
    // not.
    start_translation_batch(state);
    out.request_changed = build_translation_request(state);
  } else {
    std::optional<TranslationUnit> unit;
    bool from_context = false;
    // An answer without a serial can only mean the current unit. One with a serial may also arrive
    // after its unit was taken, and is then looked for among the context units.
    if (state.current_unit && serial_matches(serial, state.current_unit->serial)) {
      unit = std::move(state.current_unit);
      state.current_unit.reset();
    } else if (serial != 0) {
      const auto it = std::ranges::find(state.context_units, serial, &TranslationUnit::serial);
      if (it != state.context_units.end()) {
        unit = std::move(*it);
        state.context_units.erase(it);
        from_context = true;
      }
    }
    if (unit) {
      const auto text = json_string_member(doc, "text");
      const auto speaker = json_string_member(doc, "speaker");
      const bool has_text = text && !text->empty();
      // Stored even while display is off, so the translation is there once it is switched on.
      if (has_text) state.host_dialogue.insert_or_assign(unit->source, std::string(*text));
      std::optional<std::string> speaker_translation;
      if (speaker && !speaker->empty() && unit->speaker) {
        state.host_strings.insert_or_assign(*unit->speaker, std::string(*speaker));
        speaker_translation = std::string(*speaker);
      }
      // The answer covers the text without its control bytes, so they are put back here. Without
      // an answer, or with display off, the line appears in its original text.
      std::string shown =
          state.enabled && has_text ? compose_with_prefix(unit->control_prefix, *text) : unit->full_text;
      // A late answer is shown only if its line is still the last message or one of its pages, and
      // then as a replay. Otherwise it just stays in the maps, so that an old line does not
      // replace a newer one.
      if (!from_context) {
        out.unit = display_of(*unit, std::move(shown));
        out.unit->speaker_translation = std::move(speaker_translation);
      } else if (state.enabled && state.last_message &&
                 (unit->full_text == state.last_message->text ||
                  std::ranges::find(state.last_message->pages, unit->full_text) != state.last_message->pages.end())) {
        out.unit = display_of(*unit, std::move(shown));
        out.unit->speaker_translation = std::move(speaker_translation);
        out.unit->replay_last_message = true;
      }
      start_translation_batch(state);
      out.request_changed = build_translation_request(state);
    }
  }

  // Each command resets the text caches itself when the store reports a change.
  if (language_change) (void)host_set_target_language(fonts, *language_change);
  if (font_update) {
    // The path may come from a relayed translation service: only a font file's name is tried, so the
    // submission cannot make the engine open any other file.
    auto changed = font_update->path && !is_font_file_name(*font_update->path)
                       ? std::expected<bool, std::string>(std::unexpected("not a font file name"))
                       : host_set_translation_font(fonts, font_update->path, font_update->face_index);
    // An unusable font is only logged: the translations in the same document have been stored and
    // the command still succeeds.
    if (!changed)
      QM_WARN("quillmere_app::host_runtime", "dynamic translation font unusable font_update={} err={}",
              describe(*font_update), changed.error());
  }
  // Comes after the font change, so that a redraw can already use the new font.
  redisplay.redisplay_translated_message(out);
  return {};
}

}  // namespace quillmere::app
