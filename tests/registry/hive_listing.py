#!/usr/bin/python3
"""Prints what libhivex reads from a hive, for the hive tests to compare with what we read:
"R" and the root key's name and last-write time, its values, then one line a key ("K", path, last-write
time) or value ("V", key path, name, type, data) in index order, depth first. Names are
UTF-16LE hex (zero characters inside them included), paths joined by backslashes, data as
hex.

usage: hive_listing.py HIVE
"""
import sys

import hivex


def name_hex(text):
    return text.encode('utf-16le').hex()


def main():
    h = hivex.Hivex(sys.argv[1])
    root = h.root()
    lines = ['R\t%s\t%d' % (name_hex(h.node_name(root)), h.node_timestamp(root))]
    for v in h.node_values(root):
        t, data = h.value_value(v)
        lines.append('V\t\t%s\t%d\t%s' % (name_hex(h.value_key(v)), t, data.hex()))
    pending = [(c, name_hex(h.node_name(c))) for c in h.node_children(root)]
    while pending:
        node, path = pending.pop(0)
        lines.append('K\t%s\t%d' % (path, h.node_timestamp(node)))
        for v in h.node_values(node):
            t, data = h.value_value(v)
            lines.append('V\t%s\t%s\t%d\t%s' % (path, name_hex(h.value_key(v)), t, data.hex()))
        pending[0:0] = [(c, path + '\\' + name_hex(h.node_name(c))) for c in h.node_children(node)]
    print('\n'.join(lines))


main()
