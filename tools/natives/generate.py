#!/usr/bin/env python3
"""Generates the native-call tables of quillmere-script from quillmere-script/data/natives.txt.

Writes quillmere-script/src/native_catalogue_table.inc (the catalogue records) and
quillmere-script/src/native_abi_table.inc (the ABI words and the short names). Both outputs are committed;
run this again after editing the data file. With --check it only verifies that the committed files are
up to date (exit status 1 when they are not).
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "quillmere-script" / "data" / "natives.txt"
CATALOGUE_OUT = ROOT / "quillmere-script" / "src" / "native_catalogue_table.inc"
ABI_OUT = ROOT / "quillmere-script" / "src" / "native_abi_table.inc"

CLASSES = {"Returns": 0, "Yields": 1, "SwitchesThread": 2, "Suspends": 3, "Terminates": 4}
CLASS_NAMES = {v: k for k, v in CLASSES.items()}
MAX_GENERIC_PARAMS = 21


class DataError(Exception):
    pass


def parse_byte(text, limit=0xFF):
    value = int(text, 16)
    if not 0 <= value <= limit:
        raise DataError(f"value out of range: {text}")
    return value


def load(path):
    groups = []          # (byte, label, fallback) in table order
    abi = {}             # (group, number) -> (inputs, returns_value)
    calls = {}           # name -> (group, number)
    order = []           # names in file order
    classes = {}         # name -> class value
    shorts = {}          # (group, number) -> name or None
    params = {}          # name -> list of (name, type, description)
    noparams = set()
    results = {}
    notes = {}
    label_to_group = {}

    for lineno, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = raw.split("#", 1)[0].strip() if not raw.lstrip().startswith(("param", "result", "notes")) else raw.strip()
        if not line:
            continue
        try:
            word, _, rest = line.partition(" ")
            if word == "group":
                byte, label, fallback = rest.split()
                groups.append((parse_byte(byte), label, fallback))
                label_to_group[label] = parse_byte(byte)
            elif word == "abi":
                tokens = rest.split()
                group = parse_byte(tokens[0])
                for token in tokens[1:]:
                    m = re.fullmatch(r"0x([0-9A-F]{2}):(\d+)(r?)", token)
                    if not m:
                        raise DataError(f"bad ABI entry {token}")
                    key = (group, int(m.group(1), 16))
                    if key in abi:
                        raise DataError(f"duplicate ABI entry {token}")
                    inputs = int(m.group(2))
                    if inputs > 0xFF:
                        raise DataError(f"input count too large in {token}")
                    abi[key] = (inputs, m.group(3) == "r")
            elif word == "call":
                tokens = rest.split()
                name = tokens[0]
                if len(tokens) == 3:
                    key = (parse_byte(tokens[1]), parse_byte(tokens[2]))
                else:
                    m = re.fullmatch(r"([A-Za-z]+[0-9A-F]{2})_([0-9A-F]{2})_([A-Za-z0-9]+)", name)
                    if not m or m.group(1) not in label_to_group:
                        raise DataError(f"call name without group and number: {name}")
                    key = (label_to_group[m.group(1)], int(m.group(2), 16))
                if name in calls:
                    raise DataError(f"duplicate call {name}")
                if key in calls.values():
                    raise DataError(f"duplicate call key for {name}")
                calls[name] = key
                order.append(name)
            elif word == "class":
                tokens = rest.split()
                value = CLASSES[tokens[0]]
                for name in tokens[1:]:
                    if name in classes:
                        raise DataError(f"class given twice for {name}")
                    classes[name] = value
            elif word == "short":
                group, number, name = rest.split()
                key = (parse_byte(group), parse_byte(number))
                if key in shorts:
                    raise DataError(f"duplicate short name for {group} {number}")
                shorts[key] = None if name == "-" else name
            elif word == "param":
                fields = [f.strip() for f in rest.split("|")]
                if len(fields) != 4 or not fields[0]:
                    raise DataError("param needs call | name | type | description")
                params.setdefault(fields[0], []).append(tuple(fields[1:]))
            elif word == "noparams":
                noparams.add(rest.strip())
            elif word in ("result", "notes"):
                call, sep, text = rest.partition("|")
                if not sep:
                    raise DataError(f"{word} needs call | text")
                target = results if word == "result" else notes
                if call.strip() in target:
                    raise DataError(f"{word} given twice for {call.strip()}")
                target[call.strip()] = text.strip()
            else:
                raise DataError(f"unknown directive {word}")
        except (DataError, ValueError, KeyError) as error:
            raise SystemExit(f"{path}:{lineno}: {error}")

    for table, what in ((classes, "class"), (params, "param"), (results, "result"), (notes, "notes")):
        for name in table:
            if name not in calls:
                raise SystemExit(f"{what} for unknown call {name}")
    for name in noparams:
        if name not in calls or name in params:
            raise SystemExit(f"noparams for unknown or documented call {name}")
    known_groups = {g for g, _, _ in groups}
    for group, _ in list(abi) + list(calls.values()) + list(shorts):
        if group not in known_groups:
            raise SystemExit(f"group 0x{group:02X} is not declared")
    return groups, abi, calls, order, classes, shorts, params, noparams, results, notes


def suffix(name):
    m = re.fullmatch(r"[A-Za-z]+[0-9A-F]{2}_[0-9A-F]{2}_(\w+)", name)
    return m.group(1) if m else None


def default_short_name(group, number, name):
    """The short name a catalogued call gets from its group's rule."""
    tail = suffix(name)
    if group == 0x80:
        return tail if tail is not None else name
    if group == 0x81:
        return None
    if group in (0x90, 0x92):
        return "Graph" + tail
    if group == 0x91:
        return "Graph" + tail if number < 0x50 else name
    if group == 0xA0:
        return "Sound" + tail
    return name


def cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def ident(name):
    return "kParams_" + name


def generate(data):
    groups, abi, calls, order, classes, shorts, params, noparams, results, notes = data
    group_index = {g: i for i, (g, _, _) in enumerate(groups)}
    sorted_names = sorted(order, key=lambda n: (group_index[calls[n][0]], calls[n][1]))

    for key in abi:
        if key not in calls.values():
            raise SystemExit(f"ABI entry 0x{key[0]:02X}:0x{key[1]:02X} has no catalogue record")

    header = ("// Generated by tools/natives/generate.py from quillmere-script/data/natives.txt; do not edit.\n"
              "// clang-format off\n")

    # Catalogue records.
    out = [header]
    for name in sorted_names:
        if name in params:
            out.append(f"inline constexpr NativeParam {ident(name)}[] = {{")
            for pname, ptype, pdesc in params[name]:
                out.append(f"    {{{cpp_string(pname)}, {cpp_string(ptype)}, {cpp_string(pdesc)}}},")
            out.append("};")
    out.append("")
    out.append(f"inline constexpr NativeCallDescriptor kCatalogue[{len(sorted_names)}] = {{")
    for name in sorted_names:
        group, number = calls[name]
        entry = abi.get((group, number))
        cls = classes.get(name, 0)
        if name in params:
            plist = ident(name)
        elif name in noparams:
            plist = "std::span<const NativeParam>()"
        else:
            count = entry[0] if entry else None
            if count is None:
                count = {(0x91, 0x00): 1, (0x92, 0x1B): 3}.get((group, number))
                if count is None:
                    raise SystemExit(f"no parameter count known for {name}")
            if count > MAX_GENERIC_PARAMS:
                raise SystemExit(f"too many generic parameters for {name}")
            plist = f"generic_params({count})"
        if name in results:
            result = results[name]
        elif entry and entry[1]:
            result = "deferred i32" if cls == 3 else "i32"
        else:
            result = "void"
        out.append(f"    {{{cpp_string(name)}, {plist}, {cpp_string(result)}, {cpp_string(notes.get(name, ''))}, "
                   f"native_call_key(NativeCallClass::{CLASS_NAMES[cls]}, 0x{group:02X}, 0x{number:02X})}},")
    out.append("};")
    catalogue = "\n".join(out) + "\n"

    # ABI words and short names.
    out = [header]
    out.append(f"inline constexpr std::uint16_t kAbiWords[{len(groups)}][256] = {{")
    for g, label, _ in groups:
        words = [0] * 256
        for (group, number), (inputs, returns) in abi.items():
            if group == g:
                words[number] = 0x8000 | (0x100 if returns else 0) | inputs
        out.append(f"    {{  // {label}")
        for row in range(0, 256, 12):
            out.append("        " + " ".join(f"0x{w:04X}," for w in words[row:row + 12]))
        out.append("    },")
    out.append("};")
    out.append("")
    names = {}
    for name in sorted_names:
        group, number = calls[name]
        names[(group, number)] = default_short_name(group, number, name)
    names.update(shorts)
    entries = sorted(((group_index[g], n, text) for (g, n), text in names.items() if text is not None))
    out.append(f"inline constexpr ShortName kShortNames[{len(entries)}] = {{")
    for gi, number, text in entries:
        out.append(f"    {{0x{groups[gi][0]:02X}, 0x{number:02X}, {cpp_string(text)}}},")
    out.append("};")
    abi_text = "\n".join(out) + "\n"
    return catalogue, abi_text


def main(argv):
    catalogue, abi_text = generate(load(DATA))
    outputs = ((CATALOGUE_OUT, catalogue), (ABI_OUT, abi_text))
    if "--check" in argv:
        stale = [str(p) for p, text in outputs if not p.exists() or p.read_text(encoding="utf-8") != text]
        for p in stale:
            print(f"out of date: {p}", file=sys.stderr)
        return 1 if stale else 0
    for path, text in outputs:
        path.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
