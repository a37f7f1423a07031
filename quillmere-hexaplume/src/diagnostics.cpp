/*
 * Answers the host's request for a state document and keeps the fault document it falls back on. A
 * request goes to the engine thread as a command with a one-shot reply; when the command is
 * refused, or the reply times out or is closed, the answer comes from the cached fault document,
 * and without one from a document built out of the shared slots. The engine thread fills that
 * cache after a fault. Both sides meet only in SessionShared, whose slots are locked one by one,
 * except that the recent logs are read under the cache's lock while re-stamping.
 */
#include "quillmere-hexaplume/src/diagnostics.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <utility>

#include "platform/sync/oneshot.hpp"
#include "quillmere-app/system/src/capture_text.hpp"
#include "quillmere-hexaplume/src/engine_command.hpp"
#include "quillmere-hexaplume/src/publish.hpp"

namespace quillmere::hexaplume {
namespace {

constexpr std::string_view kStateSchema = "hexaplume.engine_state.v1";
constexpr std::string_view kEngineId = "quillmere";
constexpr std::string_view kEngineVersion = "0.1.0";
constexpr int kAbiVersion = 1;

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number; it
  // becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Json recent_logs_array(SessionShared& shared) {
  Json lines = Json::array();
  for (std::string& line : recent_logs_snapshot(shared)) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

std::expected<std::string, platform::sync::WaitEnd> wait_for_diagnostics_reply(
    platform::sync::OneShotReceiver<std::string>& receiver) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(kDiagnosticsWaitNs));
  // Tests by subtraction because now + wait could itself overflow. In that case the wait has no
  // limit and ends only with a reply or a closed channel, so TimedOut cannot come from this
  // branch.
  if (now > Clock::time_point::max() - wait) {
    if (std::optional<std::string> reply = receiver.wait()) return std::move(*reply);
    return std::unexpected(platform::sync::WaitEnd::Closed);
  }
  return receiver.wait_until(now + wait);
}

std::string request_diagnostics_json(SessionHandle& handle, bool redacted) {
  auto [sender, receiver] = platform::sync::make_oneshot<std::string>();
  // The sender travels inside the command, so the engine thread owns the only way to answer. A
  // refused send means no reply can come, and the cache is used at once without waiting.
  if (!handle.commands.send(command::DiagnosticsJson{redacted, std::move(sender)}))
    return cached_state_json(*handle.shared, kReasonFaultCached, false);
  std::expected<std::string, platform::sync::WaitEnd> reply = wait_for_diagnostics_reply(receiver);
  if (reply) return std::move(*reply);
  // A late reply finds the receiver gone and is dropped.
  if (reply.error() == platform::sync::WaitEnd::TimedOut)
    return cached_state_json(*handle.shared, kReasonEngineHung, true);
  return cached_state_json(*handle.shared, kReasonFaultCached, false);
}

