// Files, folders, paths and other programs: listings and path parts written into VM memory, roots and
// special folders, existence and time queries, direct reads, composite archives, and the requests to
// start another program or restart the engine. Every question about the device goes to the runtime,
// which answers under its file policy (without one, within the game folder and the user root); the VM
// opens no host path itself, and hands over a folder and a program path, never a command line.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/data/resource_search.hpp"
#include "quillmere-vm/src/memory/listing.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"

namespace quillmere::vm::builtins {

namespace {

// Limit handed to the list read of Sys80_38 for the components of one archive.
constexpr std::uint32_t kMaxCompositeComponents = 65536;

// The signed stack value is reinterpreted with its bits kept, so -1 becomes 0xFFFFFFFF and
// addresses from 0x80000000 up stay intact. Each call takes one value off the stack, so the order
// of calls in a builtin is the order of its arguments.
std::uint32_t pop_address(BuiltinCall& c) { return static_cast<std::uint32_t>(pop_int(c.thread)); }

// A missing value counts as null just like a zero integer or pointer. A value of another kind is
// not null, whatever it holds.
bool is_null_value(const VmValue& value) {
  return value.is_none() || ((value.is_int() || value.is_ptr()) && value.int_view() == 0);
}

// Existence of a script path: the runtime's game files first (policy or game folder), then its folders.
bool path_exists(BuiltinCall& c, std::string_view path) { return c.runtime.game_file_exists(path); }

// Builds the zeros on the host and hands back the error of the write, so callers wrap it in
// QM_TRY.
std::expected<void, VmError> write_zero_bytes(VmThread& thread, std::uint32_t address, std::size_t n) {
  const std::vector<std::uint8_t> zeros(n, 0);
  return write_vm_bytes(thread, address, zeros);
}

// The first component of a path as text: "/" for the root, "." and ".." as they are, else the name.
std::string first_path_component(std::string_view path) {
  // The empty result is what makes Sys81_3D return 0.
  if (path.empty()) return {};
  if (path.front() == '/') return "/";
  // Without a "/" find gives npos and the whole text is taken: "data/bg" and "data" both give
  // "data". A backslash does not split.
  return std::string(path.substr(0, path.find('/')));
}

// A program's path: the folder and the name joined with "\", or the configured root and the name.
std::string program_path(BuiltinCall& c, const std::optional<std::string>& folder, std::string_view program) {
  // The folder gets a separator here, while the configured root below is put straight before the
  // name with none added.
  if (folder) return *folder + "\\" + std::string(program);
  return vm_configured_root(c.thread, c.runtime) + std::string(program);
}

// Only A to Z are folded, so the bytes of non-ASCII characters must match exactly. The size test
// comes first because std::equal reads as many elements of b as a has.
bool ascii_equal_folded(std::string_view a, std::string_view b) {
  const auto fold = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

}  // namespace

// --- Listings, paths and roots ---

BuiltinResult Sys80_25_EnumerateFiles(BuiltinCall& c) {
  // The last argument pushed comes off first, so these pops must keep their order.
  const std::int32_t max_count = pop_int(c.thread);
  const std::int32_t recursive_flag = pop_int(c.thread);
  const std::string pattern = QM_TRY(pop_text(c));
  const std::uint32_t capacity = pop_address(c);
  const std::uint32_t destination = pop_address(c);
  // The flag counts only for a pattern with a backslash: "bg\*.txt" can recurse, while "*.txt" is
  // listed flat even with the flag set.
  const bool recursive = recursive_flag != 0 && pattern.find('\\') != std::string::npos;
  const std::vector<std::string> paths = c.runtime.enumerate_files(pattern, recursive);
  // The limit passes through 32 unsigned bits before it widens, so -1 becomes 4294967295. The same
  // effective recursive value goes to the query and to the split, which keeps the two in
  // agreement.
  const std::vector<std::string> names =
      split_listing_paths(paths, recursive, static_cast<std::size_t>(static_cast<std::uint32_t>(max_count)));
  return write_string_list(c.thread, destination, capacity, names);
}

// Filters, sorts and then cuts the folder names; the limit depends on that order.
BuiltinResult Sys80_26_EnumerateDirectories(BuiltinCall& c) {
  const auto max_count = static_cast<std::uint32_t>(pop_int(c.thread));
  const std::string pattern = QM_TRY(pop_text(c));
  const std::uint32_t capacity = pop_address(c);
  const std::uint32_t destination = pop_address(c);
  std::vector<std::string> names = c.runtime.enumerate_directories(pattern);
  // The two dot entries go before the limit is applied, so they use up none of it.
  std::erase_if(names, [](const std::string& n) { return n == "." || n == ".."; });
  // Sorting before the cut makes the limit keep the first names in listing order instead of the
  // first ones the runtime returned. Names that compare equal stay in the runtime's order.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return listing_name_less(a, b); });
  // Zero means no limit, and a negative count has become a huge unsigned one that cuts nothing in
  // practice.
  if (max_count != 0 && names.size() > max_count) names.resize(max_count);
  return write_string_list(c.thread, destination, capacity, names);
}

// The path is popped as a raw value because null has to be told apart before it is turned into
// text.
BuiltinResult Sys80_2B_SplitPath(BuiltinCall& c) {
  const VmValue path = pop_value(c.thread);
  const std::uint32_t extension = pop_address(c);
  const std::uint32_t name = pop_address(c);
  const std::uint32_t directory = pop_address(c);
  const std::uint32_t drive = pop_address(c);
  // This test waits until all five arguments are off the stack, so the early return leaves no
  // argument behind.
  if (is_null_value(path)) return VmValue::Int(0);
  const PathParts parts = split_path_parts(QM_TRY(value_to_text_plain(c.thread, path)));
  // The parts are written in this order, so a later one wins where destinations overlap, and a
  // failed write leaves the earlier parts in place.
  const std::pair<std::uint32_t, const std::string*> writes[] = {
      {drive, &parts.drive}, {directory, &parts.directory}, {name, &parts.name}, {extension, &parts.extension}};
  // A zero address means the script does not want that part.
  for (const auto& [address, text] : writes)
    if (address != 0) QM_TRY(write_text_result(c.thread, address, *text));
  return VmValue::Int(1);
}

// Returns 1 for a new archive and 0 for a null name, an empty list or a name already taken; an
// unreadable list is an error.
BuiltinResult Sys80_38_RegisterCompositeArchive(BuiltinCall& c) {
  const std::uint32_t list = pop_address(c);
  const VmValue name_value = pop_value(c.thread);
  // The list is read before the name is looked at, so a bad list fails the call even when the name
  // is null.
  auto components = c.runtime.read_string_pointer_list(c.thread, c.group, c.number, list, kMaxCompositeComponents);
  if (!components) return std::unexpected(service_error(std::move(components.error())));
  if (is_null_value(name_value)) return VmValue::Int(0);
  const std::string name = QM_TRY(string_arg_from_value(c.thread, name_value));
  if (components->empty()) return VmValue::Int(0);
  // Names are compared without ASCII case: once "Data.arc" is registered, "DATA.ARC" gives 0 and
  // the first registration stays. The map's own key comparison is not relied on for this.
  for (const auto& [registered, parts] : c.thread.composite_archives)
    if (ascii_equal_folded(registered, name)) return VmValue::Int(0);
  // The runtime is given the list before the next statement moves it into the thread's map; in the
  // other order it would get a moved-from list.
  c.runtime.register_composite_archive(name, *components);
  c.thread.composite_archives.insert_or_assign(name, std::move(*components));
  return VmValue::Int(1);
}

BuiltinResult Sys80_39_SetValidatedFileRoot(BuiltinCall& c) {
  const std::string path = QM_TRY(pop_text(c));
  // A folder that does not exist leaves the earlier root in force.
  if (!c.runtime.directory_exists(path)) return VmValue::Int(0);
  c.thread.validated_root = with_trailing_separator(path);
  return VmValue::Int(1);
}

BuiltinResult Sys80_3A_GetSpecialFolder(BuiltinCall& c) {
  const std::int32_t kind = pop_int(c.thread);
  const std::uint32_t destination = pop_address(c);
  const std::optional<std::string> folder = c.runtime.special_folder_path(kind);
  // Without a folder nothing is written, yet kinds 0 and 4 still return 1. A result of 1 for those
  // kinds therefore does not prove that the destination was filled.
  if (!folder) return VmValue::Int(kind == 0 || kind == 4 ? 1 : 0);
  QM_TRY(write_text_result(c.thread, destination, *folder));
  return VmValue::Int(1);
}

// Kind 0 gives the configured root and kind 1 the secondary root, if one is set and not empty. Any
// other case returns 0 and leaves the destination untouched.
BuiltinResult Sys80_3D_GetConfiguredRoot(BuiltinCall& c) {
  const std::int32_t kind = pop_int(c.thread);
  const std::uint32_t destination = pop_address(c);
  if (kind == 0) {
    QM_TRY(write_text_result(c.thread, destination, vm_configured_root(c.thread, c.runtime)));
    return VmValue::Int(1);
  }
  if (kind == 1 && c.thread.secondary_root && !c.thread.secondary_root->empty()) {
    QM_TRY(write_text_result(c.thread, destination, *c.thread.secondary_root));
    return VmValue::Int(1);
  }
  return VmValue::Int(0);
}

BuiltinResult Sys80_6D_QueryDroppedFile(BuiltinCall& c) {
  const std::uint32_t destination = pop_address(c);
  const std::optional<std::string> path = c.runtime.query_dropped_file();
  // No file and an empty path are treated alike, and the destination keeps its content.
  if (!path || path->empty()) return VmValue::Int(0);
  QM_TRY(write_text_result(c.thread, destination, *path));
  return VmValue::Int(1);
}

BuiltinResult Sys80_E8_WriteGameId(BuiltinCall& c) {
  const std::uint32_t destination = pop_address(c);
  QM_TRY(write_text_result(c.thread, destination, c.runtime.game_id()));
  return VmValue::None();
}

// Copies a file from special folder 0 into VM memory and returns 1 only if its content ended in a
// backslash and a zero byte. The result 0 covers a missing folder, a missing file and content that
// was written but ended otherwise.
BuiltinResult Sys80_FA_ReadWindowsPathFile(BuiltinCall& c) {
  const std::string file = QM_TRY(pop_text(c));
  const std::uint32_t destination = pop_address(c);
  const std::optional<std::string> folder = c.runtime.special_folder_path(0);
  if (!folder) return VmValue::Int(0);
  std::optional<std::vector<std::uint8_t>> content = c.runtime.read_user_file(*folder + "\\" + file);
  if (!content) return VmValue::Int(0);
  std::vector<std::uint8_t>& bytes = *content;
  bool folder_path = false;
  // The closing backslash is overwritten with zero and the size stays the same: "C:\GAME\" plus
  // its zero byte is written as "C:\GAME" plus two zero bytes. The size test keeps both index
  // expressions from going below zero.
  if (bytes.size() >= 2 && bytes[bytes.size() - 1] == 0 && bytes[bytes.size() - 2] == '\\') {
    bytes[bytes.size() - 2] = 0;
    folder_path = true;
  }
  // The bytes go in raw, with no text conversion and no terminator added.
  QM_TRY(write_vm_bytes(c.thread, destination, bytes));
  return VmValue::Int(folder_path ? 1 : 0);
}

BuiltinResult Sys80_FB_WriteWindowsDirectory(BuiltinCall& c) {
  const std::uint32_t destination = pop_address(c);
  // Without a folder the destination keeps its content, and the script gets no result that would
  // tell it so.
  if (const auto folder = c.runtime.special_folder_path(0)) QM_TRY(write_text_result(c.thread, destination, *folder));
  return VmValue::None();
}

// --- File queries ---

BuiltinResult Sys81_2C_GetFileTimes(BuiltinCall& c) {
  const std::string path = QM_TRY(pop_text(c));
  const std::uint32_t a = pop_address(c);
  const std::uint32_t b = pop_address(c);
  const std::uint32_t d = pop_address(c);
  // Only existence is asked. The times are reported as zeros whether or not the path exists, so
  // the result is the one informative value.
  const bool exists = path_exists(c, path);
  // Each nonzero address receives a block of 16 zero bytes; a zero address is skipped.
  for (const std::uint32_t address : {d, b, a})
    if (address != 0) QM_TRY(write_zero_bytes(c.thread, address, 16));
  return VmValue::Int(exists ? 1 : 0);
}

// Changes no times: the result says only whether the path exists.
BuiltinResult Sys81_2D_SetFileTimes(BuiltinCall& c) {
  // The three values above the path must still come off the stack, or the text pop would take one
  // of them for the path.
  for (int i = 0; i < 3; ++i) (void)pop_int(c.thread);
  const std::string path = QM_TRY(pop_text(c));
  return VmValue::Int(path_exists(c, path) ? 1 : 0);
}

BuiltinResult Sys81_2F_TestPathWritable(BuiltinCall& c) {
  const std::string path = QM_TRY(pop_text(c));
  return VmValue::Int(c.runtime.test_path_writable(path) ? 1 : 0);
}

// The result is 0 on success and 1 when the file cannot be read, the reverse of the existence
// queries.
BuiltinResult Sys81_32_DirectFileRead(BuiltinCall& c) {
  const std::uint32_t length_address = pop_address(c);
  const std::string path = QM_TRY(pop_text(c));
  const std::uint32_t destination = pop_address(c);
  const std::int32_t maximum = pop_int(c.thread);
  const std::optional<std::vector<std::uint8_t>> content = c.runtime.read_script_file(path);
  if (!content) return VmValue::Int(1);
  // A negative maximum counts as 0. For a file of 10 bytes, a maximum of 4 copies 4 and a maximum
  // of -1 copies none.
  const std::size_t n = std::min<std::size_t>(content->size(), static_cast<std::size_t>(std::max(maximum, 0)));
  // With nothing to copy the destination is not touched, so it need not be a valid address then.
  if (n != 0) QM_TRY(write_vm_bytes(c.thread, destination, std::span(content->data(), n)));
  // This is the number of bytes copied, not the size of the file, and it is written even when it
  // is 0.
  QM_TRY(write_vm_int(c.thread, length_address, 2, static_cast<std::uint32_t>(n)));
  return VmValue::Int(0);
}

// Asks for the size alone first and fetches the bytes only when there is no answer. A missing
// resource and an empty one both give 0.
BuiltinResult Sys81_35_ResourceSize(BuiltinCall& c) {
  const std::string name = QM_TRY(pop_text(c));
  (void)pop_int(c.thread);
  // Sizes are capped at 2147483647, since a larger one would turn negative in the script's signed
  // integer.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  if (const std::optional<std::uint64_t> size = c.runtime.loaded_file_size("", name))
    return VmValue::Int(static_cast<std::int32_t>(std::min(*size, kLargest)));
  const std::optional<std::vector<std::uint8_t>> bytes = or_read_host_file(c.runtime.load_file_bytes("", name), c.runtime, name);
  if (!bytes) return VmValue::Int(0);
  return VmValue::Int(static_cast<std::int32_t>(std::min<std::size_t>(bytes->size(), std::numeric_limits<std::int32_t>::max())));
}

// No drive is looked at: the block of 104 bytes is zeroed and the result is 0 on every device.
BuiltinResult Sys81_36_EnumerateDriveTypes(BuiltinCall& c) {
  const std::uint32_t address = pop_address(c);
  QM_TRY(write_zero_bytes(c.thread, address, 104));
  return VmValue::Int(0);
}

BuiltinResult Sys81_37_GetDiskFreeMb(BuiltinCall& c) {
  const std::string path = QM_TRY(pop_text(c));
  const std::uint32_t address = pop_address(c);
  // The figure is a constant 0, written whether or not the path exists. The address is used
  // without a test for zero.
  QM_TRY(write_vm_int(c.thread, address, 2, 0));
  return VmValue::Int(path_exists(c, path) ? 1 : 0);
}

// Returns 0 on success and 1 when the runtime gives no list; an empty list is a success.
BuiltinResult Sys81_39_EnumerateResources(BuiltinCall& c) {
  const std::string pattern = QM_TRY(pop_text(c));
  const std::uint32_t count_address = pop_address(c);
  const std::uint32_t destination = pop_address(c);
  const std::optional<std::vector<std::string>> names = c.runtime.enumerate_resources(pattern);
  if (!names) return VmValue::Int(1);
  // The names are laid end to end in Shift_JIS, each closed by one zero byte, with no extra zero
  // after the last.
  std::vector<std::uint8_t> run;
  for (const std::string& name : *names) {
    const std::vector<std::uint8_t> encoded = script::utf8_to_sjis_preserving(name);
    run.insert(run.end(), encoded.begin(), encoded.end());
    run.push_back(0);
  }
  if (destination != 0 && !run.empty()) {
    // The run goes into memory as it is: a run past the end of memory fails rather than growing it.
    const MemoryRange range = QM_TRY(resolve_vm_range(c.thread, destination, run.size()));
    std::copy(run.begin(), run.end(), vm_memory_window_slice(c.thread, range.start, range.end).begin());
    // The copy above goes straight into the memory window, so the write has to be reported
    // separately.
    note_vm_write(c.thread, destination, run.size());
  }
  // The count changes meaning with the destination. For "a.txt" and "b.txt" a call without one
  // reports 12, the bytes needed, and a call with one reports 2, the names written. A script can
  // thus size its buffer first.
  const std::size_t count = destination != 0 ? names->size() : run.size();
  if (count_address != 0)
    QM_TRY(write_vm_int(c.thread, count_address, 2,
                        static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()))));
  return VmValue::Int(0);
}

