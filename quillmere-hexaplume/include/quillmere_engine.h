/* The C interface of libengine_quillmere: the one header a host needs. */
#ifndef QUILLMERE_ENGINE_H
#define QUILLMERE_ENGINE_H

#include <stdint.h>

#if defined(__GNUC__)
#define HXMVK_EXPORT __attribute__((visibility("default")))
#else
#define HXMVK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this host interface: always 1. */
HXMVK_EXPORT int32_t hxmvk_abi_version(void);

/* A static, NUL-terminated one-line description of the engine build; the same pointer on every call.
   The caller never frees it. */
HXMVK_EXPORT const char* hxmvk_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMERE_ENGINE_H */
