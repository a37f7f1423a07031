// The exported C functions of the session family. Every export runs inside a guard that turns any
// exception into -11 and "internal panic in the Quillmere host"; nothing crosses the C interface.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "platform/sync/oneshot.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/host/src/font_commands.hpp"
#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-audio/src/audio_output.hpp"
#include "quillmere-hexaplume/src/diagnostics.hpp"
#include "quillmere-hexaplume/src/session_boot.hpp"
#include "quillmere-hexaplume/src/engine_command.hpp"
#include "quillmere-hexaplume/src/session.hpp"
#include "quillmere-hexaplume/src/status.hpp"

namespace quillmere::hexaplume {

// The build description; the plugin table will carry this same pointer.
constinit const char kVersionText[] = "Quillmere engine " QUILLMERE_VERSION_STRING " (host interface 1)";

namespace {

// Noexcept because both guards call this from inside their catch block, where a second exception
// would leave a noexcept function and end the process.
void note_failure(std::string_view message) noexcept {
  try {
    set_last_error(message);
  } catch (...) {
    // No memory for the text: the previous last error stays.
  }
}

// Runs the body and returns its result, or `on_panic` when it throws. R is spelled out at each
// call because it cannot be deduced from an argument such as nullptr or a status constant that
// must first convert to it. The panic text goes to the last error, so the host can tell an
// internal failure from an ordinary refusal.
template <typename R, typename Body>
R guarded(R on_panic, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    note_failure(kExportPanic);
    return on_panic;
  }
}

// The guard for exports without a return value: the last error is the one trace a caught exception
// leaves.
template <typename Body>
void guarded_void(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    note_failure(kExportPanic);
  }
}

// Sends the command that `make` builds around a fresh reply sender and waits for the reply. None when
// the engine thread is gone or stopped before replying.
template <typename Reply, typename Make>
std::optional<Reply> send_and_wait(SessionHandle& handle, Make&& make) {
  // The sender travels inside the command and the receiver stays on this stack. `make` runs right
  // here, once, before the wait begins, so callers' lambdas may capture their arguments by
  // reference and move from them. The calling thread then blocks until the reply comes or the
  // sender is dropped.
  auto [sender, receiver] = platform::sync::make_oneshot<Reply>();
  if (!handle.commands.send(make(std::move(sender)))) return std::nullopt;
  return receiver.wait();
}

// The status of a waiting export whose command carries a status reply.
template <typename Make>
std::int32_t wait_for_status(SessionHandle& handle, Make&& make) {
  // Two layers come back. The outer optional is empty when no reply arrived; the inner expected
  // holds the engine's own verdict. They must be tested in that order, since the inner one exists
  // only when the outer one does.
  std::optional<StatusReply> reply = send_and_wait<StatusReply>(handle, std::forward<Make>(make));
  if (!reply) {
    set_last_error(kEngineThreadStopped);
    return HXMVK_ENGINE_STOPPED;
  }
  // The engine's failure text is stored from the calling thread, after the wait, and its code is
  // returned unchanged.
  if (!*reply) {
    set_last_error(reply->error().message);
    return reply->error().code;
  }
  return HXMVK_OK;
}

// Gives -2 with the text for it. The exports that return nothing call it just for that text and
// drop the code.
std::int32_t refuse_null_handle() {
  set_last_error(kInvalidHandle);
  return HXMVK_INVALID_HANDLE;
}

// The host's status slot is optional and unsigned, so negative codes arrive as their two's
// complement: -11 is stored as 4294967285.
void write_status(std::uint32_t* status_out, std::int32_t status) {
  if (status_out) *status_out = static_cast<std::uint32_t>(status);
}

// Sizes and counts leave through a signed 32-bit return value whose negative half means failure,
// so they are capped here rather than allowed to wrap below zero.
constexpr std::size_t kMaxReturnedSize = std::numeric_limits<std::int32_t>::max();

// A text's length plus one, as the exports that size the caller's buffer report it.
std::int32_t needed_size(const std::string& text) {
  // The cap is applied before the one is added, so the sum cannot pass the 32-bit limit. An empty
  // text needs 1, "abc" needs 4, and a text of 2147483647 bytes or more reports 2147483647.
  return static_cast<std::int32_t>(std::min(text.size(), kMaxReturnedSize - 1) + 1);
}