// A folder counts as well as a game file.
BuiltinResult Sys81_3C_ResourceExists(BuiltinCall& c) {
  const std::string name = QM_TRY(pop_text(c));
  return VmValue::Int(c.runtime.game_file_exists(name) || c.runtime.directory_exists(name) ? 1 : 0);
}

// No volume is queried: the first component of the path serves as the label. An empty path writes
// an empty text and returns 0.
BuiltinResult Sys81_3D_GetVolumeLabel(BuiltinCall& c) {
  const std::string path = QM_TRY(pop_text(c));
  const std::uint32_t destination = pop_address(c);
  const std::string label = first_path_component(path);
  QM_TRY(write_text_result(c.thread, destination, label));
  return VmValue::Int(label.empty() ? 0 : 1);
}

// Existence of the path stands for the power state, and the same 1 or 0 goes to the address, if
// there is one, and to the result.
BuiltinResult Sys81_3E_QueryDevicePowerState(BuiltinCall& c) {
  const std::string path = QM_TRY(pop_text(c));
  const std::uint32_t address = pop_address(c);
  const std::int32_t v = path_exists(c, path) ? 1 : 0;
  if (address != 0) QM_TRY(write_vm_int(c.thread, address, 2, static_cast<std::uint32_t>(v)));
  return VmValue::Int(v);
}

