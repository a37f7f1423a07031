// The input is an SDC container: the strict decoder, the token decoder with a cap and the decoder that
// reads it from VM memory; and, taken as plain bytes, it encodes and decodes back to itself.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/src/memory/memory_buffer.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

using namespace quillmere::vm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  const auto decoded = decode_sdc_container(bytes);
  if (decoded && decoded->size() != read_sdc_header(bytes)->unpacked_length) std::abort();
  if (const auto out = sdc_lz_decompress(bytes, 1 << 20); out && out->size() > (1u << 20)) std::abort();

  VmThread thread = construct_vm_thread(MemoryBuffer::zeroed(bytes.size() + 0x1000), {});
  std::copy(bytes.begin(), bytes.end(), thread.memory.span().begin());
  const auto from_memory = decode_sdc_in_vm_memory(thread, 0);
  if (from_memory && *from_memory && (*from_memory)->size() > kSdcVmOutputCap) std::abort();

  const std::vector<std::uint8_t> container = encode_sdc_container(bytes, static_cast<std::uint32_t>(size * 2654435761u));
  const auto back = decode_sdc_container(container);
  if (!back || !std::ranges::equal(*back, bytes)) {
    std::fprintf(stderr, "SDC round trip failed\n");
    std::abort();
  }
  return 0;
}