// The longest prefix of `text` that fits `capacity` bytes before a NUL and ends on a character boundary.
std::size_t utf8_prefix_fitting(const std::string& text, std::size_t capacity) {
  // `capacity` must be at least 1, or the subtraction wraps. Bytes of the form 10xxxxxx continue a
  // character, so the cut steps back while the first byte left out is one of them. For "aé" (3
  // bytes) and capacity 3, n starts at 2, byte 2 is a continuation, and n drops to 1: only "a" is
  // kept. When the whole text fits, n equals its size and the loop does not run.
  std::size_t n = std::min(capacity - 1, text.size());
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Writes `length` + 1 bytes, so each caller must first have made sure that the destination is
// larger than `length`.
void copy_with_nul(const std::string& text, std::size_t length, char* dst) {
  std::memcpy(dst, text.data(), length);
  dst[length] = '\0';
}

// A host text: none for NULL, else the text when it is UTF-8 (an error otherwise).
enum class HostText : std::uint8_t { Null, Invalid, Valid };
// Null is tested first because the validity check reads the text up to its NUL. An empty string
// counts as Valid, so exports that need a non-empty text also test the first byte themselves.
HostText classify_host_text(const char* text) {
  if (!text) return HostText::Null;
  return quillmere::platform::text::is_valid_utf8(text) ? HostText::Valid : HostText::Invalid;
}

// A font path argument: absent when NULL, empty or not UTF-8 (which clears the font).
std::optional<std::string> optional_font_path(const char* path) {
  // The order matters: `*path` is read only once the classification has ruled out null.
  if (classify_host_text(path) != HostText::Valid || !*path) return std::nullopt;
  return std::string(path);
}

// The rule of the exports that size the caller's buffer: the text with its NUL only when it fits whole,
// and its length plus one either way.
std::int32_t copy_sized_text(const std::string& text, char* dst, std::size_t dst_len) {
  // The comparison is strict to leave room for the NUL. For "abc", a `dst_len` of 3 writes nothing
  // and returns 4, while 4 copies the text and also returns 4. A host can therefore call with a
  // null buffer, allocate the returned size and call again. A buffer that is too small is left
  // untouched, not cut short.
  if (dst && dst_len > text.size()) copy_with_nul(text, text.size(), dst);
  return needed_size(text);
}

}  // namespace
}  // namespace quillmere::hexaplume

using namespace quillmere::hexaplume;

extern "C" {

// The same number stands as text in kVersionText ("host interface 1"); the two have to change
// together.
HXMVK_EXPORT int32_t hxmvk_abi_version(void) noexcept { return 1; }

// Points to static storage, so the host may keep the pointer and must not free it.
HXMVK_EXPORT const char* hxmvk_version(void) noexcept { return kVersionText; }

HXMVK_EXPORT SessionHandle* hxmvk_create(const EngineConfig* config, uint32_t* status_out) noexcept {
  return guarded<SessionHandle*>(nullptr, [&]() -> SessionHandle* {
    // Written first, so even a panic below leaves a failure status rather than whatever was there.
    write_status(status_out, HXMVK_PANIC);
    // Every refusal below takes this path, so the last error, the status slot and the null result
    // always agree. It replaces the panic status written above.
    auto fail = [&](const CommandFailure& failure) -> SessionHandle* {
      set_last_error(failure.message);
      write_status(status_out, failure.code);
      return nullptr;
    };
    auto session_config = validate_engine_config(config);
    if (!session_config) return fail(session_config.error());
    // Runs only with a validated configuration, which is moved into the session. A failed start
    // arrives as a CommandFailure, just like a failed validation.
    auto handle = start_engine_session(std::move(*session_config), SessionOptions{.boot = boot_engine_from_create});
    if (!handle) return fail(handle.error());
    write_status(status_out, HXMVK_OK);
    // Ownership passes to the host here. The handle stays alive until the host gives it back
    // through hxmvk_destroy.
    return handle->release();
  });
}

HXMVK_EXPORT void hxmvk_destroy(SessionHandle* handle) noexcept {
  // Takes back the ownership that hxmvk_create released. The pointer must not be used by any
  // thread afterwards, nor passed here twice.
  guarded_void([&] { destroy_session(std::unique_ptr<SessionHandle>(handle)); });
}

HXMVK_EXPORT int32_t hxmvk_step(SessionHandle* handle, uint64_t host_clock_ns) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&] {
    if (!handle) return refuse_null_handle();
    // Blocks the host until the engine thread has answered this step, so a step's failure is
    // reported by the call that asked for it.
    return wait_for_status(*handle, [&](StatusReplySender reply) {
      return EngineCommand(command::Step{host_clock_ns, std::move(reply)});
    });
  });
}

