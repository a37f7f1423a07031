// The exported C functions of the session family. Every export runs inside a guard that turns any
// exception into -11 and "internal panic in the Quillmere host"; nothing crosses the C interface.

#include <memory>
#include <optional>
#include <utility>

#include "platform/sync/oneshot.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/session_boot.hpp"
#include "quillmere-hexaplume/src/engine_command.hpp"
#include "quillmere-hexaplume/src/session.hpp"
#include "quillmere-hexaplume/src/status.hpp"

namespace quillmere::hexaplume {

// The build description; the plugin table will carry this same pointer.
constinit const char kVersionText[] = "Quillmere engine " QUILLMERE_VERSION_STRING " (host interface 1)";

namespace {

void note_failure(std::string_view message) noexcept {
  try {
    set_last_error(message);
  } catch (...) {
    // No memory for the text: the previous last error stays.
  }
}

template <typename R, typename Body>
R guarded(R on_panic, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    note_failure(kExportPanic);
    return on_panic;
  }
}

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
  auto [sender, receiver] = platform::sync::make_oneshot<Reply>();
  if (!handle.commands.send(make(std::move(sender)))) return std::nullopt;
  return receiver.wait();
}

// The status of a waiting export whose command carries a status reply.
template <typename Make>
std::int32_t wait_for_status(SessionHandle& handle, Make&& make) {
  std::optional<StatusReply> reply = send_and_wait<StatusReply>(handle, std::forward<Make>(make));
  if (!reply) {
    set_last_error(kEngineThreadStopped);
    return HXMVK_ENGINE_STOPPED;
  }
  if (!*reply) {
    set_last_error(reply->error().message);
    return reply->error().code;
  }
  return HXMVK_OK;
}

std::int32_t refuse_null_handle() {
  set_last_error(kInvalidHandle);
  return HXMVK_INVALID_HANDLE;
}

void write_status(std::uint32_t* status_out, std::int32_t status) {
  if (status_out) *status_out = static_cast<std::uint32_t>(status);
}

}  // namespace
}  // namespace quillmere::hexaplume

using namespace quillmere::hexaplume;

extern "C" {

HXMVK_EXPORT int32_t hxmvk_abi_version(void) noexcept { return 1; }

HXMVK_EXPORT const char* hxmvk_version(void) noexcept { return kVersionText; }

HXMVK_EXPORT SessionHandle* hxmvk_create(const EngineConfig* config, uint32_t* status_out) noexcept {
  return guarded<SessionHandle*>(nullptr, [&]() -> SessionHandle* {
    // Written first, so even a panic below leaves a failure status rather than whatever was there.
    write_status(status_out, HXMVK_PANIC);
    auto fail = [&](const CommandFailure& failure) -> SessionHandle* {
      set_last_error(failure.message);
      write_status(status_out, failure.code);
      return nullptr;
    };
    auto session_config = validate_engine_config(config);
    if (!session_config) return fail(session_config.error());
    auto handle = start_engine_session(std::move(*session_config), SessionOptions{.boot = boot_engine_from_create});
    if (!handle) return fail(handle.error());
    write_status(status_out, HXMVK_OK);
    return handle->release();
  });
}

HXMVK_EXPORT void hxmvk_destroy(SessionHandle* handle) noexcept {
  guarded_void([&] { destroy_session(std::unique_ptr<SessionHandle>(handle)); });
}

HXMVK_EXPORT int32_t hxmvk_step(SessionHandle* handle, uint64_t host_clock_ns) noexcept {
  return guarded<int32_t>(HXMVK_PANIC, [&] {
    if (!handle) return refuse_null_handle();
    return wait_for_status(*handle, [&](StatusReplySender reply) {
      return EngineCommand(command::Step{host_clock_ns, std::move(reply)});
    });
  });
}

HXMVK_EXPORT void hxmvk_barrier(SessionHandle* handle) noexcept {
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

HXMVK_EXPORT const char* hxmvk_last_error(void) noexcept {
  return guarded<const char*>("", [] { return last_error(); });
}

}  // extern "C"
