"""Writes a tree of small files for the benchmark scripts.

small_tree.py ROOT FILES FOLDERS SEED [--folder-digits N] [--os-random] [--text]

FILES files spread over FOLDERS folders (d000/f0000.bin ...). Each file holds 1-16 KiB of bytes drawn
from a generator seeded with SEED (so two runs write the same tree), or from the system's random source
with --os-random (only the sizes repeat). --text writes 1-4 KiB of lines of letters instead (f0000.txt).
"""
import argparse
import os
import random
import string

parser = argparse.ArgumentParser()
parser.add_argument("root")
parser.add_argument("files", type=int)
parser.add_argument("folders", type=int)
parser.add_argument("seed", type=int)
parser.add_argument("--folder-digits", type=int, default=3)
parser.add_argument("--os-random", action="store_true")
parser.add_argument("--text", action="store_true")
args = parser.parse_args()

rng = random.Random(args.seed)
per = max(1, args.files // args.folders)


def text_lines():
    lines, size, goal = [], 0, rng.randint(1024, 4096)
    while size < goal:
        line = "".join(rng.choices(string.ascii_letters + " ", k=rng.randint(20, 70)))
        lines.append(line)
        size += len(line) + 1
    return "\n".join(lines) + "\n"


for d in range(args.folders):
    folder = os.path.join(args.root, f"d{d:0{args.folder_digits}}")
    os.makedirs(folder, exist_ok=True)
    for f in range(per):
        if args.text:
            with open(os.path.join(folder, f"f{f:04}.txt"), "w") as out:
                out.write(text_lines())
            continue
        size = rng.randint(1024, 16384)
        with open(os.path.join(folder, f"f{f:04}.bin"), "wb") as out:
            out.write(os.urandom(size) if args.os_random else rng.randbytes(size))
