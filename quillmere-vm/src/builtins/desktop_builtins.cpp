// The desktop built-ins: file and folder dialogs, the input dialog, installer and uninstaller workflows,
// shortcuts, registry-like values and file associations. Each only hands a request to the runtime and
// turns its answer into the call's result and the texts it writes; nothing here starts or changes
// anything on the device.
//
// The installer, registry and shortcut calls fill their requests in the call's argument order, which
// is the reverse of the order the values come off the stack: the last value popped is the first
// argument (the installation root, the program group, the vendor).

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

// One text into each field, the first field from the last argument (the top of the stack).
std::expected<void, VmError> pop_texts(BuiltinCall& c, std::initializer_list<std::string*> fields) {
  for (std::string* field : fields) *field = QM_TRY(pop_text(c));
  return {};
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
  const std::string product = QM_TRY(pop_text(c));
  c.runtime.set_uninstaller_product(product);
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
  // Call order: root, optional list f, required list e, count n, a text, sources d, destinations c,
  // mode b, five texts (vendor, product, the two extra uninstall entries, one more), flags a.
  InstallerWorkflowRequest request;
  request.flags = pop_int(c.thread);
  std::array<std::string, 5> texts;
  for (std::string& text : texts) text = QM_TRY(pop_text(c));  // last argument first
  request.mode = pop_int(c.thread);
  const auto list_c = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto list_d = static_cast<std::uint32_t>(pop_int(c.thread));
  (void)QM_TRY(pop_text(c));  // not used by the workflow
  const auto count = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto list_e = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto list_f = static_cast<std::uint32_t>(pop_int(c.thread));
  request.root = QM_TRY(pop_text(c));
  request.optional_directories = QM_TRY(string_pointer_list(c, list_f));
  request.required_directories = QM_TRY(string_pointer_list(c, list_e));
  request.sources = QM_TRY(value_list(c, list_d, count));
  request.destinations = QM_TRY(value_list(c, list_c, count));
  request.vendor = std::move(texts[4]);
  request.product = std::move(texts[3]);
  request.extra_uninstall_entries = {std::move(texts[2]), std::move(texts[1])};
  return VmValue::Int(c.runtime.run_installer_workflow(request) ? 1 : 0);
}

BuiltinResult Sys81_F2_RunInstallationProcedure(BuiltinCall& c) {
  constexpr std::uint32_t kMaxDescriptors = 0x10000;
  // Call order: root, optional list f, required list e, count n, descriptors d, sources c,
  // destinations b, mode a, texts 1 to 5.
  InstallationProcedureRequest request;
  for (auto it = request.texts.rbegin(); it != request.texts.rend(); ++it) *it = QM_TRY(pop_text(c));
  request.mode = pop_int(c.thread);
  const auto list_b = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto list_c = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto list_d = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto count = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto list_e = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto list_f = static_cast<std::uint32_t>(pop_int(c.thread));
  request.root = QM_TRY(pop_text(c));
  if (count > kMaxDescriptors) return VmValue::Int(-1);
  if (list_f != 0) request.optional_directories = QM_TRY(string_pointer_list(c, list_f));
  if (list_e == 0) return VmValue::Int(2);
  request.required_directories = QM_TRY(string_pointer_list(c, list_e));
  if (count != 0) {
    if (list_d == 0) return VmValue::Int(-1);
    QM_TRY(check_word_list(c.thread, list_d, count));
    for (std::uint32_t i = 0; i < count; ++i)
      request.descriptors.push_back(static_cast<std::int32_t>(QM_TRY(read_vm_int(c.thread, list_d + 4 * i, 2))));
  }
  request.sources = QM_TRY(value_list(c, list_c, count));
  request.destinations = QM_TRY(value_list(c, list_b, count));
  if (const std::optional<std::int32_t> immediate = c.runtime.run_installation_procedure(request))
    return VmValue::Int(*immediate < 1 ? -1 : *immediate);
  // Finished: the job completes at the next poll without a value.
  JobRequest job;
  job.job_index = kJobInstallation;
  install_job_procedure(c.thread, c.number, c.group, job, false);
  return VmValue::None();
}