HXMVK_EXPORT void hxmvk_barrier(SessionHandle* handle) noexcept {
  // Waits for an empty reply whose arrival is the whole message. With a gone engine thread it
  // returns without setting the last error.
  guarded_void([&] {
    if (!handle) {
      refuse_null_handle();
      return;
    }
    // A closed channel or a dropped reply means the engine thread is gone: nothing is left to wait for.
    (void)send_and_wait<std::monostate>(*handle, [](quillmere::platform::sync::OneShotSender<std::monostate> reply) {
      return EngineCommand(command::Barrier{std::move(reply)});
    });
  });
}

HXMVK_EXPORT void hxmvk_set_paused(SessionHandle* handle, int32_t paused) noexcept {
  // Sends and returns without waiting, so the engine may take up the change after this call has
  // ended. The flag is passed on as it came.
  guarded_void([&] {
    if (!handle) {
      refuse_null_handle();
      return;
    }
    (void)handle->commands.send(command::SetPaused{paused});  // a gone engine thread is not reported
  });
}

HXMVK_EXPORT int32_t hxmvk_request_close(SessionHandle* handle) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&] {
    if (!handle) return refuse_null_handle();
    return wait_for_status(*handle, [](StatusReplySender reply) {
      return EngineCommand(command::RequestClose{std::move(reply)});
    });
  });
}

HXMVK_EXPORT int32_t hxmvk_copy_frame(SessionHandle* handle, uint8_t* dst, size_t dst_len, int32_t* width,
                                      int32_t* height, uint64_t* token) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    if (!handle) return refuse_null_handle();
    // This refusal sets no last error, and it comes before `*token` is read below.
    if (!width || !height || !token) return HXMVK_BAD_ARGUMENT;
    // `token` works both ways: on entry it is the id of the last frame the host copied, on return
    // from a successful copy the id of the new one. The result is 1 for a copy, 0 for nothing new
    // and negative for a failure.
    const std::uint64_t last = *token;
    auto slot = handle->shared->frame.lock();
    // Id 0 means that no frame has been published yet. In that case width and height are left as
    // the host passed them.
    if (!slot || (*slot)->id == 0) return 0;
    const PublishedFrame& frame = **slot;
    *width = static_cast<int32_t>(frame.width);
    *height = static_cast<int32_t>(frame.height);
    // Pixels handed out by a swap are not this frame's any more: there is nothing newer to copy.
    if (frame.id == last || frame.handed_out) return 0;
    // Width and height are already written by now, so a host can learn the size from a refused
    // call. The token is not yet advanced, so a second call with a large enough buffer can still
    // get the frame.
    if (!dst || dst_len < frame.pixels.size()) return HXMVK_BAD_ARGUMENT;
    // The copy runs while `slot` still holds the lock, so the pixels and the id written to the
    // token belong to the same frame.
    std::memcpy(dst, frame.pixels.data(), frame.pixels.size());
    *token = frame.id;
    return 1;
  });
}

HXMVK_EXPORT int32_t hxmvk_poll_event(SessionHandle* handle, uint32_t* kind, uint64_t* id, int32_t* value, char* text,
                                      size_t text_len) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    if (!handle) return refuse_null_handle();
    // Checked before anything is taken from the queue, so a bad call does not cost the host an
    // event.
    if (!kind || !id || !value) return HXMVK_BAD_ARGUMENT;
    std::optional<HostEvent> event;
    // The queue's lock lives only as long as this if statement. The event is moved out under it
    // and copied to the host after it is released. Events leave oldest first, one per call.
    if (auto queue = handle->shared->events.lock(); queue && !(*queue)->empty()) {
      event = std::move((*queue)->front());
      (*queue)->pop_front();
    }
    if (!event) return 0;
    *kind = event->kind;
    *id = event->id;
    *value = event->value;
    // The event has already left the queue, so a text that is too long is cut on a character
    // boundary instead of being refused: there would be nothing to ask for again. With a null or
    // zero-sized buffer the event is still consumed and its text dropped.
    if (text && text_len != 0) copy_with_nul(event->text, utf8_prefix_fitting(event->text, text_len), text);
    return 1;
  });
}

