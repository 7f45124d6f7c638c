#!/usr/bin/python3
"""Writes the module's version information as a raw VS_VERSIONINFO resource.

usage: make_version.py <out.bin>

The resource compiler's own VERSIONINFO statement stores an empty string value with a
terminator; installers and file-property tools expect an empty value to have a value length
of 0 and no characters, so the bytes are laid out here and filed as a plain resource of
type 16 (the version type).
"""
import struct
import sys

FILE_VERSION = (2, 1, 0, 2)
PRODUCT_VERSION = (2, 1, 0, 2)
LANGUAGE, CODE_PAGE = 0x0409, 0x04B0
STRINGS = [
    ('Comments', ''),
    ('CompanyName', ''),
    ('FileDescription', 'Torvane_VELMOR Module'),
    ('FileVersion', '2, 1, 0, 2'),
    ('InternalName', 'Torvane_VELMOR'),
    ('LegalCopyright', 'Copyright 2026'),
    ('LegalTrademarks', ''),
    ('OLESelfRegister', ''),
    ('OriginalFilename', 'Torvane_VELMOR.DLL'),
    ('PrivateBuild', ''),
    ('ProductName', 'Torvane_VELMOR Module'),
    ('ProductVersion', '2, 1, 0, 2'),
    ('SpecialBuild', ''),
]

VS_FF_MASK = 0x3F
VOS__WINDOWS32 = 0x4
VFT_DLL = 0x2


def pad4(data):
    return data + b'\0' * (-len(data) % 4)


def utf16z(text):
    return (text + '\0').encode('utf-16-le')


def node(key, value, value_length, is_text, children=()):
    """One block: length, value length, type, key, aligned value, aligned children.

    A block's length covers its own bytes up to the end of its last child; the padding
    that aligns a following sibling belongs to the parent."""
    body = pad4(struct.pack('<HHH', 0, value_length, 1 if is_text else 0) + utf16z(key))
    body += value
    for child in children:
        body = pad4(body) + child
    return struct.pack('<H', len(body)) + body[2:]


def version_words(version):
    major, minor, build, revision = version
    return (major << 16 | minor, build << 16 | revision)


def main():
    fixed = struct.pack('<13I', 0xFEEF04BD, 0x00010000,
                        *version_words(FILE_VERSION), *version_words(PRODUCT_VERSION),
                        VS_FF_MASK, 0, VOS__WINDOWS32, VFT_DLL, 0, 0, 0)
    strings = []
    for key, value in STRINGS:
        # A non-empty value counts its terminator; an empty one is stored with length 0.
        encoded = utf16z(value) if value else b''
        strings.append(node(key, encoded, len(encoded) // 2, True))
    table = node(f'{LANGUAGE:04x}{CODE_PAGE:04x}', b'', 0, True, strings)
    string_info = node('StringFileInfo', b'', 0, True, [table])
    translation = struct.pack('<HH', LANGUAGE, CODE_PAGE)
    var = node('Translation', translation, len(translation), False)
    var_info = node('VarFileInfo', b'', 0, True, [var])
    root = node('VS_VERSION_INFO', fixed, len(fixed), False, [string_info, var_info])
    with open(sys.argv[1], 'wb') as f:
        f.write(root)


if __name__ == '__main__':
    main()
