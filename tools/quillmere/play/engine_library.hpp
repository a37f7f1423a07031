#pragma once
// The engine as a host sees it: libengine_quillmere.so opened with dlopen and its C functions found with
// dlsym, typed by the public header. Nothing of the engine's own code is linked in.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "quillmere-hexaplume/include/quillmere_engine.h"

namespace quillmere::play {

struct EngineExports {
  decltype(&hxmvk_abi_version) abi_version = nullptr;
  decltype(&hxmvk_version) version = nullptr;
  decltype(&hxmvk_create) create = nullptr;
  decltype(&hxmvk_destroy) destroy = nullptr;
  decltype(&hxmvk_step) step = nullptr;
  decltype(&hxmvk_barrier) barrier = nullptr;
  decltype(&hxmvk_copy_frame) copy_frame = nullptr;
  decltype(&hxmvk_poll_event) poll_event = nullptr;
  decltype(&hxmvk_info) info = nullptr;
  decltype(&hxmvk_input) input = nullptr;
  decltype(&hxmvk_mix_audio) mix_audio = nullptr;
  decltype(&hxmvk_last_error) last_error = nullptr;
  decltype(&hxmvk_request_payload) request_payload = nullptr;
  decltype(&hxmvk_complete_request) complete_request = nullptr;
  decltype(&hxmvk_diagnostics_json) diagnostics_json = nullptr;
  decltype(&hxmvk_add_font_dir) add_font_dir = nullptr;
};

// The library this build made (an absolute path fixed when the tools are built).
[[nodiscard]] std::string default_engine_library();

// Opens the library and finds its exports. The library stays loaded for the life of the process (a
// session's threads and the process-wide audio output live in it). Fails with the loader's message, the
// name of a missing export, or an interface version other than 1.
[[nodiscard]] std::expected<EngineExports, std::string> load_engine(const std::string& path);

}  // namespace quillmere::play
