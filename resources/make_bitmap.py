#!/usr/bin/python3
"""Draws the 16 x 16, 16-colour toolbox bitmap from an ASCII picture.

usage: make_bitmap.py <picture.txt> <out.bmp>

The picture has 16 lines of 16 characters, top row first; each character names a colour of
the standard 16-colour palette (see LEGEND). The output is a .bmp file; the resource
compiler drops its 14-byte file header and keeps the 232-byte device-independent bitmap.
"""
import struct
import sys

# The standard 16-colour palette as 0xRRGGBB, in palette-index order.
PALETTE = [
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
]
LEGEND = {
    '#': 0,   # black
    's': 7,   # silver
    'd': 8,   # grey
    'r': 9,   # red
    'g': 10,  # green
    'y': 11,  # yellow
    'b': 12,  # blue
    '.': 15,  # white
}
SIZE = 16


def main():
    picture_path, out_path = sys.argv[1], sys.argv[2]
    with open(picture_path, encoding='ascii') as f:
        rows = [line.rstrip('\n') for line in f if line.strip()]
    if len(rows) != SIZE or any(len(row) != SIZE for row in rows):
        sys.exit(f'{picture_path}: expected {SIZE} lines of {SIZE} characters')

    pixels = bytearray()
    for row in reversed(rows):  # a positive height stores the bottom row first
        indices = [LEGEND[c] for c in row]
        for high, low in zip(indices[0::2], indices[1::2]):
            pixels.append(high << 4 | low)
    info = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE, 1, 4, 0, len(pixels), 0, 0, 0, 0)
    colours = b''.join(struct.pack('<I', rgb) for rgb in PALETTE)
    dib = info + colours + bytes(pixels)
    header = struct.pack('<2sIHHI', b'BM', 14 + len(dib), 0, 0, 14 + len(info) + len(colours))
    with open(out_path, 'wb') as f:
        f.write(header + dib)


if __name__ == '__main__':
    main()