HXMVK_EXPORT int32_t hxmvk_current_line(SessionHandle* handle, char* speaker, size_t speaker_len, char* text,
                                        size_t text_len) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    if (!handle) return refuse_null_handle();
    CurrentLine line;
    // Takes a copy under the lock, so speaker and text come from the same line. Without the lock
    // both stay empty and the call returns 1.
    if (auto slot = handle->shared->current_line.lock()) line = **slot;
    // Only the text's size is returned, so a speaker that does not fit becomes an empty string,
    // which keeps the host from reading a name left over from an earlier line. A text that does
    // not fit leaves its buffer as it was, and the return value says how much room it needs.
    if (speaker && speaker_len > line.speaker.size()) {
      copy_with_nul(line.speaker, line.speaker.size(), speaker);
    } else if (speaker && speaker_len != 0) {
      speaker[0] = '\0';
    }
    if (text && text_len > line.text.size()) copy_with_nul(line.text, line.text.size(), text);
    return needed_size(line.text);
  });
}

HXMVK_EXPORT void hxmvk_info(SessionHandle* handle, EngineInfo* out) noexcept {
  guarded_void([&] {
    if (!handle) {
      refuse_null_handle();
      return;
    }
    if (!out) return;
    // Starts as zeros, which is what the host gets while the engine has published no information.
    EngineInfo info{};
    if (auto slot = handle->shared->engine_info.lock(); slot && **slot) info = ***slot;
    info.reserved[0] = 0;
    info.reserved[1] = 0;
    std::memcpy(out, &info, sizeof info);
  });
}

HXMVK_EXPORT int32_t hxmvk_input(SessionHandle* handle, int32_t kind, int32_t code, float x, float y,
                                 float z) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    if (!handle) return refuse_null_handle();
    // Accepts kinds 1 to 8 with one comparison. Subtracting in unsigned arithmetic turns 0 into
    // 4294967295, and negative kinds also become huge, so both fail the test.
    const bool known_kind = static_cast<std::uint32_t>(kind) - 1u < 8u;
    if (!known_kind || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
      set_last_error("invalid input");
      return HXMVK_BAD_ARGUMENT;
    }
    // Filled by position, in HostInput's field order and not the export's: `code` goes between `y`
    // and `z`.
    const HostInput input{static_cast<std::uint32_t>(kind), x, y, code, z};
    // Success means that the input was queued, not that the engine has handled it.
    if (!handle->commands.send(command::Input{input})) {
      set_last_error(kEngineThreadStopped);
      return HXMVK_ENGINE_STOPPED;
    }
    return HXMVK_OK;
  });
}

HXMVK_EXPORT void hxmvk_mix_audio(float* buffer, uint32_t frames) noexcept {
  if (!buffer || frames == 0) return;
  // Each frame is two floats. The count is widened before the doubling, because in 32 bits
  // 2147483648 frames would double to 0.
  const std::size_t count = std::size_t{frames} * 2;
  try {
    quillmere::audio::mix_audio_into_host_buffer(buffer, count);
  } catch (...) {
    // Overwrites the whole buffer with silence, so a half-finished mix is not left in it. What the
    // host had in the buffer goes too, and no last error is set.
    std::fill(buffer, buffer + count, 0.0f);
  }
}

HXMVK_EXPORT int32_t hxmvk_copy_text_layout_json(SessionHandle* handle, uint64_t* out_sequence, char* dst,
                                                 size_t dst_len) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    // -1, not -2, for a null handle: hosts of this export have always tested for -1.
    if (!handle) {
      set_last_error(kInvalidHandle);
      return -1;
    }
    return handle->shared->text_layout.copy(out_sequence, dst, dst_len);
  });
}