BuiltinResult Sys81_3F_WriteGameExecutable(BuiltinCall& c) {
  const std::uint32_t destination = pop_address(c);
  // The fallback name gives the script a text even when the runtime finds no executable.
  QM_TRY(write_text_result(c.thread, destination, c.runtime.find_game_executable().value_or("system.arc")));
  return VmValue::None();
}

// --- Other programs and restart ---

BuiltinResult launch_external_program(BuiltinCall& c) {
  // Only call 0xE0 has one more value on top of the stack. It has to go first, or the pops below
  // would each be off by one.
  if (c.number == 0xE0) (void)pop_int(c.thread);
  const std::optional<std::string> extra = QM_TRY(pop_optional_text(c));
  const std::string program = QM_TRY(pop_text(c));
  const std::optional<std::string> folder = QM_TRY(pop_optional_text(c));
  // A null folder means the configured root both for the start folder and for the program path, so
  // the two agree.
  c.runtime.launch_process(folder.value_or(vm_configured_root(c.thread, c.runtime)), program_path(c, folder, program));
  // The text is shown after the launch request. The answer to the prompt is dropped, and the call
  // returns 0 in every case.
  if (extra) {
    if (c.number == 0xE0)
      (void)c.runtime.retry_quit_prompt(*extra);
    else
      c.runtime.show_message_box(std::nullopt, *extra);
  }
  return VmValue::Int(0);
}

