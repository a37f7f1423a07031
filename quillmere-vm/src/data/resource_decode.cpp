/*
 * Puts the archive and image libraries' DSC and CBG decoders behind plain byte vectors and text
 * errors. A caller is expected to test the leading bytes first and can then read a DSC payload's
 * declared size before paying for the unpack.
 */
#include "quillmere-vm/src/data/resource_decode.hpp"

#include "quillmere-archive/src/dsc.hpp"
#include "quillmere-image/src/cbg.hpp"
#include "quillmere-image/src/raw_image.hpp"

namespace quillmere::vm {

bool is_dsc_payload(std::span<const std::uint8_t> bytes) { return archive::has_dsc_magic(bytes); }

// The magic is not tested here. Bytes 00 10 00 00 at offset 20 give 0x1000, that is 4096; building
// the word byte by byte makes the result independent of the machine's byte order.
std::uint32_t dsc_declared_size(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 24) return 0;
  return static_cast<std::uint32_t>(bytes[20]) | static_cast<std::uint32_t>(bytes[21]) << 8 |
         static_cast<std::uint32_t>(bytes[22]) << 16 | static_cast<std::uint32_t>(bytes[23]) << 24;
}

std::expected<std::vector<std::uint8_t>, std::string> unpack_dsc(std::span<const std::uint8_t> payload) {
  // The payload itself is bounded by its file; only what it unpacks to needs the load limit.
  constexpr archive::ArchiveLimits kLimits{archive::kDefaultArchiveLimits.packed_bytes, kResourceLoadLimit,
                                           archive::kDefaultArchiveLimits.total_index_entries,
                                           archive::kDefaultArchiveLimits.total_index_bytes,
                                           archive::kDefaultArchiveLimits.archive_count};
  // Only the unpacked-size limit differs from the library's defaults; the fields are positional,
  // so their order must match ArchiveLimits.
  auto bytes = archive::decode_dsc_exact(payload, kLimits);
  if (!bytes) return std::unexpected(bytes.error().display());
  return std::move(*bytes);
}

bool is_cbg_image(std::span<const std::uint8_t> bytes) {
  return image::has_cbg_magic(bytes) || image::has_cbg_mt_magic(bytes);
}

std::expected<std::vector<std::uint8_t>, std::string> decode_cbg_to_raw_image(std::span<const std::uint8_t> bytes) {
  auto raw = image::decode_cbg_to_raw_image(bytes);
  if (!raw) return std::unexpected(raw.error().message);
  return std::move(*raw);
}

}  // namespace quillmere::vm
