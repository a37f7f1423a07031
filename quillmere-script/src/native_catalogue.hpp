#pragma once
// The native-call catalogue: one read-only record for every native call the VM knows by name (697 calls in
// eight groups). It gives calls their display names, tells catalogued calls from the rest, and carries a
// short description of each call. No behaviour depends on the descriptive texts or on the control-flow class
// of a record; the handlers live with the group dispatchers and the interpreter's built-in calls.

#include <cstdint>
#include <span>
#include <string_view>

namespace quillmere::script {

// How a call leaves the instruction that made it (descriptive only).
enum class NativeCallClass : std::uint32_t {
  Returns = 0,         // returns to the next instruction, with or without a result
  Yields = 1,          // ends the current cooperative slice
  SwitchesThread = 2,  // hands the pass to another thread or bootstrap
  Suspends = 3,        // installs a suspended procedure; the result arrives when it completes
  Terminates = 4,      // ends the interpreter
};

std::string_view native_call_class_name(NativeCallClass call_class);

struct NativeParam {
  std::string_view name;         // snake_case, such as "destination"
  std::string_view type;         // such as "i32", "u32 seed", "Shift-JIS path"
  std::string_view description;
};

// key = class << 32 | group << 16 | number.
constexpr std::uint64_t native_call_key(NativeCallClass call_class, std::uint8_t group, std::uint16_t number) {
  return static_cast<std::uint64_t>(call_class) << 32 | static_cast<std::uint64_t>(group) << 16 | number;
}

struct NativeCallDescriptor {
  // Group label, two hex digits of the number and a verb phrase (Sys80_20_Alloc); four system calls carry a
  // bare name (WaitWndMsg, SetThreadTimer, WaitTiming, WaitTimingOrInput).
  std::string_view name;
  // In the order documented; only the system group's records are in call order, so no argument position
  // may be derived from them.
  std::span<const NativeParam> parameters;
  std::string_view result;  // "void" when the call leaves nothing
  std::string_view notes;
  std::uint64_t key;

  constexpr std::uint8_t group() const { return static_cast<std::uint8_t>(key >> 16); }
  constexpr std::uint16_t number() const { return static_cast<std::uint16_t>(key); }
  constexpr NativeCallClass call_class() const { return static_cast<NativeCallClass>(key >> 32); }
};

// All records, by group (in the order 0x80, 0x81, 0x90, 0x91, 0x92, 0xA0, 0xB0, 0xC0) and call number.
std::span<const NativeCallDescriptor> native_call_catalogue();

// The record of (group, number), or null. Constant-time.
const NativeCallDescriptor* find_native_call_descriptor(std::uint8_t group, std::uint16_t number);

// The display name of a call: the record's name, else the short name of the native ABI with its group
// fallback, else "UnknownNativeCall". The text is static.
std::string_view catalogue_call_name(std::uint8_t group, std::uint16_t number);

// True when the catalogue holds a record for (group, number).
bool is_catalogued_call(std::uint8_t group, std::uint16_t number);

// The known-call test of strict native checking: catalogued calls, plus the calls that the games of engine
// variants 1 and 2 make without a record (Graph92 0x99, Graph91 0x09, Sys81 0x00, 0x21, 0xD8, 0xDA).
// The VM passes its thread's engine variant.
bool native_call_known(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number);

}  // namespace quillmere::script
