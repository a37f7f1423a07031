/*
 * Keeps a thread's single procedure slot in step with its procedure key, pending bit and callback
 * queue. The job and target installers fill in a `CProcedure` from the call number, group and
 * owning thread, then hand it to `install_current_procedure`, which swaps it into the slot and
 * deals with the record it displaces. The class table supplies the names, and a second lookup
 * turns some names into a flavour. A target whose class has no flavour is either parked as kind 10
 * or given flavour 0, depending on which installer handled it.
 */
#include "quillmere-vm/src/native/procedures.hpp"

#include <array>

#include "platform/log/log.hpp"
#include "quillmere-script/src/native_abi.hpp"
#include "quillmere-script/src/native_catalogue.hpp"
#include "quillmere-vm/src/native/native_audit.hpp"
#include <fmt/format.h>

namespace quillmere::vm {

namespace {

// One row covers an inclusive range of call numbers within one group, so a row for a single call
// repeats the number in `first` and `last`.
struct ClassRow {
  std::uint8_t group;
  std::uint16_t first;
  std::uint16_t last;
  ProcedureClassInfo info;
};

// These labels are more than log text: `install_selector_target_procedure` installs only rows
// whose source equals `kInternal`, so relabelling a row changes which calls suspend there.
constexpr std::string_view kAbi = "abi_procedure";
constexpr std::string_view kInternal = "internal_procedure_path";
constexpr std::string_view kConditional = "conditional_procedure";
constexpr std::string_view kConfirmed = "target_confirmed";
constexpr std::string_view kPath = "target_path";

// Ranges within a group do not overlap, so row order does not affect the lookup; a new overlapping
// row would lose to an earlier one. The declared size must equal the number of rows, since a spare
// element would be zero-filled and would match call 0 of group 0.
const std::array<ClassRow, 33> kClassRows = {{
    {0x80, 0x54, 0x54, {"CProcWaitWndMsg", kAbi, kConfirmed, {}, {}}},
    {0x80, 0x5A, 0x5A, {"CProcWaitTiming", kAbi, kConfirmed, {}, {}}},
    {0x80, 0x5C, 0x5C, {"CProcWaitTimingEx", kAbi, kConfirmed, {}, {}}},
    {0x80, 0xB4, 0xB4, {"CProcExclusion", kAbi, kPath, {}, {}}},
    {0x80, 0xC0, 0xC0, {"CProcEncodeData", kAbi, kPath, {}, {}}},
    {0x80, 0xC4, 0xC4, {"CProcEncodeStruct", kAbi, kPath, {}, {}}},
    {0x80, 0xCF, 0xCF, {"DCProcDecodeData", kAbi, kConfirmed, {}, {}}},
    {0x81, 0x30, 0x30, {"DCProcReadBinary", kAbi, kConfirmed, {}, {}}},
    {0x81, 0xF2, 0xF2, {"DCProcInstallation", kAbi, kConfirmed, {}, {}}},
    {0x90, 0x10, 0x10, {"CProcLoadBitmap", kAbi, kPath, {}, {}}},
    {0x90, 0x20, 0x23, {"CProcCtrlDspObj", kInternal, kPath, {}, {}}},
    {0x90, 0x28, 0x28, {"CProcCtrlDspObj", kInternal, kPath, {}, {}}},
    {0x90, 0x24, 0x24, {"CProcCtrlDspObjSp", kInternal, kConfirmed, {}, {}}},
    {0x90, 0x29, 0x29, {"CProcCtrlDspObjBC", kInternal, kConfirmed, {}, {}}},
    {0x90, 0x2C, 0x2C, {"CProcShakeDspObj", kInternal, kConfirmed, {}, {}}},
    {0x90, 0x90, 0x90, {"CProcDspMsg", kInternal, kConfirmed, {}, {}}},
    {0x90, 0xA0, 0xA0, {"CProcSelectItem", kInternal, kPath, {}, {}}},
    {0x90, 0xA2, 0xA2, {"CProcSelectItemEx", kInternal, kPath, {}, {}}},
    {0x90, 0xA3, 0xA3, {"CProcSelectItemExBlink", kInternal, kPath, {}, {}}},
    {0x90, 0xB0, 0xB0, {"CProcSelectIcon", kInternal, kConfirmed, {}, {}}},
    {0x90, 0xB1, 0xB1, {"CProcSelectIconEx", kInternal, kConfirmed, {}, {}}},
    {0x90, 0xF4, 0xF4, {"DCProcLoadTalvexMV", kAbi, kConfirmed, {}, {}}},
    {0x90, 0xF6, 0xF6, {"DCProcDecodeTMV", kConditional, kConfirmed, {},
                        "only when the registered movie resource is accepted"}},
    {0x91, 0x90, 0x90, {"CProcDspMsgEx", kAbi, kConfirmed, {}, {}}},
    {0x91, 0x92, 0x92, {"CProcDspMsgEx", kAbi, kConfirmed, {}, {}}},
    {0x92, 0x14, 0x14, {"DCProcPreloadBmp", kAbi, kConfirmed, {}, {}}},
    {0x92, 0x90, 0x90, {"CProcDspMsgEx", kInternal, kConfirmed, "CProcDspMsgExVE",
                        "when the message window's vertical-effect flag is 1"}},
    {0x92, 0xF1, 0xF1, {"DCProcLoadTalvexMV", kAbi, kConfirmed, "DCProcLoadTMVHeader",
                        "when the first popped argument is non-null"}},
    {0xA0, 0x20, 0x21, {"CProcLoadSound", kAbi, kConfirmed, {}, {}}},
    {0xA0, 0x23, 0x23, {"CProcLoadSound", kAbi, kConfirmed, {}, {}}},
    {0xA0, 0x27, 0x27, {"CProcLoadSound", kAbi, kConfirmed, {}, {}}},
    {0xA0, 0x28, 0x28, {"DCProcRgstrSound", kAbi, kConfirmed, {}, {}}},
    {0xB0, 0x08, 0x08, {"CProcShakeScreen", kAbi, kConfirmed, {}, {}}},
}};

// The position in this array is the job index, so entries cannot be reordered or removed without
// renaming running jobs: index 0 is CProcLoadSound and index 6 is CProcLoad.
constexpr std::array<std::string_view, 14> kJobClasses = {
    "CProcLoadSound",   "DCProcRgstrSound", "CProcEncodeData",    "CProcEncodeStruct", "DCProcDecodeData",
    "CProcExclusion",   "CProcLoad",        "DCProcReadBinary",   "CProcLoadBitmap",   "DCProcPreloadBmp",
    "DCProcLoadTalvexMV", "DCProcLoadTMVHeader", "DCProcDecodeTMV", "DCProcInstallation"};

// Flavour of a named target: 0 object control, 1 selection, 2 screen shake; none for other classes.
std::optional<std::uint8_t> target_flavour(std::string_view name) {
  if (name == "CProcSelectItem" || name == "CProcSelectIcon" || name == "CProcSelectItemEx" ||
      name == "CProcSelectIconEx" || name == "CProcSelectItemExBlink")
    return 1;
  if (name == "CProcShakeScreen") return 2;
  if (name == "CProcCtrlDspObj" || name == "CProcShakeDspObj" || name == "CProcCtrlDspObjBC" || name == "CProcCtrlDspObjSp")
    return 0;
  // Having no flavour matters to the callers: `install_target_procedure` then falls through to
  // kind 10, while `install_selector_target_procedure` substitutes 0.
  return std::nullopt;
}

bool in_builtin_procedure_list(std::uint8_t group, std::uint16_t id) {
  return native_result_is_deferred(0xFF, group, id);  // the same built-in list (no descriptor for variant 0xFF)
}

std::string call_name(std::uint8_t group, std::uint16_t id) { return std::string(script::catalogue_call_name(group, id)); }

}  // namespace

// Takes the call number before the group, the reverse of `call_name` and
// `call_installs_procedure`; swapped integers would still compile. Group 0x90 with id 0x22 falls
// in the row 0x20 to 0x23 and gives CProcCtrlDspObj, while id 0x25 matches no row.
std::optional<ProcedureClassInfo> procedure_class_for(std::uint16_t id, std::uint8_t group) {
  for (const ClassRow& row : kClassRows)
    if (row.group == group && id >= row.first && id <= row.last) return row.info;
  return std::nullopt;
}

std::optional<std::string_view> job_class_name(std::uint8_t job_index) {
  if (job_index >= kJobClasses.size()) return std::nullopt;
  return kJobClasses[job_index];
}

std::optional<std::string> procedure_class_name(const CProcedure& procedure) { return procedure_display_name(procedure); }

namespace {
// The key the thread shows while a procedure is installed: its call number, group and 1.
std::uint32_t procedure_key_of(const CProcedure& record) {
  // Group 0x90 with id 0x24 gives 0x900000 + 0x24 + 1 = 0x900025. The added 1 keeps the key
  // non-zero even for call 0 of group 0, so it differs from the 0 that `take_current_procedure`
  // stores for an empty slot.
  return std::uint32_t{record.id} + (std::uint32_t{record.group} << 16) + 1;
}
}  // namespace

void install_current_procedure(VmThread& thread, CProcedure record, bool trace) {
  // Callbacks queued for the displaced procedure must go first, or the new one would drain them as
  // its own.
  thread.procedure_callbacks.clear();
  thread.cthread.procedure_key = procedure_key_of(record);
  thread.cthread.cthread_state |= kProcedurePendingBit;
  // The old record is moved out rather than overwritten because its kind, section and waiter are
  // still needed below. `record` is moved from after this line, so later code reads the new
  // procedure through `current`.
  CProcedure previous = std::exchange(thread.procedure, std::move(record));
  const CProcedure& current = thread.procedure;
  // A replaced exclusion wait leaves its queue entry behind; only the first waiter can enter, so the
  // entry would block every thread queued after it for good.
  if (previous.kind == 9) exclusion_abandon(*thread.system80->lock(), previous.section, previous.waiter);
  if (previous.present()) {
    // The replaced procedure never completes; say which call and thread lost it.
    QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_vm",
                  ({"thread_id", fmt::format("{}", thread.thread_id)},
                   {"previous_class", procedure_class_name(previous).value_or("?")},
                   {"previous_group", fmt::format("0x{:02X}", previous.group)},
                   {"previous_id", fmt::format("0x{:02X}", previous.id)},
                   {"previous_call", call_name(previous.group, previous.id)},
                   {"class", procedure_class_name(current).value_or("?")},
                   {"group", fmt::format("0x{:02X}", current.group)}, {"id", fmt::format("0x{:02X}", current.id)},
                   {"call", call_name(current.group, current.id)}),
                  "CThread::current_procedure replaced before completion");
  }
  if (trace || thread.trace_procedures)
    QM_DEBUG("quillmere_vm", "installed target-shaped CProcedure in CThread+0x58 thread_id={} class={} group=0x{:02X} "
             "id=0x{:02X} deadline_tick={}", thread.thread_id, procedure_class_name(current).value_or("?"),
             current.group, current.id, thread.cthread.deadline);
}

