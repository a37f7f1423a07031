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
  cyrillic.ttf         Noto Sans, ASCII and Cyrillic U+0400-04FF (proportional letters)
  centred.ttf          latin.ttf with every glyph's ink centred in a full-em cell, as full-width game fonts
                       draw Latin letters
  game_face.ttf        cjk.ttf plus U+3001 and U+3044, its family renamed to the Japanese "架空明朝", as a
                       game ships its own font
  game_pair.ttc        two faces: "Quillmere Test Sans" (no_latin.ttf renamed) and game_face.ttf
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
NOTO_SANS = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"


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


def rename(font, family):
    """Sets the family, full and typographic family names of every record the name table has."""
    for record in font["name"].names:
        if record.nameID in (1, 4, 16):
            record.string = family


def centre_ink(font):
    """Every glyph in a full-em cell with its ink centred: simple glyphs first, so that a composite is
    measured over its components' new places."""
    em = font["head"].unitsPerEm
    glyf = font["glyf"]
    names = sorted(font["hmtx"].metrics.keys(), key=lambda name: glyf[name].isComposite())
    for name in names:
        glyph = glyf[name]
        if glyph.numberOfContours == 0:
            font["hmtx"].metrics[name] = (em, 0)
            continue
        glyph.recalcBounds(glyf)
        width = glyph.xMax - glyph.xMin
        shift = (em - width) // 2 - glyph.xMin
        if glyph.isComposite():
            for component in glyph.components:
                component.x += shift
        else:
            glyph.coordinates.translate((shift, 0))
        glyph.recalcBounds(glyf)
        font["hmtx"].metrics[name] = (em, glyph.xMin)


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

    cut(NOTO_SANS, list(range(0x20, 0x7F)) + list(range(0x400, 0x500)), os.path.join(out, "cyrillic.ttf"))

    font = TTFont(latin)
    centre_ink(font)
    font.save(os.path.join(out, "centred.ttf"))

    game_face = os.path.join(out, "game_face.ttf")
    cut(CJK, list(range(0x20, 0x7F)) + [0xE9, 0x3001, 0x3042, 0x3044, 0x4E00], game_face, font_number=0)
    font = TTFont(game_face)
    rename(font, "\u67b6\u7a7a\u660e\u671d")
    font.save(game_face)

    other = TTFont(no_latin)
    rename(other, "Quillmere Test Sans")
    pair = TTCollection()
    pair.fonts = [other, TTFont(game_face)]
    pair.save(os.path.join(out, "game_pair.ttc"))


if __name__ == "__main__":
    main()
