/*
 * Decides whether a request from the VM is declined, refused with a text or registered for the
 * host. The request's type picks the path: dialogs, confirmations and message boxes are registered
 * directly, while native calls are first sorted by group and number. A path that registers checks
 * for a full store beforehand, then leaves a pending entry and an event under the same id.
 */
#include "quillmere-app/host/src/host_request_intake.hpp"

#include <utility>

#include "quillmere-app/host/src/dialog_protocol.hpp"

namespace quillmere::app {
namespace {

constexpr std::string_view kQueueLimit = "host request queue limit";

// Joins several lambdas into one overload set, so std::visit picks by request type and a type that
// no lambda accepts fails to compile.
template <typename... F>
struct IntakeOverloaded : F... {
  using F::operator()...;
};

vm::HostRequestOffer limit_reached() { return vm::HostRequestOffer::failed(std::string(kQueueLimit)); }

vm::HostRequestOffer refuse(RuntimeState& state, std::uint16_t number, std::uint8_t group, std::string_view text) {
  state.capabilities.last_native_call = LastNativeCall{number, group};
  return vm::HostRequestOffer::failed(std::string(text));
}

// The text of argument `index` when it is a string.
std::string string_argument(const std::vector<vm::VmValue>& args, std::size_t index) {
  // A missing argument and one of another type both give an empty string.
  if (index < args.size() && args[index].is_str()) return args[index].as_str().str();
  return {};
}

// Arguments that are not strings are skipped: (3, "Hi") gives "Hi".
std::string first_string_argument(const std::vector<vm::VmValue>& args) {
  for (const vm::VmValue& value : args)
    if (value.is_str()) return value.as_str().str();
  return {};
}

bool refused_platform_call(std::uint8_t group, std::uint16_t number) {
  // The ranges include both ends: in group 0x80, 0xF0 and 0xFC are refused and 0xFD is not.
  if (group == 0x80) return number == 0x3B || (number >= 0xF0 && number <= 0xFC);
  if (group == 0x81)
    return number == 0x20 || (number >= 0x22 && number <= 0x26) || number == 0x38 || number == 0x3A ||
           number == 0x3B;
  if (group == 0xB0) return number == 0xF0;
  return false;
}

vm::HostRequestOffer accept_native_call(RuntimeState& state, HostRuntimeSeam& runtime,
                                        const vm::NativeCallHostRequest& call) {
  HostRequestStore& store = state.host_requests;
  if (call.group == 0x80 && call.number == 0x3C) {
    // A file the game waits for: only a missing one needs the host.
    std::string path = string_argument(call.args, 0);
    // Tested before the queue limit, so a file that is already there is declined even while the
    // store is full.
    if (runtime.host_file_exists(path)) return vm::HostRequestOffer::declined();
    if (store.full()) return limit_reached();
    return vm::HostRequestOffer::accepted(
        issue_file_wait_request(store, call.args.size() >= 3 ? string_argument(call.args, 2) : "", std::move(path)));
  }
  if (refused_platform_call(call.group, call.number))
    return refuse(state, call.number, call.group, kRefusedPlatformCapability);
  if (call.group == 0xB0 && call.number >= 0x80 && call.number <= 0x82) {
    if (store.full()) return limit_reached();
    // 0x80 gets flag 0, as a message box does; 0x81 and 0x82 get 1, as a confirmation does.
    const std::uint64_t reply_flag = call.number == 0x80 ? 0 : 1;
    return vm::HostRequestOffer::accepted(issue_host_message_request(store, first_string_argument(call.args), reply_flag));
  }
  if (call.group == 0xB0 && call.number >= 0x84 && call.number <= 0x8F)
    return refuse(state, call.number, 0xB0, kRefusedDialogCapability);
  return vm::HostRequestOffer::declined();
}

}  // namespace

// Works from group and number alone, without arguments or state. A call newly handled in
// accept_native_call must be covered here too.
bool host_takes_native_call(std::uint8_t group, std::uint16_t number) {
  return (group == 0x80 && number == 0x3C) || refused_platform_call(group, number) ||
         (group == 0xB0 && number >= 0x80 && number <= 0x8F);
}

vm::HostRequestOffer host_accept_vm_request(RuntimeState& state, HostRuntimeSeam& runtime, vm::HostRequest request) {
  HostRequestStore& store = state.host_requests;
  // `request` is owned by this function, so the handlers take its content by mutable reference and
  // may move from it.
  return std::visit(
      IntakeOverloaded{
          [&](vm::UserDialogRequest& dialog) {
            // Checked before an id is drawn, so a refused dialog leaves the store unchanged.
            if (store.full()) return limit_reached();
            const std::uint64_t id = vm::next_host_request_id();
            store.pending[id] = 1;
            // The type name must be read before the next statement moves the dialog into the
            // store.
            store.events.push_back(HostEvent{std::string(dialog_type_name(dialog)), id, kHostEventDialog, 1});
            store.dialogs.insert_or_assign(id, std::move(dialog));
            return vm::HostRequestOffer::accepted(id);
          },
          [&](vm::ConfirmHostRequest& confirm) {
            if (store.full()) return limit_reached();
            return vm::HostRequestOffer::accepted(issue_host_message_request(store, std::move(confirm.message), 1));
          },
          [&](vm::MessageBoxHostRequest& message) {
            if (store.full()) return limit_reached();
            return vm::HostRequestOffer::accepted(issue_host_message_request(store, std::move(message.message), 0));
          },
          [&](vm::NativeCallHostRequest& call) { return accept_native_call(state, runtime, call); },
      },
      request);
}

}  // namespace quillmere::app