BuiltinResult Sys80_F3_RunShortcutInstallerWorkflow(BuiltinCall& c) {
  // Call order: target root, primary target, primary name, secondary target, secondary name, program
  // group, the program-group flag b, the desktop flag a.
  ShortcutWorkflowRequest request;
  request.desktop_shortcut = pop_int(c.thread) != 0;
  request.program_group_shortcuts = pop_int(c.thread) != 0;
  request.program_group = QM_TRY(pop_optional_text(c));
  QM_TRY(pop_texts(c, {&request.secondary_name, &request.secondary_target, &request.primary_name,
                       &request.primary_target, &request.target_root}));
  return VmValue::Int(c.runtime.run_shortcut_installer_workflow(request) ? 1 : 0);
}

BuiltinResult uninstall_list_call(BuiltinCall& c) {
  const auto list = static_cast<std::uint32_t>(pop_int(c.thread));
  const std::string root = QM_TRY(pop_text(c));
  const std::vector<std::string> entries = QM_TRY(string_pointer_list(c, list));
  const bool done = c.number == 0xF4 ? c.runtime.remove_uninstall_listed_files(root, entries)
                                     : c.runtime.append_uninstall_list_entries(root, entries);
  return VmValue::Int(done ? 1 : 0);
}

BuiltinResult Sys80_F6_RemoveInstallerShortcuts(BuiltinCall& c) {
  // Call order: primary name, program group, secondary name, remove-group flag.
  const bool remove_group = pop_int(c.thread) != 0;
  std::string secondary, group, primary;
  QM_TRY(pop_texts(c, {&secondary, &group, &primary}));
  c.runtime.remove_installer_shortcuts(primary, group, secondary, remove_group);
  return VmValue::None();
}

BuiltinResult Sys80_F7_CreateShortcut(BuiltinCall& c) {
  // Call order: program group (0 for none: the desktop), shortcut name, target.
  std::string target, name;
  QM_TRY(pop_texts(c, {&target, &name}));
  const std::optional<std::string> group = QM_TRY(pop_optional_text(c));
  return VmValue::Int(c.runtime.create_shortcut(group, name, target) ? 1 : 0);
}

BuiltinResult Sys80_F8_ReadInstalledFolder(BuiltinCall& c) {
  // Call order: destination, vendor, product.
  std::string product, vendor;
  QM_TRY(pop_texts(c, {&product, &vendor}));
  const auto destination = static_cast<std::uint32_t>(pop_int(c.thread));
  const std::optional<std::string> folder = c.runtime.read_installed_folder(vendor, product);
  if (!folder) return VmValue::Int(0);
  QM_TRY(write_text_result(c.thread, destination, *folder));
  return VmValue::Int(1);
}

BuiltinResult Sys80_F9_DeleteInstalledRegistryKey(BuiltinCall& c) {
  std::string product, vendor;
  QM_TRY(pop_texts(c, {&product, &vendor}));
  return VmValue::Int(c.runtime.delete_installed_registry_key(vendor, product) ? 1 : 0);
}

BuiltinResult Sys80_FC_RegisterFileAssociation(BuiltinCall& c) {
  // Call order: extension, class, description, icon, open command.
  FileAssociation association;
  QM_TRY(pop_texts(c, {&association.command, &association.icon, &association.description, &association.class_name,
                       &association.extension}));
  return VmValue::Int(c.runtime.register_file_association(association) ? 1 : 0);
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
  // Call order: program group (0 for none), shortcut name, target, folder kind.
  const std::int32_t kind = pop_int(c.thread);
  std::string target, name;
  QM_TRY(pop_texts(c, {&target, &name}));
  const std::optional<std::string> group = QM_TRY(pop_optional_text(c));
  return VmValue::Int(c.runtime.create_special_folder_shortcut(kind, group, name, target) ? 1 : 0);
}

}  // namespace quillmere::vm::builtins
