/*
 * Holds the instruction set as one hand-written list of rows and derives its lookup tables from
 * that list at compile time. A row goes from kRows through make_info into kTable; the byte index,
 * the operand lengths and the name array are then computed from kTable, so they cannot drift apart
 * from the rows. Queries by opcode byte are array reads, while the query by mnemonic is a linear
 * search. Nothing here decodes or runs an instruction: the texts describe it, and the operand
 * items alone determine the computed lengths.
 */
#include "quillmere-script/src/opcodes.hpp"

#include <algorithm>

namespace quillmere::script {
namespace {

// A table row as written below: the layout as a braced list of items.
struct Row {
  // Must differ from row to row; make_index stops the build on a repeat. The bytes have gaps
  // (0x07, 0x3D and 0x41 have no row, for instance), so a row's position in the table is not its
  // opcode byte.
  std::uint8_t code;
  // The key that opcode_by_mnemonic searches for. Unlike the code it is not checked for repeats at
  // compile time, and of two equal mnemonics the search would return the first row only, so a new
  // row needs a name of its own.
  std::string_view mnemonic;
  // Text for readers, in the form of values taken -> values left: "2 -> 1" for add means that two
  // values are popped and one is pushed. Several rows hold words instead of counts, such as "frame
  // dependent" for ret, so the field cannot be parsed as numbers.
  std::string_view stack_effect;
  // Also only for readers; no length is computed from it. The row of 0xE0 shows the difference:
  // its text says "none", yet its item list holds one Id, so its operand length is 1. When the
  // layout of an opcode changes, the text and the items must be edited together.
  std::string_view operand_text;
  std::string_view description;
  // The operands in the order in which operand_text names them. Signed 16-bit offsets and scales
  // are often written as U16 here, because the item settles the size and not how the value is
  // used. An empty list means that the opcode has no operands, which is different from a length
  // that varies.
  std::initializer_list<OperandItem> items;
};

// Turns a row into the form that is handed out. The variable-length braced list becomes a fixed
// array with a count, so OpcodeInfo values have one size and can sit side by side in kTable.
constexpr OpcodeInfo make_info(const Row& row) {
  // Positional, so the order must follow the members of OpcodeInfo. The last two initialisers
  // start the item storage empty and the count at zero, which the loop below depends on.
  OpcodeInfo info{row.code, row.mnemonic, row.stack_effect, row.operand_text, row.description, {}, 0};
  // item_count is both the next free place and the final length: for 0xD7 the items U16, U16 and
  // WVarint go to places 0, 1 and 2 and the count ends at 3. The longest lists, those of 0xDD and
  // 0xF5, have five items, so the storage must have room for at least five. A list too long for it
  // would write out of bounds, which constant evaluation rejects, so the build fails.
  for (OperandItem item : row.items) info.item_storage[info.item_count++] = item;
  return info;
}

using I = OperandItem;

// One row per named opcode: byte, mnemonic, stack effect, operand text, description, operand items.
constexpr Row kRows[] = {
    {0x00, "push_byte", "0 -> 1", "i8 immediate", "operand sign-extended when executed", {I::U8}},
    {0x01, "push_word", "0 -> 1", "i16 immediate", "operand sign-extended when executed", {I::U16}},
    {0x02, "push_dword", "0 -> 1", "u32 immediate", "pushes the 32-bit immediate", {I::U32}},
    {0x03, "push_packed", "0 -> n", "u8 form; >= 0: form+1 varints; 0x80|size: i8/i16/u32/u64 literal", "one form byte, then varints or one literal", {I::Packed}},
    {0x04, "push_base_offset", "0 -> 1", "i16 frame displacement", "frame base minus the displacement, as a base-relative pointer", {I::U16}},
    {0x05, "push_string", "0 -> 1", "i16 displacement from the opcode address", "pushes the NUL-terminated text at the displacement", {I::Text}},
    {0x06, "push_offset", "0 -> 1", "i16 displacement from the opcode address", "pushes the target code offset", {I::Rel16}},
    {0x08, "load", "1 -> 1", "width selector: 0=i8, 1=i16, 2=i32", "narrow loads sign-extended", {I::U8}},
    {0x09, "move", "2 -> 1", "width selector", "pops value then destination; pushes the stored value", {I::U8}},
    {0x0A, "move_arg", "2 -> 0", "width selector", "store through an argument- or frame-relative destination", {I::U8}},
    {0x0B, "copy_inline", "1 -> 0", "u8 byte count followed by that many payload bytes", "copies the inline bytes to a popped destination", {I::InlineBytes}},
    {0x0C, "copy_stack", "count + 1 -> 0", "u8 width selector, u8 value count", "pops count values and a destination; stores consecutive slots", {I::U8, I::U8}},
    {0x0D, "store_imm", "1 -> 0", "varint with 2-bit width", "stores the immediate at the encoded width through a popped pointer", {I::WVarint}},
    {0x0E, "store_imm_frame", "0 -> 0", "u16 frame displacement, varint with 2-bit width", "stores the immediate at frame base minus displacement", {I::U16, I::WVarint}},
    {0x0F, "store_frame", "1 -> 0", "u16: 14-bit frame displacement, 2-bit width", "pops a value; stores it at frame base minus displacement", {I::U16}},
    {0x10, "load_base", "0 -> 1", "none", "pushes the frame-memory offset without a pointer tag", {}},
    {0x11, "store_base", "1 -> 0", "none", "pops and checks a new frame-memory offset", {}},
    {0x12, "adjust_base", "0 -> 0", "varint delta", "adds the delta to the frame base", {I::Varint}},
    {0x13, "jmp_rel", "0 -> 0", "i16 displacement from the opcode address", "jump to the code-relative target", {I::Rel16}},
    {0x14, "jmp", "1 -> 0", "none", "pops the target code offset", {}},
    {0x15, "jc", "2 -> 0", "u8 predicate selector (0..5)", "pops target, then condition", {I::Jc}},
    {0x16, "call", "1 -> call frame", "none", "pops a subroutine offset; creates a return record", {}},
    {0x17, "ret", "frame dependent", "none", "without a return record the program ends", {}},
    {0x18, "load_abs", "0 -> 1", "u32: 30-bit address, 2-bit width", "load from an absolute address", {I::U32}},
    {0x19, "load_frame", "0 -> 1", "u16: 14-bit frame displacement, 2-bit width", "load from frame base minus displacement", {I::U16}},
    {0x1A, "load_frame_add", "0 -> 1", "u16 frame slot, varint addend", "pushes the frame slot plus the immediate", {I::U16, I::Varint}},
    {0x1B, "index_frame", "1 -> 1", "u16 frame slot, varint scale", "pops a base; pushes base + slot × scale", {I::U16, I::Varint}},
    {0x1C, "shift_frame", "0 -> 1", "u16 frame slot, i8 shift", "positive: shift left; negative: arithmetic shift right", {I::U16, I::I8}},
    {0x1D, "mul_frame", "1 -> 1", "u16 frame slot", "pops a value; pushes value × slot", {I::U16}},
    {0x1E, "div_frame", "1 -> 1", "u16 frame slot", "a zero slot gives 0x80000000", {I::U16}},
    {0x1F, "load_offset", "1 -> 1", "varint with 2-bit width", "loads from the popped address plus the immediate", {I::WVarint}},
    {0x20, "add", "2 -> 1", "none", "wrapping 32-bit", {}},
    {0x21, "sub", "2 -> 1", "none", "wrapping 32-bit", {}},
    {0x22, "mul", "2 -> 1", "none", "wrapping 32-bit", {}},
    {0x23, "div", "2 -> 1", "none", "signed", {}},
    {0x24, "mod", "2 -> 1", "none", "signed remainder", {}},
    {0x25, "and", "2 -> 1", "none", "bitwise", {}},
    {0x26, "or", "2 -> 1", "none", "bitwise", {}},
    {0x27, "xor", "2 -> 1", "none", "bitwise", {}},
    {0x28, "not", "1 -> 1", "none", "bitwise complement", {}},
    {0x29, "shl", "2 -> 1", "none", "count taken from its low five bits", {}},
    {0x2A, "shr", "2 -> 1", "none", "logical", {}},
    {0x2B, "sar", "2 -> 1", "none", "arithmetic", {}},
    {0x2C, "add_imm", "1 -> 1", "varint", "pops a value; pushes value + immediate", {I::Varint}},
    {0x2D, "mul_imm", "1 -> 1", "varint", "pops a value; pushes value × immediate", {I::Varint}},
    {0x2E, "mul_add_imm", "2 -> 1", "varint", "pops b then a; pushes a + b × immediate", {I::Varint}},
    {0x2F, "div_imm", "1 -> 1", "varint", "a zero immediate gives 0x80000000", {I::Varint}},
    {0x30, "eq", "2 -> 1", "none", "pushes 1 or 0", {}},
    {0x31, "neq", "2 -> 1", "none", "pushes 1 or 0", {}},
    {0x32, "leq", "2 -> 1", "none", "signed", {}},
    {0x33, "geq", "2 -> 1", "none", "signed", {}},
    {0x34, "lt", "2 -> 1", "none", "signed", {}},
    {0x35, "gt", "2 -> 1", "none", "signed", {}},
    {0x36, "cmp_imm", "1 -> 1", "u8 condition, varint right operand", "compares the popped value with the immediate; pushes the result", {I::U8, I::Varint}},
    {0x37, "cmp_jmp_imm", "1 -> 0", "u8 condition (low 4 bits, 0x80 = branch when true), i16 displacement, varint right operand", "compares the popped value with the immediate and branches", {I::U8, I::Rel16, I::Varint}},
    {0x38, "boolean_and", "2 -> 1", "none", "each side tested for non-zero; 1 or 0", {}},
    {0x39, "boolean_or", "2 -> 1", "none", "each side tested for non-zero; 1 or 0", {}},
    {0x3A, "bool_zero", "1 -> 1", "none", "1 when zero, else 0", {}},
    {0x3B, "cmp_jmp", "2 -> 0", "u8 condition (low 4 bits, 0x80 = branch when true), i16 displacement", "pops b then a", {I::U8, I::Rel16}},
    {0x3C, "shift_imm", "1 -> 1", "i8 shift", "positive: shift left; negative: arithmetic shift right", {I::I8}},
    {0x3E, "op_store", "3 -> 0", "u8 kind (low 5 bits operation, 0x20 compare, top 2 bits width)", "pops b, a and a pointer; stores the result through it", {I::U8}},
    {0x3F, "op_store_imm", "2 -> 0", "u8 kind (low 5 bits operation, 0x20 compare, top 2 bits width), varint right operand", "pops a and a pointer; stores the result through it", {I::U8, I::Varint}},
    {0x40, "ternary", "3 -> 1", "none", "pops condition, true value, false value", {}},
    {0x42, "muldiv", "3 -> 1", "none", "wide intermediate product", {}},
    {0x43, "atan2", "2 -> 1", "none", "angle in 16.16 degrees", {}},
    {0x44, "vec3_length", "3 -> 1", "none", "Euclidean length of three integers", {}},
    {0x45, "vec3_rotate", "5 -> 0", "none", "three 16.16-degree angles; result to a destination", {}},
    {0x46, "lerp_ratio", "4 -> 1", "none", "result in 16.16", {}},
    {0x47, "lerp_fixed", "3 -> 1", "none", "16.16 values, clamped 16.16 factor", {}},
    {0x48, "sin", "1 -> 1", "none", "16.16-degree angle, scaled result", {}},
    {0x49, "cos", "1 -> 1", "none", "16.16-degree angle, scaled result", {}},
    {0x50, "qword_add", "implementation defined", "none", "64-bit", {}},
    {0x51, "qword_sub", "implementation defined", "none", "64-bit", {}},
    {0x52, "qword_mul", "implementation defined", "none", "64-bit", {}},
    {0x53, "qword_div", "implementation defined", "none", "64-bit", {}},
    {0x54, "qword_mod", "implementation defined", "none", "64-bit", {}},
    {0x55, "fixed_pow", "2 -> 1", "none", "16.16 fixed point", {}},
    {0x56, "fixed_mul", "2 -> 1", "none", "16.16 fixed point", {}},
    {0x57, "fixed_div", "2 -> 1", "none", "16.16; zero divisor gives 0", {}},
    {0x58, "vec4_add", "3 -> 0", "none", "four 16.16 lanes into a destination", {}},
    {0x59, "vec4_sub", "3 -> 0", "none", "four 16.16 lanes into a destination", {}},
    {0x5A, "vec4_mul", "3 -> 0", "none", "four 16.16 lanes, lane by lane", {}},
    {0x5B, "vec4_div", "3 -> 0", "none", "lane by lane; a zero lane gives 0", {}},
    {0x5D, "vec3_normalize", "2 -> 0", "none", "normalises x, y, z; length to w", {}},
    {0x5E, "vec4_scale", "3 -> 0", "none", "four 16.16 lanes times a 16.16 scalar", {}},
    {0x5F, "vec4_div_scalar", "3 -> 0", "none", "a zero scalar gives a zero vector", {}},
    {0x60, "memcpy", "3 -> 0", "none", "pops destination, source, byte count", {}},
    {0x61, "memclr", "2 -> 0", "none", "pops address, byte count", {}},
    {0x62, "memset", "3 -> 0", "none", "pops address, byte count, fill byte", {}},
    {0x63, "memory_equal", "3 -> 1", "none", "equality of two fixed-size ranges, 1 or 0", {}},
    {0x64, "memrepeat", "4 -> 0", "none", "repeats a source block over a destination range", {}},
    {0x65, "memfind", "implementation defined", "none", "offset of a byte block, or a failure value", {}},
    {0x66, "strfind", "implementation defined", "none", "byte offset of a substring, or a failure value", {}},
    {0x67, "strreplace", "implementation defined", "none", "replaces text in VM-managed buffers", {}},
    {0x68, "strlen", "1 -> 1", "none", "byte length of a NUL-terminated text", {}},
    {0x69, "streq", "2 -> 1", "none", "equality of two NUL-terminated texts", {}},
    {0x6A, "strcpy", "2 -> implementation defined", "none", "copies text bytes to a destination", {}},
    {0x6B, "strconcat", "3 -> implementation defined", "none", "concatenates texts into a destination", {}},
    {0x6C, "getchar", "1 -> 3", "none", "one Shift_JIS character: code, double-byte flag, line-start/delimiter class flag", {}},
    {0x6D, "tolower", "1 -> 0", "none", "lower-cases ASCII in place; double-byte characters skipped", {}},
    {0x6E, "quote_string", "3 -> 0", "none", "writes delimiter, source, delimiter", {}},
    {0x6F, "sprintf", "2+n -> 0", "format embedded in stack values", "one value per %d, %c, %x, %X or %s; at most 16 conversions", {}},
    {0x70, "malloc", "1 -> 1", "none", "allocates from the thread heap", {}},
    {0x71, "free", "1 -> 1", "none", "frees a heap pointer; pushes the result", {}},
    {0x73, "drop", "1 -> 0", "none", "discards one value", {}},
    {0x74, "set_memory_mode", "1 -> 0", "none", "selects plain or handle-based memory addressing for eight opcodes", {}},
    {0x75, "addmemboundary", "3 -> 1", "none", "pops a pointer and two integers; registers a memory-boundary record; pushes whether the last integer was non-zero", {}},
    {0x77, "engine_state", "1 -> 1", "none", "reads one renderer or debug counter by index; others give -1", {}},
    {0x78, "confirm", "2 -> 1", "none", "Yes/No question; pushes whether Yes was chosen", {}},
    {0x79, "message_box", "1 -> 0", "none", "information message box", {}},
    {0x7A, "show_number", "1 -> 0", "none", "shows a number in a message box", {}},
    {0x7B, "dumpmem", "3 -> 0", "none", "hex dump of 1 to 0x400 bytes", {}},
    {0x7C, "modal_list", "2 -> 1", "none", "pops a template pointer and an owner value; runs a modal dialog; pushes its result", {}},
    {0x7D, "resource_transform", "7 -> 0", "none", "pops seven values, the fourth a pointer, for a resource transform", {}},
    {0x7E, "clipboard_set", "1 -> 1", "none", "pops a text; places it on the clipboard; pushes the result", {}},
    {0x7F, "resource_blend", "5 -> 0", "none", "pops five resource ids or parameters; blends three registered resources when all are found", {}},
    {0x80, "sys1", "ABI table controlled", "u8 secondary id", "native group Sys80", {I::Id}},
    {0x81, "sys2", "ABI table controlled", "u8 secondary id", "native group Sys81", {I::Id}},
    {0x90, "grp1", "ABI table controlled", "u8 secondary id", "native group Graph90", {I::Id}},
    {0x91, "grp2", "ABI table controlled", "u8 secondary id", "native group Graph91", {I::Id}},
    {0x92, "grp3", "ABI table controlled", "u8 secondary id", "native group Graph92", {I::Id}},
    {0xA0, "snd1", "ABI table controlled", "u8 secondary id", "native group SoundA0", {I::Id}},
    {0xB0, "usr1", "ABI table controlled", "u8 secondary id", "native group UserB0", {I::Id}},
    {0xC0, "usr2", "ABI table controlled", "u8 secondary id", "native group UserC0", {I::Id}},
    {0xD0, "legacy_3d", "table controlled", "u8 secondary id", "extension group, no call name", {I::Id}},
    {0xD4, "load_slot", "0 -> 1", "u16 frame displacement", "pushes the 32-bit frame slot", {I::U16}},
    {0xD5, "load_slot_add", "0 -> 1", "u16 frame displacement, varint", "pushes the 32-bit frame slot plus the immediate", {I::U16, I::Varint}},
    {0xD6, "load_slot_ptr", "0 -> 1", "u16 frame displacement (pointer), varint with 2-bit width", "loads from the slot's pointer plus the immediate", {I::U16, I::WVarint}},
    {0xD7, "store_slot_ptr_imm", "0 -> 0", "u16 frame displacement (pointer), u16 offset, varint with 2-bit width", "stores the immediate at the slot's pointer plus the offset", {I::U16, I::U16, I::WVarint}},
    {0xD8, "slot_mul_add", "1 -> 1", "u16 frame displacement, varint scale", "pops a value; pushes slot × scale + value", {I::U16, I::Varint}},
    {0xDA, "cmp_slot_imm", "0 -> 1", "u8 condition, u16 frame displacement, varint", "pushes the condition of the slot against the immediate", {I::U8, I::U16, I::Varint}},
    {0xDB, "cmp_slot_ptr_imm", "0 -> 1", "u8 condition, u16 frame displacement (pointer), varint with 2-bit width, varint", "pushes the condition of the pointed-to value against the immediate", {I::U8, I::U16, I::WVarint, I::Varint}},
    {0xDC, "cmp_slot_jmp", "0 -> 0", "u8 condition (0x80 = branch when true), i16 displacement, u16 frame displacement, varint", "branches on the condition of the slot against the immediate", {I::U8, I::Rel16, I::U16, I::Varint}},
    {0xDD, "cmp_slot_ptr_jmp", "0 -> 0", "u8 condition (0x80 = branch when true), i16 displacement, u16 frame displacement (pointer), varint with 2-bit width, varint", "branches on the condition of the pointed-to value against the immediate", {I::U8, I::Rel16, I::U16, I::WVarint, I::Varint}},
    {0xDE, "test_slot_jmp", "0 -> 0", "i16 displacement, u16 frame displacement (bit 15: branch when non-zero)", "bit 15 of the u16: branch when non-zero, else when zero", {I::Rel16, I::U16}},
    {0xDF, "test_slot_ptr_jmp", "0 -> 0", "i16 displacement, u16 frame displacement (pointer, bit 15: branch when non-zero), varint with 2-bit width", "bit 15 of the u16: branch when non-zero, else when zero", {I::Rel16, I::U16, I::WVarint}},
    {0xE0, "debug_inspect", "implementation defined", "none", "reads one byte although its table text says none", {I::Id}},
    {0xE2, "pop_frame_slots", "n -> 0", "u8 count-1, then count u16 frame slots", "u8 is count − 1; the first slot takes the top value", {I::U16List}},
    {0xE3, "push_frame_slots", "0 -> n", "u8 count-1, then count u16 frame slots", "u8 is count − 1", {I::U16List}},
    {0xE4, "load_slot_offset", "0 -> 1", "u16 frame slot (pointer), varint with 2-bit width", "loads from slot plus immediate", {I::U16, I::WVarint}},
    {0xE5, "load_slot_index", "1 -> 1", "u16 frame slot, varint scale with 2-bit width", "pops a base; loads from base + slot × scale", {I::U16, I::WVarint}},
    {0xE6, "store_slot_add", "1 -> 0", "u16 frame slot, varint addend with 2-bit width", "pops a destination; stores slot + immediate", {I::U16, I::WVarint}},
    {0xE7, "store_slot_mul_add", "2 -> 0", "u16 frame slot, varint scale with 2-bit width", "pops a value then a destination; stores slot × scale + value", {I::U16, I::WVarint}},
    {0xE8, "select_to_slot", "3 -> 0", "u16 frame slot", "pops b, a and a condition; stores a when the condition is non-zero, else b", {I::U16}},
    {0xE9, "store_slot_ptr", "1 -> 0", "u16 frame slot (pointer, width), u16 offset", "pops a value; stores it at the slot's pointer plus the offset", {I::U16, I::U16}},
    {0xEA, "store_slot_ptr_imm2", "0 -> 0", "u16 frame slot (pointer, width), u16 offset, varint", "stores the immediate at the slot's pointer plus the offset", {I::U16, I::U16, I::Varint}},
    {0xEC, "memcpy_imm", "2 -> 0", "varint size", "pops source then destination; copies the given size", {I::Varint}},
    {0xED, "memcpy_frame", "1 -> 0", "u16 frame displacement, varint size", "pops the destination; copies from a frame address", {I::U16, I::Varint}},
    {0xEE, "call_rel", "0 -> 0", "i16 displacement", "call to a code-relative target", {I::Rel16}},
    {0xEF, "call_global", "0 -> 0", "u32 address and width", "call through the encoded address", {I::U32}},
    {0xF0, "store_abs_slot_add", "0 -> 0", "u32 address, u16 frame slot (width), varint", "stores the 32-bit slot plus the immediate at the address", {I::U32, I::U16, I::Varint}},
    {0xF1, "copy_slot_add", "0 -> 0", "u16 destination displacement, u16 source slot (width), varint", "stores the source slot plus the immediate in the destination slot", {I::U16, I::U16, I::Varint}},
    {0xF2, "store_slot_ptr_slot_add", "0 -> 0", "u16 pointer displacement, u16 offset, u16 source slot (width), varint", "stores the source slot plus the immediate at the pointer slot plus the offset", {I::U16, I::U16, I::U16, I::Varint}},
    {0xF4, "slot_mul_add_abs", "0 -> 0", "u16 destination displacement, u32 addend, u16 source slot (width), i16 scale", "stores source × scale + addend in the destination slot", {I::U16, I::U32, I::U16, I::U16}},
    {0xF5, "slot_mul_add_slot", "0 -> 0", "u16 destination displacement, u16 base displacement, i16 addend, u16 source slot (width), i16 scale", "stores source × scale + addend + base slot in the destination slot", {I::U16, I::U16, I::U16, I::U16, I::U16}},
    {0xF7, "load_slot_ptr_mul_add", "1 -> 1", "u16 frame slot (pointer, width), u16 offset, i16 scale", "pops a value; pushes the pointed-to value × scale + value", {I::U16, I::U16, I::U16}},
    {0xF8, "push_slot_mul_add_abs", "0 -> 1", "u32 addend, u16 frame displacement, i16 scale", "pushes slot × scale + addend", {I::U32, I::U16, I::U16}},
    {0xF9, "push_slot_mul_add_slot", "0 -> 1", "u16 base displacement, i16 addend, u16 index displacement, i16 scale", "pushes index × scale + base + addend", {I::U16, I::U16, I::U16, I::U16}},
    {0xFA, "load_abs_index", "0 -> 1", "u32 base, u16 index slot (width of the load), i16 scale", "loads from base + index × scale", {I::U32, I::U16, I::U16}},
    {0xFB, "load_frame_index", "0 -> 1", "u16 frame displacement, u16 index slot (width of the load), i16 scale", "loads from the frame address + index × scale", {I::U16, I::U16, I::U16}},
    {0xFF, "script_extension", "extension controlled", "extension selector", "name chosen by the selector byte", {I::Selector}},
};

// Converts the rows one for one and in order, so a position in kTable is the same as in kRows. The
// size is taken from kRows and follows when a row is added.
constexpr std::array<OpcodeInfo, std::size(kRows)> make_table() {
  std::array<OpcodeInfo, std::size(kRows)> table{};
  for (std::size_t i = 0; i < std::size(kRows); ++i) table[i] = make_info(kRows[i]);
  return table;
}

// Has static storage and never changes, so the spans and pointers that the functions below return
// stay valid for the whole run of the program and need no locking between threads.
constexpr auto kTable = make_table();
// Ties the number of rows to the declared constant. Adding or removing a row without changing
// kOpcodeCount stops the build here, before code that sizes something by the constant can disagree
// with the table.
static_assert(kTable.size() == kOpcodeCount);

// Row index by opcode byte; -1 for bytes without a row.
constexpr std::array<std::int16_t, 256> make_index() {
  std::array<std::int16_t, 256> index{};
  // Zero would not do as the empty mark, since 0 is the position of a real row, push_byte. The
  // element type is signed and 16 bits wide so that it can hold -1 as well as positions above 127,
  // which a signed byte could not.
  index.fill(-1);
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (index[kTable[i].code] != -1) throw "two rows for one opcode";  // fails the constant evaluation
    // Stores the position, not the byte. The two are equal up to 0x06; 0x07 has no row, so 0x08
    // gets position 7, and later bytes fall further behind at each gap.
    index[kTable[i].code] = static_cast<std::int16_t>(i);
  }
  return index;
}

// Being constexpr, this forces make_index to run in the compiler, which is what turns its check
// for repeated opcodes into a build error instead of an exception at start-up.
constexpr auto kIndex = make_index();

// The number of bytes an item takes in the code, or kVariableOperandBytes when the item has no
// fixed size here. The result is meant to be summed, and the caller relies on the mark being
// larger than a real operand length.
constexpr std::uint8_t item_width(OperandItem item) {
  switch (item) {
    // Signedness plays no part in the length, so U8 and I8 share a case; the selector of an
    // extension and the secondary id of a native group are one byte each as well.
    case I::U8: case I::I8: case I::Id: case I::Selector: return 1;
    // Text counts only the 16-bit displacement that stands in the instruction. The characters of a
    // push_string lie at the target of that displacement and add nothing to the operand length.
    case I::U16: case I::Rel16: case I::Text: return 2;
    case I::U32: return 4;
    // Takes in Varint, WVarint, Packed, InlineBytes, U16List and Jc. A new kind of item also lands
    // here until it gets a case, which makes the opcodes that use it count as variable in length.
    default: return kVariableOperandBytes;
  }
}

// Adds up the item widths of each row. The mark kVariableOperandBytes remains for two different
// reasons, a byte without a row and a row whose length varies; a caller that must tell them apart
// has to ask opcode_info too.
constexpr std::array<std::uint8_t, 256> make_fixed_operand_bytes() {
  std::array<std::uint8_t, 256> widths{};
  // Filled before the rows are visited, so bytes without a row keep the mark. A default of 0 would
  // make them look like opcodes without operands.
  widths.fill(kVariableOperandBytes);
  for (const OpcodeInfo& row : kTable) {
    // Wider than the eight-bit result on purpose. Items of variable size add the mark itself,
    // twice in the row of 0xDB, and a sum kept in eight bits could wrap round to a small number
    // that looks like a real length.
    unsigned total = 0;
    for (OperandItem item : row.items()) total += item_width(item);
    // One variable item lifts the total to the mark or beyond, so a single comparison sorts the
    // rows. 0xFA has U32, U16 and U16, which gives 4 + 2 + 2 = 8 and is stored; 0x1A has U16 and
    // Varint, which reaches the mark and is not. The longest fixed layouts, 0xF4 and 0xF5, come to
    // 10, so the mark must stay above 10. An empty list gives 0, a valid length.
    if (total < kVariableOperandBytes) widths[row.code] = static_cast<std::uint8_t>(total);
  }
  return widths;
}

constexpr auto kFixedOperandBytes = make_fixed_operand_bytes();

}  // namespace

