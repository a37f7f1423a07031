/*
 * Settles what a native call leaves for the script, working from one output count. Outputs beyond
 * the first move from the argument list to the value stack, and a call with no declared output
 * loses its result.
 */
#include "quillmere-vm/src/native/native_return.hpp"

#include "platform/log/log.hpp"
#include "quillmere-script/src/native_abi.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"

namespace quillmere::vm {

std::uint32_t immediate_output_count(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number) {
  if (auto abi = script::native_abi_for_variant(engine_variant, group, number)) return abi->immediate_outputs;
  return script::native_abi_lookup(group, number);
}

VmValue merge_declared_outputs(VmThread& thread, std::uint8_t group, std::uint16_t number, std::vector<VmValue>& args,
                               VmValue result) {
  const std::uint32_t k = immediate_output_count(thread.engine_variant, group, number);
  if (k <= 1) return result;
  const std::size_t d = result.is_none() ? k : k - 1;
  if (args.size() < d) return result;
  const std::size_t first = args.size() - d;
  // With k = 3 and five arguments, an Int result gives d = 2: args[3] and args[4] are pushed and
  // the result stays. A None result gives d = 3: args[2] and args[3] are pushed and args[4]
  // becomes the result.
  const std::size_t pushed_end = result.is_none() ? args.size() - 1 : args.size();
  for (std::size_t i = first; i < pushed_end; ++i) push_value(thread, std::move(args[i]));
  if (result.is_none()) result = std::move(args.back());
  args.resize(first);
  return result;
}

VmValue filter_host_return(const VmThread& thread, std::string_view label, std::uint8_t group, std::uint16_t number,
                           VmValue result) {
  if (immediate_output_count(thread.engine_variant, group, number) != 0 || result.is_none()) return result;
  QM_DEBUG("quillmere_vm", "discarded host return because native ABI has zero immediate outputs label={} group=0x{:02X} "
           "number=0x{:02X} value={}", label, group, number, vm_value_display(result));
  return VmValue::None();
}

}  // namespace quillmere::vm
