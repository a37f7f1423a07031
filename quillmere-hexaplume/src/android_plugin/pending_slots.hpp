#pragma once
// Slots of the plugin table whose work is not built yet (tick, start, input, lifecycle, frames, audio,
// host requests, current line, information, diagnostics). Each fails loudly:
// an integer slot records "Quillmere <slot> is not built yet" as the instance error (or the plugin
// error without an instance) and returns -1; audio is silence. The last-error slot works, so a host can
// read those texts. Every slot is declared with the table's own signature so the real ones drop in here.

#include <cstddef>
#include <cstdint>

#include "quillmere-hexaplume/include/quillmere_engine.h"

namespace quillmere::hexaplume::plugin::pending {

std::int32_t plugin_start(PluginInstance* instance) noexcept;
std::int32_t plugin_tick(PluginInstance* instance, double frame_seconds) noexcept;
void plugin_lifecycle(PluginInstance* instance, std::uint32_t event) noexcept;
void plugin_request_close(PluginInstance* instance) noexcept;
std::int32_t plugin_get_frame(PluginInstance* instance, PluginFrame* frame) noexcept;
void plugin_mix_audio(PluginInstance* instance, float* samples, std::uint64_t unused, std::int32_t frames) noexcept;
void plugin_pointer_input(PluginInstance* instance, const HostInputEvent* event) noexcept;
void plugin_text_input(PluginInstance* instance, const char* text) noexcept;
void plugin_release_keys(PluginInstance* instance) noexcept;
std::int32_t plugin_action(PluginInstance* instance, std::uint32_t action, std::int32_t value) noexcept;
std::int32_t plugin_answer_request(PluginInstance* instance, std::uint64_t request_id, std::int32_t value,
                                   const char* answer) noexcept;
std::int32_t plugin_current_line(PluginInstance* instance, std::uint64_t* sequence, char* speaker,
                                 std::size_t speaker_len, char* text, std::size_t text_len) noexcept;
void plugin_info(PluginInstance* instance, PluginInfo* info) noexcept;
std::int32_t plugin_diagnostics(PluginInstance* instance, char* out, std::size_t out_len) noexcept;
std::int32_t plugin_copy_frame(PluginInstance* instance, std::uint8_t* out, std::size_t out_len, std::int32_t* width,
                               std::int32_t* height) noexcept;
const char* plugin_last_error(PluginInstance* instance) noexcept;

}  // namespace quillmere::hexaplume::plugin::pending
