"""Removes widl's banner from a compiled type library.

Usage: trim_typelib.py IN.tlb OUT.tlb

widl adds a custom-data item of its own to every library it writes, {DE77BA65-517C-11D1-
A2DA-0000F8773CE9}, a text naming widl and the compile time. The library we ship carries the
two items the interface compiler is known for (its version and the compile time, both VT_UI4)
and nothing else, so the banner's entry is unlinked from the library's custom data, and its
three pieces (the entry, its GUID and its text) are cut out of the file.

Cutting bytes moves whatever lies behind them, so every offset in the file that can point
behind a cut is found by walking the file's structure (the header, the type entries, the
import tables, the reference table, the hash chains, the custom-data chains and each type's
member block: function and variable records with their custom data, default values and
constants) and moved with what it points at. Everything else keeps widl's bytes and layout,
so a library compiled again gives the same bytes. A library without the banner is copied
unchanged. A file whose shape the walk does not know stops the build with a message naming
the structure and its offset.
"""
import struct
import sys
import uuid

BANNER = uuid.UUID("DE77BA65-517C-11D1-A2DA-0000F8773CE9")

HEADER_SIZE = 0x54
HAS_HELP_DLL = 0x100  # in the header's flags: a help-string DLL offset follows the header
SEGMENTS = ["typeinfo", "impinfo", "impfiles", "reftab", "guidhash", "guid", "namehash", "name",
            "string", "typdesc", "arraydesc", "custdata", "cdguids", "res0e", "res0f"]
TYPE_ENTRY = 100
GUID_ENTRY = 24  # GUID, hreftype, next in its hash chain
CD_ENTRY = 12  # GUID offset, value (or its offset), next
REF_ENTRY = 16  # implemented interface: hreftype, flags, custom data, next
IMPORT_ENTRY = 12  # flags, import file, the type's GUID offset or index
IMPORT_BY_GUID = 0x00010000
HAS_DEFAULTS = 0x1000  # in a function record's kind bits
FUNC_FIXED = 24
FUNC_CUSTDATA = 6  # optional fields: help context, help string, entry, two reserved,
FUNC_PARAM_CUSTDATA = 7  # help-string context, custom data, then one per parameter
PARAM_ENTRY = 12  # type, name, flags
PARAM_HAS_DEFAULT = 0x20
VAR_FIXED = 20
VAR_CUSTDATA = 3  # optional fields: help context, help string, reserved, custom data
VAR_CONST = 2
VT_UI4 = 19
VT_BSTR = 8


class Damaged(Exception):
    """A file whose shape the walk does not know: damaged, or not what widl writes."""


class Library:
    """The file's bytes, read with bounds checks, and its segment directory."""

    def __init__(self, data):
        self.data = bytearray(data)
        if self.data[:4] != b"MSFT":
            raise Damaged("not a compiled type library (no MSFT signature)")
        self.type_count = self.i32(0x20, "type library header")
        if not 0 <= self.type_count <= 0xFFFF:
            raise Damaged("type library header: absurd type count %d" % self.type_count)
        has_help_dll = self.i32(0x14, "type library header") & HAS_HELP_DLL
        self.directory = HEADER_SIZE + (4 if has_help_dll else 0) + 4 * self.type_count
        self.segments = {}
        for index, name in enumerate(SEGMENTS):
            at = self.directory + 16 * index
            offset, length = self.i32(at, "segment directory"), self.i32(at + 4, "segment directory")
            if offset != -1 and (offset < 0 or length < 0 or offset + length > len(self.data)):
                raise Damaged("segment directory at 0x%X: the %s segment runs past the end" % (at, name))
            self.segments[name] = (offset, length)

    def i32(self, at, what):
        if at < 0 or at + 4 > len(self.data):
            raise Damaged("%s at 0x%X runs past the end of the file" % (what, at))
        return struct.unpack_from("<i", self.data, at)[0]

    def u16(self, at, what):
        if at < 0 or at + 2 > len(self.data):
            raise Damaged("%s at 0x%X runs past the end of the file" % (what, at))
        return struct.unpack_from("<H", self.data, at)[0]

    def put(self, at, value):
        struct.pack_into("<i", self.data, at, value)

    def in_segment(self, name, offset, size, what):
        """The file position of `size` bytes at `offset` into segment `name`."""
        start, length = self.segments[name]
        if start < 0 or offset < 0 or offset + size > length:
            raise Damaged("%s at offset 0x%X is outside the %s segment" % (what, offset, name))
        return start + offset


