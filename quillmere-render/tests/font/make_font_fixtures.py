#!/usr/bin/python3
"""Cuts the font tests' small fixture faces out of the system's own fonts with fontTools' subsetter
(pyftsubset) at build time. Usage: make_font_fixtures.py OUT_DIR

  latin.ttf            DejaVu Sans, ASCII and Latin-1 (kerning kept)
  full_em.ttf          latin.ttf with every advance one em wide (lower-case letters in full-em cells)
  no_latin.ttf         Noto Sans CJK JP with U+3042 and U+4E00 only: a face without Latin
  cjk.ttf              Noto Sans CJK JP with ASCII, U+00E9, U+3042 and U+4E00
  collection.ttc       three faces: no_latin, no_latin again, then latin (face 2 alone has U+0041)
  arabic/NotoSansArabic-VF.ttf       Noto Sans Arabic without U+0628
  arabic/NotoSansArabic-Regular.ttf  Noto Sans Arabic with U+0621-064A
  thai/NotoSansThai-Regular.ttf      Noto Sans Thai with U+0E01 only
"""

import os
import sys

from fontTools import subset
from fontTools.ttLib import TTFont
from fontTools.ttLib.ttCollection import TTCollection

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
CJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"
ARABIC = "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf"
THAI = "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf"


def cut(source, unicodes, out, font_number=0):
    options = subset.Options()
    options.font_number = font_number
    options.layout_features = []
    options.name_IDs = ["*"]
    options.notdef_outline = True
    options.legacy_kern = True
    font = subset.load_font(source, options)
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=unicodes)
    subsetter.subset(font)
    subset.save_font(font, out, options)


def main():
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "arabic"), exist_ok=True)
    os.makedirs(os.path.join(out, "thai"), exist_ok=True)

    latin = os.path.join(out, "latin.ttf")
    cut(DEJAVU, list(range(0x20, 0x7F)) + list(range(0xA0, 0x100)), latin)

    font = TTFont(latin)
    em = font["head"].unitsPerEm
    for name, (advance, lsb) in font["hmtx"].metrics.items():
        font["hmtx"].metrics[name] = (em, lsb)
    font.save(os.path.join(out, "full_em.ttf"))

    no_latin = os.path.join(out, "no_latin.ttf")
    cut(CJK, [0x3042, 0x4E00], no_latin, font_number=0)

    cut(CJK, list(range(0x20, 0x7F)) + [0xE9, 0x3042, 0x4E00], os.path.join(out, "cjk.ttf"), font_number=0)

    collection = TTCollection()
    collection.fonts = [TTFont(no_latin), TTFont(no_latin), TTFont(latin)]
    collection.save(os.path.join(out, "collection.ttc"))

    arabic = [c for c in range(0x0621, 0x064B)]
    cut(ARABIC, [c for c in arabic if c != 0x0628], os.path.join(out, "arabic", "NotoSansArabic-VF.ttf"))
    cut(ARABIC, arabic, os.path.join(out, "arabic", "NotoSansArabic-Regular.ttf"))

    cut(THAI, [0x0E01], os.path.join(out, "thai", "NotoSansThai-Regular.ttf"))


if __name__ == "__main__":
    main()
