#pragma once
// Copies the engine's outputs into the shared slots after start-up, after commands that change them and
// after a new fault; and keeps the document of the last fault. Engine thread only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/system/src/capture_text.hpp"
#include "quillmere-hexaplume/src/session_runtime.hpp"
#include "quillmere-hexaplume/src/session_shared.hpp"

namespace quillmere::hexaplume {

// Frame (only a new id), events (moved out of the runtime), current line (only when changed),
// translation request, text layout and EngineInfo, each slot locked on its own; poisoned slots are skipped.
void publish_engine_outputs(SessionRuntime& runtime, SessionShared& shared, std::uint64_t steps_received,
                            bool faulted);

// What `swap_published_frame` did: no frame yet, the caller already has the frame (or its pixels were
// handed out), or the caller's buffer and the slot's were exchanged.
struct FrameSwap {
  enum class State : std::uint8_t { None, Same, Swapped };
  State state = State::None;
  std::uint64_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Hands the published frame's pixels to the caller by exchanging buffers, instead of copying them: the
// slot keeps the caller's old buffer, marked handed out, until the next publish. Any thread.
[[nodiscard]] FrameSwap swap_published_frame(SessionShared& shared, std::vector<std::uint8_t>& buffer,
                                             std::uint64_t last_id);

// Replaces the published translation request when the runtime's differs.
void publish_translation_request(SessionRuntime& runtime, SessionShared& shared);

// execution.stepCount becomes the session's count when that is not 0 and the document has no count
// above 0 of its own.
void apply_step_count(Json& document, std::uint64_t steps_received);

// The member `key` of `parent` as an object: created when missing, replaced when of another kind.
Json& object_member(Json& parent, const char* key);

// The compact text, or "{}" when the document cannot be written.
[[nodiscard]] std::string dump_or_empty_object(const Json& document);

}  // namespace quillmere::hexaplume