// Undoes an install by resetting the slot, key, pending bit and queue together. Unlike a
// replacement by `install_current_procedure`, it logs nothing and does not abandon an exclusion
// entry; the caller receives the record and decides what happens to it.
CProcedure take_current_procedure(VmThread& thread) {
  CProcedure record = std::exchange(thread.procedure, CProcedure{});
  thread.cthread.procedure_key = 0;
  thread.cthread.cthread_state &= ~kProcedurePendingBit;
  thread.procedure_callbacks.clear();
  return record;
}

// Leaves the callback queue as it is and overwrites whatever the slot holds without looking at it,
// so the exclusion cleanup done on replacement does not run here.
void restore_current_procedure(VmThread& thread, CProcedure record) {
  thread.cthread.procedure_key = procedure_key_of(record);
  thread.cthread.cthread_state |= kProcedurePendingBit;
  thread.procedure = std::move(record);
}

std::int32_t thread_timer_remaining(const VmThread& thread, std::uint32_t now) {
  // The unsigned difference wraps and is then read as signed, so a deadline past the clock's wrap
  // still works: deadline 0x10 with now 0xFFFFFFF0 gives 32. Deadline 100 with now 150 gives -50,
  // answered as 0. A deadline more than 2^31 - 1 ms ahead would count as passed.
  const auto left = static_cast<std::int32_t>(thread.cthread.deadline - now);
  return left > 0 ? left : 0;
}

