// Refused desktop features: message boxes, choosers, the faulting dialogs, shell open, suppressed
// message boxes of the interpreter and the local dialog answer.

#include "quillmere-app/system/src/capability_policy.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/src/host_channel.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "quillmere-vm/tests/subprocess.hpp"

namespace quillmere::app {
namespace {

using vm::VmValue;
using Texts = std::vector<std::string>;

RuntimeState hosted_runtime() {
  RuntimeState runtime;
  runtime.game.hosted = true;
  return runtime;
}

Texts event_texts(const RuntimeState& runtime) {
  Texts texts;
  for (const HostEvent& event : runtime.host_requests.events) texts.push_back(event.text);
  return texts;
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(MessageBox, Captions) {
  struct Case {
    std::string_view title;
    std::optional<std::string> window_title;
    std::string_view text;
    std::string event;
  };
  const Case cases[] = {
      {"Error", "Game", "disk full", "Error: disk full"},
      {"", "Game", "disk full", "Game: disk full"},
      {"", "", "disk full", "disk full"},  // an empty window title is still the caption
      {"", std::nullopt, "disk full", std::string(kDefaultWindowTitle) + ": disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    RuntimeState runtime = hosted_runtime();
    runtime.host_channel.window_title = c.window_title;
    host_show_message_box(runtime, c.title, c.text);
    ASSERT_EQ(runtime.host_requests.events.size(), 1u);
    const HostEvent& event = runtime.host_requests.events.back();
    EXPECT_EQ(event.text, c.event);
    EXPECT_EQ(event.kind, 1u);
    EXPECT_EQ(event.value, 2001);
    EXPECT_EQ(event.id, 0u);
  }
  EXPECT_LE(kDefaultWindowTitle.size(), 80u);
}

TEST(MessageBox, TextsAreCutTo4096Characters) {
  RuntimeState runtime = hosted_runtime();
  host_show_message_box(runtime, "T", repeated("あ", 5000));
  ASSERT_EQ(runtime.host_requests.events.size(), 1u);
  EXPECT_EQ(runtime.host_requests.events.back().text, "T: " + repeated("あ", 4096));
}

TEST(MessageBox, DroppedOutsideHostModeOrWithAFullRing) {
  RuntimeState standalone;
  host_show_message_box(standalone, "T", "x");
  EXPECT_TRUE(standalone.host_requests.events.empty());
  RuntimeState full = hosted_runtime();
  full.host_requests.events.resize(kDroppableNoticeLimit);
  host_show_message_box(full, "T", "x");
  EXPECT_EQ(full.host_requests.events.size(), kDroppableNoticeLimit);
}

// The back ends whose answer is a refusal, called once each.
void call_every_chooser(RuntimeState& runtime) {
  EXPECT_EQ(host_browse_folder(runtime, 3), std::nullopt);
  EXPECT_EQ(host_open_file_dialog(runtime, "*.sav", "Load", 1), std::nullopt);
  const ResourceFilter filters[] = {{"png", "Pictures"}};
  EXPECT_EQ(host_show_resource_file_dialog(runtime, 0, filters), std::nullopt);
  EXPECT_EQ(host_show_resource_list(runtime, "*.png"), 0);
}

TEST(Choosers, RestrictedChoosersAnswerNothingWithANotice) {
  testing::PolicyFolders folders("choosers");
  RuntimeState runtime = hosted_runtime();
  {
    ScopedFilePolicy scope(folders.policy());
    call_every_chooser(runtime);
  }
  EXPECT_EQ(event_texts(runtime), (Texts{"folder chooser: unavailable in a restricted host",
                                         "file chooser: unavailable in a restricted host",
                                         "resource chooser: unavailable in a restricted host",
                                         "resource list dialog: unavailable in a restricted host"}));
  for (const HostEvent& event : runtime.host_requests.events) EXPECT_EQ(event.value, 0);

  // Unrestricted: the same answers, no notice; restricted with a full ring: no notice either.
  RuntimeState unrestricted = hosted_runtime();
  call_every_chooser(unrestricted);
  EXPECT_TRUE(unrestricted.host_requests.events.empty());
  RuntimeState full = hosted_runtime();
  full.host_requests.events.resize(kDroppableNoticeLimit);
  ScopedFilePolicy scope(folders.policy());
  call_every_chooser(full);
  EXPECT_EQ(full.host_requests.events.size(), kDroppableNoticeLimit);
}

TEST(Choosers, InputAndInstallerDialogsFaultOnlyWhenRestricted) {
  testing::PolicyFolders folders("dialogs");
  RuntimeState unrestricted = hosted_runtime();
  EXPECT_EQ(host_show_input_dialog(unrestricted), std::nullopt);
  EXPECT_EQ(host_show_installer_dialog(unrestricted, {}), 0);
  EXPECT_FALSE(unrestricted.host_channel.pending_fault);

  ScopedFilePolicy scope(folders.policy());
  RuntimeState runtime = hosted_runtime();
  EXPECT_EQ(host_show_input_dialog(runtime), std::nullopt);
  EXPECT_EQ(runtime.host_channel.pending_fault, "unsupported or denied host capability: system input/IME");
  const std::string_view texts[] = {"a", "b", "c", "d"};
  EXPECT_EQ(host_show_installer_dialog(runtime, texts), 0);
  EXPECT_EQ(runtime.host_channel.pending_fault, "unsupported or denied host capability: installer dialog");
}

TEST(RetryQuitPrompt, GivesUpWithANotice) {
  RuntimeState runtime = hosted_runtime();
  const std::string text = repeated("x", 5000);  // not cut
  EXPECT_EQ(host_retry_quit_prompt(runtime, "Disc", text), 0);
  EXPECT_EQ(event_texts(runtime), Texts{"media prompt not answered in a hosted session, the game quits: Disc: " + text});
  RuntimeState standalone;
  EXPECT_EQ(host_retry_quit_prompt(standalone, "Disc", "x"), 0);
  EXPECT_TRUE(standalone.host_requests.events.empty());
}

TEST(ShellOpen, NeverOpensAndWarnsOnlyOnADesktopRun) {
  testing::PolicyFolders folders("shell");
  ::unsetenv("QUILLMERE_NO_HOST_DIALOGS");
  {
    vm::testing::LogCapture log;
    EXPECT_FALSE(host_shell_open("https://example.com"));
    ASSERT_EQ(log.count("ShellOpen failed"), 1u);
    for (const auto& event : log.events())
      if (event.message == "ShellOpen failed") {
        EXPECT_EQ(event.fields.at("target"), "https://example.com");
        EXPECT_EQ(event.fields.at("err"), "shell open is unsupported on this host");
      }
  }
  {
    vm::testing::LogCapture log;
    ::setenv("QUILLMERE_NO_HOST_DIALOGS", "", 1);
    EXPECT_FALSE(host_shell_open("readme.txt"));
    ::unsetenv("QUILLMERE_NO_HOST_DIALOGS");
    ScopedFilePolicy scope(folders.policy());
    EXPECT_FALSE(host_shell_open("readme.txt"));
    EXPECT_EQ(log.count("ShellOpen failed"), 0u);
    EXPECT_EQ(log.count("ShellOpen unavailable in host mode"), 1u);
  }
}

TEST(ShellOpenChild, DISABLED_Headless) {
  mark_process_headless();
  vm::testing::LogCapture log;
  std::printf("open:%d warned:%zu headless:%d\n", host_shell_open("x"), log.count("ShellOpen failed"),
              process_headless());
}

TEST(ShellOpen, AHeadlessProcessDoesNotWarn) {
  const std::string_view unset[] = {"QUILLMERE_NO_HOST_DIALOGS"};
  const auto child = vm::testing::run_test_in_child("ShellOpenChild.DISABLED_Headless", unset, {});
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(vm::testing::lines_with_prefix(child.output, "open:"), Texts{"0 warned:0 headless:1"});
}

TEST(SuppressedMessageBox, DebugRingLines) {
  RuntimeState runtime;
  runtime.graph_calls.debug_ring_enabled = true;
  const VmValue args[] = {VmValue::Str("first"), VmValue::Int(-1), VmValue::Str("say \"hi\""), VmValue::Ptr(0x10)};
  report_suppressed_message_box(runtime, args, 0x80, 0xB0);
  report_suppressed_message_box(runtime, {}, 0x80, 0xB0);
  report_suppressed_message_box(runtime, args, 0x123, 0x81);
  EXPECT_EQ(std::vector<std::string>(runtime.graph_calls.debug_ring.begin(), runtime.graph_calls.debug_ring.end()),
            (Texts{"user 0xB0:0x80 args(top)=[16, 0, 4294967295, 0]",
                   "native message box suppressed text=Some(\"say \\\"hi\\\"\")",
                   "user 0xB0:0x80 args(top)=[]",
                   "native message box suppressed text=None",
                   "user 0x81:0x123 args(top)=[16, 0, 4294967295, 0]"}));

  std::vector<VmValue> many(25, VmValue::Int(1));
  many.back() = VmValue::Int(9);
  runtime.graph_calls.debug_ring.clear();
  report_suppressed_message_box(runtime, many, 0x01, 0x80);
  EXPECT_EQ(runtime.graph_calls.debug_ring.front(),
            "user 0x80:0x01 args(top)=[9, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]");

  runtime.graph_calls.debug_ring_enabled = false;
  runtime.graph_calls.debug_ring.clear();
  report_suppressed_message_box(runtime, args, 0x80, 0xB0);
  EXPECT_TRUE(runtime.graph_calls.debug_ring.empty());
}

TEST(LocalDialogAnswer, OnlyAnEmptySegmentedRequestIsAnsweredHere) {
  struct Case {
    DialogKind kind;
    std::size_t segments;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {DialogKind::Segmented, 0, ""},           {DialogKind::Segmented, 2, std::nullopt},
      {DialogKind::Input, 0, std::nullopt},     {DialogKind::DoubleInput, 0, std::nullopt},
      {DialogKind::Select, 0, std::nullopt},    {DialogKind::Date, 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(local_dialog_answer(c.kind, c.segments), c.answer);
}

}  // namespace
}  // namespace quillmere::app
