#include "quillmere-hexaplume/include/quillmere_engine.h"

namespace quillmere::hexaplume {

// The build description; the plugin table will carry this same pointer.
constinit const char kVersionText[] = "Quillmere engine " QUILLMERE_VERSION_STRING " (host interface 1)";

}  // namespace quillmere::hexaplume

extern "C" {

HXMVK_EXPORT int32_t hxmvk_abi_version(void) { return 1; }

HXMVK_EXPORT const char* hxmvk_version(void) { return quillmere::hexaplume::kVersionText; }

}  // extern "C"
