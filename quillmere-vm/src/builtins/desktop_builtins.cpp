// The desktop built-ins: file and folder dialogs, the input dialog, installer and uninstaller workflows,
// shortcuts, registry-like values and file associations. Each only hands a request to the runtime and
// turns its answer into the call's result and the texts it writes; nothing here starts or changes
// anything on the device.

#include <fmt/format.h>

#include "platform/error.hpp"
#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"
#include "quillmere-vm/src/native/procedures.hpp"
#include "quillmere-vm/src/native/text_arguments.hpp"

namespace quillmere::vm::builtins {

namespace {

constexpr std::uint32_t kPathBufferBytes = 780;  // the engine family's path buffers, NUL included
constexpr std::uint32_t kMaxListEntries = 4096;  // string-pointer lists of the installer calls

struct RequestBuilder {
  BuiltinCall& c;
  DesktopRequest request;

  explicit RequestBuilder(BuiltinCall& call) : c(call) {
    request.group = call.group;
    request.number = call.number;
  }
  std::expected<void, VmError> texts(int count) {
    for (int i = 0; i < count; ++i) request.texts.push_back(QM_TRY(pop_text(c)));
    return {};
  }
  std::int32_t value() {
    const std::int32_t v = pop_int(c.thread);
    request.values.push_back(v);
    return v;
  }
  DesktopAnswer send() { return c.runtime.desktop_request(request); }
};

// The whole range of `count` words at `address` must lie in VM memory before anything is read or kept.
std::expected<void, VmError> check_word_list(const VmThread& thread, std::uint32_t address, std::uint32_t count) {
  if (count == 0) return {};
  const std::uint64_t length = std::uint64_t{count} * 4;
  if (std::uint64_t{address} + length > 0x100000000ull)
    return std::unexpected(VmError::out_of_bounds(address, static_cast<std::size_t>(length)));
  QM_TRY(resolve_vm_range(thread, address, static_cast<std::size_t>(length)));
  return {};
}

std::expected<std::vector<std::string>, VmError> string_pointer_list(BuiltinCall& c, std::uint32_t address) {
  auto list = c.runtime.read_string_pointer_list(c.thread, c.group, c.number, address, kMaxListEntries);
  if (!list) return std::unexpected(service_error(std::move(list.error())));
  return std::move(*list);
}

// `count` texts through the counted slots at `address`, the range checked first.
std::expected<std::vector<std::string>, VmError> value_list(BuiltinCall& c, std::uint32_t address, std::uint32_t count) {
  QM_TRY(check_word_list(c.thread, address, count));
  std::vector<std::string> texts;
  for (std::vector<std::uint8_t>& bytes : QM_TRY(read_value_array(c.thread, address, count)))
    texts.push_back(decode_bytes_to_text(c.thread, bytes));
  return texts;
}

// An answer that chose a text writes it at `destination` and gives `chosen`; else the answer's status.
BuiltinResult chosen_text_or_status(BuiltinCall& c, const DesktopAnswer& answer, std::uint32_t destination,
                                    std::int32_t chosen) {
  if (!answer.text) return VmValue::Int(answer.status);
  QM_TRY(write_text_result(c.thread, destination, *answer.text));
  return VmValue::Int(chosen);
}

// A folder answer writes it at `destination` and gives 1; no folder gives 0.
BuiltinResult folder_or_zero(BuiltinCall& c, const DesktopAnswer& answer, std::uint32_t destination) {
  if (!answer.text) return VmValue::Int(0);
  QM_TRY(write_text_result(c.thread, destination, *answer.text));
  return VmValue::Int(1);
}

}  // namespace

BuiltinResult Sys80_3B_OpenFileDialog(BuiltinCall& c) {
  RequestBuilder r(c);
  r.value();  // mode
  QM_TRY(r.texts(4));
  const auto destination = static_cast<std::uint32_t>(pop_int(c.thread));
  const MemoryRange range = QM_TRY(resolve_memory_range(c.thread, destination, kPathBufferBytes));
  const std::span<std::uint8_t> buffer = vm_memory_window_slice(c.thread, range.start, range.end);
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  note_vm_write(c.thread, destination, kPathBufferBytes);
  return chosen_text_or_status(c, r.send(), destination, 0);
}

BuiltinResult Sys80_EA_SetUninstallerProduct(BuiltinCall& c) {
  RequestBuilder r(c);
  QM_TRY(r.texts(1));
  (void)r.send();
  return VmValue::None();
}

BuiltinResult Sys80_F0_ShowInputDialog(BuiltinCall& c) {
  RequestBuilder r(c);
  r.request.texts.push_back(QM_TRY(pop_optional_text(c)).value_or(std::string()));
  QM_TRY(r.texts(1));
  r.value();
  r.value();
  QM_TRY(r.texts(1));
  const auto p = static_cast<std::uint32_t>(r.value());
  const auto q = static_cast<std::uint32_t>(r.value());
  const auto d = static_cast<std::uint32_t>(r.value());
  const DesktopAnswer answer = r.send();
  if (!answer.text) return VmValue::Int(0);
  QM_TRY(write_vm_int(c.thread, q, 2, static_cast<std::uint32_t>(answer.x)));
  QM_TRY(write_vm_int(c.thread, p, 2, static_cast<std::uint32_t>(answer.y)));
  QM_TRY(encode_text_to_vm(c.thread, d, *answer.text, kPathBufferBytes - 1));
  return VmValue::Int(1);
}

BuiltinResult Sys80_F1_ShowInstallerDialog(BuiltinCall& c) {
  RequestBuilder r(c);
  r.value();
  r.value();
  QM_TRY(r.texts(4));
  (void)r.send();
  return VmValue::Int(0);
}

BuiltinResult Sys80_F2_RunInstallerWorkflow(BuiltinCall& c) {
  RequestBuilder r(c);
  r.value();  // a
  QM_TRY(r.texts(5));
  r.value();  // b
  const auto list_c = static_cast<std::uint32_t>(r.value());
  const auto list_d = static_cast<std::uint32_t>(r.value());
  QM_TRY(r.texts(1));
  const auto count = static_cast<std::uint32_t>(r.value());
  const auto list_e = static_cast<std::uint32_t>(r.value());
  const auto list_f = static_cast<std::uint32_t>(r.value());
  QM_TRY(r.texts(1));
  r.request.lists.push_back(QM_TRY(string_pointer_list(c, list_f)));
  r.request.lists.push_back(QM_TRY(string_pointer_list(c, list_e)));
  r.request.lists.push_back(QM_TRY(value_list(c, list_d, count)));
  r.request.lists.push_back(QM_TRY(value_list(c, list_c, count)));
  return VmValue::Int(r.send().status & 0xFF);
}

BuiltinResult Sys81_F2_RunInstallationProcedure(BuiltinCall& c) {
  constexpr std::uint32_t kMaxDescriptors = 0x10000;
  RequestBuilder r(c);
  QM_TRY(r.texts(5));
  r.value();  // a
  const auto list_b = static_cast<std::uint32_t>(r.value());
  const auto list_c = static_cast<std::uint32_t>(r.value());
  const auto list_d = static_cast<std::uint32_t>(r.value());
  const auto count = static_cast<std::uint32_t>(r.value());
  const auto list_e = static_cast<std::uint32_t>(r.value());
  const auto list_f = static_cast<std::uint32_t>(r.value());
  QM_TRY(r.texts(1));
  if (count > kMaxDescriptors) return VmValue::Int(-1);
  r.request.lists.push_back(list_f != 0 ? QM_TRY(string_pointer_list(c, list_f)) : std::vector<std::string>());
  if (list_e == 0) return VmValue::Int(2);
  r.request.lists.push_back(QM_TRY(string_pointer_list(c, list_e)));
  if (count != 0) {
    if (list_d == 0) return VmValue::Int(-1);
    QM_TRY(check_word_list(c.thread, list_d, count));
    for (std::uint32_t i = 0; i < count; ++i)
      r.request.values.push_back(static_cast<std::int32_t>(QM_TRY(read_vm_int(c.thread, list_d + 4 * i, 2))));
  }
  r.request.lists.push_back(QM_TRY(value_list(c, list_c, count)));
  r.request.lists.push_back(QM_TRY(value_list(c, list_b, count)));
  const DesktopAnswer answer = r.send();
  if (answer.finished) return VmValue::Int(answer.status < 1 ? -1 : answer.status);
  JobRequest job;
  job.job_index = kJobInstallation;
  install_job_procedure(c.thread, c.number, c.group, job, false);
  return VmValue::None();
}

BuiltinResult Sys80_F3_RunShortcutInstallerWorkflow(BuiltinCall& c) {
  RequestBuilder r(c);
  r.request.values.push_back(pop_int(c.thread) != 0 ? 1 : 0);
  r.request.values.push_back(pop_int(c.thread) != 0 ? 1 : 0);
  QM_TRY(r.texts(6));
  return VmValue::Int(r.send().status & 0xFF);
}

BuiltinResult uninstall_list_call(BuiltinCall& c) {
  RequestBuilder r(c);
  const auto list = static_cast<std::uint32_t>(r.value());
  QM_TRY(r.texts(1));
  r.request.lists.push_back(QM_TRY(string_pointer_list(c, list)));
  return VmValue::Int(r.send().status);
}

BuiltinResult Sys80_F6_RemoveInstallerShortcuts(BuiltinCall& c) {
  RequestBuilder r(c);
  r.request.values.push_back(pop_int(c.thread) != 0 ? 1 : 0);
  QM_TRY(r.texts(3));
  (void)r.send();
  return VmValue::None();
}

BuiltinResult desktop_texts_status(BuiltinCall& c) {
  RequestBuilder r(c);
  QM_TRY(r.texts(c.number == 0xF7 ? 3 : c.number == 0xF9 ? 2 : 5));
  return VmValue::Int(r.send().status);
}

BuiltinResult Sys80_F8_ReadInstalledFolder(BuiltinCall& c) {
  RequestBuilder r(c);
  QM_TRY(r.texts(2));
  const auto destination = static_cast<std::uint32_t>(pop_int(c.thread));
  return folder_or_zero(c, r.send(), destination);
}

BuiltinResult Sys81_38_ShowResourceFileDialog(BuiltinCall& c) {
  RequestBuilder r(c);
  r.value();  // mode
  QM_TRY(r.texts(2));
  const auto list_a = static_cast<std::uint32_t>(r.value());
  const auto list_b = static_cast<std::uint32_t>(r.value());
  const std::int32_t count = r.value();
  const auto destination = static_cast<std::uint32_t>(pop_int(c.thread));
  if (count < 1) return VmValue::Int(7);
  for (const std::uint32_t list : {list_b, list_a}) {
    QM_TRY(check_word_list(c.thread, list, static_cast<std::uint32_t>(count)));
    std::vector<std::string> texts;
    for (std::int32_t i = 0; i < count; ++i) {
      const std::uint32_t address = QM_TRY(read_vm_int(c.thread, list + 4 * static_cast<std::uint32_t>(i), 2));
      texts.push_back(QM_TRY(read_vm_string_sjis(c.thread, address)));
    }
    r.request.lists.push_back(std::move(texts));
  }
  return chosen_text_or_status(c, r.send(), destination, 0);
}

BuiltinResult Sys81_3A_BrowseFolder(BuiltinCall& c) {
  RequestBuilder r(c);
  r.value();  // mode
  QM_TRY(r.texts(1));
  const auto destination = static_cast<std::uint32_t>(pop_int(c.thread));
  return folder_or_zero(c, r.send(), destination);
}

BuiltinResult Sys81_3B_ShowResourceList(BuiltinCall& c) {
  (void)pop_int(c.thread);
  (void)QM_TRY(pop_text(c));
  RequestBuilder r(c);
  QM_TRY(r.texts(1));
  (void)pop_int(c.thread);
  (void)r.send();
  return VmValue::Int(-1);
}

BuiltinResult Sys81_F7_CreateSpecialFolderShortcut(BuiltinCall& c) {
  RequestBuilder r(c);
  r.value();  // kind
  QM_TRY(r.texts(3));
  return VmValue::Int(r.send().status);
}

}  // namespace quillmere::vm::builtins
