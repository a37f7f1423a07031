/*
 * Answers the host calls of a virtual machine from containers that a test fills beforehand, and
 * writes down what was asked so the test can check it afterwards. A typical method records the
 * call, then looks in a map, pops a queue or returns a preset field, and reports absence as
 * nullopt, false or a default value. Written files, bitmaps and object states last between calls,
 * so one method can read back what another stored. Host requests take a longer path:
 * host_accept_vm_request refuses, declines or queues them under an id, and answer_host_request
 * later completes them through the VM and drops them from the queue.
 */
#include "quillmere-vm/tests/fake_runtime.hpp"

#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/native/host_request.hpp"

namespace quillmere::vm::testing {

// Common body of the four dispatch overrides. The call is recorded before an answer is looked for,
// so calls that end as not handled appear in `calls` too.
NativeCallResult FakeRuntime::answer(const std::string& dispatcher, NativeCall& call) {
  calls.push_back(DispatchedCall{dispatcher, call.group, call.number, call.args});
  // operator[] creates an empty queue for a dispatcher that was not scripted, so that case and a
  // used-up queue both fall into the check below.
  auto& queue = scripted_answers[dispatcher];
  if (queue.empty()) return NativeCallResult::not_handled();
  // The result must be moved out before pop_front destroys the element that `queue.front()` refers
  // to. With answers A and B queued under "graph", the first two graph calls get A and B and the
  // third gets not_handled.
  NativeCallResult result = std::move(queue.front());
  queue.pop_front();
  return result;
}

// Records the poll, then hands out the next scripted answer. A nullopt can come from an empty
// queue or from a nullopt that was queued on purpose. With the queue {nullopt, list}, the first
// poll gets nothing, the second gets the list, and later polls get nothing again.
std::optional<std::vector<VmValue>> FakeRuntime::release_selection_hit_item(
    std::uint64_t object, std::span<const ProcedureCallback> callbacks, bool released) {
  SelectionPoll poll{object, {}, released};
  // Only the integer in element 0 of each callback is kept, in the order of `callbacks`.
  for (const ProcedureCallback& callback : callbacks) poll.callback_codes.push_back(callback[0].int_view());
  selection_polls.push_back(std::move(poll));
  if (selection_answers.empty()) return std::nullopt;
  std::optional<std::vector<VmValue>> answer;
  // Swapping with the empty local takes the vector out without a copy and leaves an empty optional
  // for pop_front to discard.
  answer.swap(selection_answers.front());
  selection_answers.pop_front();
  return answer;
}

// Walks a table of 4-byte string addresses in VM memory up to a zero entry and reads the text
// behind each one. The result is all texts in table order or one error text; texts gathered before
// a failure are dropped.
std::expected<std::vector<std::string>, std::string> FakeRuntime::read_string_pointer_list(
    VmThread& thread, std::uint8_t group, std::uint16_t number, std::uint32_t address, std::uint32_t max_count) {
  // Without the switch the base class answers, so a test sees the default behaviour unless it asks
  // for real reads.
  if (!pointer_lists) return RuntimeHost::read_string_pointer_list(thread, group, number, address, max_count);
  std::vector<std::string> texts;
  // The terminating zero must lie within the first `max_count` entries. With a limit of 3, the
  // entries a, b, 0 give two texts, while a, b, c are all read and then end in the unterminated
  // error. A limit of 0 reads nothing and goes straight to that error.
  for (std::uint32_t i = 0; i < max_count; ++i) {
    // Entry i lies at address + 4 * i, so for a table at 0x100 the third entry is read from 0x108.
    const auto entry = read_vm_int(thread, address + 4 * i, 2);
    if (!entry) return std::unexpected(vm_error_display(entry.error()));
    // A zero in the first entry is a success with an empty list, not an error.
    if (*entry == 0) return texts;
    auto text = read_vm_string_sjis(thread, *entry);
    if (!text) return std::unexpected(vm_error_display(text.error()));
    texts.push_back(std::move(*text));
  }
  return std::unexpected(std::string("unterminated string-pointer list"));
}

// Looks up a program under "archive/file" and returns a copy, so a caller that changes the result
// leaves the stored one as it was. An empty archive still contributes the slash, giving the key
// "/file".
std::optional<script::TpProgram> FakeRuntime::load_program(std::string_view archive, std::string_view file) {
  std::string key = std::string(archive) + "/" + std::string(file);
  // The key is noted before the lookup, so failed loads show up in `loaded` as well.
  loaded.push_back(key);
  auto it = programs.find(key);
  if (it == programs.end()) return std::nullopt;
  return it->second;
}

// Only notes the name. Nothing is taken out of `programs`, so the same program can be loaded again
// afterwards.
void FakeRuntime::free_program(const ProgramRef& program) {
  // The reference is tested before its name is read. A null program and a program without a name
  // are both noted as "<anonymous>".
  freed.push_back(program && program->script_name ? *program->script_name : std::string("<anonymous>"));
}

// Stores the bytes under the exact path, replacing earlier content in full. A refused write
// returns before `files` or `generation` is touched.
std::expected<void, std::string> FakeRuntime::write_file_bytes(std::string_view path,
                                                               std::span<const std::uint8_t> bytes) {
  if (refuse_writes) return std::unexpected(*refuse_writes);
  // The bytes are copied because the span refers to memory owned by the caller.
  files[std::string(path)] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  // The counter moves even when the new bytes equal the old ones, so a caller comparing
  // file_generation() values sees a change after each successful write.
  ++generation;
  return {};
}

namespace {

// Shared lookup for the in-memory file maps, which returns a copy of the bytes. The key type is a
// parameter because archive entries are keyed by a pair and the other maps by one string.
template <typename Map, typename Key>
std::optional<std::vector<std::uint8_t>> find_bytes(const Map& map, const Key& key, int& reads) {
  // Counting happens before the search, so a miss counts as a read too. A caller that tries two
  // maps adds two.
  ++reads;
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// The path must match the key exactly; case and separators are not adjusted.
std::optional<std::vector<std::uint8_t>> FakeRuntime::read_loose_file(std::string_view path) {
  return find_bytes(loose_files, std::string(path), file_reads);
}

// The pair keeps archive and entry apart. Archive "a/b" with file "c" and archive "a" with file
// "b/c" are two keys here, while the joined keys of `resources` would both be "a/b/c".
std::optional<std::vector<std::uint8_t>> FakeRuntime::read_archive_entry(std::string_view archive, std::string_view file) {
  return find_bytes(archive_entries, std::pair{std::string(archive), std::string(file)}, file_reads);
}

// A hit among the written files adds one to `file_reads`; any other outcome adds two, because both
// maps are searched.
std::optional<std::vector<std::uint8_t>> FakeRuntime::read_user_file(std::string_view path) {
  // The test is for presence, not for content: a written file of zero bytes still hides an entry
  // of the same path in `script_files`.
  if (auto written = find_bytes(files, std::string(path), file_reads)) return written;
  return find_bytes(script_files, std::string(path), file_reads);
}

// Tries `resources` under the joined key, then a loose file, then the archive entry. `file_reads`
// rises by 0 for a hit in `resources`, by 1 for a loose hit, and by 2 once the archive entries are
// searched.
std::optional<std::vector<std::uint8_t>> FakeRuntime::load_file_bytes(std::string_view archive, std::string_view file) {
  log.push_back("load_file_bytes " + std::string(archive) + " " + std::string(file));
  if (const auto it = resources.find(std::string(archive) + "/" + std::string(file)); it != resources.end())
    return it->second;
  // The loose lookup uses the file name alone, so a loose file stands in for an entry of that name
  // in whichever archive was asked for.
  if (auto loose = find_bytes(loose_files, std::string(file), file_reads)) return loose;
  // Without an archive there is no entry to look for, and returning here keeps the second read
  // from being counted.
  if (archive.empty()) return std::nullopt;
  return find_bytes(archive_entries, std::pair{std::string(archive), std::string(file)}, file_reads);
}

std::optional<std::vector<std::uint8_t>> FakeRuntime::read_host_file(std::string_view path) {
  return find_bytes(host_files, std::string(path), file_reads);
}

// Erases by `file` alone; `directory` appears only in the log line. Deleting "a.sav" in directory
// "save" therefore removes the key "a.sav", not "save/a.sav". The answer is true when at least one
// of the three maps held the name.
bool FakeRuntime::delete_file(std::string_view directory, std::string_view file) {
  log.push_back("delete_file " + std::string(directory) + "|" + std::string(file));
  // The generation moves even if nothing turns out to be erased.
  ++generation;
  const std::string key(file);
  // Adding the counts makes all three erasures run. A chain of || would stop at the first hit and
  // leave the name in the other containers.
  return (files.erase(key) + loose_files.erase(key) + plain_files.erase(key)) != 0;
}

// A title is put before the text with ": ", so "Error" and "Disk full" become "Error: Disk full".
// Presence decides, not length: an empty title still adds the separator.
void FakeRuntime::show_message_box(std::optional<std::string_view> title, std::string_view text) {
  message_boxes.push_back((title ? std::string(*title) + ": " : std::string()) + std::string(text));
}

namespace {

// A fixed table of native calls that the fake host turns down outright. In group 0x80, for
// example, 0xF5 falls in the range and is refused, while 0xFD lies past its end and is not. Groups
// without a case are not refused here.
bool refused_as_platform_capability(std::uint8_t group, std::uint16_t number) {
  switch (group) {
    case 0x80: return number == 0x3B || (number >= 0xF0 && number <= 0xFC);
    // The ranges leave gaps: 0x21 and 0x39 are not refused in this group.
    case 0x81: return number == 0x20 || (number >= 0x22 && number <= 0x26) || number == 0x38 || number == 0x3A || number == 0x3B;
    case 0xB0: return number == 0xF0;
    default: return false;
  }
}

}  // namespace

// Sorts a request into failed, declined or accepted with an id. The refusals come first, then the
// choice of which native calls are worth queueing, and the queue limit last.
HostRequestOffer FakeRuntime::host_accept_vm_request(HostRequest request) {
  // Requests that are not native calls skip the whole filter below, so they go to the queue by
  // default.
  bool queue = true;
  if (const auto* call = std::get_if<NativeCallHostRequest>(&request)) {
    if (refused_as_platform_capability(call->group, call->number)) {
      // The pair is stored as (number, group), the reverse of the argument order used above. Only
      // the two refusals record here; declined requests and a full queue leave no trace in
      // `refused_calls`.
      refused_calls.emplace_back(call->number, call->group);
      return HostRequestOffer::failed("unsupported filesystem/platform/installer host capability");
    }
    // In group 0xB0 the numbers 0x84 to 0x8F fail here, and 0x80 to 0x82 are queued further down.
    // 0x83 matches neither range and ends up declined.
    if (call->group == 0xB0 && call->number >= 0x84 && call->number <= 0x8F) {
      refused_calls.emplace_back(call->number, call->group);
      return HostRequestOffer::failed("unsupported host dialog/input/media retry capability");
    }
    // The conditions must stay in this order: the argument list is checked for being empty before
    // args[0] is read, and args[0] for being a string before its text is taken. A call with no
    // argument, a non-string argument or a known file name is declined.
    const bool missing_resource = call->group == 0x80 && call->number == 0x3C && !call->args.empty() &&
                                  call->args[0].is_str() && !existing_files.contains(std::string(call->args[0].as_str().view()));
    const bool message_box_call = call->group == 0xB0 && call->number >= 0x80 && call->number <= 0x82;
    queue = missing_resource || message_box_call;
  }
  // Declining comes before the limit check, so a declined call gets the same answer whether or not
  // the queue is full.
  if (!queue) return HostRequestOffer::declined();
  // With 16 requests waiting, the next one fails and uses up no id.
  if (host_requests.size() >= kHostRequestLimit) return HostRequestOffer::failed("host request queue limit");
  // Ids count upwards with each accepted request. Answering a request does not free its id for
  // another one.
  const std::uint64_t id = next_request_id++;
  host_requests.push_back(QueuedRequest{id, std::move(request)});
  return HostRequestOffer::accepted(id);
}

// Passes the answer to the VM, which decides whether the id and the response fit. On failure the
// request stays queued and the error is handed back, so a test can try again with another
// response.
std::expected<void, std::string> FakeRuntime::answer_host_request(VmThread& root, std::uint64_t id, HostResponse response) {
  auto done = complete_host_request(root, id, std::move(response));
  // Removal goes by id, not by position, so requests can be answered in any order.
  if (done) std::erase_if(host_requests, [id](const QueuedRequest& q) { return q.id == id; });
  return done;
}

// Looks only at files stored through `files`, and turns each byte into one char without decoding.
// A written empty file gives an empty string, while an unknown path gives nothing.
std::optional<std::string> FakeRuntime::file_text(const std::string& path) const {
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return std::string(it->second.begin(), it->second.end());
}

// The mask comes first and the descriptors follow in their given order, so mask 3 with descriptors
// 10 and 11 is logged as "register_input_class_descriptors 3 10 11".
void FakeRuntime::register_input_class_descriptors(std::uint32_t class_mask, std::span<const std::int32_t> descriptors) {
  std::string line = "register_input_class_descriptors " + std::to_string(class_mask);
  for (const std::int32_t d : descriptors) line += " " + std::to_string(d);
  log.push_back(std::move(line));
}

// Takes the oldest event off the queue. Only the test fills this queue; post_queued_event writes a
// log line and adds nothing here.
std::optional<QueuedEvent> FakeRuntime::poll_queued_event() {
  if (queued_events.empty()) return std::nullopt;
  // The event is copied because pop_front would invalidate a reference to it.
  const QueuedEvent event = queued_events.front();
  queued_events.pop_front();
  return event;
}

// An unknown id gives nullopt, which keeps it distinct from a registered object whose state is 0.
std::optional<std::int32_t> FakeRuntime::registered_object_state(std::int32_t object_id) {
  const auto it = objects.find(object_id);
  if (it == objects.end()) return std::nullopt;
  return it->second;
}

// Changes the state only of objects the test has registered. An unknown id answers false and,
// since find is used instead of operator[], no entry is created for it.
bool FakeRuntime::set_registered_object_state(std::int32_t object_id, std::int32_t state) {
  const auto it = objects.find(object_id);
  if (it == objects.end()) return false;
  it->second = state;
  return true;
}

// Only logs the message. The id need not be in `objects`, and no state changes.
void FakeRuntime::queue_registered_object_message(std::int32_t object_id, std::span<const std::int32_t> values) {
  std::string line = "queue_registered_object_message " + std::to_string(object_id);
  for (const std::int32_t v : values) line += " " + std::to_string(v);
  log.push_back(std::move(line));
}

// A missing root is written as "-", which sets it apart from an empty one, where nothing follows
// "root=".
void FakeRuntime::select_bootstrap(std::optional<std::string_view> root, std::string_view archive,
                                   std::string_view archive_namespace) {
  log.push_back("select_bootstrap root=" + (root ? std::string(*root) : std::string("-")) + " archive=" +
                std::string(archive) + " ns=" + std::string(archive_namespace));
}

// Logs the switch as a word and then the key codes in order, for example
// "configure_fullscreen_hotkeys on 1 2".
void FakeRuntime::configure_fullscreen_hotkeys(bool enabled, std::span<const std::int32_t> key_codes) {
  std::string line = std::string("configure_fullscreen_hotkeys ") + (enabled ? "on" : "off");
  for (const std::int32_t k : key_codes) line += " " + std::to_string(k);
  log.push_back(std::move(line));
}

namespace {
// Builds "name|a|b" from a name and its arguments. An empty part keeps its place, so the parts ""
// and "b" give "name||b".
std::string joined_call(std::string_view name, std::initializer_list<std::string_view> parts) {
  std::string line(name);
  for (std::string_view part : parts) {
    line += '|';
    line += part;
  }
  return line;
}
// Makes a whole list fit into one part of a logged call: the texts "a" and "b" become "[a,b]", and
// an empty list becomes "[]".
std::string joined_list(std::span<const std::string> texts) {
  std::string line;
  for (const std::string& text : texts) line += (line.empty() ? "" : ",") + text;
  return "[" + line + "]";
}
std::string optional_text(std::optional<std::string_view> text) { return text ? std::string(*text) : "none"; }
}  // namespace

// The full request goes to its own list, while `desktop_calls` gets just the name. The latter
// keeps the order relative to the other desktop calls.
bool FakeRuntime::run_installer_workflow(const InstallerWorkflowRequest& request) {
  installer_workflows.push_back(request);
  desktop_calls.push_back("run_installer_workflow");
  return desktop_answer;
}
// Answers `procedure_answer` instead of the shared `desktop_answer`, because the result is an
// optional number; unless a test sets it, that is nothing.
std::optional<std::int32_t> FakeRuntime::run_installation_procedure(const InstallationProcedureRequest& request) {
  installation_procedures.push_back(request);
  desktop_calls.push_back("run_installation_procedure");
  return procedure_answer;
}
bool FakeRuntime::append_uninstall_list_entries(std::string_view root, std::span<const std::string> entries) {
  desktop_calls.push_back(joined_call("append_uninstall_list_entries", {root, joined_list(entries)}));
  return desktop_answer;
}
// Only records the request. No entry is removed from the in-memory files.
bool FakeRuntime::remove_uninstall_listed_files(std::string_view root, std::span<const std::string> exclusions) {
  desktop_calls.push_back(joined_call("remove_uninstall_listed_files", {root, joined_list(exclusions)}));
  return desktop_answer;
}
void FakeRuntime::set_uninstaller_product(std::string_view product) {
  desktop_calls.push_back(joined_call("set_uninstaller_product", {product}));
}
// The same `installed_folder` is answered whatever vendor and product are asked for; the names can
// be checked in the logged line.
std::optional<std::string> FakeRuntime::read_installed_folder(std::string_view vendor, std::string_view product) {
  desktop_calls.push_back(joined_call("read_installed_folder", {vendor, product}));
  return installed_folder;
}
bool FakeRuntime::delete_installed_registry_key(std::string_view vendor, std::string_view product) {
  desktop_calls.push_back(joined_call("delete_installed_registry_key", {vendor, product}));
  return desktop_answer;
}
// The five fields are logged in the order extension, class name, description, icon, command.
bool FakeRuntime::register_file_association(const FileAssociation& a) {
  desktop_calls.push_back(
      joined_call("register_file_association", {a.extension, a.class_name, a.description, a.icon, a.command}));
  return desktop_answer;
}
// The number and the optional group become temporary strings that the list only views. They live
// until the whole push_back expression ends, so joined_call can read them; storing the list in a
// variable first would leave its views dangling.
bool FakeRuntime::create_special_folder_shortcut(std::int32_t kind, std::optional<std::string_view> group,
                                                 std::string_view name, std::string_view target) {
  desktop_calls.push_back(
      joined_call("create_special_folder_shortcut", {std::to_string(kind), optional_text(group), name, target}));
  return desktop_answer;
}
bool FakeRuntime::create_shortcut(std::optional<std::string_view> group, std::string_view name, std::string_view target) {
  desktop_calls.push_back(joined_call("create_shortcut", {optional_text(group), name, target}));
  return desktop_answer;
}
bool FakeRuntime::run_shortcut_installer_workflow(const ShortcutWorkflowRequest& request) {
  shortcut_workflows.push_back(request);
  desktop_calls.push_back("run_shortcut_installer_workflow");
  return desktop_answer;
}
// The flag is logged as the word "remove" or "keep" in the last position.
void FakeRuntime::remove_installer_shortcuts(std::string_view primary_name, std::string_view group,
                                             std::string_view secondary_name, bool remove_group) {
  desktop_calls.push_back(joined_call("remove_installer_shortcuts",
                                      {primary_name, group, secondary_name, remove_group ? "remove" : "keep"}));
}

// Stores the request, then hands out the scripted answers in order. Once they are used up, further
// requests are refused.
DesktopAnswer FakeRuntime::desktop_request(const DesktopRequest& request) {
  desktop_requests.push_back(request);
  if (desktop_answers.empty()) return DesktopAnswer::refused();
  DesktopAnswer answer = std::move(desktop_answers.front());
  desktop_answers.pop_front();
  return answer;
}

// --- Graph back ends ---

namespace {
// Joins numbers with commas and adds no brackets; callers that want them put them around the
// result. The values 4, -1 and 7 give "4,-1,7".
std::string join_ints(std::span<const std::int32_t> values) {
  std::string out;
  for (const std::int32_t v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}
}  // namespace

// An unknown bitmap gives a default BitmapInfo. For a known one the row length is width times
// bytes per pixel, with no padding: width 5 in format 1 gives 5 * 3 = 15 bytes.
BitmapInfo FakeRuntime::query_bitmap_info(std::int32_t bitmap) {
  const auto it = bitmaps.find(bitmap);
  if (it == bitmaps.end()) return {};
  const Bitmap& b = it->second;
  const std::int32_t bpp = bytes_per_pixel(b.format);
  return BitmapInfo{true, b.width * bpp, b.width, b.height, b.format, bpp};
}

// Keeps a copy of the bytes exactly as passed and puts it in place of a bitmap with the same
// number. The empty last member also drops an auxiliary pair set on the earlier one.
bool FakeRuntime::create_bitmap_from_pixels(std::int32_t bitmap, std::int32_t width, std::int32_t height,
                                            std::int32_t format, std::span<const std::uint8_t> pixels) {
  graph_log.push_back("create_bitmap_from_pixels " + std::to_string(bitmap) + " " + std::to_string(pixels.size()));
  bitmaps[bitmap] = Bitmap{width, height, format, std::vector<std::uint8_t>(pixels.begin(), pixels.end()), {}};
  return true;
}

// Stores a bitmap filled with zero bytes, unless a side is above 16384; exactly 16384 still
// passes. A refused call is logged all the same and leaves an existing bitmap of that number
// alone.
bool FakeRuntime::create_zeroed_bitmap(std::int32_t bitmap, std::int32_t width, std::int32_t height,
                                       std::int32_t format) {
  graph_log.push_back("create_zeroed_bitmap " + std::to_string(bitmap) + " " + std::to_string(width) + "x" +
                      std::to_string(height) + " format " + std::to_string(format));
  if (width > 16384 || height > 16384) return false;
  // A 10 by 4 bitmap takes 40 bytes in format 3 and 120 in format 1. The vector constructor below
  // sets all of them to zero.
  const auto size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                    static_cast<std::size_t>(bytes_per_pixel(format));
  bitmaps[bitmap] = Bitmap{width, height, format, std::vector<std::uint8_t>(size), {}};
  return true;
}

// Gives a view of all pixel bytes or nothing; a too small `capacity` does not yield a shortened
// view. The view points into `bitmaps`, so it must not be used after that bitmap is replaced or
// removed.
std::optional<std::span<const std::uint8_t>> FakeRuntime::read_bitmap_pixels(std::int32_t bitmap, std::uint32_t capacity) {
  const auto it = bitmaps.find(bitmap);
  if (it == bitmaps.end() || it->second.pixels.size() > capacity) return std::nullopt;
  return std::span<const std::uint8_t>(it->second.pixels);
}

// Reads one pixel as a number with its first byte lowest. In format 1 the bytes 0x11, 0x22, 0x33
// give 0x332211.
std::optional<std::uint32_t> FakeRuntime::read_bitmap_pixel(std::int32_t bitmap, std::int32_t x, std::int32_t y) {
  const auto it = bitmaps.find(bitmap);
  if (it == bitmaps.end()) return std::nullopt;
  const Bitmap& b = it->second;
  const auto bpp = static_cast<std::size_t>(bytes_per_pixel(b.format));
  // Byte offset in rows without padding: with width 4 and 3 bytes per pixel, x = 2 and y = 1 give
  // (1 * 4 + 2) * 3 = 18.
  const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(b.width) + static_cast<std::size_t>(x)) * bpp;
  std::uint32_t value = 0;
  // The second condition stops at the end of the stored bytes. A position past the end therefore
  // reads as 0, not as nullopt.
  for (std::size_t i = 0; i < bpp && at + i < b.pixels.size(); ++i) value |= std::uint32_t{b.pixels[at + i]} << (8 * i);
  return value;
}

// A preset `encode_answer` wins, whether it holds bytes or an error, even for a bitmap that does
// not exist. Otherwise the raw pixel bytes are returned unencoded, and format and parameter show
// up only in the log.
std::expected<std::vector<std::uint8_t>, std::int32_t> FakeRuntime::encode_bitmap_to_buffer(std::int32_t bitmap,
                                                                                             std::int32_t format,
                                                                                             std::int32_t parameter) {
  graph_log.push_back("encode_bitmap_to_buffer " + std::to_string(bitmap) + " " + std::to_string(format) + " " +
                      std::to_string(parameter));
  if (encode_answer) return *encode_answer;
  const auto it = bitmaps.find(bitmap);
  // The cast turns the bit pattern into a signed code, so callers see -2147483638.
  if (it == bitmaps.end()) return std::unexpected(static_cast<std::int32_t>(0x8000000A));
  return it->second.pixels;
}

// Logs the keys, the byte count and the flag but decodes nothing and creates no bitmap. Numbers up
// to 16383 answer the fixed value 77, and 16384 or above gives the error.
std::expected<std::int32_t, std::string> FakeRuntime::decode_bitmap_buffer(std::int32_t bitmap, std::string_view first_key,
                                                                           std::string_view second_key,
                                                                           std::span<const std::uint8_t> bytes,
                                                                           std::int32_t flag) {
  graph_log.push_back("decode_bitmap_buffer " + std::to_string(bitmap) + " " + std::string(first_key) + " " +
                      std::string(second_key) + " " + std::to_string(bytes.size()) + " " + std::to_string(flag));
  if (bitmap >= 16384) return std::unexpected(std::string("bitmap number out of range"));
  return 77;
}

bool FakeRuntime::set_bitmap_aux_pair(std::int32_t bitmap, std::int32_t x, std::int32_t y) {
  const auto it = bitmaps.find(bitmap);
  if (it == bitmaps.end()) return false;
  it->second.aux = std::pair{x, y};
  return true;
}

// Nothing means that the bitmap is unknown. A known bitmap without a pair answers (0, 0), the same
// as one whose pair was set to zeros.
std::optional<std::pair<std::int32_t, std::int32_t>> FakeRuntime::get_bitmap_aux_pair(std::int32_t bitmap) {
  const auto it = bitmaps.find(bitmap);
  if (it == bitmaps.end()) return std::nullopt;
  return it->second.aux.value_or(std::pair{0, 0});
}

// The tiles replace those of the previous call and are kept even when `map_accepts` makes the call
// answer false.
bool FakeRuntime::upload_map_tiles(std::int32_t map, std::int32_t width, std::int32_t height,
                                   std::span<const std::uint16_t> tiles) {
  graph_log.push_back("upload_map_tiles " + std::to_string(map) + " " + std::to_string(width) + "x" +
                      std::to_string(height));
  uploaded_tiles.assign(tiles.begin(), tiles.end());
  return map_accepts;
}

// Answers the first frame for which no bitmap exists, or nothing when all are present. With
// bitmaps 3 and 4 stored, the frames 3, 9, 4 answer 9. `count` is logged but not compared with the
// number of frames.
std::optional<std::int32_t> FakeRuntime::configure_caret_frames(std::uint32_t, std::int32_t count,
                                                                std::span<const std::int32_t> frames) {
  graph_log.push_back("configure_caret_frames " + std::to_string(count) + " [" + join_ints(frames) + "]");
  for (const std::int32_t frame : frames)
    if (!bitmaps.contains(frame)) return frame;
  return std::nullopt;
}

// The bytes go into the log line as characters, so a test that passes readable text can compare
// the whole line.
std::int32_t FakeRuntime::register_bg_resource_data(std::string_view name_space, std::string_view name,
                                                    std::span<const std::uint8_t> bytes) {
  graph_log.push_back("register_bg_resource_data " + std::string(name_space) + ":" + std::string(name) + " " +
                      std::string(bytes.begin(), bytes.end()));
  return 1;
}

std::optional<bool> FakeRuntime::dc_cache_insert(std::string_view name_space, std::string_view name,
                                                 std::span<const std::uint8_t> bytes) {
  graph_log.push_back("dc_cache_insert " + std::string(name_space) + ":" + std::string(name) + " " +
                      std::string(bytes.begin(), bytes.end()));
  return cache_admits;
}

std::optional<std::array<std::int32_t, 4>> FakeRuntime::window_valid_region(std::int32_t window) {
  const auto it = window_regions.find(window);
  if (it == window_regions.end()) return std::nullopt;
  return it->second;
}

std::expected<std::vector<std::int32_t>, std::int32_t> FakeRuntime::get_object_property(std::int32_t object,
                                                                                        std::int32_t parameter,
                                                                                        std::int32_t argument) {
  graph_log.push_back("get_object_property " + std::to_string(object) + " " + std::to_string(parameter) + " " +
                      std::to_string(argument));
  return property_answer;
}

std::optional<std::pair<std::int32_t, std::int32_t>> FakeRuntime::object_composite_position(std::int32_t object) {
  const auto it = composite_positions.find(object);
  if (it == composite_positions.end()) return std::nullopt;
  return it->second;
}

// Both arguments are ignored. An error text wins over a hit, and a success that holds nothing
// means that no cell was hit.
std::expected<std::optional<std::pair<std::int32_t, std::int32_t>>, std::string> FakeRuntime::hit_test_landscape(
    std::int32_t, std::int32_t) {
  if (landscape_error) return std::unexpected(*landscape_error);
  return landscape_hit;
}

// Appends the records as one flat run of numbers, all parts (5 values each) before all columns (34
// each). Two parts and one column add 2 * 5 + 34 = 44 values.
std::expected<void, std::string> FakeRuntime::configure_landscape_parts(std::int32_t landscape, std::int32_t bitmap,
                                                                        std::span<const std::array<std::int32_t, 5>> parts,
                                                                        std::int32_t spacing,
                                                                        std::span<const std::array<std::int32_t, 34>> columns) {
  graph_log.push_back("configure_landscape_parts " + std::to_string(landscape) + " " + std::to_string(bitmap) + " " +
                      std::to_string(parts.size()) + " " + std::to_string(spacing) + " " + std::to_string(columns.size()));
  for (const auto& part : parts) landscape_records.insert(landscape_records.end(), part.begin(), part.end());
  for (const auto& column : columns) landscape_records.insert(landscape_records.end(), column.begin(), column.end());
  return {};
}

std::expected<void, std::string> FakeRuntime::configure_landscape_map(std::int32_t landscape, std::int32_t width,
                                                                      std::int32_t height,
                                                                      std::span<const std::int32_t> cells) {
  graph_log.push_back("configure_landscape_map " + std::to_string(landscape) + " " + std::to_string(width) + "x" +
                      std::to_string(height) + " cells " + std::to_string(cells.size()));
  return {};
}

// Guides go into the same `landscape_records` as parts and columns, 5 values each, behind whatever
// earlier calls left there.
std::expected<void, std::string> FakeRuntime::configure_landscape_guides(std::int32_t landscape, std::int32_t bitmap,
                                                                         std::span<const std::array<std::int32_t, 5>> guides) {
  graph_log.push_back("configure_landscape_guides " + std::to_string(landscape) + " " + std::to_string(bitmap) + " " +
                      std::to_string(guides.size()));
  for (const auto& guide : guides) landscape_records.insert(landscape_records.end(), guide.begin(), guide.end());
  return {};
}

std::expected<void, std::string> FakeRuntime::set_landscape_cell_guides(
    std::int32_t landscape, std::span<const std::pair<std::int32_t, std::int32_t>> points, std::int32_t layer,
    std::int32_t guide, std::int32_t value) {
  graph_log.push_back("set_landscape_cell_guides " + std::to_string(landscape) + " " + std::to_string(points.size()) +
                      " " + std::to_string(layer) + " " + std::to_string(guide) + " " + std::to_string(value));
  return {};
}

// A cell that the test did not set is a success holding nothing; only `landscape_error` makes the
// call fail.
std::expected<std::optional<std::int32_t>, std::string> FakeRuntime::landscape_cell_value(std::int32_t landscape,
                                                                                         std::int32_t line,
                                                                                         std::int32_t column) {
  if (landscape_error) return std::unexpected(*landscape_error);
  // The key puts the line before the column, the reverse of `landscape_hit`.
  const auto it = landscape_cells.find({landscape, line, column});
  if (it == landscape_cells.end()) return std::optional<std::int32_t>();
  return it->second;
}

std::pair<std::string, std::int32_t> FakeRuntime::collect_ruby_matches(std::span<const std::uint8_t> text) {
  graph_log.push_back("collect_ruby_matches " + std::string(text.begin(), text.end()));
  return ruby_answer;
}

std::expected<void, std::string> FakeRuntime::register_named_font_transform(std::string_view face,
                                                                            const std::array<std::int32_t, 5>& values) {
  graph_log.push_back("register_named_font_transform " + std::string(face) + " [" + join_ints(values) + "]");
  return {};
}

std::optional<std::string> FakeRuntime::font_slot_face(std::int32_t slot) {
  const auto it = font_faces.find(slot);
  if (it == font_faces.end()) return std::nullopt;
  return it->second;
}

// Logs each item as raw characters and the flag as 1 or 0, for example "open_message_window 2 a b
// columns 1 layout 0 style 0 flag 1".
bool FakeRuntime::open_message_window(std::int32_t window, std::span<const std::vector<std::uint8_t>> items,
                                      std::int32_t column_count, std::int32_t layout_mode, std::int32_t text_style,
                                      bool flag) {
  std::string line = "open_message_window " + std::to_string(window);
  for (const auto& item : items) line += " " + std::string(item.begin(), item.end());
  line += " columns " + std::to_string(column_count) + " layout " + std::to_string(layout_mode) + " style " +
          std::to_string(text_style) + " flag " + std::to_string(flag ? 1 : 0);
  graph_log.push_back(std::move(line));
  return window_draws;
}

std::expected<OpenedMovie, std::int32_t> FakeRuntime::open_movie_resource(std::string_view archive,
                                                                         std::string_view resource) {
  graph_log.push_back("open_movie_resource " + std::string(archive) + " " + std::string(resource));
  return movie_open;
}

std::expected<std::int64_t, std::string> FakeRuntime::draw_selection_window(const SelectionRequest& request) {
  drawn_selections.push_back(request);
  return selection_answer;
}

std::expected<void, std::string> FakeRuntime::set_selection_column_layout(std::int32_t window,
                                                                          const std::array<std::int32_t, 16>& layout) {
  graph_log.push_back("set_selection_column_layout " + std::to_string(window) + " [" + join_ints(layout) + "]");
  return {};
}

// Nothing means that the handle is no processor at all, while false means a processor that is not
// extended.
std::optional<bool> FakeRuntime::icon_input_processor(std::int32_t processor) {
  const auto it = processors.find(processor);
  if (it == processors.end()) return std::nullopt;
  return it->second.extended;
}

// The batch is kept even for an unknown window. The cast matches the unsigned keys of
// `selection_windows`, so window -1 is looked up as 0xFFFFFFFF.
bool FakeRuntime::draw_icon_batch(std::int32_t window, std::span<const std::array<std::int32_t, 4>> icons) {
  icon_batches.emplace_back(icons.begin(), icons.end());
  return selection_windows.contains(static_cast<std::uint32_t>(window));
}

std::optional<std::int32_t> FakeRuntime::icon_input_current_group(std::int32_t processor) {
  const auto it = processors.find(processor);
  if (it == processors.end()) return std::nullopt;
  return it->second.current_group;
}

std::optional<std::vector<std::int32_t>> FakeRuntime::icon_input_group_selections(std::int32_t processor) {
  const auto it = processors.find(processor);
  if (it == processors.end()) return std::nullopt;
  return it->second.selections;
}

// A processor entry wins. For another handle the value from `object_states` fills the first of the
// six numbers and the rest stay 0.
std::array<std::int32_t, 6> FakeRuntime::icon_input_state(std::int32_t processor) {
  if (const auto it = processors.find(processor); it != processors.end()) return it->second.state;
  const auto state = object_states.find(processor);
  return {state == object_states.end() ? 0 : state->second, 0, 0, 0, 0, 0};
}

// Handles that are no processor get the same `object_events` value on each poll. A processor uses
// up its own queue instead, and gives three zeros once that is empty.
std::array<std::int32_t, 3> FakeRuntime::poll_icon_input_state(std::int32_t processor) {
  if (!processors.contains(processor)) {
    const auto event = object_events.find(processor);
    return event == object_events.end() ? std::array<std::int32_t, 3>{} : event->second;
  }
  auto& events = processors.at(processor).events;
  if (events.empty()) return {};
  const std::array<std::int32_t, 3> event = events.front();
  events.pop_front();
  return event;
}

// The frame list replaces the one from the previous call, so an effect without frames leaves
// `effect_bitmaps` empty.
std::expected<void, std::string> FakeRuntime::background_effect_call(std::int32_t code,
                                                                     const std::array<std::int32_t, 3>& parameters,
                                                                     std::span<const std::int32_t> frames) {
  graph_log.push_back("background_effect_call " + std::to_string(code) + " [" + join_ints(parameters) + "] [" +
                      join_ints(frames) + "]");
  effect_bitmaps.assign(frames.begin(), frames.end());
  return {};
}

// Records itself in `calls` beside the dispatched calls, but takes no scripted answer: it fills in
// the control request and reports done with None.
NativeCallResult FakeRuntime::start_spline_object_control(NativeCall& call,
                                                          std::span<const std::array<std::int32_t, 4>> points) {
  calls.push_back(DispatchedCall{"spline", call.group, call.number, call.args});
  spline_points.emplace_back(points.begin(), points.end());
  // The arguments are consumed only after the record above has copied them; clearing them earlier
  // would leave the record empty.
  call.args.clear();
  call.control_request.tag = 2;
  call.control_request.payload = 6;
  call.control_request.object = 5;
  return NativeCallResult::done(VmValue::None());
}

// A preset layout is returned without reading `address`; otherwise the base class handles the
// record.
std::expected<GraphInputDescriptor, std::string> FakeRuntime::read_icon_layout_record(VmThread& thread,
                                                                                      std::uint32_t address) {
  if (!compact_layout) return RuntimeHost::read_icon_layout_record(thread, address);
  return *compact_layout;
}

}  // namespace quillmere::vm::testing
