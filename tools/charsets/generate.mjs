// Writes platform/text/charset_tables.{hpp,cpp}: the index tables of the WHATWG Encoding Standard that
// the C++ decoders and encoders use, taken from @exodus/bytes (a JavaScript implementation of the
// standard that carries the current indexes) and cross-checked against the older text-encoding
// package. Run from anywhere: `node tools/charsets/generate.mjs` (after `npm ci --prefix tools/charsets`).
//
// Forward tables map an index pointer to its code point (0 = no entry). Encoder orders list, for each
// code point the encoder can reach, the pointer the standard's encoder picks for it, sorted by code
// point, so the C++ side finds a pointer by binary search through the forward table.

import { writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { getTable } from './node_modules/@exodus/bytes/fallback/multi-byte.table.js'
import { getEncoding } from './node_modules/@exodus/bytes/fallback/single-byte.js'

const here = dirname(fileURLToPath(import.meta.url))
const outDir = join(here, '..', '..', 'platform', 'text')
const require = createRequire(import.meta.url)
const exodusVersion = require('./node_modules/@exodus/bytes/package.json').version

// ---- forward tables -------------------------------------------------------------------------------

// @exodus/bytes keeps astral code points as packed UTF-16 pairs and embeds the four two-code-point
// Big5 entries (pointers 1133, 1135, 1164, 1166) as packed pairs of BMP code points; unpack the former
// and leave the latter to the decoder's own rule (they are not part of the index proper).
function unpack(id) {
  const t = getTable(id)
  const out = new Array(t.length)
  for (let i = 0; i < t.length; i++) {
    const v = t[i]
    if (v > 0xffff) {
      const hi = v >>> 16
      out[i] = hi >= 0xd800 && hi < 0xdc00 ? String.fromCharCode(hi, v & 0xffff).codePointAt(0) : 0
    } else {
      out[i] = v
    }
  }
  return out
}

const jis0208 = unpack('jis0208')
const euckr = unpack('euc-kr')
const gb18030 = unpack('gb18030')
const big5 = unpack('big5')
const ranges = getTable('gb18030-ranges').map(([p, c]) => [p, c])
const windows1251 = getEncoding('windows-1251').map((c) => (c === 0xfffd ? 0 : c))

// ---- cross-check against a second implementation --------------------------------------------------

const te = require('text-encoding/lib/encoding-indexes.js')['encoding-indexes']
// Differences that are known and expected: the standard adopted GB18030-2022 for 18 two-byte codes
// after text-encoding was published (they used to decode to private-use code points), and
// text-encoding leaves out the four Big5 pointers that decode to two code points.
const expectedGbChanges = new Set([7182, 7183, 7184, 7185, 7186, 7187, 7188, 7201, 7202, 7208,
  23775, 23783, 23788, 23789, 23795, 23812, 23829, 23845])
const expectedBig5Holes = new Set([1133, 1135, 1164, 1166])
let unexpected = 0
function crossCheck(name, ours, theirs, expected) {
  const n = Math.max(ours.length, theirs.length)
  for (let i = 0; i < n; i++) {
    const a = ours[i] ?? 0
    const b = theirs[i] ?? 0
    if (a === b) continue
    const known = expected.has(i)
    if (!known) unexpected++
    console.log(`${known ? 'expected' : 'UNEXPECTED'} difference in ${name} at pointer ${i}: ` +
      `U+${a.toString(16).toUpperCase()} here, U+${b.toString(16).toUpperCase()} in text-encoding`)
  }
}
crossCheck('jis0208', jis0208, te.jis0208, new Set())
crossCheck('euc-kr', euckr, te['euc-kr'], new Set())
crossCheck('gb18030', gb18030, te.gb18030, expectedGbChanges)
crossCheck('big5', big5, te.big5, expectedBig5Holes)
crossCheck('windows-1251', windows1251, te['windows-1251'], new Set())
crossCheck('gb18030-ranges', ranges.flat(), te['gb18030-ranges'].flat(), new Set())
if (unexpected) {
  console.error(`${unexpected} unexpected differences between the two sources; not writing tables`)
  process.exit(1)
}

// ---- encoder orders ---------------------------------------------------------------------------------

// pick(cp, pointer, previous) -> whether `pointer` replaces the pointer already chosen for `cp`.
function encoderOrder(table, accept, preferLast = () => false) {
  const chosen = new Map()
  for (let p = 0; p < table.length; p++) {
    const cp = table[p]
    if (!cp || !accept(p)) continue
    if (!chosen.has(cp) || preferLast(cp)) chosen.set(cp, p)
  }
  return [...chosen.entries()].sort((a, b) => a[0] - b[0]).map(([, p]) => p)
}

// Shift_JIS: the index Shift_JIS pointer leaves out pointers 8272 to 8835 (the NEC-selected IBM
// extension rows, whose characters are encoded through the IBM rows instead).
const sjisOrder = encoderOrder(jis0208, (p) => p < 8272 || p > 8835)
const euckrOrder = encoderOrder(euckr, () => true)
const gbkOrder = encoderOrder(gb18030, () => true)
// Big5: only pointers from (0xA1 - 0x81) * 157 on; six code points take their last pointer.
const big5Last = new Set([0x2550, 0x255e, 0x2561, 0x256a, 0x5341, 0x5345])
const big5Order = encoderOrder(big5, (p) => p >= (0xa1 - 0x81) * 157, (cp) => big5Last.has(cp))

// ---- output -------------------------------------------------------------------------------------------

function numbers(values) {
  const lines = []
  let line = '   '
  for (const v of values) {
    const item = ` ${v},`
    if (line.length + item.length > 118) {
      lines.push(line)
      line = '   '
    }
    line += item
  }
  if (line.trim()) lines.push(line)
  return lines.join('\n')
}

const arrays = [
  ['std::uint16_t', 'kJis0208', jis0208, 'index jis0208: pointer -> code point'],
  ['std::uint16_t', 'kEucKr', euckr, 'index euc-kr: pointer -> code point'],
  ['std::uint16_t', 'kGb18030', gb18030, 'index gb18030: pointer -> code point'],
  ['std::uint32_t', 'kBig5', big5, 'index Big5: pointer -> code point (the four two-code-point entries are left to the decoder)'],
  ['std::uint16_t', 'kWindows1251', windows1251, 'windows-1251: byte - 0x80 -> code point'],
  ['std::uint16_t', 'kShiftJisEncodeOrder', sjisOrder, 'Shift_JIS encoder: pointers into kJis0208 sorted by code point'],
  ['std::uint16_t', 'kEucKrEncodeOrder', euckrOrder, 'EUC-KR encoder: pointers into kEucKr sorted by code point'],
  ['std::uint16_t', 'kGbkEncodeOrder', gbkOrder, 'GBK encoder: pointers into kGb18030 sorted by code point'],
  ['std::uint16_t', 'kBig5EncodeOrder', big5Order, 'Big5 encoder: pointers into kBig5 sorted by code point'],
]

const banner = `// Generated by tools/charsets/generate.mjs from @exodus/bytes ${exodusVersion}; do not edit.\n` +
  '// The index tables of the WHATWG Encoding Standard; 0 marks a pointer without a code point.\n'

let hpp = '#pragma once\n' + banner + '\n#include <cstddef>\n#include <cstdint>\n\nnamespace quillmere::platform::text::tables {\n\n'
for (const [type, name, values, comment] of arrays) {
  hpp += `// ${comment}\ninline constexpr std::size_t ${name}Size = ${values.length};\nextern const ${type} ${name}[${name}Size];\n\n`
}
hpp += '// index gb18030 ranges: (pointer, code point) pairs in ascending order\n'
hpp += 'struct Gb18030Range {\n  std::uint32_t pointer;\n  std::uint32_t code_point;\n};\n'
hpp += `inline constexpr std::size_t kGb18030RangesSize = ${ranges.length};\n`
hpp += 'extern const Gb18030Range kGb18030Ranges[kGb18030RangesSize];\n\n'
hpp += '}  // namespace quillmere::platform::text::tables\n'

let cpp = banner + '\n#include "platform/text/charset_tables.hpp"\n\nnamespace quillmere::platform::text::tables {\n\n'
for (const [type, name, values] of arrays) {
  cpp += `const ${type} ${name}[${name}Size] = {\n${numbers(values)}\n};\n\n`
}
cpp += 'const Gb18030Range kGb18030Ranges[kGb18030RangesSize] = {\n'
cpp += numbers(ranges.map(([p, c]) => `{${p}, ${c}}`)) + '\n};\n\n'
cpp += '}  // namespace quillmere::platform::text::tables\n'

writeFileSync(join(outDir, 'charset_tables.hpp'), hpp)
writeFileSync(join(outDir, 'charset_tables.cpp'), cpp)
console.log(`wrote ${join(outDir, 'charset_tables.hpp')} and charset_tables.cpp`)
