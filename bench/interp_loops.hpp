#pragma once
// The main VM's benchmark loops, shared by the interpreter benchmark and the benchmarks that measure
// another machine beside it: each an endless loop in the program assembler's text (the pass budget
// ends each pass) with the same work written for Lua.

namespace quillmere::bench {

struct Loop {
  const char* assembly;       // an endless loop; the pass budget ends each pass
  int instructions_per_iteration;
  const char* lua_setup;
  const char* lua_body;       // the same work per iteration
};

// x = ((x + 3) * 5) & 0xFFFF
inline constexpr Loop kIntegerLoop = {
    "push_dword 0\nloop:\nadd_imm 3\nmul_imm 5\npush_dword 0xFFFF\nand\njmp_rel loop",
    5, "local x = 0", "x = ((x + 3) * 5) & 0xFFFF"};
// two compares that branch, as `if 7 == 7 then if 3 < 4 then ... end end`
inline constexpr Loop kBranchLoop = {
    "loop:\npush_dword 7\ncmp_jmp_imm 0x80, next, 7\nret\nnext:\npush_dword 3\npush_dword 4\ncmp_jmp 0x82, loop\nret",
    5, "local a, b, c, n = 7, 3, 4, 0", "if a == 7 then if b < c then n = n + 1 end end"};
// m[1] = m[1] + 1 through memory
inline constexpr Loop kMemoryLoop = {
    "loop:\npush_dword 0x1000\npush_dword 0x1000\nload 2\nop_store_imm 0x80, 1\njmp_rel loop",
    5, "local m = {0}", "m[1] = m[1] + 1"};

// a built-in called with one argument (a random number below 100) and a short text concatenated, as
// `string.len` and `..` in Lua
inline constexpr Loop kNativeCallLoop = {
    "loop:\npush_dword 100\nsys1 0x02\ndrop\npush_dword 0x2000\npush_string \"ab\"\npush_string \"cd\"\n"
    "strconcat\njmp_rel loop",
    8, "local s, n, t = \"ab\", 0", "n = n + string.len(s) t = s .. \"cd\""};

}  // namespace quillmere::bench
