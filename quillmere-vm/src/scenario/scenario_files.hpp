#pragma once
// What the VM does to a compiled scenario script ("TalvexCompiledScriptVer1.00") that a game has read
// into VM memory with its own file and resource calls: the strings are recoded from UTF-8 into the
// game's encoding where the VM runs on legacy strings, the file is registered as a scenario image (which
// the integer read's scenario guard consults), every string gets its `Str` shadow value, and the subs are
// entered in the game's function table. Also one fix-up of the interpreter's memory copy. Engine thread
// only; everything runs inside the calling instruction.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "quillmere-script/src/scenario_listing.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// Fixed locations in VM memory (memory offsets) kept by the game's own scenario code.
inline constexpr std::uint32_t kFunctionTableHandleOffset = 0x6E8;  // u32 record-table handle; 0: not open
inline constexpr std::uint32_t kLoadingScriptIndexOffset = 0x53094;  // u32 index of the scenario loading

// Rewrites, in VM memory at `load_address`, the strings of the script's string area (from its lowest
// string position to `file_length`) from UTF-8 into the thread's text encoding. Only for engine variants
// 1 and 2 with legacy VM strings. A string is replaced only by bytes no longer than itself, the rest up
// to its old NUL zero-filled. Resets both window marks once it gets that far. Returns the count.
std::size_t recode_scenario_strings(VmThread& thread, std::uint32_t load_address, std::uint64_t file_length,
                                    std::span<const script::ScenarioInstruction> instructions);

// The check-and-rewrite step after a file read into VM memory: `bytes` are what was copied to
// `load_address`. Returns the number of strings rewritten (0 when they are no compiled scenario).
std::size_t recode_read_scenario(VmThread& thread, std::uint32_t load_address, std::span<const std::uint8_t> bytes);

// The full step after a resource read into VM memory: rewriting, scenario image registration, typed
// strings and sub registration in the function table. Fails only with the error of a memory write or a
// record insertion during sub registration (what was registered before stays).
[[nodiscard]] std::expected<void, VmError> preprocess_loaded_scenario(VmThread& thread, std::string_view script_name,
                                                                      std::uint32_t load_address,
                                                                      std::span<const std::uint8_t> bytes);

// The source the interpreter's memory copy of `count` bytes from `source` really copies from.
[[nodiscard]] std::uint32_t scenario_descriptor_copy_align(const VmThread& thread, std::uint32_t source,
                                                           std::uint32_t count);

// The data services' names for the two recoding steps.
inline std::size_t prepare_loaded_compiled_script(VmThread& thread, std::uint32_t load_address,
                                                  std::span<const std::uint8_t> bytes) {
  return recode_read_scenario(thread, load_address, bytes);
}
inline std::size_t recode_script_string_area(VmThread& thread, std::uint32_t load_address, std::uint64_t file_length,
                                             std::span<const script::ScenarioInstruction> instructions) {
  return recode_scenario_strings(thread, load_address, file_length, instructions);
}

}  // namespace quillmere::vm
