"""Finishes the linked Torvane_VELMOR.DLL in place, as a Windows linker would leave it.

Usage: pe_finish.py <DLL> <time stamp>

- The resource section is read-only (the resource compiler's object marks it writable, and
  the GNU linker keeps that): the server only reads its resources.
- The resource directories carry the build's fixed time stamp, like the file header and the
  export directory (which the linker stamps from SOURCE_DATE_EPOCH), so that two builds of
  the same sources are the same bytes.
- The image checksum is computed again over the changed bytes.
"""
import struct
import sys

READ_ONLY_DATA = 0x40000040  # initialised data, readable
WRITE = 0x80000000
RESOURCE_DIRECTORY = 2
# Where the data directories begin in the optional header: PE32 (32-bit) and PE32+ (x64).
DIRECTORIES = {0x10B: 96, 0x20B: 112}


def sections(image, header):
    count = struct.unpack_from("<H", image, header + 6)[0]
    optional_size = struct.unpack_from("<H", image, header + 20)[0]
    table = header + 24 + optional_size
    for i in range(count):
        at = table + 40 * i
        name = image[at:at + 8].rstrip(b"\0")
        virtual_address, raw_size, raw_offset = struct.unpack_from("<III", image, at + 12)
        yield at, name, virtual_address, raw_size, raw_offset


def stamp_resource_directories(image, base, at, stamp, depth=0):
    """Sets the stamp of the directory at `at` (relative to the section) and its subdirectories."""
    if depth > 3:
        raise ValueError("resource directory nested too deeply")
    struct.pack_into("<I", image, base + at + 4, stamp)
    named, ids = struct.unpack_from("<HH", image, base + at + 12)
    for i in range(named + ids):
        target = struct.unpack_from("<I", image, base + at + 16 + 8 * i + 4)[0]
        if target & 0x80000000:
            stamp_resource_directories(image, base, target & 0x7FFFFFFF, stamp, depth + 1)


def checksum(image, field):
    """The image checksum: 16-bit one's-complement-style sum, the field itself taken as zero,
    plus the file length."""
    image = bytearray(image)
    struct.pack_into("<I", image, field, 0)
    if len(image) & 1:
        image.append(0)
    total = 0
    for (word,) in struct.iter_unpack("<H", image):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(image)


def main():
    path, stamp = sys.argv[1], int(sys.argv[2])
    with open(path, "rb") as file:
        image = bytearray(file.read())
    header = struct.unpack_from("<I", image, 0x3C)[0]
    if image[header:header + 4] != b"PE\0\0":
        raise ValueError("%s is not a PE image" % path)
    optional = header + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    if magic not in DIRECTORIES:
        raise ValueError("%s has an optional header of unknown kind 0x%x" % (path, magic))
    directory_rva = struct.unpack_from("<I", image, optional + DIRECTORIES[magic] + 8 * RESOURCE_DIRECTORY)[0]
    for at, name, virtual_address, raw_size, raw_offset in sections(image, header):
        if name != b".rsrc":
            continue
        flags = struct.unpack_from("<I", image, at + 36)[0]
        struct.pack_into("<I", image, at + 36, flags & ~WRITE)
        if virtual_address <= directory_rva < virtual_address + raw_size:
            stamp_resource_directories(image, raw_offset, directory_rva - virtual_address, stamp)
    field = optional + 64
    struct.pack_into("<I", image, field, checksum(image, field))
    with open(path, "wb") as file:
        file.write(image)


if __name__ == "__main__":
    main()
