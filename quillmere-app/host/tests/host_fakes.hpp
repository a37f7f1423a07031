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

#include "quillmere-app/host/src/engine_seams.hpp"
#include "quillmere-app/host/src/host_seams.hpp"
#include "quillmere-app/text/src/font_store.hpp"

namespace quillmere::app::testing {

struct HostCompletion {
  std::uint64_t id = 0;
  std::vector<std::int32_t> values;  // the Int values handed to the VM
};

class RecordingRuntimeSeam final : public HostRuntimeSeam {
public:
  // --- what the test sets ---
  std::optional<std::string> vm_refusal;    // both VM completions fail with this text
  std::optional<std::string> audio_failure;
  std::set<std::string> existing_files;
  TextEntryRegionView region{"", 255};
  // --- what was asked ---
  std::vector<HostCompletion> completions;
  std::vector<std::pair<std::uint64_t, vm::UserDialogAnswer>> dialog_answers;
  int clock_forgotten = 0;
  int input_resets = 0;
  int audio_checks = 0;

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
    ++audio_checks;
    if (audio_failure) return std::unexpected(*audio_failure);
    return {};
  }
  TextEntryRegionView text_entry_region() override { return region; }
  void set_text_entry_text(std::string text) override { region.text = std::move(text); }
  bool host_file_exists(std::string_view path) override { return existing_files.contains(std::string(path)); }
};

// A loaded face that has no glyph: what the recording store's loader hands out.
class GlyphlessFont final : public TextFont {
public:
  std::uint32_t glyph_index(char32_t) const override { return 0; }
};

// The session's font store with a record of every call; font files are not read: a path loads as a
// glyphless face unless the test set a failure.
class RecordingFontStore final : public FontStoreSeam {
public:
  std::optional<std::string> font_failure;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::uint32_t>> loads;  // the font files the store asked for
  SessionFontStore store{nullptr, false, false, [this](const std::string& path, std::uint32_t face) -> FontResult {
                           loads.emplace_back(path, face);
                           if (font_failure) return std::unexpected(*font_failure);
                           return std::make_shared<const GlyphlessFont>();
                         }};

  std::uint64_t generation() override { return store.generation(); }
  void add_font_dir(std::string_view folder) override {
    calls.push_back("add_font_dir " + std::string(folder));
    store.add_font_dir(folder);
  }
  std::expected<bool, std::string> set_custom_font(const std::optional<std::string>& path, std::uint32_t face) override {
    calls.push_back("custom " + path.value_or("<none>") + " " + std::to_string(face));
    return store.set_custom_font(path, face);
  }
  bool set_custom_font_policy(std::uint8_t policy) override {
    calls.push_back("policy " + std::to_string(policy));
    return store.set_custom_font_policy(policy);
  }
  std::expected<bool, std::string> set_translation_font(const std::optional<std::string>& path,
                                                        std::uint32_t face) override {
    calls.push_back("translation " + path.value_or("<none>") + " " + std::to_string(face));
    return store.set_translation_font(path, face);
  }
  bool set_target_language(const std::optional<std::string>& language) override {
    calls.push_back("language " + language.value_or("<none>"));
    return store.set_target_language(language);
  }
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
