/*
 * Each take removes the last value of the call's argument vector, so a handler names its
 * parameters from last to first and ends with the leftover check. The typed takes go through the
 * plain one and then convert what it removed.
 */
#include "quillmere-vm/src/native/named_args.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"

#include "quillmere-script/src/native_catalogue.hpp"

namespace quillmere::vm {

namespace {

std::string call_label(const NativeCall& call) {
  return fmt::format("{} (0x{:02X}:0x{:02X})", script::catalogue_call_name(call.group, call.number), call.group,
                     call.number);
}

}  // namespace

std::expected<VmValue, std::string> take_native_arg(NativeCall& call, std::string_view name) {
  if (call.args.empty()) return std::unexpected(fmt::format("{} missing parameter `{}`", call_label(call), name));
  VmValue value = std::move(call.args.back());
  call.args.pop_back();
  return value;
}

std::expected<std::int32_t, std::string> take_native_int(NativeCall& call, std::string_view name) {
  const VmValue value = QM_TRY(take_native_arg(call, name));
  return static_cast<std::int32_t>(value.int_view());
}

std::expected<std::int32_t, std::string> take_native_pointer(NativeCall& call, std::string_view name) {
  const VmValue value = QM_TRY(take_native_arg(call, name));
  // The bits pass unchanged, so an address of 0x80000000 or more comes back negative.
  if (value.is_int()) return value.as_int();
  if (value.is_ptr()) return static_cast<std::int32_t>(value.as_ptr());
  // The value has already left the list when its kind is refused, so a second take would get the
  // parameter before it.
  return std::unexpected(
      fmt::format("{} parameter `{}` expected pointer, got {}", call_label(call), name, vm_value_display(value)));
}

std::expected<void, std::string> finish_native_args(const NativeCall& call) {
  if (call.args.empty()) return {};
  return std::unexpected(fmt::format("{} left {} unconsumed parameters", call_label(call), call.args.size()));
}

}  // namespace quillmere::vm
