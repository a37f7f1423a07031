#pragma once
// The output slots: the newest frame handed over by exchanging buffers with the session (or copied),
// the host's audio pull and the instance summary.
//
// plugin_mix_audio runs on the host's audio thread: it takes no lock and reads only the instance's
// one-byte flags, so it never waits for another slot. The frame slots take the session's frame lock
// inside the state lock; nothing takes the two the other way round.

#include <cstddef>
#include <cstdint>

#include "quillmere-hexaplume/include/quillmere_engine.h"

namespace quillmere::hexaplume::plugin {

std::int32_t plugin_get_frame(PluginInstance* instance, PluginFrame* frame) noexcept;
std::int32_t plugin_copy_frame(PluginInstance* instance, std::uint8_t* out, std::size_t out_len, std::int32_t* width,
                               std::int32_t* height) noexcept;
void plugin_mix_audio(PluginInstance* instance, float* samples, std::uint64_t unused, std::int32_t frames) noexcept;
void plugin_info(PluginInstance* instance, PluginInfo* info) noexcept;

}  // namespace quillmere::hexaplume::plugin
