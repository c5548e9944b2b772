#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into fuzz/corpus/<target>/.

Each seed is a small input in the target's own encoding (see the comments at
the top of each *_fuzz.cpp) that reaches one interesting case, so that a short
run starts from the edges rather than from random bytes. Run it again after
changing an encoding; the files are committed.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


def u16(v):
    return list(struct.pack("<H", v))


def u32(v):
    return list(struct.pack("<I", v))


# ---------------------------------------------------------------- log rings
# op byte % 6: 0/1 log [level][size u16], 2 read [level][how][(u32)][capacity
# u16], 3 reset, 4 set count [level][how][(u32)], 5 compare the counts.
def log(level, size):
    return [0, level] + u16(size if size < 4096 else 0x8000 + size)


def read(level, back, capacity):
    return [2, level, back] + u16(capacity)


def reset():
    return [3]


def set_count_near_wrap(level, below):
    return [4, level, below]


LOG = "log_ring_fuzz"
write(LOG, "one_per_level", log(0, 5) + log(1, 0) + log(2, 40) + log(3, 300)
      + read(0, 0, 100) + read(1, 0, 100) + read(2, 0, 10) + read(3, 0, 16363) + [5])
write(LOG, "wraps_the_ring", sum((log(1, 5000 + i) for i in range(5)), [])
      + sum((read(1, i, 16000) for i in range(5)), []))
write(LOG, "largest_and_refused", log(2, 16363) + read(2, 0, 16363) + log(2, 16364)
      + read(0, 0, 64) + [0, 3] + u16(0xC000 + 5) + [5])
write(LOG, "count_wraps", log(0, 8) + set_count_near_wrap(0, 1) + log(0, 8) + log(0, 8)
      + log(0, 8) + read(0, 0, 8) + read(0, 1, 8) + read(0, 2, 8) + [5])
write(LOG, "reset_between", log(1, 100) + log(1, 200) + reset() + log(1, 50)
      + read(1, 0, 50) + read(1, 1, 200) + [5])
write(LOG, "bad_levels", [0, 0xF9] + u16(10) + [0, 0xFF] + u16(16400)
      + [2, 0xFA, 0] + u32(0) + u16(10) + [5])
write(LOG, "splits_at_ring_end", log(0, 16300) + log(0, 70) + log(0, 30)
      + read(0, 0, 64) + read(0, 1, 64) + read(0, 2, 16300))

# ------------------------------------------------------------- retain check
# [flags][id length][id] then main and backup, each: [how] and, when
# present, either a save's layout ([retained size u32][(length delta)]
# [(position, xor)][data length u16][data]) or raw bytes ([length u16]
# [bytes]), then the CRC or 4 given bytes, a bit flip, a truncation; then one
# CRC split byte per file and the retained size byte.
PRESENT, SAVE, BAD_LENGTH, BAD_ID, CRC, FLIP, CUT = 1, 2, 4, 8, 16, 32, 64


def saved(data, extra=0, size=16):
    how = PRESENT | SAVE | CRC | extra
    out = [how] + u32(size)
    if extra & BAD_LENGTH:
        out += [1]
    if extra & BAD_ID:
        out += [0, 0x10]
    out += u16(len(data)) + list(data)
    if extra & FLIP:
        out += u16(3) + [5]
    if extra & CUT:
        out += [1]
    return out


def raw(data, crc=True):
    return [PRESENT | (CRC if crc else 0)] + u16(len(data)) + list(data) + ([] if crc else [0, 0, 0, 0])


MISSING = [0]


def retain_input(id_text, main, backup, flags=0):
    id_bytes = list(id_text.encode())
    return [flags, len(id_bytes)] + id_bytes + main + backup + [1, 2, 16]


RET = "retain_check_fuzz"
DATA = bytes(range(16))
write(RET, "main_valid", retain_input("0a1B5ca1", saved(DATA), MISSING))
write(RET, "main_damaged_backup_valid", retain_input("0a1B5ca1", saved(DATA, FLIP), saved(DATA[::-1])))
write(RET, "main_truncated_backup_valid", retain_input("0a1B", saved(DATA, CUT), saved(DATA)))
write(RET, "other_identifier_length", retain_input("0a1B", saved(DATA, BAD_LENGTH), saved(DATA, BAD_ID)))
write(RET, "null_identifier", retain_input("", saved(DATA), MISSING, flags=1))
write(RET, "odd_and_non_hex_identifier", retain_input("g1 x0Ab7", saved(DATA), MISSING))
write(RET, "crc_only_files", retain_input("", raw(b""), raw(b"\0\0\0\0")))
write(RET, "no_data_area", retain_input("ab", saved(b""), MISSING))
write(RET, "identifier_block_fails", retain_input("0a1B", saved(DATA), saved(DATA), flags=0xF0))
write(RET, "both_missing", retain_input("0a1B", MISSING, MISSING))
