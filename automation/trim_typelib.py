"""Removes widl's banner from a compiled type library.

Usage: trim_typelib.py IN.tlb OUT.tlb

widl adds a third custom-data item to every library it writes, {DE77BA65-517C-11D1-A2DA-
0000F8773CE9}, a text naming widl and the compile time. The library we ship carries the two
items the interface compiler is known for (its version and the compile time, both VT_UI4)
and nothing else, so the banner's GUID, its value and its custom-data entry are cut out of
the file and every offset behind them is moved up. A library without the banner is copied
unchanged. Anything unexpected in the file's shape stops the build with a message.
"""
import struct
import sys
import uuid

BANNER = uuid.UUID("DE77BA65-517C-11D1-A2DA-0000F8773CE9")
HEADER_SIZE = 0x54
SEGMENTS = ["typeinfo", "impinfo", "impfiles", "reftab", "guidhash", "guid", "namehash", "name",
            "string", "typdesc", "arraydesc", "custdata", "cdguids", "res0e", "res0f"]
TYPEINFO_SIZE = 100
TYPEINFO_GUID = 0x2C  # posguid in each type's record
TYPEINFO_CUSTDATA = 0x48  # oCustData in each type's record
REFTAB_ENTRY = 16  # implemented type: hreftype, flags, custom data, next
REFTAB_CUSTDATA = 8
GUID_ENTRY = 24  # GUID, hreftype, next in its hash chain
CDGUID_ENTRY = 12  # guid offset, data offset, next


def fail(message):
    sys.exit("trim_typelib: " + message)


def i32(data, at):
    return struct.unpack_from("<i", data, at)[0]


def put(data, at, value):
    struct.pack_into("<i", data, at, value)


def custdata_size(data, at):
    """Bytes of one value in the custom-data segment: a VT_UI4 or a VT_BSTR, 4-aligned."""
    vt = struct.unpack_from("<H", data, at)[0]
    if vt == 19:  # VT_UI4
        return 8
    if vt == 8:  # VT_BSTR: vt, length, text, padded
        return (6 + i32(data, at + 2) + 3) & ~3
    fail("custom data of type %d" % vt)


def trim(data):
    if data[:4] != b"MSFT":
        fail("not a compiled type library")
    header = bytearray(data)
    flags = i32(header, 0x14)
    types = i32(header, 0x20)
    directory = HEADER_SIZE + (4 if flags & 0x100 else 0) + 4 * types
    segments = {}
    for index, name in enumerate(SEGMENTS):
        offset, length = struct.unpack_from("<ii", header, directory + 16 * index)
        segments[name] = [offset, length]

    guid_at, guid_len = segments["guid"]
    banner = None
    for entry in range(0, guid_len, GUID_ENTRY):
        if uuid.UUID(bytes_le=bytes(header[guid_at + entry:guid_at + entry + 16])) == BANNER:
            banner = entry
    if banner is None:
        return bytes(data)

    # The library's custom-data chain: find the banner's entry and its value.
    cd_at, cd_len = segments["cdguids"]
    chain, link = [], 0x40
    while True:
        entry = i32(header, link)
        if entry < 0:
            break
        if entry % CDGUID_ENTRY or entry >= cd_len or len(chain) > cd_len // CDGUID_ENTRY:
            fail("custom-data chain out of shape")
        chain.append((link, entry))
        link = cd_at + entry + 8
    found = [(link, entry) for link, entry in chain if i32(header, cd_at + entry) == banner]
    if len(found) != 1 or len(chain) != cd_len // CDGUID_ENTRY:
        fail("the banner is not one item of the library's own custom data")
    banner_link, banner_entry = found[0]
    value_at = i32(header, cd_at + banner_entry + 4)
    data_at = segments["custdata"][0]
    value_size = custdata_size(header, data_at + value_at)

    # Unlink the banner's entry, then cut the three pieces out, last in the file first.
    put(header, banner_link, i32(header, cd_at + banner_entry + 8))
    cuts = sorted([(guid_at + banner, GUID_ENTRY), (data_at + value_at, value_size),
                   (cd_at + banner_entry, CDGUID_ENTRY)], reverse=True)

    def moved(offset, start, size):
        return offset - size if offset >= start + size else offset

    # Offsets that point into the three segments move up with what they point at.
    def remap_guid(offset):
        return offset if offset < 0 else moved(offset, banner, GUID_ENTRY)

    def remap_value(offset):
        return moved(offset, value_at, value_size)

    def remap_cdguid(offset):
        return offset if offset < 0 else moved(offset, banner_entry, CDGUID_ENTRY)

    put(header, 0x08, remap_guid(i32(header, 0x08)))  # the library's own GUID
    put(header, 0x40, remap_cdguid(i32(header, 0x40)))
    ti_at = segments["typeinfo"][0]
    for index in range(types):
        record = ti_at + i32(header, HEADER_SIZE + 4 * index)
        put(header, record + TYPEINFO_GUID, remap_guid(i32(header, record + TYPEINFO_GUID)))
        if i32(header, record + TYPEINFO_CUSTDATA) >= 0:
            fail("custom data on a type is not expected")
    imp_at, imp_len = segments["impinfo"]
    for entry in range(imp_at, imp_at + imp_len, 12):
        put(header, entry + 8, remap_guid(i32(header, entry + 8)))
    files_at, files_len = segments["impfiles"]
    at = files_at
    while at < files_at + files_len:
        put(header, at, remap_guid(i32(header, at)))
        name_length = struct.unpack_from("<H", header, at + 12)[0] >> 2
        at += (14 + name_length + 3) & ~3
    hash_at, hash_len = segments["guidhash"]
    for bucket in range(hash_at, hash_at + hash_len, 4):
        put(header, bucket, remap_guid(i32(header, bucket)))
    for entry in range(0, guid_len, GUID_ENTRY):
        put(header, guid_at + entry + 20, remap_guid(i32(header, guid_at + entry + 20)))
    for entry in range(0, cd_len, CDGUID_ENTRY):
        put(header, cd_at + entry, remap_guid(i32(header, cd_at + entry)))
        put(header, cd_at + entry + 4, remap_value(i32(header, cd_at + entry + 4)))
        put(header, cd_at + entry + 8, remap_cdguid(i32(header, cd_at + entry + 8)))
    ref_at, ref_len = segments["reftab"]
    if any(i32(header, ref_at + at + REFTAB_CUSTDATA) >= 0 for at in range(0, ref_len, REFTAB_ENTRY)):
        fail("custom data on an implemented type is not expected")

    # Segments keep their places relative to each other; those behind a cut move up.
    for name, (offset, length) in segments.items():
        if offset < 0:
            continue
        shift = sum(size for start, size in cuts if start < offset)
        inside = sum(size for start, size in cuts if offset <= start < offset + length)
        segments[name] = [offset - shift, length - inside]
    for index, name in enumerate(SEGMENTS):
        struct.pack_into("<ii", header, directory + 16 * index, *segments[name])
    for start, size in cuts:
        del header[start:start + size]
    return bytes(header)


def main():
    if len(sys.argv) != 3:
        fail("usage: trim_typelib.py IN.tlb OUT.tlb")
    with open(sys.argv[1], "rb") as source:
        data = source.read()
    result = trim(data)
    with open(sys.argv[2], "wb") as target:
        target.write(result)


if __name__ == "__main__":
    main()