HXMVK_EXPORT int32_t hxmvk_request_payload(SessionHandle* handle, uint64_t request_id, char* dst,
                                           size_t dst_len) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    if (!handle) return refuse_null_handle();
    std::optional<std::optional<std::string>> reply = send_and_wait<std::optional<std::string>>(
        *handle, [&](quillmere::platform::sync::OneShotSender<std::optional<std::string>> sender) {
          return EngineCommand(command::RequestPayload{request_id, std::move(sender)});
        });
    // An unknown id and a gone engine thread both give 0 without an error.
    if (!reply || !*reply) return 0;
    // The size includes the NUL, so an empty payload returns 1 and stays distinct from the 0
    // above.
    return copy_sized_text(**reply, dst, dst_len);
  });
}

HXMVK_EXPORT int32_t hxmvk_complete_request(SessionHandle* handle, uint64_t request_id, int32_t status,
                                            const char* answer) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    if (!handle) return refuse_null_handle();
    if (classify_host_text(answer) == HostText::Invalid) {
      set_last_error("answer is not UTF-8");
      return HXMVK_BAD_ARGUMENT;
    }
    // Keeps a missing answer apart from an empty one: null sends no text, "" sends a text of
    // length zero.
    std::optional<std::string> text;
    if (answer) text.emplace(answer);
    return wait_for_status(*handle, [&](StatusReplySender reply) {
      return EngineCommand(command::CompleteRequest{request_id, status, std::move(text), std::move(reply)});
    });
  });
}

HXMVK_EXPORT int32_t hxmvk_add_font_dir(SessionHandle* handle, const char* folder) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    if (!handle) return refuse_null_handle();
    // Refuses by code alone, without setting the last error. OK further down says only that the
    // argument was acceptable, not that the folder was found or read.
    if (classify_host_text(folder) != HostText::Valid || !*folder) return HXMVK_BAD_ARGUMENT;
    (void)handle->commands.send(command::AddFontDir{std::string(folder)});  // a gone engine is not reported
    return HXMVK_OK;
  });
}

HXMVK_EXPORT int32_t hxmvk_set_custom_font(SessionHandle* handle, const char* path, int32_t face_index) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    if (!handle) return refuse_null_handle();
    // A path that is not UTF-8 is not refused here, unlike in hxmvk_add_font_dir: it reaches the
    // engine as no path.
    return wait_for_status(*handle, [&](StatusReplySender reply) {
      return EngineCommand(command::SetCustomFont{optional_font_path(path), face_index, std::move(reply)});
    });
  });
}

HXMVK_EXPORT int32_t hxmvk_set_custom_font_policy(SessionHandle* handle, const char* policy) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    if (!handle) return refuse_null_handle();
    if (classify_host_text(policy) == HostText::Invalid) return HXMVK_BAD_ARGUMENT;
    // The text is parsed on the calling thread and only the resulting byte is sent. A null policy
    // is parsed like an empty one.
    const std::uint8_t byte = quillmere::app::parse_custom_font_policy(policy ? policy : "");
    (void)handle->commands.send(command::SetCustomFontPolicy{byte});
    return HXMVK_OK;
  });
}

HXMVK_EXPORT int32_t hxmvk_set_translation_font(SessionHandle* handle, const char* path,
                                                int32_t face_index) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    if (!handle) return refuse_null_handle();
    return wait_for_status(*handle, [&](StatusReplySender reply) {
      return EngineCommand(command::SetTranslationFont{optional_font_path(path), face_index, std::move(reply)});
    });
  });
}

HXMVK_EXPORT int32_t hxmvk_set_target_language(SessionHandle* handle, const char* language) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    if (!handle) return refuse_null_handle();
    if (classify_host_text(language) == HostText::Invalid) return HXMVK_BAD_ARGUMENT;
    // Stays empty when the host passes null or a text that trims to nothing. Otherwise it owns a
    // copy, which it must, since this export does not wait and the host may free its string before
    // the engine reads the command.
    std::optional<std::string> tag;
    if (language)
      if (const std::string_view trimmed = quillmere::app::trim_white_space(language); !trimmed.empty())
        tag.emplace(trimmed);
    (void)handle->commands.send(command::SetTargetLanguage{std::move(tag)});
    return HXMVK_OK;
  });
}

