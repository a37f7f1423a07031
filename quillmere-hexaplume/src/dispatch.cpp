/*
 * Carries out one engine command against the runtime and tells two parties how it went. The host
 * gets its answer through the reply sender inside the command, while the caller gets a
 * DispatchOutcome whose error text reports a failure of the engine itself. A session that already
 * has a fault refuses or drops the commands that would change the runtime, yet still answers
 * diagnostics, request payloads and barriers. Where a command can raise a translation request,
 * that is published before the reply goes out, so a host woken by the reply finds it in place.
 */
#include "quillmere-hexaplume/src/dispatch.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "quillmere-hexaplume/src/publish.hpp"

namespace quillmere::hexaplume {
namespace {

// A bad or late answer from the host leaves its request pending for another answer, and a burst of input
// that overflows the queue only loses that input, so none of these may end the game.
constexpr std::array<std::string_view, 7> kRecoverableTexts = {
    "invalid/stale surface",
    "unknown/stale request",
    "non-monotonic host clock",
    "dialog request needs a JSON response",
    "unknown or cancelled host request",
    "dialog response is not JSON",
    "input queue capacity exceeded",
};

// Joins the lambdas below into one visitor, with the overload chosen by the command's type. None
// of them is generic, so a new command type without its own lambda does not compile.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Only reads the result and copies its text into the reply, whereas outcome_of consumes it. A
// handler that needs both must therefore send the reply first.
StatusReply status_of(const EngineResult<void>& result) {
  if (result) return {};
  return std::unexpected(command_error_reply(result.error()));
}

DispatchOutcome outcome_of(EngineResult<void> result) {
  if (result) return {};
  return std::unexpected(std::move(result).error());
}

// The document that answers DiagnosticsJson: the engine's state with the session's own counters, logs
// and fault laid over it.
std::string diagnostics_document(SessionRuntime& runtime, SessionShared& shared, bool redacted,
                                 const std::optional<std::string>& fault, std::uint64_t steps_received) {
  Json document = runtime.engine_state_json(redacted);
  if (!document.is_object()) document = Json::object();
  apply_step_count(document, steps_received);
  Json& fault_context = object_member(document, "faultContext");
  fault_context["recentLogs"] = recent_logs_snapshot(shared);
  if (fault) {
    // The code recorded with the status wins; the one derived from the fault text serves only when
    // no status is stored or its slot cannot be locked.
    std::int32_t code = classify_engine_error(*fault);
    if (auto status = shared.last_status.lock(); status && **status) code = (**status)->code;
    object_member(document, "capture")["status"] = "fault_cached";
    object_member(document, "execution")["phase"] = "faulted";
    fault_context["lastErrorCode"] = code;
    fault_context["lastErrorMessage"] = app::redact_capture_text(*fault, kLogLineBytes);
  }
  app::truncate_capture_json(document);
  return dump_or_empty_object(document);
}

}  // namespace

bool is_recoverable_failure(std::string_view message) {
  for (std::string_view text : kRecoverableTexts)
    if (message.find(text) != std::string_view::npos) return true;
  return false;
}

// Carries the fixed stopped code instead of one classified from the fault, so the host can tell a
// refusal from the failure that caused it. The first fault's text is quoted in the message.
CommandFailure session_failed_error(const std::optional<std::string>& fault) {
  return CommandFailure{
      fmt::format("the session failed ({}); only diagnostics and shutdown remain", fault ? *fault : "unknown"),
      HXMVK_ENGINE_STOPPED};
}

CommandFailure command_error_reply(std::string_view failure) {
  return CommandFailure{std::string(failure), classify_engine_error(failure)};
}

// A command type that is not listed answers false. Unlike the visitor below, the compiler does not
// point out a new command here, so one that changes outputs has to be added by hand.
bool republishes_outputs(const EngineCommand& command) {
  return std::holds_alternative<command::Step>(command) || std::holds_alternative<command::SetPaused>(command) ||
         std::holds_alternative<command::RequestClose>(command) ||
         std::holds_alternative<command::CompleteRequest>(command) ||
         std::holds_alternative<command::SetCustomFont>(command) ||
         std::holds_alternative<command::SetCustomFontPolicy>(command) ||
         std::holds_alternative<command::LoadTranslationOverlay>(command) ||
         std::holds_alternative<command::ConfigureTranslation>(command) ||
         std::holds_alternative<command::SubmitTranslation>(command);
}

// Takes the command by value because the handlers use its reply sender and data in place. An error
// return passes the engine's failure text on; an empty return means there is nothing to report to
// the caller, even if the host was sent an error.
DispatchOutcome dispatch_engine_command(SessionRuntime& runtime, SessionShared& shared, EngineCommand command,
                                        const std::optional<std::string>& fault, std::uint64_t& steps_received) {
  const bool faulted = fault.has_value();
  // Refused while faulted: commands with a status reply get the fault, the others are dropped.
  const auto refuse = [&](StatusReplySender& reply) {
    reply.send(std::unexpected(session_failed_error(fault)));
    // A refusal counts as a success for the caller, since the fault is already known and must not
    // be reported a second time.
    return DispatchOutcome{};
  };
  return std::visit(
      Overloaded{
          [&](command::Input& c) -> DispatchOutcome {
            // Input has no reply sender, so it is dropped without a word once the session has
            // failed.
            if (faulted) return {};
            // Held in a named variable so that it lives until the runtime call has returned; an
            // unnamed temporary would be gone before the call.
            const auto context = runtime.install_command_context();
            return outcome_of(runtime.host_input(c.input));
          },
          [&](command::Step& c) -> DispatchOutcome {
            if (faulted) return refuse(c.reply);
            // Counted before the step runs, so a failing step is included while a refused one is
            // not. After 5 good steps and one that fails the count is 6, and it stays there.
            ++steps_received;
            EngineResult<void> result = runtime.host_step(c.host_clock_ns);
            publish_translation_request(runtime, shared);
            // The reply is sent from the intact result; the next line moves the error text out of
            // it.
            c.reply.send(status_of(result));
            return outcome_of(std::move(result));
          },
          [&](command::SetPaused& c) -> DispatchOutcome {
            if (faulted) return {};
            const auto context = runtime.install_command_context();
            return outcome_of(runtime.host_set_paused(c.paused));
          },
          [&](command::RequestClose& c) -> DispatchOutcome {
            if (faulted) return refuse(c.reply);
            // The inner lambda limits the command context to the runtime call, so it has ended
            // before the reply wakes the host.
            EngineResult<void> result = [&] {
              const auto context = runtime.install_command_context();
              return runtime.host_request_close();
            }();
            c.reply.send(status_of(result));
            return outcome_of(std::move(result));
          },
          [&](command::CompleteRequest& c) -> DispatchOutcome {
            if (faulted) return refuse(c.reply);
            // As with closing, the context ends before any reply. The result also says whether a
            // failure is recoverable, which decides below if the caller hears of it.
            RequestResult result = [&] {
              const auto context = runtime.install_command_context();
              // An empty answer is still an answer text: a text-entry request or dialog reads it as its
              // (malformed) JSON, and only a plain request falls back to the number.
              if (c.answer) return runtime.complete_dialog_request(c.id, c.status, *c.answer);
              return runtime.complete_numeric_request(c.id, c.status);
            }();
            if (result) {
              c.reply.send({});
              return {};
            }
            c.reply.send(std::unexpected(command_error_reply(result.error().text)));
            // A recoverable failure goes back to the host without faulting the session.
            if (result.error().recoverable) return {};
            return std::unexpected(std::move(result).error().text);
          },
          [&](command::RequestPayload& c) -> DispatchOutcome {
            // Not refused after a fault: the host can still read what a request asked for.
            c.reply.send(runtime.dialog_request_payload(c.id));
            return {};
          },
          [&](command::AddFontDir& c) -> DispatchOutcome {
            // There is no reply to carry a refusal, so after a fault the folder is simply ignored.
            if (!faulted) runtime.host_add_font_dir(c.folder);
            return {};
          },
          [&](command::SetCustomFont& c) -> DispatchOutcome {
            if (faulted) return refuse(c.reply);
            // A font that cannot be used is reported in the reply alone; the outcome stays empty,
            // so a bad path does not end the session.
            c.reply.send(status_of(runtime.host_set_custom_font(c.path, static_cast<std::uint32_t>(c.face_index))));
            return {};
          },
          [&](command::SetCustomFontPolicy& c) -> DispatchOutcome {
            if (!faulted) runtime.host_set_custom_font_policy(c.policy);
            return {};
          },
          [&](command::SetTranslationFont& c) -> DispatchOutcome {
            if (faulted) return refuse(c.reply);
            c.reply.send(
                status_of(runtime.host_set_translation_font(c.path, static_cast<std::uint32_t>(c.face_index))));
            return {};
          },
          [&](command::SetTargetLanguage& c) -> DispatchOutcome {
            if (!faulted) runtime.host_set_target_language(c.language);
            return {};
          },
          [&](command::LoadTranslationOverlay& c) -> DispatchOutcome {
            if (faulted) {
              // This reply carries a number on success, not a bare status, so the refusal is
              // written out instead of going through refuse.
              c.reply.send(std::unexpected(session_failed_error(fault)));
              return {};
            }
            EngineResult<std::uint64_t> loaded = runtime.host_load_translation_overlay(c.path);
            // Published whether or not the overlay loaded, and before either reply.
            publish_translation_request(runtime, shared);
            if (loaded)
              c.reply.send(*loaded);
            else
              c.reply.send(std::unexpected(command_error_reply(loaded.error())));
            return {};
          },
          [&](command::ConfigureTranslation& c) -> DispatchOutcome {
            if (faulted) return refuse(c.reply);
            runtime.host_configure_translation(c.switches);
            publish_translation_request(runtime, shared);
            // The runtime call returns nothing that could fail, so the reply is a plain success.
            c.reply.send({});
            return {};
          },
          [&](command::SubmitTranslation& c) -> DispatchOutcome {
            if (faulted) return refuse(c.reply);
            EngineResult<void> result = runtime.host_submit_translation(c.json);
            publish_translation_request(runtime, shared);
            // A rejected submission goes back to the host only; the session carries on.
            c.reply.send(status_of(result));
            return {};
          },
          [&](command::Diagnostics& c) -> DispatchOutcome {
            c.reply.send(runtime.diagnostics_text());
            return {};
          },
          [&](command::DiagnosticsJson& c) -> DispatchOutcome {
            // Passes the fault along, so the engine thread's own answer shows the failed state as
            // well, together with the steps counted up to now.
            c.reply.send(diagnostics_document(runtime, shared, c.redacted, fault, steps_received));
            return {};
          },
          [&](command::Barrier& c) -> DispatchOutcome {
            // Touches neither the runtime nor the shared slots; the reply only tells the sender
            // that the engine thread has got this far.
            c.reply.send(std::monostate{});
            return {};
          },
          [&](command::Shutdown&) -> DispatchOutcome { return {}; },  // the main loop ends on it first
      },
      command);
}

}  // namespace quillmere::hexaplume
