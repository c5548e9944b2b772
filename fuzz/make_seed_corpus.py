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

# ------------------------------------------------------ debugger registration
# [table: 0 the module's, 1 our own] [our own: seed], then op bytes (modulo 8,
# bit 7 a flag): 0 register [row] [force bytes with bit 7], 3 many [count]
# [first], 4 reset, 5 publish (bit 7: a program cycle first [inputs u16]),
# 7 our program [value].
FORCED = 0x80


def reg(row, force=None):
    return [0, row] if force is None else [FORCED, row] + list(force)


def many(count_byte, first, forced=False):
    return [3 | (FORCED if forced else 0), count_byte, first]


RESET, PUBLISH = [4], [5]


def cycle(inputs):
    return [5 | FORCED] + u16(inputs)


def program(value):
    return [7, value]


DBG = "debugger_registration_fuzz"
# Module table rows: 0-9 outputs, 10-18 inputs, 19-45 program values.
write(DBG, "module_trace_and_force", [0] + reg(1) + reg(10) + reg(25) + reg(6, [1]) + reg(14, [1])
      + reg(30, [0x5A]) + PUBLISH + cycle(0x1FF) + cycle(0x010) + RESET + PUBLISH)
write(DBG, "module_force_twice", [0] + reg(1, [1]) + reg(6) + reg(1, [0]) + reg(1) + PUBLISH
      + cycle(0) + RESET + cycle(0x001))
write(DBG, "module_force_list_full", [0] + many(52, 3, forced=True) + PUBLISH + reg(2, [1]))
write(DBG, "module_trace_list_full", [0] + reg(0, [1]) + many(205, 0) + PUBLISH)
write(DBG, "module_bad_indices", [0] + [0, 0xF3] + [FORCED, 0xFE, 7] + [0, 0xFF] + u32(0xFFFFFFFF)
      + reg(45) + PUBLISH)
# Our own table rows: 0 BOOL, 1 LINT, 2 STRING, 3 TIME values; 4 BOOL, 5 LREAL,
# 6 STRING, 7 INT inputs; 8 BOOL, 9 UDINT, 10 STRING, 11 DT outputs; 12 no
# type; 13 STRING output; 14 SINT value.
STRING_FORCE = [5] + list(b"hello") + [0x41] * 121
LONG_STRING = [0xC8] + [0x62] * 126  # a length byte beyond 126
write(DBG, "own_force_buffer_full", [1, 9] + sum((reg(6, STRING_FORCE) for _ in range(9)), []) + PUBLISH)
write(DBG, "own_every_kind", [1, 3] + reg(0, [1]) + reg(1, range(8)) + reg(2, STRING_FORCE) + reg(3, range(8))
      + reg(4) + reg(5, range(8)) + reg(7) + reg(9, [1, 2, 3, 4]) + reg(10, LONG_STRING) + reg(11)
      + reg(12, [1]) + reg(13) + reg(14, [0x80]) + PUBLISH + program(0xF0) + PUBLISH + RESET + PUBLISH)
write(DBG, "own_string_lengths", [1, 200] + reg(2) + reg(6) + reg(10) + reg(13) + program(127)
      + PUBLISH + program(0) + PUBLISH + program(126) + PUBLISH)
write(DBG, "own_sample_cut", [1, 1] + many(40, 2) + many(40, 6) + PUBLISH)
