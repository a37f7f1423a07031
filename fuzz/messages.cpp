// The input is a script's message text: registered as ruby records and scanned for rubies, parsed as
// markup and revealed frame by frame at a speed taken from its first byte, then finished.

#include "fuzz/fuzz_target.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/text/src/message_reveal.hpp"
#include "quillmere-app/text/src/ruby_registry.hpp"
#include "quillmere-app/text/src/text_markup.hpp"
#include "quillmere-app/text/src/text_font_service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace app = quillmere::app;
  quillmere::fuzz::quiet_log();
  static app::TextFontService fonts;
  const std::string text(reinterpret_cast<const char*>(data), size);
  app::RuntimeState runtime;
  app::RubyRegistry& registry = runtime.messages.ruby_registry;
  (void)app::register_ruby_records(registry, text);
  (void)app::collect_ruby_matches(registry, text);
  app::MessageReveal& reveal = runtime.messages.reveal;
  reveal.speed = size > 0 ? data[0] % 8 : 0;
  app::StyledText styled = app::parse_text_markup(text, registry, true, 0x123456);
  app::begin_text_animation(reveal, std::move(styled), app::kDefaultMessageKey, size % 5);
  for (const std::uint64_t ms : {0u, 1u, 7u, 16u, 100u}) app::step_message_reveal(runtime, fonts, ms);
  app::finish_message_reveal(runtime, fonts);
  return 0;
}
