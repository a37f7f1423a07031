#include "quillmere-vm/tests/fake_runtime.hpp"

#include "quillmere-vm/src/native/host_request.hpp"

namespace quillmere::vm::testing {

NativeCallResult FakeRuntime::answer(const std::string& dispatcher, NativeCall& call) {
  calls.push_back(DispatchedCall{dispatcher, call.group, call.number, call.args});
  auto& queue = scripted_answers[dispatcher];
  if (queue.empty()) return NativeCallResult::not_handled();
  NativeCallResult result = std::move(queue.front());
  queue.pop_front();
  return result;
}

std::optional<std::vector<VmValue>> FakeRuntime::release_selection_hit_item(
    std::uint64_t object, std::span<const ProcedureCallback> callbacks, bool released) {
  SelectionPoll poll{object, {}, released};
  for (const ProcedureCallback& callback : callbacks) poll.callback_codes.push_back(callback[0].int_view());
  selection_polls.push_back(std::move(poll));
  if (selection_answers.empty()) return std::nullopt;
  std::optional<std::vector<VmValue>> answer;
  answer.swap(selection_answers.front());
  selection_answers.pop_front();
  return answer;
}

std::optional<script::TpProgram> FakeRuntime::load_program(std::string_view archive, std::string_view file) {
  std::string key = std::string(archive) + "/" + std::string(file);
  loaded.push_back(key);
  auto it = programs.find(key);
  if (it == programs.end()) return std::nullopt;
  return it->second;
}

void FakeRuntime::free_program(const ProgramRef& program) {
  freed.push_back(program && program->script_name ? *program->script_name : std::string("<anonymous>"));
}

std::expected<void, std::string> FakeRuntime::write_file_bytes(std::string_view path,
                                                               std::span<const std::uint8_t> bytes) {
  if (refuse_writes) return std::unexpected(*refuse_writes);
  files[std::string(path)] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  ++generation;
  return {};
}

namespace {

template <typename Map, typename Key>
std::optional<std::vector<std::uint8_t>> find_bytes(const Map& map, const Key& key, int& reads) {
  ++reads;
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> FakeRuntime::read_loose_file(std::string_view path) {
  return find_bytes(loose_files, std::string(path), file_reads);
}

std::optional<std::vector<std::uint8_t>> FakeRuntime::read_archive_entry(std::string_view archive, std::string_view file) {
  return find_bytes(archive_entries, std::pair{std::string(archive), std::string(file)}, file_reads);
}

std::optional<std::vector<std::uint8_t>> FakeRuntime::read_user_file(std::string_view path) {
  return find_bytes(files, std::string(path), file_reads);
}

std::optional<std::vector<std::uint8_t>> FakeRuntime::load_file_bytes(std::string_view archive, std::string_view file) {
  log.push_back("load_file_bytes " + std::string(archive) + " " + std::string(file));
  if (auto loose = find_bytes(loose_files, std::string(file), file_reads)) return loose;
  if (archive.empty()) return std::nullopt;
  return find_bytes(archive_entries, std::pair{std::string(archive), std::string(file)}, file_reads);
}

std::optional<std::vector<std::uint8_t>> FakeRuntime::read_host_file(std::string_view path) {
  return find_bytes(host_files, std::string(path), file_reads);
}

bool FakeRuntime::delete_file(std::string_view directory, std::string_view file) {
  log.push_back("delete_file " + std::string(directory) + "|" + std::string(file));
  ++generation;
  const std::string key(file);
  return (files.erase(key) + loose_files.erase(key) + plain_files.erase(key)) != 0;
}

void FakeRuntime::show_message_box(std::optional<std::string_view> title, std::string_view text) {
  message_boxes.push_back((title ? std::string(*title) + ": " : std::string()) + std::string(text));
}

namespace {

bool refused_as_platform_capability(std::uint8_t group, std::uint16_t number) {
  switch (group) {
    case 0x80: return number == 0x3B || (number >= 0xF0 && number <= 0xFC);
    case 0x81: return number == 0x20 || (number >= 0x22 && number <= 0x26) || number == 0x38 || number == 0x3A || number == 0x3B;
    case 0xB0: return number == 0xF0;
    default: return false;
  }
}

}  // namespace

HostRequestOffer FakeRuntime::host_accept_vm_request(HostRequest request) {
  bool queue = true;
  if (const auto* call = std::get_if<NativeCallHostRequest>(&request)) {
    if (refused_as_platform_capability(call->group, call->number)) {
      refused_calls.emplace_back(call->number, call->group);
      return HostRequestOffer::failed("unsupported filesystem/platform/installer host capability");
    }
    if (call->group == 0xB0 && call->number >= 0x84 && call->number <= 0x8F) {
      refused_calls.emplace_back(call->number, call->group);
      return HostRequestOffer::failed("unsupported host dialog/input/media retry capability");
    }
    const bool missing_resource = call->group == 0x80 && call->number == 0x3C && !call->args.empty() &&
                                  call->args[0].is_str() && !existing_files.contains(std::string(call->args[0].as_str().view()));
    const bool message_box_call = call->group == 0xB0 && call->number >= 0x80 && call->number <= 0x82;
    queue = missing_resource || message_box_call;
  }
  if (!queue) return HostRequestOffer::declined();
  if (host_requests.size() >= kHostRequestLimit) return HostRequestOffer::failed("host request queue limit");
  const std::uint64_t id = next_request_id++;
  host_requests.push_back(QueuedRequest{id, std::move(request)});
  return HostRequestOffer::accepted(id);
}

std::expected<void, std::string> FakeRuntime::answer_host_request(VmThread& root, std::uint64_t id, HostResponse response) {
  auto done = complete_host_request(root, id, std::move(response));
  if (done) std::erase_if(host_requests, [id](const QueuedRequest& q) { return q.id == id; });
  return done;
}

std::optional<std::string> FakeRuntime::file_text(const std::string& path) const {
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return std::string(it->second.begin(), it->second.end());
}

void FakeRuntime::register_input_class_descriptors(std::uint32_t class_mask, std::span<const std::int32_t> descriptors) {
  std::string line = "register_input_class_descriptors " + std::to_string(class_mask);
  for (const std::int32_t d : descriptors) line += " " + std::to_string(d);
  log.push_back(std::move(line));
}

std::optional<QueuedEvent> FakeRuntime::poll_queued_event() {
  if (queued_events.empty()) return std::nullopt;
  const QueuedEvent event = queued_events.front();
  queued_events.pop_front();
  return event;
}

std::optional<std::int32_t> FakeRuntime::registered_object_state(std::int32_t object_id) {
  const auto it = objects.find(object_id);
  if (it == objects.end()) return std::nullopt;
  return it->second;
}

bool FakeRuntime::set_registered_object_state(std::int32_t object_id, std::int32_t state) {
  const auto it = objects.find(object_id);
  if (it == objects.end()) return false;
  it->second = state;
  return true;
}

void FakeRuntime::queue_registered_object_message(std::int32_t object_id, std::span<const std::int32_t> values) {
  std::string line = "queue_registered_object_message " + std::to_string(object_id);
  for (const std::int32_t v : values) line += " " + std::to_string(v);
  log.push_back(std::move(line));
}

void FakeRuntime::select_bootstrap(std::optional<std::string_view> root, std::string_view archive,
                                   std::string_view archive_namespace) {
  log.push_back("select_bootstrap root=" + (root ? std::string(*root) : std::string("-")) + " archive=" +
                std::string(archive) + " ns=" + std::string(archive_namespace));
}

void FakeRuntime::configure_fullscreen_hotkeys(bool enabled, std::span<const std::int32_t> key_codes) {
  std::string line = std::string("configure_fullscreen_hotkeys ") + (enabled ? "on" : "off");
  for (const std::int32_t k : key_codes) line += " " + std::to_string(k);
  log.push_back(std::move(line));
}

DesktopAnswer FakeRuntime::desktop_request(const DesktopRequest& request) {
  desktop_requests.push_back(request);
  if (desktop_answers.empty()) return DesktopAnswer::refused();
  DesktopAnswer answer = std::move(desktop_answers.front());
  desktop_answers.pop_front();
  return answer;
}

std::expected<VmValue, std::string> FakeRuntime::run_data_service(VmThread& thread, std::uint8_t group,
                                                                  std::uint16_t number, std::span<const VmValue> args) {
  data_calls.emplace_back(number, std::vector<VmValue>(args.begin(), args.end()));
  auto& queue = data_answers[number];
  if (queue.empty()) return RuntimeHost::run_data_service(thread, group, number, args);
  VmValue value = std::move(queue.front());
  queue.pop_front();
  return value;
}

}  // namespace quillmere::vm::testing