class Offsets:
    """Every field of the file that holds an offset, found by walking the file's structure,
    by where it points: into a segment (its name) or into the file itself ("file")."""

    def __init__(self, library):
        self.lib = library
        self.fields = {}  # file position -> what it points into
        self.member_fields = set()  # those in member records, where 0 means none
        self.walk()

    def add(self, at, target):
        self.fields[at] = target

    def walk(self):
        lib = self.lib
        # The header: the library's GUID and custom data; the segment directory.
        self.add(0x08, "guid")
        self.add(0x40, "cdguids")
        for index, name in enumerate(SEGMENTS):
            if lib.segments[name][0] >= 0:
                self.add(lib.directory + 16 * index, "file")
        # The GUID table and its hash.
        guid_at, guid_len = lib.segments["guid"]
        for entry in range(0, max(guid_len, 0), GUID_ENTRY):
            self.add(guid_at + entry + 20, "guid")
        hash_at, hash_len = lib.segments["guidhash"]
        for bucket in range(hash_at, hash_at + max(hash_len, 0), 4):
            self.add(bucket, "guid")
        # Custom data: every entry's GUID, value and next.
        cd_at, cd_len = lib.segments["cdguids"]
        for entry in range(cd_at, cd_at + max(cd_len, 0), CD_ENTRY):
            self.add(entry, "guid")
            self.add(entry + 4, "custdata")
            self.add(entry + 8, "cdguids")
        # Imports: the GUIDs of the files and of the types taken by GUID.
        imp_at, imp_len = lib.segments["impinfo"]
        for entry in range(imp_at, imp_at + max(imp_len, 0), IMPORT_ENTRY):
            if lib.i32(entry, "import entry") & IMPORT_BY_GUID:
                self.add(entry + 8, "guid")
        files_at, files_len = lib.segments["impfiles"]
        at = files_at
        while files_len > 0 and at + 14 <= files_at + files_len:
            self.add(at, "guid")
            at += (14 + (lib.u16(at + 12, "import file") >> 2) + 3) & ~3
        # Implemented interfaces: their custom data.
        ref_at, ref_len = lib.segments["reftab"]
        for entry in range(ref_at, ref_at + max(ref_len, 0), REF_ENTRY):
            self.add(entry + 8, "cdguids")
        # Each type: its GUID, custom data, member block and the records in it.
        for index in range(lib.type_count):
            record = lib.in_segment("typeinfo", index * TYPE_ENTRY, TYPE_ENTRY, "type entry")
            self.add(record + 0x2C, "guid")
            self.add(record + 0x48, "cdguids")
            elements = lib.i32(record + 0x18, "type entry")
            funcs, variables = elements & 0xFFFF, (elements >> 16) & 0xFFFF
            # A type without members has no member block: its offset points at nothing, and
            # is left as widl wrote it.
            if funcs + variables:
                self.add(record + 0x04, "file")
                self.member_block(lib.i32(record + 0x04, "type entry"), funcs, variables)

    def member_block(self, block, funcs, variables):
        """A type's members: the records' length, the records, then per member its id, its
        name offset and its record offset (functions first)."""
        lib = self.lib
        records_len = lib.i32(block, "member block")
        records = block + 4
        count = funcs + variables
        index = records + records_len
        if records_len < 0 or index + 12 * count > len(lib.data):
            raise Damaged("member block at 0x%X runs past the end of the file" % block)
        for member in range(count):
            offset = lib.i32(index + 8 * count + 4 * member, "member index")
            if not 0 <= offset < records_len:
                raise Damaged("member index at 0x%X: record offset 0x%X lies past the records"
                              % (index, offset))
            if member < funcs:
                self.func_record(records + offset, index)
            else:
                self.var_record(records + offset, index)

    def member_field(self, at, target):
        self.member_fields.add(at)
        self.add(at, target)

    def func_record(self, start, end):
        lib = self.lib
        size = lib.i32(start, "function record") & 0xFFFF
        kind_bits = lib.i32(start + 16, "function record")
        params = lib.i32(start + 20, "function record") & 0xFFFF
        has_defaults = kind_bits & HAS_DEFAULTS
        param_bytes = params * (PARAM_ENTRY + (4 if has_defaults else 0))
        if size < FUNC_FIXED + param_bytes or start + size > end:
            raise Damaged("function record at 0x%X does not fit the member records" % start)
        optional = (size - FUNC_FIXED - param_bytes) // 4
        if optional > FUNC_CUSTDATA:
            self.member_field(start + FUNC_FIXED + 4 * FUNC_CUSTDATA, "cdguids")
        for param in range(params):
            if optional > FUNC_PARAM_CUSTDATA + param:
                self.member_field(start + FUNC_FIXED + 4 * (FUNC_PARAM_CUSTDATA + param), "cdguids")
        if has_defaults:
            # One per parameter, read only for the parameters flagged as having one.
            first_param = start + size - params * PARAM_ENTRY
            defaults = first_param - params * 4
            for param in range(params):
                if lib.i32(first_param + PARAM_ENTRY * param + 8, "parameter") & PARAM_HAS_DEFAULT:
                    self.member_field(defaults + 4 * param, "custdata")

    def var_record(self, start, end):
        lib = self.lib
        size = lib.i32(start, "variable record") & 0xFFFF
        if size < VAR_FIXED or start + size > end:
            raise Damaged("variable record at 0x%X does not fit the member records" % start)
        if lib.u16(start + 12, "variable record") & 0xF == VAR_CONST:
            self.member_field(start + 16, "custdata")
        if (size - VAR_FIXED) // 4 > VAR_CUSTDATA:
            self.member_field(start + VAR_FIXED + 4 * VAR_CUSTDATA, "cdguids")


