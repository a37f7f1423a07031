#include "quillmere-app/effects/src/rain/rain_screens.hpp"

namespace quillmere::app {

// The rain screens are not built yet: every call fails naming them and leaves its arguments in place.
vm::NativeCallResult rain_screen_call(RuntimeState&, vm::NativeCall&) {
  return vm::NativeCallResult::failed("UserC0 rain screens are not built yet");
}

}  // namespace quillmere::app
