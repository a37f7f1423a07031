#include "quillmere-app/text/src/text_record_service.hpp"

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"
#include "quillmere-app/text/src/message_reveal.hpp"
#include "quillmere-app/text/src/ruby_registry.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::app {

std::shared_ptr<GraphService> TextRecordMessages::graph() const {
  std::shared_ptr<GraphService> graph = graph_.lock();
  if (!graph) throw vm::VmPanic("the text records have no graph service attached");
  return graph;
}

bool TextRecordMessages::has_bitmap_text_record(RuntimeState& runtime, std::int32_t handle) {
  return runtime.messages.text_records.contains(handle);
}

void TextRecordMessages::forget_bitmap(RuntimeState& runtime, std::int32_t bitmap) {
  clear_bitmap_text_caches(runtime, bitmap);
  forget_bitmap_text(runtime, bitmap);
}

void TextRecordMessages::remove_bitmap_text_record(RuntimeState& runtime, std::int32_t handle) {
  (void)app::remove_bitmap_text_record(runtime, *graph(), handle);
}

void TextRecordMessages::unanchor_bitmap_text(RuntimeState& runtime, std::int32_t bitmap, FramePoint offset) {
  app::unanchor_bitmap_text(runtime, bitmap, offset);
}

void TextRecordMessages::transfer_bitmap_text(RuntimeState& runtime, std::int32_t source, std::int32_t destination,
                                              std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  app::transfer_bitmap_text(runtime, *graph(), source, destination, x, y, width, height);
}

// The frame build lays the records out afresh every frame and the glyph images are cached by font and
// size, not by number: no text layout or glyph record is kept per number, so there is nothing to drop,
// and the records themselves (the number's text content) stay.
void TextRecordMessages::clear_bitmap_text_caches(RuntimeState&, std::int32_t) {}

void TextRecordMessages::copy_bitmap_text_records(RuntimeState& runtime, std::int32_t source,
                                                  std::int32_t destination) {
  app::copy_bitmap_text_records(runtime, source, destination);
}

void TextRecordMessages::copy_bitmap_text(RuntimeState& runtime, std::int32_t destination, std::int32_t source,
                                          std::int32_t dx, std::int32_t dy, std::int32_t opacity) {
  app::copy_bitmap_text(runtime, *graph(), destination, source, dx, dy, opacity);
}

// --- The message reveal ---

bool TextRecordMessages::message_reveal_running(RuntimeState& runtime) { return runtime.messages.reveal.running; }

void TextRecordMessages::finish_message_reveal(RuntimeState& runtime) { app::finish_message_reveal(runtime, *fonts_); }

void TextRecordMessages::step_message_reveal(RuntimeState& runtime, std::uint64_t admitted_ms) {
  app::step_message_reveal(runtime, *fonts_, admitted_ms);
}

bool TextRecordMessages::message_still_revealing(RuntimeState& runtime) {
  return message_reveal_pending(runtime.messages.reveal);
}

bool TextRecordMessages::split_ruby_pair(RuntimeState& runtime, std::string_view records) {
  return register_ruby_records(runtime.messages.ruby_registry, records);
}

void TextRecordMessages::set_ruby_entry(RuntimeState& runtime, std::optional<std::string_view> base,
                                        std::optional<std::string_view> reading) {
  app::set_ruby_entry(runtime.messages.ruby_registry, base, reading);
}

void TextRecordMessages::set_ruby_options(RuntimeState& runtime, std::optional<std::string_view> font_name,
                                          const std::array<std::int32_t, 6>& values) {
  app::set_ruby_options(runtime.messages.ruby_registry, font_name, values);
}

std::int32_t TextRecordMessages::count_ruby_matches(RuntimeState& runtime, std::string_view text) {
  return collect_ruby_matches(runtime.messages.ruby_registry, text).count;
}

}  // namespace quillmere::app
