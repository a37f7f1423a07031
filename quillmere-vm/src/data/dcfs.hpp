#pragma once
// DCFS record arrays: how scripts store an array of fixed-size records compactly (Sys80_C4 encodes,
// Sys80_C5 decodes). The image keeps record 0 whole and each later record as runs against the one
// before it, and travels inside an SDC container (sdc.hpp). All integers little-endian:
//
//   0   16 bytes  "DCFS FORMAT 1.00" (no NUL)
//   16  u32       record size S
//   20  u32       record count N
//   24  S bytes   record 0
//   24+S ...      the runs of records 1 .. N-1: kept and literal runs alternating, each record starting
//                 with a kept run; a run is an unsigned LEB128 length (a literal run's bytes follow it),
//                 and the runs of one record add up to S.
//
// The image codec is pure; the VM side reads and writes the calling thread's memory (engine thread
// only). The decoder never trusts the header: an array above kDcfsMaxArrayBytes is refused, and the
// output grows only as records are rebuilt, so a header that claims millions of records over a short
// stream ends in a warning without reserving their size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

struct VmThread;

inline constexpr std::array<std::uint8_t, 16> kDcfsMagic = {'D', 'C', 'F', 'S', ' ', 'F', 'O', 'R',
                                                            'M', 'A', 'T', ' ', '1', '.', '0', '0'};
inline constexpr std::size_t kDcfsHeaderSize = 24;
// The largest array (S x N bytes) a decode rebuilds.
inline constexpr std::uint64_t kDcfsMaxArrayBytes = 64ull << 20;

// The image of `count` records of `size` bytes each (`records` holds exactly size x count bytes).
[[nodiscard]] std::vector<std::uint8_t> encode_dcfs_image(std::span<const std::uint8_t> records, std::uint32_t size,
                                                          std::uint32_t count);

// One LEB128 run length at `position` (advanced past it): "truncated DCFS run length" when no byte is
// left, "DCFS run length overflow" when a tenth byte still has its high bit set. Bits past 64 drop.
[[nodiscard]] std::expected<std::uint64_t, std::string_view> read_dcfs_run_length(std::span<const std::uint8_t> bytes,
                                                                                 std::size_t& position);

// Why an image did not decode: the warning text and its fields in order.
struct DcfsFault {
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

struct DcfsArray {
  std::uint32_t record_size = 0;
  std::uint32_t record_count = 0;
  std::vector<std::uint8_t> records;  // record_size x record_count bytes
};

// Rebuilds the records of `image`, which is read as if zero bytes padded it to `logical_length` bytes
// (the length the container announced; at least image.size()). Faults: "DCFS structure magic mismatch"
// {decoded_header}, "DCFS structure dimensions are invalid" {record_size, record_count} (also above
// kDcfsMaxArrayBytes), "DCFS first record is truncated", "DCFS run-length stream is truncated",
// "DCFS run exceeds record boundary", "DCFS literal run is truncated". Bytes after the last record are
// ignored.
[[nodiscard]] std::expected<DcfsArray, DcfsFault> decode_dcfs_image(std::span<const std::uint8_t> image,
                                                                   std::uint64_t logical_length);

// --- VM side ---

// The body of Sys80_C4_EncodeStructArray: encodes `count` records of `size` bytes at `source` into an
// SDC container (seeded with the local time's milliseconds) written at `destination`; answers the
// container's length, capped at INT32_MAX. A negative size or count gives 0 and writes nothing; 0
// writes the empty container. Unreadable or unwritable ranges are the call's error.
[[nodiscard]] std::expected<std::int32_t, VmError> encode_struct_array_to_vm(VmThread& thread, std::uint32_t destination,
                                                                             std::uint32_t source, std::int32_t size,
                                                                             std::int32_t count);

// The body of Sys80_C5_DecodeStructArray: rebuilds the array packed at `source` at `destination` and
// answers its record count, or 0 after a warning (target "quillmere_vm::records"), leaving the
// destination untouched. Only unresolvable addresses are the call's error.
[[nodiscard]] std::expected<std::int32_t, VmError> decode_struct_array_to_vm(VmThread& thread, std::uint32_t source,
                                                                             std::uint32_t destination);

}  // namespace quillmere::vm
