/*
 * Lets a test drive host code without a VM, renderer or audio device. The test fills in the answer
 * fields, passes the object in as its seam, then reads the counters and lists. Answers are looked
 * up at call time, so they may be changed between calls. The fields are plain members without a
 * lock, so calls and checks have to stay on one thread or be joined first.
 */
#pragma once
// Recording stand-ins for the host services' seams: each remembers what it was asked and answers what
// the test set.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quillmere-app/host/src/host_seams.hpp"

namespace quillmere::app::testing {

struct HostCompletion {
  std::uint64_t id = 0;
  std::vector<std::int32_t> values;  // the Int values handed to the VM
};

class RecordingRuntimeSeam final : public HostRuntimeSeam {
public:
  // --- what the test sets ---
  std::optional<std::string> vm_refusal;    // both VM completions fail with this text
  // Text of the error apply_audio_suspend returns; while it is unset the call succeeds.
  std::optional<std::string> audio_failure;
  std::set<std::string> existing_files;
  TextEntryRegionView region{"", 255};
  // --- what was asked ---
  std::vector<HostCompletion> completions;
  std::vector<std::pair<std::uint64_t, vm::UserDialogAnswer>> dialog_answers;
  int clock_forgotten = 0;
  int input_resets = 0;
  int audio_checks = 0;

  // The refusal is looked at before anything is stored, so a refused completion leaves no entry in
  // completions. Each value is read through as_int, so this fake suits only requests completed
  // with Int values.
  std::expected<void, std::string> complete_host_request(std::uint64_t id, std::vector<vm::VmValue> values) override {
    if (vm_refusal) return std::unexpected(*vm_refusal);
    HostCompletion done{id, {}};
    for (const vm::VmValue& v : values) done.values.push_back(v.as_int());
    completions.push_back(std::move(done));
    return {};
  }
  std::expected<void, std::string> complete_user_dialog(std::uint64_t id, vm::UserDialogAnswer answer) override {
    if (vm_refusal) return std::unexpected(*vm_refusal);
    dialog_answers.emplace_back(id, std::move(answer));
    return {};
  }
  void forget_host_clock() override { ++clock_forgotten; }
  void reset_held_input() override { ++input_resets; }
  std::expected<void, std::string> apply_audio_suspend() override {
    // Counted ahead of the failure check, so a suspend that fails still shows up as asked for.
    ++audio_checks;
    if (audio_failure) return std::unexpected(*audio_failure);
    return {};
  }
  TextEntryRegionView text_entry_region() override { return region; }
  // Replaces the text alone and leaves the rest of region as the test set it; the next
  // text_entry_region call returns the new text.
  void set_text_entry_text(std::string text) override { region.text = std::move(text); }
  bool host_file_exists(std::string_view path) override { return existing_files.contains(std::string(path)); }
};

class RecordingCaches final : public TextCacheSeam {
public:
  int cpu_clears = 0;
  int renderer_takes = 0;
  void clear_cpu_glyph_cache() override { ++cpu_clears; }
  void take_renderer_text_records() override { ++renderer_takes; }
};

class RecordingRedisplay final : public RedisplaySeam {
public:
  std::vector<TranslationRedisplay> calls;
  void redisplay_translated_message(const TranslationRedisplay& redisplay) override { calls.push_back(redisplay); }
};

}  // namespace quillmere::app::testing
