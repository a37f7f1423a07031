/*
 * Loads the engine's shared library at run time and collects its C functions in an EngineExports
 * table. The table is returned only if every needed name was found and the interface version is 1;
 * otherwise the caller gets a text that names the library and the reason.
 */
#include "tools/quillmere/play/engine_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace quillmere::play {
namespace {

template <typename Fn>
bool find(void* library, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(::dlsym(library, name));
  return out != nullptr;
}

}  // namespace

std::string default_engine_library() { return QUILLMERE_ENGINE_LIBRARY; }

std::expected<EngineExports, std::string> load_engine(const std::string& path) {
  // RTLD_NODELETE: the library is never unloaded, so nothing of it can run after its code is gone.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library) {
    // dlerror() may return null, and a null must not reach the formatter as a string.
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("cannot load the engine {}: {}", path, why ? why : "unknown error"));
  }
  EngineExports x;
  const char* missing = nullptr;
  // Keeps the first missing name and goes on, so the order of the calls below decides which name
  // is reported.
  const auto need = [&](const char* name, auto& fn) {
    if (!find(library, name, fn) && !missing) missing = name;
  };
  need("hxmvk_abi_version", x.abi_version);
  need("hxmvk_version", x.version);
  need("hxmvk_create", x.create);
  need("hxmvk_destroy", x.destroy);
  need("hxmvk_step", x.step);
  need("hxmvk_barrier", x.barrier);
  need("hxmvk_copy_frame", x.copy_frame);
  need("hxmvk_poll_event", x.poll_event);
  need("hxmvk_info", x.info);
  need("hxmvk_input", x.input);
  need("hxmvk_mix_audio", x.mix_audio);
  need("hxmvk_last_error", x.last_error);
  need("hxmvk_request_payload", x.request_payload);
  need("hxmvk_complete_request", x.complete_request);
  need("hxmvk_diagnostics_json", x.diagnostics_json);
  need("hxmvk_add_font_dir", x.add_font_dir);
  if (missing) return std::unexpected(fmt::format("the engine {} does not export {}", path, missing));
  // The version is asked for through a pointer from the table, so this must follow the check for
  // missing names.
  if (const std::int32_t abi = x.abi_version(); abi != 1)
    return std::unexpected(fmt::format("the engine {} has host interface version {}, not 1", path, abi));
  return x;
}

}  // namespace quillmere::play