HXMVK_EXPORT int32_t hxmvk_configure_translation(SessionHandle* handle, int32_t enabled, int32_t dynamic,
                                                 uint64_t generation) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    if (!handle) return refuse_null_handle();
    return wait_for_status(*handle, [&](StatusReplySender reply) {
      return EngineCommand(command::ConfigureTranslation{
          translation_switches_from_export(enabled, dynamic, generation), std::move(reply)});
    });
  });
}

HXMVK_EXPORT int32_t hxmvk_load_translation_overlay(SessionHandle* handle, const char* path) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    if (!handle) return refuse_null_handle();
    if (classify_host_text(path) != HostText::Valid || !*path) {
      set_last_error("missing overlay path");
      return HXMVK_BAD_ARGUMENT;
    }
    using Loaded = std::expected<std::uint64_t, CommandFailure>;
    // Written out instead of using wait_for_status because a successful reply carries a number to
    // return.
    std::optional<Loaded> reply =
        send_and_wait<Loaded>(*handle, [&](quillmere::platform::sync::OneShotSender<Loaded> sender) {
          return EngineCommand(command::LoadTranslationOverlay{std::string(path), std::move(sender)});
        });
    if (!reply) {
      set_last_error(kEngineThreadStopped);
      return HXMVK_ENGINE_STOPPED;
    }
    if (!*reply) {
      set_last_error((*reply).error().message);
      return (*reply).error().code;
    }
    // Capped before the cast, so a reply of 3000000000 returns 2147483647 instead of a negative
    // value that would read as a failure. Zero is a success here.
    return static_cast<int32_t>(std::min<std::uint64_t>(**reply, kMaxReturnedSize));
  });
}

HXMVK_EXPORT int32_t hxmvk_copy_translation_request(SessionHandle* handle, char* dst, size_t dst_len) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    if (!handle) return refuse_null_handle();
    std::string request;
    // Reads without removing, so asking for the size first and for the text afterwards works. The
    // request may change between the two calls, so the second result has to be checked against the
    // buffer again.
    if (auto slot = handle->shared->translation_request.lock()) request = **slot;
    // No request gives 0, not the 1 that copy_sized_text would return for an empty text, so a host
    // can poll on the return value alone.
    if (request.empty()) {
      if (dst && dst_len != 0) dst[0] = '\0';
      return 0;
    }
    return copy_sized_text(request, dst, dst_len);
  });
}

HXMVK_EXPORT int32_t hxmvk_submit_translation(SessionHandle* handle, const char* json) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    if (!handle) return refuse_null_handle();
    // Null and malformed text share a code but not a message. An empty string passes and is left
    // for the engine to judge.
    switch (classify_host_text(json)) {
      case HostText::Null: set_last_error("missing translation JSON"); return HXMVK_BAD_ARGUMENT;
      case HostText::Invalid: set_last_error("translation JSON is not UTF-8"); return HXMVK_BAD_ARGUMENT;
      case HostText::Valid: break;
    }
    return wait_for_status(*handle, [&](StatusReplySender reply) {
      return EngineCommand(command::SubmitTranslation{std::string(json), std::move(reply)});
    });
  });
}

HXMVK_EXPORT int32_t hxmvk_diagnostics(SessionHandle* handle, char* dst, size_t dst_len) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    if (!handle) return refuse_null_handle();
    // A gone engine thread gives the empty text, not a failure.
    return copy_sized_text(session_diagnostics_text(*handle).value_or(std::string()), dst, dst_len);
  });
}

HXMVK_EXPORT int32_t hxmvk_diagnostics_json(SessionHandle* handle, int32_t redacted, char* dst,
                                            size_t dst_len) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&]() -> int32_t {
    if (!handle) return refuse_null_handle();
    return copy_sized_text(request_diagnostics_json(*handle, redacted != 0), dst, dst_len);
  });
}

// Holds the text of the last failure that set one. Some refusals above return a code without
// touching it, so the text may belong to an earlier call, and the return code has to be judged
// first.
HXMVK_EXPORT const char* hxmvk_last_error(void) noexcept {
  return guarded<const char*>("", [] { return last_error(); });
}

}  // extern "C"
