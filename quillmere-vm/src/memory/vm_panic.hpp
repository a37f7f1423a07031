#pragma once
// The engine thread's panic: thrown when an invariant that our own code guarantees is broken (a caller
// passed an index it should have checked, a shared lock is unusable). The engine thread's command
// boundary catches it and records the fault; it never crosses the C interface. Errors that scripts or
// game data can cause are `VmError` values instead.

#include <stdexcept>
#include <string>

namespace quillmere::vm {

class VmPanic : public std::runtime_error {
public:
  explicit VmPanic(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quillmere::vm
