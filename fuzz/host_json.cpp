// The input is JSON the host sends, after one byte that says where it goes: 0 a translation overlay
// file, 1 a translation submission while a line waits for its translation, 2 the answer to a dialog
// (the second byte picks its shape), 3 the answer to the runtime's text-entry request.

#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-app/host/src/dialog_protocol.hpp"
#include "quillmere-app/host/src/host_request_intake.hpp"
#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-app/host/src/translation_commands.hpp"
#include "quillmere-app/host/src/translation_overlay.hpp"
#include "quillmere-app/host/tests/host_fakes.hpp"
#include "quillmere-app/text/tests/recording_font_store.hpp"

using namespace quillmere::app;
namespace request = quillmere::vm::dialog_request;

namespace {

// The remainder maps every byte to a shape, so no input is wasted: 9 gives 9 % 6 = 3, the
// segmented request, and a remainder of 5 falls to the default, the date.
quillmere::vm::UserDialogRequest dialog_of_shape(std::uint8_t shape) {
  switch (shape % 6) {
    case 0: return request::Input{"T", "init", 12, true};
    case 1: return request::Input{"T", "", 255, false};
    case 2: return request::MultiField{"T", {"A", "a", 5, false}, {"B", "b", 255, true}};
    case 3: return request::Segmented{"T", "P", 4, 8, false};
    case 4: return request::Select{"T", "P", {"a", "\xE3\x81\x82"}};
    default: return request::Date{{"1", "2", "", "4"}, 3, 9};
  }
}

// State, recorders and generation counter are locals, so each submission starts from the same
// point and a failing input replays alone. The line is set after the configuration and before the
// submission, which therefore has a line to answer.
void translation(std::string_view json) {
  TranslationState state;
  testing::RecordingFontStore store;
  testing::RecordingCaches caches;
  testing::RecordingRedisplay redisplay;
  std::uint64_t last_generation = 0;
  FontCommandContext fonts{store, caches, last_generation};
  host_configure_translation(state, redisplay, true, true, 1);
  (void)set_translation_unit(state, "A line", "Mia", 1, 3, false);
  (void)host_submit_translation(state, fonts, redisplay, json);
}

// The answer is completed under the id that the request just raised returned, so the bytes only
// have to supply the JSON, not guess an id. With text_entry set, shape is not used.
void dialog(std::uint8_t shape, std::string_view json, bool text_entry) {
  RuntimeState state;
  testing::RecordingRuntimeSeam runtime;
  const std::uint64_t id = text_entry ? issue_text_entry_request(state.host_requests, "abc", 8)
                                      : host_accept_vm_request(state, runtime, dialog_of_shape(shape)).id;
  (void)complete_dialog_request(state.host_requests, runtime, id, json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  // Both leading bytes are required on every route, even those that ignore the second; exactly two
  // bytes leave an empty JSON text.
  if (bytes.size() < 2) return 0;
  // A view into the input, not a copy: it has a length but no terminating zero.
  const std::string_view json(reinterpret_cast<const char*>(bytes.data()) + 2, bytes.size() - 2);
  switch (bytes[0] % 4) {
    case 0: {
      TranslationState state;
      (void)load_translation_overlay_text(state, json);
      break;
    }
    case 1: translation(json); break;
    case 2: dialog(bytes[1], json, false); break;
    default: dialog(bytes[1], json, true); break;
  }
  return 0;
}
