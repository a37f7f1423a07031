#pragma once
// SDC containers: the compressed envelope of the global data file, the record arrays and whatever a
// script packs with the data-encoding calls. A 32-byte header (magic, scramble seed, packed length P,
// unpacked length U, a 16-bit byte sum and an 8-bit XOR of the stored payload), then P payload bytes:
// an LZ token stream scrambled with `platform::ScrambleGenerator`.
//
// Tokens: control 0x00..0x7F is followed by control + 1 literal bytes; 0x80..0xFF and one more byte d
// copy L = ((c >> 3) & 15) + 2 bytes from distance D = ((c & 7) << 8 | d) + 2 back, one byte at a time
// (overlapping copies repeat what they just produced).
//
// The buffer codec is pure. The VM-side calls read and write the calling thread's memory. Engine
// thread only for those.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

struct VmThread;

inline constexpr std::size_t kSdcHeaderSize = 32;
inline constexpr std::array<std::uint8_t, 16> kSdcMagic = {'S', 'D', 'C', ' ', 'F', 'O', 'R', 'M',
                                                           'A', 'T', ' ', '1', '.', '0', '0', 0};
// The most bytes a container read from VM memory may unpack to; a stream that would pass it is damaged.
inline constexpr std::size_t kSdcVmOutputCap = 64u << 20;

// The header fields, as stored.
struct SdcHeader {
  std::uint32_t seed = 0;
  std::uint32_t packed_length = 0;    // P
  std::uint32_t unpacked_length = 0;  // U
  std::uint16_t sum = 0;
  std::uint16_t xor_value = 0;
};

// Why a token stream did not decode.
enum class SdcLzFault : std::uint8_t {
  TruncatedLiteral,       // "truncated SDC literal"
  TruncatedBackReference, // "truncated SDC back-reference"
  InvalidBackReference,   // "invalid SDC back-reference"
  OutputCap,              // the output would pass the caller's cap
};
[[nodiscard]] std::string_view sdc_lz_fault_text(SdcLzFault fault);

// The header at the start of `bytes` when it holds 32 bytes and the magic; nothing otherwise.
[[nodiscard]] std::optional<SdcHeader> read_sdc_header(std::span<const std::uint8_t> bytes);

// The container of `data`: greedy LZ (nearest of the longest matches, no lazy matching), scrambled with
// `seed`. Never fails; empty data gives the 32-byte header alone.
[[nodiscard]] std::vector<std::uint8_t> encode_sdc_container(std::span<const std::uint8_t> data, std::uint32_t seed);

// The strict decoder: the whole buffer must be one container whose payload decodes to exactly U bytes.
// Errors: "invalid SDC header", "SDC packed length mismatch", "SDC checksum mismatch", the token
// stream's faults, "SDC decoded length mismatch" (also as soon as the output would pass U, so a damaged
// stream never unpacks further than its header claims).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_sdc_container(
    std::span<const std::uint8_t> bytes);

// Decodes a token stream; stops with OutputCap once the output would pass `output_cap` bytes. Nothing
// is reserved ahead: the output grows with what the stream produces.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SdcLzFault> sdc_lz_decompress(std::span<const std::uint8_t> tokens,
                                                                                   std::size_t output_cap);

// Adds (scramble) or subtracts (unscramble) the generator's key bytes, seeded with `seed`, in place.
void sdc_scramble(std::span<std::uint8_t> bytes, std::uint32_t seed);
void sdc_unscramble(std::span<std::uint8_t> bytes, std::uint32_t seed);

// The 16-bit wrapping byte sum and the byte XOR of `bytes`.
struct ByteChecksums {
  std::uint16_t sum = 0;
  std::uint8_t xor_value = 0;
};
[[nodiscard]] ByteChecksums byte_checksums(std::span<const std::uint8_t> bytes);

// Bytes as two upper-case hexadecimal digits each, for the warnings that show a damaged header.
[[nodiscard]] std::string hex_upper(std::span<const std::uint8_t> bytes);

// --- VM side ---

// The lenient decoder of a container at VM address `source`: the decoded bytes; nothing (with a WARN
// event naming why) when the container is rejected; a fault when the 32 header bytes do not resolve.
// U is not compared with the decoded length; the output stops at kSdcVmOutputCap.
// `destination` only names where the caller will write, for the warnings.
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, VmError> decode_sdc_in_vm_memory(
    const VmThread& thread, std::uint32_t source, std::optional<std::uint32_t> destination = std::nullopt);

// Decodes the container at `source` into memory at `destination` (memory grows as needed): the decoded
// length, or 0 (nothing written) when the container was rejected.
[[nodiscard]] std::expected<std::int32_t, VmError> decode_sdc_to_vm_buffer(VmThread& thread, std::uint32_t source,
                                                                           std::uint32_t destination);

// Encodes `length` bytes at `source` (seeded with the local time's milliseconds) and writes the container
// at `destination`: its length, capped at INT32_MAX. A negative length gives 0 and writes nothing.
[[nodiscard]] std::expected<std::int32_t, VmError> encode_data_to_vm(VmThread& thread, std::uint32_t destination,
                                                                     std::uint32_t source, std::int32_t length);

// The body of the general decoding call: an SDC container at `source` decodes into `destination`
// (`requested` ignored); otherwise max(requested, 0) bytes at `source` are taken: a DSC payload is
// unpacked, a CBG image decoded to the engine's raw image, anything else copied (taken before the write,
// so overlapping ranges are safe). Damaged DSC or CBG data writes nothing and gives 0; a DSC header that
// announces more than 64 MiB is not decoded. Only address faults fail.
[[nodiscard]] std::expected<std::int32_t, VmError> decode_data_to_vm(VmThread& thread, std::uint32_t destination,
                                                                     std::uint32_t source, std::int32_t requested);

}  // namespace quillmere::vm