// Names by opcode byte, for readers that need no other field. A byte without a row keeps a default
// string_view, which is empty and whose data() is null, so test empty() before passing the pointer
// on. The entry of 0xFF is the general name "script_extension"; the name that depends on the
// selector comes from script_extension_name.
constexpr std::array<std::string_view, 256> kOpcodeNames = [] {
  std::array<std::string_view, 256> names{};
  for (const OpcodeInfo& row : kTable) names[row.code] = row.mnemonic;
  return names;
}();

// Gives the rows in the order of kRows, which at present ascends by opcode byte. The span must not
// be indexed with an opcode byte, because of the gaps; opcode_info does that translation.
std::span<const OpcodeInfo> opcode_table() { return kTable; }

// Returns null for a byte without a row, so code that walks unknown bytes must test the result
// before using it. The same byte gives the same pointer each time, since the row is not copied.
const OpcodeInfo* opcode_info(std::uint8_t code) {
  // Needs no range check: the parameter is an eight-bit value and the index has 256 entries.
  const std::int16_t i = kIndex[code];
  // The sign is tested before the cast, because -1 turned into a size_t would be a huge position
  // far outside the table.
  return i < 0 ? nullptr : &kTable[static_cast<std::size_t>(i)];
}

// Counts the operands only, not the opcode byte before them: copy_stack gives 2 for its two U8
// items, so the whole instruction takes 3 bytes. Compare the result with kVariableOperandBytes
// before adding it to an offset.
std::uint8_t fixed_operand_bytes(std::uint8_t code) { return kFixedOperandBytes[code]; }

// Walks the table from the front, at a cost that grows with the number of rows, and matches the
// whole text with upper and lower case kept distinct. Names such as "script_load" are not found,
// since they belong to selectors of 0xFF and not to rows.
const OpcodeInfo* opcode_by_mnemonic(std::string_view mnemonic) {
  auto it = std::ranges::find(kTable, mnemonic, &OpcodeInfo::mnemonic);
  // The iterator of a std::array need not be a plain pointer, so &*it takes the address of the row
  // itself. The end iterator must not be dereferenced, hence the test first.
  return it == kTable.end() ? nullptr : &*it;
}

// Maps the selector byte of opcode 0xFF to a name. Three values have names of their own and the
// others share "script_call", so the result is never empty and does not show whether a selector
// was expected.
std::string_view script_extension_name(std::uint8_t selector) {
  switch (selector) {
    case kSelectorScriptLoad: return "script_load";
    case kSelectorScriptFree: return "script_free";
    case kSelectorScriptRet: return "script_ret";
    default: return "script_call";
  }
}

}  // namespace quillmere::script
