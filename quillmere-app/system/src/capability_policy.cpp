#include "quillmere-app/system/src/capability_policy.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/src/host_channel.hpp"

namespace quillmere::app {
namespace {

namespace log = platform::log;

constexpr std::string_view kNoHostDialogsSwitch = "QUILLMERE_NO_HOST_DIALOGS";
constexpr std::size_t kSuppressedArgsShown = 20;

// Written once by the first session boot, read without a lock.
std::atomic<bool> g_process_headless{false};

bool host_dialogs_switched_off() { return std::getenv(kNoHostDialogsSwitch.data()) != nullptr; }

// The first `limit` characters of a UTF-8 text (an ill-formed byte counts as one character).
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  for (std::size_t n = 0; end < text.size() && n < limit; ++n) end += platform::text::next_utf8(text, end).length;
  return text.substr(0, end);
}

// Restricted: the chooser's notice. Unrestricted: nothing.
void refuse_chooser(RuntimeState& runtime, std::string_view notice) {
  if (host_policy_installed()) (void)queue_host_notice(runtime, std::string(notice));
}

}  // namespace

bool host_policy_installed() { return file_policy_installed(); }

bool refused_when_restricted(RuntimeState& runtime, HostCapability capability) {
  if (!host_policy_installed()) return false;
  record_capability_fault(runtime, capability);
  return true;
}

void mark_process_headless() { g_process_headless.store(true, std::memory_order_relaxed); }
bool process_headless() { return g_process_headless.load(std::memory_order_relaxed); }

void probe_no_host_dialogs_env() {
  if (!process_headless()) (void)host_dialogs_switched_off();
}

bool host_shell_open(std::string_view target) {
  if (host_policy_installed()) {
    QM_LOG_FIELDS(log::Level::Info, "quillmere_app", ({"target", std::string(target)}),
                  "ShellOpen unavailable in host mode");
    return false;
  }
  if (process_headless() || host_dialogs_switched_off()) return false;
  QM_LOG_FIELDS(log::Level::Warn, "quillmere_app",
                ({"target", std::string(target)}, {"err", "shell open is unsupported on this host"}),
                "ShellOpen failed");
  return false;
}

void host_show_message_box(RuntimeState& runtime, std::string_view title, std::string_view text) {
  if (!runtime.game.hosted || runtime.host_requests.events.size() >= kDroppableNoticeLimit) return;
  const std::string_view caption = !title.empty()                              ? title
                                   : runtime.host_channel.window_title.has_value() ? *runtime.host_channel.window_title
                                                                                   : kDefaultWindowTitle;
  const std::string_view cut = first_characters(text, kMessageBoxTextChars);
  std::string event = caption.empty() ? std::string(cut) : fmt::format("{}: {}", caption, cut);
  (void)queue_host_notice(runtime, std::move(event), kWarningEventValue);
}

std::int32_t host_retry_quit_prompt(RuntimeState& runtime, std::string_view title, std::string_view text) {
  (void)queue_host_notice(runtime,
                          fmt::format("media prompt not answered in a hosted session, the game quits: {}: {}", title, text));
  return 0;
}

std::optional<std::string> host_browse_folder(RuntimeState& runtime, std::int32_t) {
  refuse_chooser(runtime, "folder chooser: unavailable in a restricted host");
  return std::nullopt;
}

std::optional<std::string> host_open_file_dialog(RuntimeState& runtime, std::string_view, std::string_view,
                                                 std::int32_t) {
  refuse_chooser(runtime, "file chooser: unavailable in a restricted host");
  return std::nullopt;
}

std::optional<std::string> host_show_resource_file_dialog(RuntimeState& runtime, std::int32_t,
                                                          std::span<const ResourceFilter>) {
  refuse_chooser(runtime, "resource chooser: unavailable in a restricted host");
  return std::nullopt;
}

std::int32_t host_show_resource_list(RuntimeState& runtime, std::string_view) {
  refuse_chooser(runtime, "resource list dialog: unavailable in a restricted host");
  return 0;
}

std::optional<std::string> host_show_input_dialog(RuntimeState& runtime) {
  if (host_policy_installed()) record_capability_fault(runtime, HostCapability::SystemInput);
  return std::nullopt;
}

std::int32_t host_show_installer_dialog(RuntimeState& runtime, std::span<const std::string_view>) {
  if (host_policy_installed()) record_capability_fault(runtime, HostCapability::InstallerDialog);
  return 0;
}

vm::DesktopAnswer host_desktop_request(RuntimeState& runtime, const vm::DesktopRequest& request) {
  const auto text = [&](std::size_t i) -> std::string_view {
    return i < request.texts.size() ? std::string_view(request.texts[i]) : std::string_view();
  };
  const std::int32_t mode = request.values.empty() ? 0 : request.values.front();
  // A chosen text answers status 0 with it; nothing chosen is the cancel answer.
  const auto chosen = [](std::optional<std::string> path) {
    return path ? vm::DesktopAnswer{0, std::move(path), 0, 0, true} : vm::DesktopAnswer::refused();
  };
  switch ((std::uint32_t{request.group} << 16) | request.number) {
    case 0x80003B:  // the texts come last argument first: text 4, text 3, ...
      return chosen(host_open_file_dialog(runtime, text(0), text(1), mode));
    case 0x8000F0:
      return chosen(host_show_input_dialog(runtime));
    case 0x8000F1: {
      std::vector<std::string_view> texts(request.texts.begin(), request.texts.end());
      return vm::DesktopAnswer{host_show_installer_dialog(runtime, texts), std::nullopt, 0, 0, true};
    }
    case 0x810038: {
      std::vector<ResourceFilter> filters;
      if (request.lists.size() == 2)
        for (std::size_t i = 0; i < std::min(request.lists[0].size(), request.lists[1].size()); ++i)
          filters.push_back({request.lists[0][i], request.lists[1][i]});
      return chosen(host_show_resource_file_dialog(runtime, mode, filters));
    }
    case 0x81003A:
      return chosen(host_browse_folder(runtime, mode));
    case 0x81003B:
      return vm::DesktopAnswer{host_show_resource_list(runtime, text(0)), std::nullopt, 0, 0, true};
    default:
      QM_LOG_FIELDS(log::Level::Warn, "quillmere_app",
                    ({"group", fmt::format("0x{:02X}", request.group)},
                     {"number", fmt::format("0x{:02X}", request.number)}),
                    "desktop request without a back end refused");
      return vm::DesktopAnswer::refused();
  }
}

void report_suppressed_message_box(RuntimeState& runtime, std::span<const vm::VmValue> args, std::uint16_t number,
                                   std::uint8_t group) {
  if (!runtime.graph_calls.debug_ring_enabled) return;
  std::vector<std::uint32_t> top;
  for (std::size_t i = 0; i < args.size() && i < kSuppressedArgsShown; ++i)
    top.push_back(args[args.size() - 1 - i].int_view());
  push_debug_log_line(runtime.graph_calls,
                      fmt::format("user 0x{:02X}:0x{:02X} args(top)=[{}]", group, number, fmt::join(top, ", ")));
  if (group != 0xB0 || number != 0x80) return;
  std::string text = "None";
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    if (it->is_str()) {
      text = "Some(" + vm::quote_escaped(it->as_str().view()) + ")";
      break;
    }
  }
  push_debug_log_line(runtime.graph_calls, "native message box suppressed text=" + text);
}

std::optional<std::string> local_dialog_answer(DialogKind kind, std::size_t segment_count) {
  if (kind == DialogKind::Segmented && segment_count == 0) return std::string();
  return std::nullopt;
}

}  // namespace quillmere::app
