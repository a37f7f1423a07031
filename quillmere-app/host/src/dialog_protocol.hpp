#pragma once
// The dialogs the host shows for the game: the request document the host fetches by id, and the
// host's answers (a JSON answer document, or a bare integer status for plain requests), fitted to the
// dialog's limits and handed to the waiting VM thread. Engine thread only.
//
// A bad answer from the host never ends the game: it fails with a recoverable mark and the request
// stays pending for another answer. A request whose VM thread is gone is forgotten, since nothing can
// ever complete it and it would stop the ticks for good.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/state/src/host_request_store.hpp"
#include "quillmere-app/host/src/host_seams.hpp"

namespace quillmere::app {

// A failed completion: the text the host sees, and whether the session goes on after it.
struct HostRequestFailure {
  std::string text;
  bool recoverable = false;
  friend bool operator==(const HostRequestFailure&, const HostRequestFailure&) = default;
};
using CompletionResult = std::expected<void, HostRequestFailure>;

// "input" (both input shapes), "segmented", "select" or "date".
[[nodiscard]] std::string_view dialog_type_name(const vm::UserDialogRequest& request);
// The compact request document of a dialog.
[[nodiscard]] std::string dialog_request_document(const vm::UserDialogRequest& request);
// The compact request document of the runtime's text-entry request ("max_bytes" counts characters).
[[nodiscard]] std::string text_entry_request_document(std::string_view current_text, std::uint64_t char_limit);
// Stores the text-entry request under a fresh id in the store's slot and queues its kind-5 "input"
// event; returns the id.
std::uint64_t issue_text_entry_request(HostRequestStore& store, std::string_view current_text,
                                       std::uint64_t char_limit);

// The request document of the pending text-entry request or dialog `id`; nothing for any other id.
[[nodiscard]] std::optional<std::string> dialog_request_payload(const HostRequestStore& store, std::uint64_t id);

// The host's JSON answer to a dialog or to the text-entry request.
[[nodiscard]] CompletionResult complete_dialog_request(HostRequestStore& store, HostRuntimeSeam& runtime,
                                                       std::uint64_t id, std::string_view answer);
// The host's integer status for a plain request (message, confirmation, file wait).
[[nodiscard]] CompletionResult complete_numeric_request(HostRequestStore& store, HostRuntimeSeam& runtime,
                                                        std::uint64_t id, std::int32_t status);

// The four texts of a date answer, each cut to 10 Shift_JIS bytes.
[[nodiscard]] std::vector<std::string> fit_date_field_texts(const std::vector<std::string>& texts);

}  // namespace quillmere::app
