#!/usr/bin/python3
"""Writes a dirty hive and its transaction logs from successive snapshots of one hive, byte by
byte from the logs' public description, without any registry library: the primary is the
first snapshot with its sequence numbers left unequal (as Windows leaves a hive it has not
finished writing), and the logs hold what turns it into the later ones. Replaying them as
Windows does gives the snapshot the scenario says.

  new        NAME.LOG1, new format (Windows 8.1 and later): one entry a snapshot, each holding the
             4 KiB pages that differ from the snapshot before, with their Marvin32 hashes
             -> the last snapshot
  two        the same entries, all but the last in NAME.LOG2 and the last in NAME.LOG1, and a
             leftover empty NAME.LOG -> the last snapshot
  stale      'new', and a NAME.LOG2 whose one entry is older than the hive -> the last snapshot
  badhash    'new' with the second entry's hash wrong -> the second snapshot (the first entry)
  gap        'new' without the second entry -> the second snapshot
  old        NAME.LOG, old format (Windows XP to 8): a bitmap of the 512-byte pages that differ
             from the first snapshot to the last, and those pages -> the last snapshot
  oldstamp   'old' with a time stamp that is not the primary's -> not applied
  none       no logs -> not applied
  clean      'new', but the primary's sequence numbers equal: the logs are not looked at

usage: make_hive_logs.py SCENARIO OUTPUT SNAPSHOT0 SNAPSHOT1 [SNAPSHOT...]
"""
import os
import struct
import sys

FIRST = 100  # the sequence number the logs start at, the primary's second one


def checksum(base):
    total = 0
    for i in range(0, 0x1FC, 4):
        total ^= struct.unpack_from('<I', base, i)[0]
    return {0: 1, 0xFFFFFFFF: 0xFFFFFFFE}.get(total, total)


def with_base(hive, seq1, seq2, file_type=0, stamp=None):
    out = bytearray(hive)
    struct.pack_into('<II', out, 4, seq1, seq2)
    struct.pack_into('<I', out, 28, file_type)
    if stamp is not None:
        struct.pack_into('<Q', out, 12, stamp)
    struct.pack_into('<I', out, 0x1FC, checksum(out))
    return out


def rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF


def marvin32(data):
    lo, hi = 0x7A4E55C5, 0x82EF4D88

    def mix(lo, hi):
        hi ^= lo
        lo = (rotl(lo, 20) + hi) & 0xFFFFFFFF
        hi = rotl(hi, 9) ^ lo
        lo = (rotl(lo, 27) + hi) & 0xFFFFFFFF
        hi = rotl(hi, 19)
        return lo, hi

    whole = len(data) // 4 * 4
    for i in range(0, whole, 4):
        lo = (lo + struct.unpack_from('<I', data, i)[0]) & 0xFFFFFFFF
        lo, hi = mix(lo, hi)
    rest = data[whole:]
    final = 0x80
    if len(rest) == 1:
        final = 0x8000 | rest[0]
    elif len(rest) == 2:
        final = 0x800000 | rest[1] << 8 | rest[0]
    elif len(rest) == 3:
        final = 0x80000000 | rest[2] << 16 | rest[1] << 8 | rest[0]
    lo = (lo + final) & 0xFFFFFFFF
    lo, hi = mix(lo, hi)
    lo, hi = mix(lo, hi)
    return hi << 32 | lo


def bins_size(hive):
    return struct.unpack_from('<I', hive, 40)[0]


def changed_pages(before, after, unit):
    """Offsets (from the first bin) of the pages of `after`'s bins that differ from `before`."""
    pages = []
    for at in range(0x1000, 0x1000 + bins_size(after), unit):
        if before[at:at + unit] != after[at:at + unit]:
            pages.append(at - 0x1000)
    return pages


def entry(before, after, sequence, break_hash=False):
    """A new-format log entry turning `before` into `after`."""
    pages = changed_pages(before, after, 0x1000)
    refs = b''.join(struct.pack('<II', p, 0x1000) for p in pages)
    data = b''.join(after[0x1000 + p:0x2000 + p] for p in pages)
    size = (40 + len(refs) + len(data) + 511) // 512 * 512
    body = bytearray(size)
    body[0:4] = b'HvLE'
    struct.pack_into('<IIIII', body, 4, size, 0, sequence, bins_size(after), len(pages))
    body[40:40 + len(refs) + len(data)] = refs + data
    struct.pack_into('<Q', body, 24, marvin32(bytes(body[40:])) ^ (1 if break_hash else 0))
    struct.pack_into('<Q', body, 32, marvin32(bytes(body[:32])))
    return bytes(body)


def new_log(first_hive, entries, sequence):
    """A new-format log: the base block's first 512 bytes, then its entries."""
    return bytes(with_base(first_hive, sequence, sequence, 6)[:512]) + b''.join(entries)


def old_log(before, after, stamp):
    """An old-format log: base block, DIRT and a bitmap of 512-byte pages, then those pages."""
    pages = changed_pages(before, after, 512)
    bitmap = bytearray(bins_size(after) // 512 // 8)
    for p in pages:
        bitmap[p // 512 // 8] |= 1 << (p // 512 % 8)
    head = bytes(with_base(after, FIRST, FIRST, 1, stamp)[:512]) + b'DIRT' + bytes(bitmap)
    head += bytes(-len(head) % 512)
    return head + b''.join(after[0x1000 + p:0x1000 + p + 512] for p in pages)


def main():
    scenario, output = sys.argv[1], sys.argv[2]
    states = [open(path, 'rb').read() for path in sys.argv[3:]]
    first, last = states[0], states[-1]
    stamp = struct.unpack_from('<Q', first, 12)[0]
    entries = [entry(states[i], states[i + 1], FIRST + i, scenario == 'badhash' and i == 1)
               for i in range(len(states) - 1)]
    logs = {}
    if scenario in ('new', 'badhash', 'clean', 'stale'):
        logs['.LOG1'] = new_log(first, entries, FIRST)
    elif scenario == 'gap':
        logs['.LOG1'] = new_log(first, entries[:1] + entries[2:], FIRST)
    elif scenario == 'two':
        logs['.LOG2'] = new_log(first, entries[:-1], FIRST)
        logs['.LOG1'] = new_log(states[-2], entries[-1:], FIRST + len(entries) - 1)
        logs['.LOG'] = b''
    elif scenario in ('old', 'oldstamp'):
        logs['.LOG'] = old_log(first, last, stamp if scenario == 'old' else stamp + 1)
    elif scenario != 'none':
        sys.exit('unknown scenario ' + scenario)
    if scenario == 'stale':
        logs['.LOG2'] = new_log(first, [entry(first, last, FIRST - 4)], FIRST - 4)
    seq1 = FIRST if scenario == 'clean' else FIRST + 1
    with open(output, 'wb') as out:
        out.write(with_base(first, seq1, FIRST, 0, stamp))
    for suffix, data in logs.items():
        with open(output + suffix, 'wb') as out:
            out.write(data)


main()