std::string cached_state_json(SessionShared& shared, std::string_view reason, bool restamp) {
  auto slot = shared.cached_fault_document.lock();
  if (!slot || !**slot) {
    // The lock is released before the fallback is built, because building it locks other slots and
    // needs nothing from this one.
    slot.reset();
    return build_session_state_json(shared, reason);
  }
  // A reference into the slot, valid only while the lock is held; each return copies the text
  // before the lock goes.
  const std::string& cached = ***slot;
  if (!restamp) return cached;
  // Works on a parsed copy, so the cached text itself stays as the fault left it. If that text
  // does not parse to an object, or writing the copy throws, the caller gets it unchanged.
  Json document = Json::parse(cached, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return cached;
  try {
    Json& capture = object_member(document, "capture");
    // Only the status, the safepoint and the logs are renewed; timestampMs keeps the time it was
    // recorded with.
    capture["status"] = reason;
    capture["safepoint"] = "cached";
    // The slot's lock is held while the logs are read: the recent-log lock is taken inside it, never
    // the other way round.
    object_member(document, "faultContext")["recentLogs"] = recent_logs_array(shared);
    app::truncate_capture_json(document);
    return app::dump_capture_json(document);
  } catch (const Json::exception&) {
    return cached;
  }
}

Json session_state_document(SessionShared& shared, std::string_view reason, std::uint64_t timestamp_ms) {
  EngineInfo info{};
  // Each slot is copied out under its own lock, which ends with the if statement, so no two are
  // held together and the two copies may stem from slightly different moments. An empty slot
  // leaves zeros here and no status below.
  if (auto slot = shared.engine_info.lock(); slot && **slot) info = ***slot;
  std::optional<LastStatus> status;
  if (auto slot = shared.last_status.lock()) status = **slot;

  // Either sign is enough: the engine's own flag or a recorded status. A fault outranks closing,
  // so a session that failed and is also closing reads as faulted, not halted.
  const bool faulted = info.faulted != 0 || status.has_value();
  std::string_view phase = "faulted";
  if (!faulted) {
    phase = info.closing != 0 ? "halted" : "running";
    // Gone without a fault: the engine thread simply ended.
    if (reason == kReasonFaultCached) reason = "offline";
  }

  Json document = Json::object();
  document["schema"] = kStateSchema;
  document["engineId"] = kEngineId;
  document["engineVariant"] = nullptr;
  document["engineVersion"] = kEngineVersion;
  document["abiVersion"] = kAbiVersion;
  // A braced list becomes a JSON object only when each entry is a pair that starts with a string;
  // one entry of another shape turns the whole list into an array.
  document["capture"] = Json{{"status", reason}, {"timestampMs", timestamp_ms}, {"safepoint", "cached"},
                             {"truncated", false}};
  document["execution"] = Json{{"phase", phase},
                               {"frameCount", info.ticks_run},
                               {"stepCount", info.steps_received},
                               {"activeScript", nullptr},
                               {"activeLabel", nullptr},
                               {"programCounter", 0u},
                               {"lineNumber", 0u},
                               {"waitState", nullptr},
                               {"callStack", Json::array()},
                               {"recentOps", Json::array()}};
  document["data"] = Json{{"redactionPolicy", "safe_primitives_only"},
                          {"flagCount", 0u},
                          {"nonZeroFlagCount", 0u},
                          {"numericVarCount", 0u},
                          {"stringVarCount", 0u},
                          {"bankDigests", Json::object()},
                          {"sampleSwitches", Json::object()},
                          {"sampleNumbers", Json::object()}};
  document["media"] = Json{{"logicalWidth", info.logical_width},
                           {"logicalHeight", info.logical_height},
                           {"renderer", "unknown"},
                           {"activeLayers", 0u},
                           {"loadedTextures", 0u},
                           {"audioVoicesLoaded", 0u},
                           {"audioVoicesPlaying", 0u},
                           {"moviePlaying", false},
                           {"choiceCount", 0u}};
  document["io"] = Json{{"mountedArchives", Json::array()},
                        {"encoding", nullptr},
                        {"compatibilityProfile", nullptr},
                        {"missingResources", Json::array()}};
  Json fault_context = Json::object();
  // Both branches are wrapped in Json so that the conditional has one type; without a recorded
  // status the members are there but null.
  fault_context["lastErrorCode"] = status ? Json(status->code) : Json(nullptr);
  fault_context["lastErrorMessage"] = status ? Json(status->message) : Json(nullptr);
  fault_context["unimplementedOps"] = Json::object();
  fault_context["recentLogs"] = recent_logs_array(shared);
  document["faultContext"] = std::move(fault_context);
  document["engineSpecific"] = Json{{"pendingRequests", info.pending_host_requests},
                                    {"closed", info.closing != 0},
                                    {"failed", info.faulted != 0},
                                    {"redacted", true}};
  return document;
}

std::string build_session_state_json(SessionShared& shared, std::string_view reason) {
  Json document = session_state_document(shared, reason, wall_clock_ms());
  app::truncate_capture_json(document);
  return dump_or_empty_object(document);
}

void record_fault_state(SessionRuntime& runtime, SessionShared& shared, std::uint64_t steps_received,
                        std::int32_t code, std::string_view redacted_message) {
  Json document = runtime.engine_state_json(true);
  // An engine answer that is no object is replaced by an empty one, so the step count and the
  // fault still have a place to go.
  if (!document.is_object()) document = Json::object();
  apply_step_count(document, steps_received);
  Json& capture = object_member(document, "capture");
  capture["status"] = kReasonFaultCached;
  capture["safepoint"] = "fault_handler";
  object_member(document, "execution")["phase"] = "faulted";
  Json& fault_context = object_member(document, "faultContext");
  fault_context["lastErrorCode"] = code;
  fault_context["lastErrorMessage"] = app::redact_capture_text(redacted_message, kLogLineBytes);
  fault_context["recentLogs"] = recent_logs_array(shared);
  // Shrinking follows the last change, so the logs and the message just added count towards the
  // size.
  app::truncate_capture_json(document);
  std::string text;
  try {
    text = app::dump_capture_json(document);
  } catch (const Json::exception&) {
    // The engine's document could not be written, so the one built from the shared slots takes its
    // place and the cache still gets an entry for this fault.
    text = build_session_state_json(shared, kReasonFaultCached);
  }
  // The text is finished before the lock is taken, so the host waits for a move at most and no
  // other slot is locked inside this one. A later fault overwrites the document.
  if (auto slot = shared.cached_fault_document.lock()) **slot = std::move(text);
}

}  // namespace quillmere::hexaplume
