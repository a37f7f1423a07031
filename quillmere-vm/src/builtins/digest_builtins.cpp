// Fingerprints for scripts: the rolling hash over VM memory or a whole file, and MD5 of a memory range.

#include <algorithm>

#include "platform/error.hpp"
#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/builtins/digests.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"

namespace quillmere::vm::builtins {

namespace {

// `length` bytes at `address` (a negative length reads nothing); a view that lasts until memory changes.
std::expected<std::span<const std::uint8_t>, VmError> source_bytes(VmThread& thread, std::uint32_t address,
                                                                   std::int32_t length) {
  const auto n = static_cast<std::size_t>(std::max(length, 0));
  // Returns before the address is resolved, so a length of zero or less succeeds with any address,
  // even one outside VM memory.
  if (n == 0) return std::span<const std::uint8_t>();
  const MemoryRange range = QM_TRY(resolve_vm_range(thread, address, n));
  note_vm_work(thread, n);
  return thread.memory.span().subspan(range.start, n);
}

// Stores h in the first word and tail four bytes later, the layout Sys81_E9_UpdateRollingHash
// reads back.
std::expected<void, VmError> write_state(VmThread& thread, std::uint32_t address, const RollingHash& state) {
  QM_TRY(write_vm_int(thread, address, 2, state.h));
  return write_vm_int(thread, address + 4, 2, state.tail);
}

// Only the text is folded, and only A to Z, so the prefix must be given in lower case.
bool starts_with_folded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char ch = text[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool has_virtual_root_prefix(std::string_view path) {
  for (const std::string_view root : {std::string_view("mvk-resource"), std::string_view("mvk-user")}) {
    // The size test keeps path[root.size()] in range, and the separator test stops longer names
    // from matching: "MVK-User/a" passes, "mvk-user" and "mvk-username/a" do not.
    if (path.size() > root.size() && starts_with_folded(path, root) &&
        (path[root.size()] == '/' || path[root.size()] == '\\'))
      return true;
  }
  return false;
}

// A root set on the thread wins over the runtime's, even when it is an empty string.
std::string vm_configured_root(const VmThread& thread, RuntimeHost& runtime) {
  return thread.primary_root ? *thread.primary_root : runtime.configured_root();
}

BuiltinResult Sys80_E9_HashFile(BuiltinCall& c) {
  std::string path = QM_TRY(pop_text(c));
  const auto destination = static_cast<std::uint32_t>(pop_int(c.thread));
  // A leading slash or backslash, or a colon as the second character, counts as absolute, so "c:x"
  // does too.
  const bool absolute = (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 1 && path[1] == ':');
  // The root goes in front with no separator added: "r/" and "a.dat" give "r/a.dat", but "r" would
  // give "ra.dat".
  if (!absolute && !has_virtual_root_prefix(path)) path = vm_configured_root(c.thread, c.runtime) + path;
  // Every path, absolute ones included, is the runtime's to resolve under its file policy.
  const auto state = c.runtime.hash_file(path, RollingHash{});
  // On failure the destination is left unwritten.
  if (!state) return VmValue::Int(0);
  QM_TRY(write_state(c.thread, destination, *state));
  return VmValue::Int(1);
}

BuiltinResult Sys81_E9_UpdateRollingHash(BuiltinCall& c) {
  const std::int32_t length = pop_int(c.thread);
  const auto source = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto state_address = static_cast<std::uint32_t>(pop_int(c.thread));
  // The old state is read in full and the source hashed before anything is written, so a bad
  // source range leaves the state as it was. A script can hash data in pieces by passing the same
  // state address each time.
  RollingHash state{QM_TRY(read_vm_int(c.thread, state_address, 2)), QM_TRY(read_vm_int(c.thread, state_address + 4, 2))};
  state = rolling_hash_step(state, QM_TRY(source_bytes(c.thread, source, length)));
  QM_TRY(write_state(c.thread, state_address, state));
  return VmValue::None();
}

BuiltinResult Sys81_EA_Md5(BuiltinCall& c) {
  const std::int32_t length = pop_int(c.thread);
  const auto source = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto destination = static_cast<std::uint32_t>(pop_int(c.thread));
  // The digest is a separate array, finished before the write, so the destination may overlap the
  // source. A length of zero or less still writes 16 bytes, the MD5 of an empty message.
  const std::array<std::uint8_t, 16> digest = md5_digest(QM_TRY(source_bytes(c.thread, source, length)));
  QM_TRY(write_vm_bytes(c.thread, destination, digest));
  return VmValue::None();
}

}  // namespace quillmere::vm::builtins
