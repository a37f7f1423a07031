// Reference decodings for the charset tests: decodes inputs with @exodus/bytes, a JavaScript
// implementation of the WHATWG Encoding Standard, in replacement mode, and writes the results to
// standard output for the C++ test to compare against.
//
// Node's own TextDecoder is not used on purpose: for the legacy encodings it goes through ICU's
// converters, whose mappings differ from the standard's (shift_jis 0x80, gbk four-byte sequences and
// 0xA2E3, several big5 codes), so it is no reference for them.
//
//   node reference.mjs <encoding> short   every 1-byte input, then every 2-byte input (b0 << 8 | b1);
//                                         each result as a u32 little-endian length and its UTF-8 bytes
//   node reference.mjs <encoding> encode  the encoder's bytes for every code point from U+0000 to
//                                         U+2FFFF: a length byte (0 when the encoder refuses the code
//                                         point, and for surrogates) and the bytes
//   node reference.mjs gbk four           the UTF-8 decoding of all four-byte gb18030 sequences
//                                         (81..FE 30..39 81..FE 30..39) concatenated in that order

import { createMultibyteDecoder, createMultibyteEncoder } from '@exodus/bytes/multi-byte.js'
import { createSinglebyteDecoder, createSinglebyteEncoder } from '@exodus/bytes/single-byte.js'

const [encoding, mode] = process.argv.slice(2)
const multiByte = ['shift_jis', 'gbk', 'euc-kr', 'big5']
const decode = multiByte.includes(encoding)
  ? createMultibyteDecoder(encoding, true)
  : encoding === 'windows-1251'
    ? createSinglebyteDecoder(encoding, true)
    : null
if (!decode || (mode !== 'short' && mode !== 'encode' && !(mode === 'four' && encoding === 'gbk'))) {
  console.error('usage: node reference.mjs <shift_jis|gbk|euc-kr|big5|windows-1251> short|encode | gbk four')
  process.exit(2)
}

if (mode === 'short') {
  const chunks = []
  const emit = (bytes) => {
    const text = Buffer.from(decode(bytes), 'utf8')
    const length = Buffer.alloc(4)
    length.writeUInt32LE(text.length)
    chunks.push(length, text)
  }
  for (let b = 0; b < 256; b++) emit(Uint8Array.of(b))
  for (let v = 0; v < 65536; v++) emit(Uint8Array.of(v >> 8, v & 0xff))
  process.stdout.write(Buffer.concat(chunks))
} else if (mode === 'encode') {
  const encode = multiByte.includes(encoding) ? createMultibyteEncoder(encoding) : createSinglebyteEncoder(encoding)
  const out = Buffer.alloc(0x30000 * 3)
  let o = 0
  for (let cp = 0; cp < 0x30000; cp++) {
    let bytes = null
    if (cp < 0xd800 || cp > 0xdfff) {
      try {
        bytes = encode(String.fromCodePoint(cp))
      } catch {
        bytes = null // the fatal encoder refuses what the encoding cannot represent
      }
    }
    out[o++] = bytes ? bytes.length : 0
    if (bytes) for (const b of bytes) out[o++] = b
  }
  process.stdout.write(out.subarray(0, o))
} else {
  const input = new Uint8Array(126 * 10 * 126 * 10 * 4)
  let i = 0
  for (let a = 0x81; a <= 0xfe; a++)
    for (let b = 0x30; b <= 0x39; b++)
      for (let c = 0x81; c <= 0xfe; c++)
        for (let d = 0x30; d <= 0x39; d++) {
          input[i++] = a
          input[i++] = b
          input[i++] = c
          input[i++] = d
        }
  process.stdout.write(Buffer.from(decode(input), 'utf8'))
}
