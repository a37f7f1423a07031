/*
 * Tests the assembler and the listing against expected bytes and against each other. Tables of
 * small sources pin down single syntax forms and error messages. The other tests rest mainly on
 * the round trip: source is assembled to bytes, the bytes are listed, and the listing must
 * assemble to the same bytes. Programs for it come from fixed sources, from the opcode table and
 * from a seeded random generator, and a last test compares the listing delivered in blocks with
 * the one returned as a single string.
 */
#include "tools/assembler/src/assembler.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "quillmere-script/src/opcodes.hpp"

namespace quillmere::assembler {
namespace {

using Bytes = std::vector<std::uint8_t>;
using script::OperandItem;

// A failure is recorded but does not end the test: the caller goes on with an empty vector. A
// fatal ASSERT cannot be used here because it needs a function that returns void. The error is
// read only when the check fails, as the streamed part is not evaluated otherwise.
Bytes must_assemble(std::string_view source) {
  auto bytes = assemble(source);
  EXPECT_TRUE(bytes) << bytes.error().text() << "\n" << source;
  return bytes.value_or(Bytes{});
}

// Assembling the listing of `bytes` gives `bytes` back.
void expect_round_trip(const Bytes& bytes) {
  const std::string listing = tp_listing(bytes, "t._tp");
  auto again = assemble(listing);
  // This leaves only the helper, so a loop in the caller still goes on to its next program.
  ASSERT_TRUE(again) << again.error().text() << "\n" << listing;
  EXPECT_EQ(*again, bytes) << listing;
}

TEST(Assembler, EncodesEachSyntaxForm) {
  struct Case {
    const char* source;
    Bytes bytes;
  };
  // Displacements count from the first byte of the instruction itself: in `a: add\n jmp_rel a` the
  // jump sits at 1 and its target at 0, which stores -1 as FF FF, while in `jmp_rel b\nb: ret` the
  // 3 is the jump's own length. store_imm joins value * 4 + width into one signed varint: 1, 1
  // gives 5, and 3, -1 gives -4 + 3 = -1, written 7F. Two equal texts share one copy, placed at
  // `.strings` or else after the code.
  const Case cases[] = {
      {"push_word 0x1234", {0x01, 0x34, 0x12}},
      {"push_byte -1", {0x00, 0xFF}},
      {"push_dword 4294967295", {0x02, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"add\nret", {0x20, 0x17}},
      {"a: add\n jmp_rel a", {0x20, 0x13, 0xFF, 0xFF}},
      {"jmp_rel b\nb: ret", {0x13, 0x03, 0x00, 0x17}},
      {"jmp_rel @0x10", {0x13, 0x10, 0x00}},
      {"jc 8, @4\njc 2", {0x15, 0x08, 0x04, 0x00, 0x15, 0x02}},
      {"store_imm 3, -1", {0x0D, 0x7F}},
      {"store_imm 1, 1", {0x0D, 0x05}},
      {"adjust_base 128", {0x12, 0x80, 0x01}},
      {"adjust_base -129", {0x12, 0xFF, 0x7E}},
      {"shift_imm -2", {0x3C, 0xFE}},
      {"copy_inline {AA BB CC}", {0x0B, 0x03, 0xAA, 0xBB, 0xCC}},
      {"copy_inline {}", {0x0B, 0x00}},
      {"push_frame_slots 1, 0x10, 0x20", {0xE3, 0x01, 0x10, 0x00, 0x20, 0x00}},
      {"push_packed 0x80, -1", {0x03, 0x80, 0xFF}},
      {"push_packed 0x83, 5", {0x03, 0x83, 5, 0, 0, 0, 0, 0, 0, 0}},
      {"push_packed 1, -1, 5", {0x03, 0x01, 0x7F, 0x05}},
      {"push_packed 0x84", {0x03, 0x84}},
      {"script_ret\nscript_load\nscript_free\nscript_call 3\nscript_extension 0xF8",
       {0xFF, 0xF8, 0xFF, 0xF0, 0xFF, 0xF1, 0xFF, 0x03, 0xFF, 0xF8}},
      {"sys1 0x00\nusr2 0xF0", {0x80, 0x00, 0xC0, 0xF0}},
      {".bytes 07 fc 0xFE", {0x07, 0xFC, 0xFE}},
      {".u8 1, -1\n.u16 0x1234\n.u32 x\nx:", {0x01, 0xFF, 0x34, 0x12, 0x08, 0, 0, 0}},
      {".zero 3", {0, 0, 0}},
      {".string \"AB\"", {'A', 'B', 0}},
      {".string \"q\\\"\\\\\\n\\x80\\0\"", {'q', '"', '\\', '\n', 0x80, 0, 0}},
      {".string utf8 \"\xC3\xA9\"", {0xEF, 0xBB, 0xBF, 0xC3, 0xA9, 0}},
      {".string \"\xE3\x81\x82\"", {0x82, 0xA0, 0}},  // cp932 by default
      {".string sjis \"\xEF\xBD\xB1\"", {0xB1, 0}},
      {".string utf16le \"AB\"", {0xFF, 0xFE, 'A', 0, 'B', 0, 0}},
      {".string utf16be \"A\"", {0xFE, 0xFF, 0, 'A', 0}},
      {"push_string \"hi\"\nret", {0x05, 0x04, 0x00, 0x17, 'h', 'i', 0}},
      {"push_string \"a\"\npush_string \"a\"\n.strings\nret", {0x05, 0x06, 0x00, 0x05, 0x03, 0x00, 'a', 0, 0x17}},
      {"push_string s ; comment; with \"quote\"\ns: .string \"x;y\"", {0x05, 0x03, 0x00, 'x', ';', 'y', 0}},
      {".func f\n call_rel f", {0xEE, 0x00, 0x00}},
      {".header 12\nret", {12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x17}},
      {".header 16, 1\nret\n.bytes 00", {16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x17, 0}},
      {".header 8, end\nadd\nend: ret", {8, 0, 0, 0, 1, 0, 0, 0, 0x20, 0x17}},
  };
  for (const Case& c : cases) EXPECT_EQ(must_assemble(c.source), c.bytes) << c.source;
}

TEST(Assembler, ReportsErrorsWithTheirLine) {
  struct Case {
    const char* source;
    std::size_t line;
    const char* message;
  };
  // The line is the one where the problem shows, so a label defined twice is reported at its
  // second definition. In the `.zero 40000` case the jump sits at offset 40000 and would need a
  // displacement of -40000, below the -32768 that 16 signed bits can hold.
  const Case cases[] = {
      {"add\nfrobnicate 1", 2, "unknown mnemonic 'frobnicate'"},
      {"jmp_rel nowhere", 1, "undefined label 'nowhere'"},
      {"a: add\na: add", 2, "label 'a' defined twice"},
      {".zero 40000\njmp_rel @0", 2, "out of rel16 reach"},
      {"add 1", 1, "too many operands"},
      {"push_word", 1, "missing operand"},
      {"push_byte 256", 1, "does not fit"},
      {"adjust_base x\nx:", 1, "a label cannot give this operand"},
      {"store_imm 4, 0", 1, "width 4 is not 0..3"},
      {"push_frame_slots 1, 2", 1, "missing operand"},
      {"copy_inline 5", 1, "expected a byte list"},
      {".string \"abc", 1, "text literal"},
      {".string utf7 \"abc\"", 1, "unknown text encoding"},
      {".string \"\xC3\xA9\"", 1, "cannot be encoded as sjis"},
      {".string \"\\q\"", 1, "unknown escape"},
      {"add\n.header 16", 2, ".header must come first"},
      {".bytes 123", 1, "not a hexadecimal byte"},
      {".frob", 1, "unknown directive"},
      {"push_word ,", 1, "is not an operand"},
  };
  for (const Case& c : cases) {
    auto r = assemble(c.source);
    // Fatal, because r.error() may be read only when r holds no value.
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().line, c.line) << c.source;
    // Looks for a part of the message, so the table can leave out the words around it.
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.source << " -> " << r.error().message;
  }
}

// Sample operands for each operand item, as written and as the decoder gives them back.
std::string sample_operands(const script::OpcodeInfo& info) {
  std::string out;
  for (OperandItem item : info.items()) {
    if (!out.empty()) out += ", ";
    switch (item) {
      case OperandItem::U8: out += "7"; break;
      case OperandItem::U16: out += "0x1234"; break;
      case OperandItem::U32: out += "0x12345678"; break;
      case OperandItem::I8: out += "-3"; break;
      // The source built around these operands must define the label `here`, which the Jc sample
      // uses too.
      case OperandItem::Rel16: out += "here"; break;
      // -300 lies outside -64..63, the range of a one-byte varint, so the sample also covers
      // continuation bytes.
      case OperandItem::Varint: out += "-300"; break;
      case OperandItem::WVarint: out += "2, 100000"; break;
      case OperandItem::Id: out += "0x10"; break;
      case OperandItem::Selector: out += "5"; break;
      case OperandItem::Text: out += "\"hi\""; break;
      // The leading 1 calls for two more values, as in the push_frame_slots cases above, where
      // `push_frame_slots 1, 2` is refused for a missing operand.
      case OperandItem::U16List: out += "1, 2, 3"; break;
      case OperandItem::InlineBytes: out += "{AA BB}"; break;
      case OperandItem::Packed: out += "1, 5, -6"; break;
      case OperandItem::Jc: out += "8, here"; break;
    }
  }
  return out;
}

TEST(Assembler, EveryOpcodeAssemblesByMnemonicAndDecodesBack) {
  for (const script::OpcodeInfo& info : script::opcode_table()) {
    const std::string line = std::string(info.mnemonic) + " " + sample_operands(info);
    // The label stands on the tested line, so a branch in it targets itself and is in reach. The
    // ret behind it serves as a marker for the length check below.
    const std::string source = ".header 16\nhere: " + line + "\nret\n";
    auto program = assemble_program(source);
    ASSERT_TRUE(program) << program.error().text() << "\n" << source;
    // Fatal, because the checks that follow index the first two instructions.
    ASSERT_GE(program->instructions->size(), 2u) << line;
    const script::TpInstruction& ins = (*program->instructions)[0];
    EXPECT_TRUE(ins.opcode.known) << line;
    EXPECT_EQ(ins.opcode.code, info.code) << line;
    // The sample selector 5 has no alias of its own, unlike those of script_ret, script_load and
    // script_free, so the decoder gives the name script_call and not the table's mnemonic.
    EXPECT_EQ(ins.opcode.name, info.code == 0xFF ? "script_call" : info.mnemonic) << line;
    EXPECT_EQ(ins.warning, std::nullopt) << line;
    // Had the decoder taken too few or too many operand bytes, the second instruction would not
    // start at the ret.
    EXPECT_EQ((*program->instructions)[1].opcode.name, "ret") << line;
    expect_round_trip(must_assemble(source));
  }
}

TEST(Listing, PrintsLabelsFunctionsTextsAndUndecodableBytes) {
  // The names expected below are file offsets in hexadecimal. The header ends at 0x10, where main
  // starts; push_string and call_rel take 3 bytes each, cmp_jmp 4 and ret 1, which puts helper at
  // 0x1B. Its push_packed takes 10 bytes and its ret 1, so greeting is at 0x26. Operands come back
  // in decimal: 0x81 as 129 and 0x83 as 131.
  const Bytes bytes = must_assemble(R"(.header 16
main:
    push_string greeting
    call_rel helper
    cmp_jmp 0x81, main
    ret
helper:
    push_packed 0x83, 5
    ret
greeting:
    .string "hello"
    .bytes 02 01)");
  const std::string listing = tp_listing(bytes, "t._tp");
  for (const char* expected :
       {".header 16\n", "L_00000010:\n", "push_string L_00000026", "\"hello\"", ".func sub_0000001B\n",
        "call_rel sub_0000001B", "cmp_jmp 129, L_00000010", "push_packed 131, 5", ".string \"hello\"",
        ".bytes 02 01"}) {
    EXPECT_NE(listing.find(expected), std::string::npos) << expected << "\n" << listing;
  }
  expect_round_trip(bytes);
}

TEST(Listing, RoundTripsTestPrograms) {
  // In the first source the code starts at 0x10; jc takes 4 bytes and ret 1, so the byte 02 lies
  // at 0x15 and begins a five-byte push_dword. The branch target 0x16 is therefore inside that
  // instruction.
  const char* sources[] = {
      // A branch into an instruction after ret: the listing shows the cut instruction as bytes.
      ".header 16\n jc 8, @0x16\n ret\n .bytes 02\n add\n add\n ret\n ret\n",
      // push_offset past the code end: a fragment among the data.
      ".header 16\n push_offset frag\n ret\n .string \"AB\"\nfrag: add\n add\n jmp\n add\n",
      // No header, unknown opcodes, a truncated instruction at the end.
      "add\n .bytes 07 3D FC FE\n jmp\n .bytes 02 01 02\n",
      // Non-shortest varints and a u64 literal with a high half are only expressible as bytes.
      ".header 16\n .bytes 12 80 00\n .bytes 03 83 01 00 00 00 09 00 00 00\n ret\n",
      // Header with non-zero padding whose sizes match; header of 12 bytes with a different size.
      ".u32 16\n .u32 1\n .bytes 01 00 00 00 00 00 00 00\n ret\n",
      ".u32 12\n .u32 9\n .u32 0\n add\n ret\n",
      // Targets outside the file and below the code.
      ".header 16\n jmp_rel @0x7000\n push_offset @0xFFFFFFF0\n push_string @0x2\n ret\n",
      // Texts in every encoding, one not decodable, one that another target points into.
      ".header 16\n push_string \"a\"\n push_string utf8 \"\xC3\xA9\"\n push_string utf16le \"z\"\n"
      " push_string \"\xE3\x81\x82\"\n push_string bad\n push_offset inside\n ret\n .strings\n"
      "bad: .bytes 80 A0 00\n .bytes 41\ninside: .bytes 42 00\n",
      // Texts with line breaks, a tab and a quote: the comment that shows them stays on its line.
      ".header 16\n push_string \"a\\r\\nb\\n\\\"c\\t\"\n ret\n",
      // cp932 codes with two readings decode to one character; the listing keeps their bytes.
      ".header 16\n push_string t\n ret\nt: .bytes 87 90 00\n",
      // Every native group with named and unnamed calls.
      "sys1 0\n sys2 4\n grp1 0x50\n grp2 0\n grp3 0x1C\n snd1 0\n usr1 0x80\n usr2 0x4D\n legacy_3d 1\n debug_inspect 2\n",
      // Empty file.
      "",
  };
  for (const char* source : sources) {
    // Adds the source to any failure reported inside the helper, whose own messages show only the
    // listing.
    SCOPED_TRACE(source);
    expect_round_trip(must_assemble(source));
  }
}

// Random programs, biased towards opcodes with operands, headers and branch targets nearby.
Bytes random_program(std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 96);
  Bytes out;
  const int n = length(rng);
  const int header = byte(rng) % 4;
  if (header != 0) {
    // The header is at least 8 bytes long because the two sizes written below fill out[0] to
    // out[7]. The last kind gives lengths from 8 to 19.
    const std::uint32_t hl = header == 1 ? 16 : header == 2 ? 12 : static_cast<std::uint32_t>(8 + byte(rng) % 12);
    out.assign(hl, 0);
    // About half of the headers state the true code size; the others state any value from 0 to
    // 255, which can be shorter or longer than the code of at most 96 bytes.
    const std::uint32_t cs = byte(rng) % 2 ? static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(byte(rng));
    for (int i = 0; i < 4; ++i) {
      // Both sizes are stored with the low byte first: 16 becomes 10 00 00 00.
      out[i] = static_cast<std::uint8_t>(hl >> (8 * i));
      out[4 + i] = static_cast<std::uint8_t>(cs >> (8 * i));
    }
  }
  for (int i = 0; i < n; ++i) {
    const int r = byte(rng);
    // Of 256 draws, 24 give a ret and 16 a byte below 24; the others give any byte, so unknown
    // opcodes and cut instructions turn up as well.
    if (r < 24) out.push_back(0x17);
    else if (r < 40) out.push_back(static_cast<std::uint8_t>(byte(rng) % 24));  // small displacements
    else out.push_back(static_cast<std::uint8_t>(byte(rng)));
  }
  return out;
}

TEST(Listing, RoundTripsRandomPrograms) {
  // QUILLMERE_FUZZ_ITERATIONS runs more by hand.
  const char* env = std::getenv("QUILLMERE_FUZZ_ITERATIONS");
  const long iterations = env ? std::strtol(env, nullptr, 10) : 3000;
  // The fixed seed repeats the same programs with the same standard library, so a failure can be
  // reproduced, and a higher iteration count adds programs after the usual ones.
  std::mt19937 rng(12345);
  for (long i = 0; i < iterations; ++i) {
    const Bytes bytes = random_program(rng);
    const std::string listing = tp_listing(bytes);
    auto again = assemble(listing);
    // Fatal, so the run stops at the first bad program and prints one listing, not thousands.
    ASSERT_TRUE(again) << again.error().text() << "\n" << listing;
    ASSERT_EQ(*again, bytes) << listing;
  }
}


TEST(Listing, IsWrittenInBlocksOfWholeLinesAsItIsMade) {
  // Enough code, a text and a target past the code end for a listing of several blocks.
  std::string source = ".header 16\nstart:\n";
  for (int i = 0; i < 6000; ++i) source += "push_dword 0x12345678\nadd\n";
  // The references stand behind the loop's code because that is 6000 * (5 + 1) = 36000 bytes long,
  // and the 16-bit displacement of push_string could not reach across it.
  source += "push_string text\npush_offset later\nret\ntext: .string \"hello\"\nlater: ret\n";
  const Bytes bytes = must_assemble(source);
  std::vector<std::string> blocks;
  // Each block is copied into a string of its own, so the test does not depend on the view staying
  // valid after the callback returns.
  write_tp_listing(bytes, "t._tp", [&blocks](std::string_view text) { blocks.emplace_back(text); });
  ASSERT_GT(blocks.size(), 1u);
  std::string joined;
  for (const std::string& block : blocks) {
    // Fatal, because back() on an empty string is undefined.
    ASSERT_FALSE(block.empty());
    // A block that ends in a line break cannot have cut a line in two.
    EXPECT_EQ(block.back(), '\n');
    joined += block;
  }
  EXPECT_EQ(joined, tp_listing(bytes, "t._tp"));
  auto again = assemble(joined);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, bytes);
}

}  // namespace
}  // namespace quillmere::assembler