def is_none(value, target, at, member_fields):
    """Whether an offset field's value points nowhere: -1, an inline value (negative) in
    place of a stored one, or 0 for custom data in a member record."""
    if value == -1:
        return True
    if target == "custdata" and value < 0:
        return True
    if target == "cdguids" and value == 0 and at in member_fields:
        return True
    return False


def stored_size(lib, value_at):
    """Bytes of one stored value in the custom-data segment, 4-aligned."""
    vt = lib.u16(value_at, "stored value")
    if vt == VT_BSTR:
        length = lib.i32(value_at + 2, "stored string")
        return (6 + (0 if length == -1 else length) + 3) & ~3
    if vt == VT_UI4:
        return 8
    raise Damaged("banner value at 0x%X of type %d" % (value_at, vt))


def moved(value, cuts, what):
    """`value` after the byte ranges `cuts` ((start, size), in the same addressing) are
    taken out: it moves up by every cut wholly before it."""
    for start, size in cuts:
        if start < value < start + size:
            raise Damaged("%s points into the banner" % what)
    return value - sum(size for start, size in cuts if start + size <= value)


def trim(data):
    lib = Library(data)
    guid_at, guid_len = lib.segments["guid"]
    banner_guid = None
    for entry in range(0, max(guid_len, 0), GUID_ENTRY):
        if uuid.UUID(bytes_le=bytes(lib.data[guid_at + entry:guid_at + entry + 16])) == BANNER:
            banner_guid = entry
    if banner_guid is None:
        return bytes(data)

    offsets = Offsets(lib)
    fields, member_fields = offsets.fields, offsets.member_fields

    # The banner is one item of the library's own custom data: find it in that chain.
    cd_at, cd_len = lib.segments["cdguids"]
    link, banner_entry, seen = 0x40, None, set()
    while True:
        entry = lib.i32(link, "custom-data entry")
        if entry == -1:
            break
        if entry in seen:
            raise Damaged("the library's custom-data chain runs in a circle")
        seen.add(entry)
        at = lib.in_segment("cdguids", entry, CD_ENTRY, "custom-data entry")
        if lib.i32(at, "custom-data entry") == banner_guid:
            banner_entry, banner_link = entry, link
            break
        link = at + 8
    if banner_entry is None:
        raise Damaged("the banner's GUID is there, but not in the library's custom data")
    entry_at = cd_at + banner_entry
    value = lib.i32(entry_at + 4, "custom-data entry")

    # Unlink the banner's entry from the library's chain and its GUID from its hash chain.
    lib.put(banner_link, lib.i32(entry_at + 8, "custom-data entry"))
    hash_at, hash_len = lib.segments["guidhash"]
    links = list(range(hash_at, hash_at + max(hash_len, 0), 4))
    links += [guid_at + entry + 20 for entry in range(0, guid_len, GUID_ENTRY)]
    for at in links:
        if lib.i32(at, "GUID hash chain") == banner_guid:
            lib.put(at, lib.i32(guid_at + banner_guid + 20, "GUID entry"))

    # Cut only what nothing else still names: another item may share the banner's GUID or
    # text.
    def named_elsewhere(target, offset, own):
        return any(t == target and at not in own and not is_none(lib.i32(at, "offset"), t, at, member_fields)
                   and lib.i32(at, "offset") == offset for at, t in fields.items())

    own = {entry_at, entry_at + 4, entry_at + 8}
    if named_elsewhere("cdguids", banner_entry, own):
        raise Damaged("the banner's custom-data entry is part of another chain too")
    cuts = {"cdguids": [(banner_entry, CD_ENTRY)], "guid": [], "custdata": []}
    if not named_elsewhere("guid", banner_guid, own):
        cuts["guid"].append((banner_guid, GUID_ENTRY))
    if value >= 0 and not named_elsewhere("custdata", value, own):
        data_at = lib.segments["custdata"][0]
        cuts["custdata"].append((value, stored_size(lib, data_at + value)))
    file_cuts = sorted((lib.segments[name][0] + start, size) for name, pieces in cuts.items()
                       for start, size in pieces)

    # Every offset moves with what it points at; the fields inside the cut pieces go with them.
    for at, target in fields.items():
        if any(start <= at < start + size for start, size in file_cuts):
            continue
        current = lib.i32(at, "offset")
        if is_none(current, target, at, member_fields):
            continue
        pieces = file_cuts if target == "file" else cuts.get(target, [])
        lib.put(at, moved(current, pieces, "the offset at 0x%X" % at))
    for index, name in enumerate(SEGMENTS):
        start, length = lib.segments[name]
        if start < 0:
            continue
        taken = sum(size for at, size in file_cuts if start <= at < start + length)
        lib.put(lib.directory + 16 * index + 4, length - taken)
    for start, size in reversed(file_cuts):
        del lib.data[start:start + size]
    return bytes(lib.data)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: trim_typelib.py IN.tlb OUT.tlb")
    with open(sys.argv[1], "rb") as source:
        data = source.read()
    try:
        result = trim(data)
    except Damaged as error:
        sys.exit("trim_typelib: %s: %s" % (sys.argv[1], error))
    with open(sys.argv[2], "wb") as target:
        target.write(result)


if __name__ == "__main__":
    main()