// What the runtime reports is dropped, so the script cannot tell whether anything was opened.
BuiltinResult Sys80_E3_ShellOpen(BuiltinCall& c) {
  const std::string text = QM_TRY(pop_text(c));
  (void)c.runtime.shell_open(text);
  return VmValue::Int(0);
}

BuiltinResult Sys80_E1_RestartWithCommand(BuiltinCall& c) {
  const std::optional<std::string> arguments = QM_TRY(pop_optional_text(c));
  const std::optional<std::string> program = QM_TRY(pop_optional_text(c));
  const std::optional<std::string> folder = QM_TRY(pop_optional_text(c));
  // A missing program is an error only outside a hosted session; inside one the restart goes ahead
  // with an empty command.
  if (!program && !c.runtime.hosted_session())
    return std::unexpected(VmError::text("外部プログラムのファイル名にNULLポインタが指定されました"));
  const std::string start_folder = folder.value_or(vm_configured_root(c.thread, c.runtime));
  const std::string command = program ? program_path(c, folder, *program) : std::string();
  c.runtime.schedule_restart(start_folder, command, arguments);
  // Set only after the restart is scheduled, so a call that fails above leaves the request byte as
  // it was.
  c.thread.request_byte = 3;
  return VmValue::None();
}

// Starts no program: the arguments are popped to clear the stack, and only the optional text is
// used. A text that cannot be read still fails the call.
BuiltinResult Sys81_E0_LaunchProcessWait(BuiltinCall& c) {
  (void)pop_int(c.thread);
  const std::optional<std::string> extra = QM_TRY(pop_optional_text(c));
  (void)pop_int(c.thread);
  (void)QM_TRY(pop_optional_text(c));
  (void)QM_TRY(pop_text(c));
  (void)QM_TRY(pop_optional_text(c));
  (void)pop_int(c.thread);
  if (extra) (void)c.runtime.retry_quit_prompt(*extra);
  return VmValue::Int(0);
}

}  // namespace quillmere::vm::builtins
