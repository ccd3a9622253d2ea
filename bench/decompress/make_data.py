#!/usr/bin/env python3
"""Writes a tree of mixed files totalling about SIZE MiB: text that compresses well, random
bytes that do not, in sizes from 1 KiB to 8 MiB, spread over nested folders."""
import os
import random
import sys

folder, size_mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(20261218)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(4000)]
total, target, index = 0, size_mib * 1024 * 1024, 0
while total < target:
    size = min(rng.choice([1024, 8192, 65536, 262144, 1048576, 8388608]), target - total)
    sub = os.path.join(folder, f"d{index % 37:02d}", f"e{index % 11}")
    os.makedirs(sub, exist_ok=True)
    path = os.path.join(sub, f"f{index:06d}")
    with open(path, "wb") as out:
        if index % 2 == 0:
            out.write(os.urandom(size))
            path += ".bin"
        else:
            chunk = b" ".join(rng.choice(words) for _ in range(20000)) + b"\n"
            written = 0
            while written < size:
                part = chunk[: size - written]
                out.write(part)
                written += len(part)
    total += size
    index += 1
print(f"{index} files, {total} bytes")
