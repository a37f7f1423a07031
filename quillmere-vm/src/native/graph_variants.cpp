// The stack rewrites by which later engines call graph natives with other argument lists, and the calls
// they only drop. Arguments are a1..an in call order; the top of the stack is the last.

#include <fmt/format.h>

#include "platform/error.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/native/graph_call.hpp"
#include "quillmere-vm/src/native/native_args.hpp"

namespace quillmere::vm {

namespace {

// Pops `n` values into call order.
std::vector<VmValue> pop_in_call_order(VmThread& thread, std::size_t n) {
  std::vector<VmValue> values(n);
  for (std::size_t i = n; i-- > 0;) values[i] = pop_value(thread);
  return values;
}

void push_ints(VmThread& thread, std::initializer_list<std::int32_t> values) {
  for (const std::int32_t v : values) push_int(thread, v);
}

std::int32_t saturate_to_i32(std::int64_t v) {
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(v);
}

// Engine variant 4 scales a region with eight arguments, six in 16.16 fixed point; the native takes
// ten: the integer destination size and the integer source rectangle.
void widen_variant4_scale(VmThread& thread) {
  const std::vector<VmValue> a = pop_in_call_order(thread, 8);
  const auto fixed = [&](std::size_t i) { return static_cast<std::int32_t>(a[i].int_view()); };
  const std::int64_t source_width = fixed(4);
  const std::int64_t source_height = fixed(5);
  const auto width = static_cast<std::int32_t>((fixed(6) * source_width) >> 32);
  const auto height = static_cast<std::int32_t>((fixed(7) * source_height) >> 32);
  push_ints(thread, {fixed(0), 0, 0, width, height, fixed(1), fixed(2) >> 16, fixed(3) >> 16, fixed(4) >> 16,
                     fixed(5) >> 16});
}

// Engine variant 6 scales a whole bitmap into a new one: the destination is created here, in the
// source's format, at the scaled size.
std::expected<void, VmError> widen_variant6_scale(VmThread& thread, RuntimeHost& runtime) {
  (void)pop_value(thread);
  const std::int32_t y_scale = pop_int(thread);
  const std::int32_t x_scale = pop_int(thread);
  const std::int32_t source = pop_int(thread);
  const std::int32_t destination = pop_int(thread);
  const BitmapInfo info = runtime.query_bitmap_info(source);
  if (!info.valid)
    return std::unexpected(VmError::text(fmt::format("指定された参照元ビットマップ [ {} ] は無効です", source)));
  if (info.format != 1 && info.format != 2)
    return std::unexpected(
        VmError::text(fmt::format("指定された参照元ビットマップ [ {} ] に対して伸縮を行うことはできません", source)));
  // Scale times size may pass 32 bits; a size the back end cannot hold is its to refuse.
  const auto scaled = [](std::int32_t scale, std::int32_t size) {
    const std::int64_t product = (std::int64_t{scale} * size) >> 16;
    return product < 0 ? 0 : saturate_to_i32(product);
  };
  const std::int32_t width = scaled(x_scale, info.width);
  const std::int32_t height = scaled(y_scale, info.height);
  if (!runtime.create_zeroed_bitmap(destination, width, height, info.format))
    return std::unexpected(VmError::text(fmt::format("指定された格納先ビットマップ [ {} ] は無効です", destination)));
  push_ints(thread, {destination, 0, 0, width, height, source, 0, 0, info.width, info.height});
  return {};
}

void replace_second_from_top(VmThread& thread, VmValue value) {
  store_stack_slot(thread, 0, thread.value_stack.size() - 2, std::move(value));
}

}  // namespace

std::expected<void, VmError> rewrite_graph_stack_for_variant(VmThread& thread, RuntimeHost& runtime, std::uint8_t opcode,
                                                             std::uint16_t number) {
  const std::uint8_t variant = thread.engine_variant;
  if (opcode == 0x91 && number == 0x98 && variant >= 4) {
    widen_text_layout_args(thread);
    return {};
  }
  if (variant >= 6 && opcode == 0x90 && (number == 0x43 || number == 0x19)) {
    VmValue top = pop_value(thread);
    push_int(thread, 0);
    push_value(thread, std::move(top));
  }
  if (variant >= 6 && opcode == 0x90 && number == 0x8B) (void)pop_value(thread);
  if (variant == 4 && opcode == 0x92 && number == 0x1E && thread.value_stack.size() >= 2)
    replace_second_from_top(thread, VmValue::Int(0));
  if (opcode == 0x90 && number == 0x1C) {
    if (variant == 4) widen_variant4_scale(thread);
    if (variant == 6) QM_TRY(widen_variant6_scale(thread, runtime));
  }
  if (variant == 6 && opcode == 0x90 && number == 0x18 && thread.value_stack.size() >= 2) {
    const VmValue& second = thread.value_stack[thread.value_stack.size() - 2];
    if (second.is_int() && second.as_int() == 3) replace_second_from_top(thread, VmValue::Int(192));
  }
  return {};
}

std::size_t discarded_graph_values(std::uint8_t variant, std::uint8_t opcode, std::uint16_t number) {
  if (variant < 3) return 0;
  if (opcode == 0x91) return number == 0x8C ? 2 : number == 0x8D ? 6 : 0;
  if (opcode != 0x90) return 0;
  switch (number) {
    case 0x1F: return variant == 7 || variant == 8 ? 1 : 0;
    case 0x8C: return variant == 3 ? 2 : 0;
    case 0x8D: return variant == 4 || variant == 8 ? 0 : 6;
    default: return 0;
  }
}

}  // namespace quillmere::vm
