#include "quillmere-vm/tests/fake_runtime.hpp"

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
  return {};
}

void FakeRuntime::show_message_box(std::optional<std::string_view> title, std::string_view text) {
  message_boxes.push_back((title ? std::string(*title) + ": " : std::string()) + std::string(text));
}

std::optional<std::string> FakeRuntime::file_text(const std::string& path) const {
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return std::string(it->second.begin(), it->second.end());
}

}  // namespace quillmere::vm::testing
