// The input is a DCFS record-array image: decoded as it is, and as if padded to a longer announced
// length; from VM memory inside an SDC container through the decoding call; and an image our encoder
// writes for the input taken as records decodes back to them.

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-vm/src/data/dcfs.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/src/memory/memory_buffer.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

using namespace quillmere::vm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  for (const std::uint64_t logical : {std::uint64_t{0}, std::uint64_t{bytes.size()} + 4096}) {
    const auto array = decode_dcfs_image(bytes, logical);
    if (array && (array->records.size() != std::uint64_t{array->record_size} * array->record_count ||
                  array->records.size() > kDcfsMaxArrayBytes))
      std::abort();
  }

  const std::vector<std::uint8_t> container = encode_sdc_container(bytes, 1);
  VmThread thread = construct_vm_thread(MemoryBuffer::zeroed(container.size() + 0x1000), {});
  std::copy(container.begin(), container.end(), thread.memory.span().begin());
  (void)decode_struct_array_to_vm(thread, 0, static_cast<std::uint32_t>(container.size()));

  if (bytes.size() >= 2) {
    const std::uint32_t record_size = bytes[0] % 16 + 1;
    const std::uint32_t count = static_cast<std::uint32_t>((bytes.size() - 1) / record_size);
    const auto records = bytes.subspan(1, std::size_t{record_size} * count);
    if (count > 0) {
      const auto back = decode_dcfs_image(encode_dcfs_image(records, record_size, count), 0);
      if (!back || !std::ranges::equal(back->records, records)) {
        std::fprintf(stderr, "DCFS round trip failed\n");
        std::abort();
      }
    }
  }
  return 0;
}
