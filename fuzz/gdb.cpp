// The input is a global data image (or an SDC container holding one): parsed into a staging record
// that must stay within the caps, and applied to a thread only when the parse succeeded.

#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/src/data/user_data.hpp"
#include "quillmere-vm/src/memory/memory_buffer.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

using namespace quillmere::vm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  auto bytes = quillmere::fuzz::input(data, size);
  std::vector<std::uint8_t> unpacked;
  if (const auto header = read_sdc_header(bytes)) {
    if (header->unpacked_length > kMaxGlobalDataImage) return 0;
    auto decoded = decode_sdc_container(bytes);
    if (!decoded) return 0;
    unpacked = std::move(*decoded);
    bytes = unpacked;
  }
  static VmThread thread = construct_vm_thread(MemoryBuffer::zeroed(0x10000), std::vector<std::uint8_t>(0x100000));
  thread.global_config_size = 1024 << (size % 5);
  auto parsed = parse_any_global_data(thread, bytes);
  if (!parsed) return 0;
  if (parsed->read_flag_tables.size() > kMaxReadFlagTables || parsed->data_block.size() > kGlobalDataBlockSize)
    std::abort();
  for (const auto& [name, table] : parsed->read_flag_tables)
    if (table.bytes.size() != read_flag_byte_count(table.bit_count)) std::abort();
  if (!apply_global_data_image(thread, std::move(*parsed))) std::abort();
  if (thread.global_region.size() != kGlobalDataBlockSize) std::abort();
  return 0;
}
