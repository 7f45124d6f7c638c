#!/usr/bin/python3
"""Reads a hive with three readers written by others: libhivex (its Python binding),
Parse::Win32Registry and reglookup. Prints what libhivex sees, one line a key or value
(names as UTF-16LE hex, paths joined by backslashes, data as hex), and fails when the other
two see anything else.

usage: hive_readers.py HIVE PERL_DUMPER
"""
import subprocess
import sys

import hivex


def hivex_lines(path):
    h = hivex.Hivex(path)
    lines = []
    pending = [(c, h.node_name(c).encode('utf-16le').hex()) for c in h.node_children(h.root())]
    while pending:
        node, key = pending.pop(0)
        lines.append('K\t' + key)
        for v in h.node_values(node):
            t, data = h.value_value(v)
            lines.append('V\t%s\t%s\t%d\t%s' % (key, h.value_key(v).encode('utf-16le').hex(), t, data.hex()))
        pending[0:0] = [(c, key + '\\' + h.node_name(c).encode('utf-16le').hex()) for c in h.node_children(node)]
    return lines


def stored_name(hex_name):
    """A name's bytes as the hive keeps them: one byte a character when all fit, else UTF-16LE."""
    name = bytes.fromhex(hex_name).decode('utf-16le')
    return name.encode('latin-1') if all(ord(c) <= 0xFF for c in name) else name.encode('utf-16le')


def unquote(text):
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] == '%':
            out.append(int(text[i + 1:i + 3], 16))
            i += 3
        else:
            out += text[i].encode('latin-1')
            i += 1
    return bytes(out)


REGLOOKUP_TYPES = {0: 'NONE', 1: 'SZ', 2: 'EXPAND_SZ', 3: 'BINARY', 4: 'DWORD', 5: 'DWORD_BE', 6: 'LINK',
                   7: 'MULTI_SZ', 8: 'RSRC_LIST', 9: 'RSRC_DESC', 10: 'RSRC_REQ_LIST', 11: 'QWORD'}


def reglookup_matches(t, data, shown):
    """Whether reglookup's rendering of a value agrees with its type and bytes. reglookup shows
    text it can convert to ASCII as text and anything else as quoted raw bytes."""
    raw = unquote(shown)
    if shown == '(null)':
        return len(data) == 0
    if raw == data:
        return True
    if t in (1, 2, 6) and len(data) % 2 == 0:
        return raw == data.decode('utf-16le', 'replace').split('\0')[0].encode('latin-1', 'replace')
    if t == 7 and len(data) % 2 == 0:
        strings = data.decode('utf-16le', 'replace').rstrip('\0').split('\0')
        return raw == '|'.join(strings).encode('latin-1', 'replace')
    if t == 4 and len(data) == 4:
        return shown == '0x%08X' % int.from_bytes(data, 'little')
    if t == 5 and len(data) == 4:
        return shown == '0x%08X' % int.from_bytes(data, 'big')
    if t == 11 and len(data) == 8:
        return shown == '0x%016X' % int.from_bytes(data, 'little')
    return False


def check_reglookup(path, lines):
    run = subprocess.run(['reglookup', '-H', path], capture_output=True)
    if run.returncode != 0:
        return 'reglookup failed: ' + run.stderr.decode(errors='replace')[-2000:]
    out = run.stdout.decode('latin-1')
    seen = []
    for row in out.splitlines():
        fields = row.split(',')
        if len(fields) < 3 or fields[0] in ('/', ''):
            continue
        parts = fields[0].split('/')[1:]
        if fields[1] == 'KEY':
            seen.append(('K', tuple(unquote(p) for p in parts)))
        else:
            seen.append(('V', tuple(unquote(p) for p in parts[:-1]), unquote(parts[-1]), fields[1], fields[2]))
    expected = []
    for line in lines:
        f = line.split('\t')
        key = tuple(stored_name(n) for n in f[1].split('\\'))
        if f[0] == 'K':
            expected.append(('K', key))
        else:
            t = int(f[3])
            expected.append(('V', key, stored_name(f[2]) if f[2] else b'', REGLOOKUP_TYPES.get(t, '0x%08X' % t),
                             t, bytes.fromhex(f[4])))
    if len(seen) != len(expected):
        return 'reglookup saw %d keys and values, libhivex %d' % (len(seen), len(expected))
    for s, e in zip(seen, expected):
        if s[0] != e[0] or s[1] != e[1]:
            return 'reglookup saw %r where libhivex saw %r' % (s, e)
        if s[0] == 'V' and (s[2] != e[2] or s[3] != e[3] or not reglookup_matches(e[4], e[5], s[4])):
            return 'reglookup saw %r where libhivex saw %r' % (s, e)
    return None


def main():
    path, perl_dumper = sys.argv[1], sys.argv[2]
    lines = hivex_lines(path)
    perl = subprocess.run(['perl', perl_dumper, path], capture_output=True, check=True).stdout.decode().splitlines()
    if perl != lines:
        for a, b in zip(perl + [''] * len(lines), lines + [''] * len(perl)):
            if a != b:
                sys.exit('Parse::Win32Registry saw %r where libhivex saw %r' % (a, b))
    problem = check_reglookup(path, lines)
    if problem:
        sys.exit(problem)
    print('\n'.join(lines))


main()
