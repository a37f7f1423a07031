#pragma once
// The runtime's side of the VM's host-request bridge: a request from a VM thread is either not for the
// host (the call runs its own fallback), refused with a text, or registered under a fresh id and
// announced to the host with an event. Engine thread only.

#include "quillmere-app/host/src/host_seams.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

inline constexpr std::string_view kRefusedPlatformCapability =
    "unsupported filesystem/platform/installer host capability";
inline constexpr std::string_view kRefusedDialogCapability = "unsupported host dialog/input/media retry capability";

// Whether a native call can be more for the host than declined: the file wait, the platform and dialog
// capabilities it refuses and the host messages. Every other call runs its own fallback unasked.
[[nodiscard]] bool host_takes_native_call(std::uint8_t group, std::uint16_t number);

// Consumes `request`. Registration is refused with "host request queue limit" while 16 requests are
// pending; a refused capability is written into the last-native-call record first.
[[nodiscard]] vm::HostRequestOffer host_accept_vm_request(RuntimeState& state, HostRuntimeSeam& runtime,
                                                          vm::HostRequest request);

}  // namespace quillmere::app
