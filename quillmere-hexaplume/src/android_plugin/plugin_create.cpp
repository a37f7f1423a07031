/*
 * Builds a plugin instance from the host's create info in two stages. `plan_plugin_launch` reads
 * the JSON settings, settles the text encoding and searches for fonts without touching the engine.
 * `plugin_create` then opens the session with that plan, applies the remaining settings through
 * separate exports and wraps the session in an instance. The encoding has to be settled before the
 * font search, because it selects the lists of font names. Failure to open the session is reported
 * through the plugin error, while most later settings are applied without checking their result.
 */
#include "quillmere-hexaplume/src/android_plugin/plugin_create.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/runtime/src/game_folder_mount.hpp"
#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-hexaplume/src/android_plugin/font_chooser.hpp"
#include "quillmere-hexaplume/src/android_plugin/game_encoding.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"

namespace quillmere::hexaplume::plugin {
namespace {

constexpr std::string_view kDefaultPrimary[] = {"Konatu.ttf",          "ume-pmo3.ttf", "KonatuTohaba.ttf",
                                                "ume-tmo3.ttf",        "NotoSansCJKsc-Regular.otf",
                                                "NotoSansCJK-Regular.ttc"};
constexpr std::string_view kDefaultSecondary[] = {"NotoSansCJKsc-Regular.otf", "NotoSansCJK-Regular.ttc",
                                                  "ume-pmo3.ttf", "Konatu.ttf"};
// The same six files as the default primary list, with the two Noto CJK fonts moved to the front.
constexpr std::string_view kGbkPrimary[] = {"NotoSansCJKsc-Regular.otf", "NotoSansCJK-Regular.ttc", "Konatu.ttf",
                                            "ume-pmo3.ttf",              "KonatuTohaba.ttf",        "ume-tmo3.ttf"};

// Must equal the code that "gbk" has in the table below, as it selects the font lists.
constexpr std::uint32_t kEncodingGbk = 1;
// Valid codes are 0 to 4, with 0 leaving the choice to the engine. Raise this when adding a code,
// or the numeric form of the setting will turn it into 0.
constexpr std::uint32_t kEncodingCount = 5;

struct EncodingName {
  std::string_view name;
  std::uint32_t code;
};
// Names must be in lower case: the setting is lowered before the comparison, so an entry with
// capitals would never match.
constexpr EncodingName kEncodingNames[] = {
    {"gbk", 1},        {"cp936", 1},      {"windows-936", 1}, {"cp949", 2},        {"euckr", 2},
    {"ms949", 2},      {"euc-kr", 2},     {"euc_kr", 2},      {"korean", 2},       {"cp1251", 3},
    {"win1251", 3},    {"russian", 3},    {"cyrillic", 3},    {"windows-1251", 3}, {"windows_1251", 3},
    {"utf8", 4},       {"utf-8", 4},
};
// These ask for detection from the game folder, unlike an unknown name, which gives 0 without
// looking there.
constexpr std::string_view kDetectNames[] = {"auto", "default", "automatic"};

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The NUL check comes first because `stat` would stop at the NUL and test a shortened path.
// Folders do not count as font files.
bool names_regular_file(const std::string& path) {
  struct stat info{};
  return !holds_nul(path) && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Text made up only of white space counts as absent.
std::optional<std::string> trimmed_setting(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return non_empty(std::string(app::trim_white_space(*text)));
}

// The encoding the mounted game folder would use; 0 (automatic) when the root is unusable or the
// mount fails.
std::uint32_t detect_text_encoding(const char* resource_root) {
  if (!resource_root || !*resource_root || !platform::text::is_valid_utf8(resource_root)) return 0;
  const std::expected<std::string, std::string> name = game_folder_text_encoding(resource_root);
  if (!name) return 0;  // a failed mount leaves the choice to the engine, as "cp932" does
  return app::engine_text_encoding_code(*name);
}

// The host's text as UTF-8, or none.
std::optional<std::string> host_text(const char* text) {
  if (!text || !*text || !platform::text::is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

// Without a usable config the defaults stand. Members that are missing or empty stay unset, so
// later code tests for presence only.
LaunchSettings read_launch_settings(const std::optional<SettingsJson>& config) {
  LaunchSettings settings;
  if (!config) return settings;
  const SettingsJson& c = *config;
  settings.overlay_path = non_empty(string_member(c, "prepared_translation_overlay"));
  settings.target_language =
      trimmed_setting(string_member(c, member_or_fallback(c, "prepared_translation_language", "target_language")));
  settings.translation_fonts_dir = non_empty(string_member(c, "translation_fonts_dir"));
  settings.translation_font_path =
      non_empty(string_member(c, member_or_fallback(c, "translation_font_path", "font_path")));
  settings.translation_font_face =
      face_index_member(c, member_or_fallback(c, "translation_font_face_index", "font_face_index")).value_or(0);
  settings.custom_font_policy = trimmed_setting(string_member(c, "custom_font_policy"));
  settings.custom_font_path = trimmed_setting(string_member(c, "custom_font_path"));
  // The face index means nothing without a path, so it is read only beside one.
  if (settings.custom_font_path) settings.custom_font_face = face_index_member(c, "custom_font_face_index").value_or(0);

  // Texts handed on as C strings must not hold a NUL; font files must exist.
  for (std::optional<std::string>* text :
       {&settings.overlay_path, &settings.custom_font_policy, &settings.custom_font_path, &settings.translation_font_path})
    if (*text && holds_nul(**text)) text->reset();
  // Dropping a path leaves its face index behind, which does no harm because `plugin_create` reads
  // the index only together with the path.
  for (std::optional<std::string>* path : {&settings.translation_font_path, &settings.custom_font_path})
    if (*path && !names_regular_file(**path)) path->reset();
  return settings;
}

// None means "detect from the game folder", 0 means "let the engine choose", and 1 to 4 name an
// encoding.
std::optional<std::uint32_t> encoding_setting(const SettingsJson* value) {
  if (value && value->is_number_unsigned()) {
    const std::uint64_t code = value->get<std::uint64_t>();
    // A number out of range becomes 0 and does not start detection: 3 stays 3, 7 gives 0.
    return code < kEncodingCount ? static_cast<std::uint32_t>(code) : 0;
  }
  if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    const std::int64_t code = value->get<std::int64_t>();
    return code < kEncodingCount ? static_cast<std::uint32_t>(code) : 0;
  }
  if (value && value->is_string()) {
    // " GBK " is trimmed and lowered to "gbk" and gives 1.
    const std::string name = platform::text::ascii_lower(app::trim_white_space(value->get<std::string>()));
    if (name.empty() || std::find(std::begin(kDetectNames), std::end(kDetectNames), name) != std::end(kDetectNames))
      return std::nullopt;
    for (const EncodingName& known : kEncodingNames)
      if (known.name == name) return known.code;
    return 0;
  }
  // Missing, negative, fractional or of another kind.
  return std::nullopt;
}

// The game folder is mounted for detection only when the setting leaves the question open.
std::uint32_t settle_text_encoding(const SettingsJson* value, const char* resource_root) {
  if (const std::optional<std::uint32_t> code = encoding_setting(value)) return *code;
  return detect_text_encoding(resource_root);
}

LaunchPlan plan_plugin_launch(const PluginCreateInfo& info) {
  LaunchPlan plan;
  const std::optional<SettingsJson> config = parse_settings_object(info.launch_config_json);
  plan.settings = read_launch_settings(config);
  const SettingsJson* encoding = nullptr;
  // `encoding` points into `config`, which therefore has to stay alive until the encoding is
  // settled below.
  if (config)
    if (const auto it = config->find("encoding"); it != config->end()) encoding = &*it;
  plan.text_encoding = settle_text_encoding(encoding, info.resource_root);

  plan.host_font_dir = host_text(info.host_font_dir);
  if (plan.host_font_dir) {
    // Folders are added in the order host folder, its translation sibling, the configured
    // translation folder, then the system's.
    push_font_dir(plan.font_dirs, *plan.host_font_dir);
    if (std::optional<std::string> sibling = translation_sibling(*plan.host_font_dir))
      push_font_dir(plan.font_dirs, *sibling);
  }
  if (plan.settings.translation_fonts_dir) push_font_dir(plan.font_dirs, *plan.settings.translation_fonts_dir);
  for (const std::string& folder : system_font_folders()) push_font_dir(plan.font_dirs, folder);

  const bool gbk = plan.text_encoding == kEncodingGbk;
  using Names = std::span<const std::string_view>;
  const Names primary_names = gbk ? Names(kGbkPrimary) : Names(kDefaultPrimary);
  // For GBK the secondary list is the default primary one, so the Konatu and ume fonts lead there.
  const Names secondary_names = gbk ? Names(kDefaultPrimary) : Names(kDefaultSecondary);
  plan.primary_font = find_font_file(plan.font_dirs, primary_names, nullptr);
  plan.secondary_font = find_font_file(plan.font_dirs, secondary_names,
                                       plan.primary_font ? &*plan.primary_font : nullptr);
  // The first search is told which primary font was picked; this one is not, and runs only if the
  // first found nothing.
  if (!plan.secondary_font) plan.secondary_font = find_font_file(plan.font_dirs, secondary_names, nullptr);
  // Zero and negative rates take the default, so the cast to unsigned never sees a negative
  // number.
  plan.sample_rate = info.sample_rate > 0 ? static_cast<std::uint32_t>(info.sample_rate) : kDefaultPluginSampleRate;
  return plan;
}

PluginInstance* plugin_create(const PluginCreateInfo* info, const HostCallbacks* callbacks) noexcept {
  try {
    if (!info) {
      set_plugin_error("missing Quillmere launch config");
      return nullptr;
    }
    // The plan must outlive the session's creation: `config` below holds raw pointers into its
    // font paths.
    LaunchPlan plan = plan_plugin_launch(*info);
    const LaunchSettings& s = plan.settings;

    EngineConfig config{};
    config.resource_root = info->resource_root;
    config.user_root = info->user_root;
    config.primary_font_path = plan.primary_font ? plan.primary_font->c_str() : nullptr;
    config.text_encoding = plan.text_encoding;
    config.sample_rate = plan.sample_rate;
    config.secondary_font_path = plan.secondary_font ? plan.secondary_font->c_str() : nullptr;
    std::uint32_t status = 0;
    // Owned from the start, so an exception further down destroys the session during unwinding.
    std::unique_ptr<SessionHandle, SessionDestroyer> session(hxmvk_create(&config, &status));
    if (!session) {
      std::string reason = take_thread_last_error();
      // The status is used only when the engine left no text of its own.
      if (reason.empty()) reason = fmt::format("hxmvk_create failed (status {})", static_cast<std::int32_t>(status));
      set_plugin_error(reason);
      return nullptr;
    }
    // Clears an earlier failure, so the host does not read an old error after a successful create.
    set_plugin_error("");
    SessionHandle* handle = session.get();

    // What EngineConfig cannot carry; the exports keep their own last errors, only the translation
    // font's result is kept.
    for (const std::string& folder : plan.font_dirs)
      if (platform::text::is_valid_utf8(folder) && !holds_nul(folder)) (void)hxmvk_add_font_dir(handle, folder.c_str());
    // `read_launch_settings` does not check the language for NULs, so it is done here.
    if (s.target_language && !holds_nul(*s.target_language))
      (void)hxmvk_set_target_language(handle, s.target_language->c_str());
    bool translation_font_chosen = false;
    // A configured font file wins. Otherwise a font is looked up for the language's script, and
    // only if a language or an overlay is set. The flag becomes true only when the export returns
    // 0.
    if (s.translation_font_path) {
      translation_font_chosen = hxmvk_set_translation_font(handle, s.translation_font_path->c_str(),
                                                           static_cast<std::int32_t>(s.translation_font_face)) == 0;
    } else if (s.target_language || s.overlay_path) {
      if (std::optional<FontChoice> choice =
              translation_font_for_script(s.target_language, s.translation_fonts_dir, plan.host_font_dir))
        translation_font_chosen = hxmvk_set_translation_font(handle, choice->path.c_str(),
                                                             static_cast<std::int32_t>(choice->face_index)) == 0;
    }
    if (s.custom_font_policy) (void)hxmvk_set_custom_font_policy(handle, s.custom_font_policy->c_str());
    if (s.custom_font_path)
      (void)hxmvk_set_custom_font(handle, s.custom_font_path->c_str(), static_cast<std::int32_t>(s.custom_font_face));
    if (s.overlay_path) (void)hxmvk_load_translation_overlay(handle, s.overlay_path->c_str());

    // The callbacks are copied, so the host's struct need not outlive this call. A null pointer
    // gives an empty set, and the event and log helpers then do nothing.
    const HostCallbacks host_callbacks = callbacks ? *callbacks : HostCallbacks{};
    // Ownership of the session moves into the instance.
    auto instance = std::make_unique<PluginInstance>(std::move(session), host_callbacks, info->start_muted != 0);
    instance->state.host_font_dir = plan.host_font_dir;
    instance->state.translation_fonts_dir = s.translation_fonts_dir;
    instance->state.target_language = s.target_language;
    instance->state.translation_font_chosen = translation_font_chosen;
    return instance.release();  // the host owns it until plugin_destroy
  } catch (...) {
    // Recording the error can throw as well, and an exception leaving this noexcept function would
    // end the process.
    try {
      set_plugin_error("internal panic in Quillmere plugin_create");
    } catch (...) {
    }
    return nullptr;
  }
}

}  // namespace quillmere::hexaplume::plugin