void install_job_procedure(VmThread& thread, std::uint16_t id, std::uint8_t group, const JobRequest& job, bool trace) {
  CProcedure record;
  record.id = id;
  record.group = group;
  record.owner = static_cast<std::int32_t>(thread.thread_id) + 1;
  record.extra = job.extra;
  // Both tests are needed: job index 0 with outputs still has something to publish, so it becomes
  // kind 7 under the name CProcLoadSound. Kind 6 is left without a name or outputs.
  if (job.output_count == 0 && job.job_index == 0) {
    record.kind = 6;
  } else {
    record.kind = 7;
    // An index past the table still publishes its outputs; its class is named by the index.
    const auto name = job_class_name(job.job_index);
    record.name = name ? std::string(*name) : fmt::format("CProcJob({})", job.job_index);
    record.outputs = job.outputs;
    // The count is capped at 2 although `outputs` is taken over whole, so a job announcing 3
    // outputs publishes the first 2 and readers must go by `output_count`.
    record.output_count = std::min<std::uint8_t>(job.output_count, 2);
  }
  install_current_procedure(thread, std::move(record), trace);
}

// A descriptor for the variant has the last word: when it says the call is not deferred, the
// built-in list is not consulted even if it contains the call.
bool call_installs_procedure(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t id) {
  if (auto abi = script::native_abi_for_variant(engine_variant, group, id)) return abi->deferred;
  return in_builtin_procedure_list(group, id);
}

