#!/usr/bin/env python3
"""Peak resident size and worst host step of the budget reproducers, on one or more engine builds.

  bench/budget_figures.py --make-game BUILD/samples/make_sample_game --probe PROBE \
      [--lib NAME=LIBRARY]... [--only ITEM,...] [--core N] [--timeout S] [--limit-mib M]

Each reproducer is a game folder whose boot program (our assembler's source, below) runs one loop that a
game could write to make the engine hold memory or hold its step: make_sample_game builds the folder, and
bench/host_step_probe.c (built as PROBE) plays it through every LIBRARY given, pinned to one core, with
the default image budget, and prints one row per reproducer and build. A run that passes M MiB (default
4000) is stopped and reported so; one that takes longer than S seconds (default 150) too.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

IDLE = """idle:
    push_word 1000
    sys1 0x58
    sys1 0x5A
    drop
    jmp_rel idle
"""


def counted_loop(setup, body, first, end):
    """A loop of `body` with the counter at 0x3000 running from `first` below `end`, then idle."""
    return (f".header 16\n.func main\n{setup}    push_dword {first}\n    push_dword 0x3000\n    move_arg 2\n"
            f"loop:\n{body}    load_abs 0x80003000\n    add_imm 1\n    push_dword 0x3000\n    move_arg 2\n"
            f"    load_abs 0x80003000\n    cmp_jmp_imm 0x82, loop, {end}\n{IDLE}")


def endless_loop(setup, body):
    return (f".header 16\n.func main\n{setup}loop:\n{body}    load_abs 0x80003000\n    add_imm 1\n"
            f"    push_dword 0x3000\n    move_arg 2\n    jmp_rel loop\n")


def bitmap(number, width, height, fmt=2):
    return f"    push_word {number}\n    push_word {width}\n    push_word {height}\n    push_byte {fmt}\n    grp1 0x11\n"


def two_bitmaps(side):
    return (f"    push_dword {side}\n    push_dword 0x3020\n    move_arg 2\n" + bitmap(1, side, side) +
            bitmap(2, side, side))


COUNTER = "    load_abs 0x80003000\n"
TEXT_64 = "The quick brown fox jumps over the lazy dog, and then it rests.."


def text_draw(number, size):
    return (f"    push_word {number}\n    push_byte 0\n    push_byte 0\n    push_string \"{TEXT_64}\"\n    push_byte 0\n"
            f"    push_byte 0\n    push_byte 0\n    push_word {size}\n    push_byte 100\n    push_byte 0\n"
            "    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_dword 0xFFFFFF\n    grp2 0x9C\n    drop\n")


TRANSFORMS = {
    "19": "    push_byte 1\n    push_byte 0\n    push_byte 0\n    push_byte 2\n    push_byte -1\n    push_byte 0\n"
          "    push_word 128\n    grp1 0x19\n",
    "1B": "    push_byte 1\n    push_byte 2\n    push_byte 4\n    push_byte 8\n    grp1 0x1B\n",
    "1C": "    push_byte 1\n    push_byte 0\n    push_byte 0\n    load_abs 0x80003020\n    load_abs 0x80003020\n"
          "    push_byte 2\n    push_byte 0\n    push_byte 0\n    load_abs 0x80003020\n    load_abs 0x80003020\n"
          "    grp1 0x1C\n",
    "1D": "    push_byte 1\n    push_byte 2\n    push_dword 0x8000\n    push_dword 0x1E0000\n    grp1 0x1D\n",
    "C8": "    push_byte 1\n    push_dword 0x2000000\n    push_dword 0x2000000\n    push_byte 2\n"
          "    push_dword 0x2000000\n    push_dword 0x2000000\n    push_dword 0x10000\n    push_dword 0x10000\n"
          + "    push_byte 0\n" * 5 + "    push_byte 30\n" + "    push_byte 0\n" * 4 + "    grp1 0xC8\n",
}
SINE_16 = ("    push_byte 3\n    push_word 97\n    push_byte 5\n    push_byte 40\n    push_word 131\n    push_byte 9\n"
           "    push_byte 30\n    grp2 0x16\n")


def particle_screen(slot, width, height, count, pattern_bank=0):
    handle = f"    push_dword {0xC0000000 + slot}\n"
    return (f"    push_word {width}\n    push_word {height}\n    usr2 0x00\n    drop\n" + handle +
            "    push_byte 0\n" * 6 + f"    push_word 256\n    push_word {width // 2}\n    push_word {height // 2}\n"
            "    usr2 0x0B\n" + handle + f"    push_byte {pattern_bank}\n    push_word {count}\n    push_byte 0\n"
            "    usr2 0x20\n" + handle + "    push_byte 0\n    push_byte 0\n    push_word 128\n    push_byte 0\n"
            "    push_byte 12\n    usr2 0x05\n" + handle + "    push_byte 16\n    usr2 0x09\n")


# A 512 x 512 half-transparent pattern in bank 0, standing still across the screen (wind word 0x3030 = 0).
SNOW_BANK = (bitmap(6, 512, 512) + "    push_byte 6\n    push_dword 0x80FFFFFF\n    grp1 0x13\n"
             "    push_byte 0\n    push_byte 6\n    usr2 0x24\n    push_byte 0\n    push_dword 0x3030\n    move_arg 2\n"
             "    push_byte 0\n    push_dword 0x01400000\n" + "    push_byte 0\n" * 8 + "    push_dword 0x3030\n"
             "    usr2 0x25\n")

# Sixteen layer depth limits (1..16 x 2048) at 0x4000 and sixteen zero priority offsets at 0x4100.
LAYER_TABLES = "".join(f"    push_dword {2048 * (j + 1)}\n    push_dword {0x4000 + 4 * j}\n    move_arg 2\n"
                       f"    push_byte 0\n    push_dword {0x4100 + 4 * j}\n    move_arg 2\n" for j in range(16))

# name: (what it reproduces, boot program, steps)
REPRODUCERS = {
    "idle": ("a boot program that only waits: the session's own worst step", f".header 16\n.func main\n{IDLE}", 120),
    "Q": ("a boot program whose code ends without ret (cut at its last 0x17 byte)",
          ".header 16\n.func main\n    push_byte 2\n    push_byte 0x17\n    add_imm 1\n", 30),
    "A-1B": ("1,000 halos of a 1024² bitmap into numbers 1..999",
             counted_loop(bitmap(0, 1024, 1024), COUNTER + "    push_byte 0\n    push_byte 4\n    grp3 0x1B\n", 1, 1000), 300),
    "A-18": ("1,000 alpha descriptors of a 1024² bitmap",
             counted_loop(bitmap(0, 1024, 1024), COUNTER + "    push_byte 0\n    grp3 0x18\n", 1, 1000), 300),
    "A-1A": ("1,000 grey planes of a 1024² bitmap",
             counted_loop(bitmap(0, 1024, 1024), COUNTER + "    push_byte 0\n    push_byte 0\n    push_byte 0\n"
                          "    push_dword 0xFFFFFFFF\n    push_byte 0\n    grp3 0x1A\n", 1, 1000), 300),
    "B-4": ("1,000 creates of 1024² format-4 bitmaps",
            counted_loop("", COUNTER + "    push_word 1024\n    push_word 1024\n    push_byte 4\n    grp1 0x11\n", 1, 1000), 300),
    "B-6": ("1,000 creates of 1024² format-6 bitmaps",
            counted_loop("", COUNTER + "    push_word 1024\n    push_word 1024\n    push_byte 6\n    grp1 0x11\n", 1, 1000), 300),
    "C": ("64 pattern banks of one 2048² bitmap",
          counted_loop(bitmap(6, 2048, 2048) + "    push_byte 6\n    push_dword 0x80FFFFFF\n    grp1 0x13\n",
                       COUNTER + "    push_byte 6\n    usr2 0x24\n", 0, 64), 300),
    "D": ("a 4096² particle screen of 16 layers redrawn by every frame-table call",
          endless_loop(SNOW_BANK + LAYER_TABLES + particle_screen(0, 4096, 4096, 64),
                       "    push_dword 0xC0000000\n    push_byte 16\n    push_dword 0x4000\n    push_dword 0x4100\n"
                       "    usr2 0x06\n"), 300),
    "H-text": ("Graph91_9C of 64 characters at size 24, endless",
               endless_loop(bitmap(5, 256, 64), text_draw(5, 24)), 120),
    "H-text-big": ("the same at size 200 into 1024²", endless_loop(bitmap(1, 1024, 1024), text_draw(1, 200)), 120),
    "H-sound": ("SoundA0_24 of a loaded sound effect, endless",
                endless_loop("    push_byte 0\n    push_string \"sound.arc\"\n    push_string \"chime.wav\"\n    snd1 0x20\n"
                             "    sys1 0x5F\n", "    push_byte 0\n    push_word 100\n    push_byte 0\n    snd1 0x24\n    drop\n"),
                120),
    "I-screens": ("8 screens of 640x480 x 4,096 particles of a 512² pattern, no call",
                  endless_loop(SNOW_BANK + "".join(particle_screen(s, 640, 480, 4096) for s in range(8)),
                               "    sys1 0x5F\n"), 120),
    "I-prerun": ("UserC0_0D of 600,000 ms on an empty screen, endless",
                 endless_loop("    push_word 64\n    push_word 64\n    usr2 0x00\n    drop\n    push_dword 0xC0000000\n"
                              "    push_byte 1\n    usr2 0x0C\n", "    push_dword 0xC0000000\n    push_dword 600000\n"
                              "    usr2 0x0D\n"), 60),
}
for name, body in TRANSFORMS.items():
    REPRODUCERS[f"GK-{name}"] = (f"Graph90_{name} of two 8192² bitmaps, endless", endless_loop(two_bitmaps(8192), body), 40)
REPRODUCERS["GK-sine"] = ("Graph91_16 over a 16384x4096 map, endless",
                          endless_loop(two_bitmaps(16) + bitmap(3, 16384, 4096, 4), SINE_16), 40)


def make_game(make_sample_game, root, name, program):
    source = os.path.join(root, name + "-src")
    game = os.path.join(root, name)
    os.makedirs(source, exist_ok=True)
    with open(os.path.join(source, "ipl.asm"), "w", encoding="utf-8") as f:
        f.write(program)
    subprocess.run([make_sample_game, source, game], check=True, stdout=subprocess.DEVNULL)
    return game


def run(probe, lib, game, steps, core, timeout, limit):
    command = ["taskset", "-c", str(core), probe, lib, game, str(steps), "--limit-mib", str(limit), "--notices", "2"]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return f"over {timeout} s (stopped)", ""
    notices = " | ".join(line[len("notice: "):][:110] for line in done.stderr.splitlines() if line.startswith("notice: "))
    out = done.stdout.strip().splitlines()
    return (out[-1] if out else f"exit {done.returncode}"), notices


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--make-game", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--lib", action="append", default=[])
    parser.add_argument("--only", default="")
    parser.add_argument("--core", type=int, default=0)
    parser.add_argument("--timeout", type=int, default=150)
    parser.add_argument("--limit-mib", type=int, default=4000)
    parser.add_argument("--games", default="")
    args = parser.parse_args()
    root = args.games or tempfile.mkdtemp(prefix="budget-figures-")
    wanted = [w for w in args.only.split(",") if w]
    for name, (what, program, steps) in REPRODUCERS.items():
        if wanted and not any(re.fullmatch(w, name) for w in wanted):
            continue
        game = make_game(args.make_game, root, name, program)
        for lib in args.lib:
            label, path = lib.split("=", 1)
            line, notices = run(args.probe, path, game, steps, args.core, args.timeout, args.limit_mib)
            print(f"{name}\t{label}\t{line}\t{notices}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