void install_target_procedure(VmThread& thread, std::uint16_t id, std::uint8_t group, bool trace) {
  // Calls whose procedure is installed by their own path.
  if ((group == 0x90 && (id == 0x10 || id == 0xF6)) || (group == 0x81 && (id == 0x30 || id == 0xF2)) ||
      (group == 0x80 && id == 0x5A) || (group == 0x80 && id == 0x5C && thread.system_wait_state == 0))
    return;
  // A procedure already in the slot was put there by the call itself or is still being waited for,
  // so it is kept; installing over it would lose it and log a warning.
  if (!call_installs_procedure(thread.engine_variant, group, id) || thread.procedure.present()) return;
  const auto info = procedure_class_for(id, group);
  CProcedure record;
  record.id = id;
  record.group = group;
  record.owner = static_cast<std::int32_t>(thread.thread_id) + 1;
  if (info) {
    // Group 0xB0 with id 0x08 resolves to CProcShakeScreen, flavour 2, and is installed as kind 8.
    // A call with no row, or with a row but no flavour such as CProcWaitWndMsg, goes on to the
    // fallback below.
    if (const auto flavour = target_flavour(info->class_name)) {
      record.kind = 8;
      record.name = std::string(info->class_name);
      record.flavour = *flavour;
      install_current_procedure(thread, std::move(record), trace);
      return;
    }
  }
  // Keeping the thread suspended is what the engine family did; the log line names the call and thread so
  // that a game frozen here can be diagnosed.
  QM_LOG_FIELDS(platform::log::Level::Error, "quillmere_vm",
                ({"thread_id", fmt::format("{}", thread.thread_id)}, {"group", fmt::format("0x{:02X}", group)},
                 {"id", fmt::format("0x{:02X}", id)}, {"call", call_name(group, id)}),
                "target installs a CProcedure, but the subclass is unrecovered; keeping the thread suspended instead "
                "of inventing one-tick completion");
  // The class name is kept when the table has one, so logs can still tell a known class that has
  // no flavour from a call with no row.
  record.kind = 10;
  record.name = info ? std::string(info->class_name) : std::string("CProcedure(unrecovered target subclass)");
  install_current_procedure(thread, std::move(record), trace);
}

// Relies on the class table alone and does not ask `call_installs_procedure`, so the source label
// of a row decides. Group 0x92 with id 0x90 is internal and installs; group 0x91 with id 0x90 has
// the same class name but an abi source and is ignored.
void install_selector_target_procedure(VmThread& thread, std::uint16_t id, std::uint8_t group, bool trace) {
  const auto info = procedure_class_for(id, group);
  if (!info || info->source != kInternal || thread.procedure.present()) return;
  QM_DEBUG("quillmere_vm", "installed selector-specific target procedure class from the EXE path map group=0x{:02X} "
           "id=0x{:02X} class={} source={} evidence={}", group, id, info->class_name, info->source, info->evidence);
  CProcedure record;
  record.kind = 8;
  record.id = id;
  record.group = group;
  record.owner = static_cast<std::int32_t>(thread.thread_id) + 1;
  record.name = std::string(info->class_name);
  // Classes without a flavour are installed as kind 8 with flavour 0, as object control;
  // CProcDspMsg at group 0x90, id 0x90 takes this route. `install_target_procedure` would make the
  // same class kind 10.
  record.flavour = target_flavour(info->class_name).value_or(0);
  install_current_procedure(thread, std::move(record), trace);
}

}  // namespace quillmere::vm
