"""Checks the resources and version information of Torvane_VELMOR.DLL.

Usage: resources.py <DLL> <source dir> <i386|amd64>. Exits non-zero with a message for every fault found.
"""
import os
import struct
import sys

import pefile

LANGUAGE = 0x0409
RT_BITMAP, RT_STRING, RT_VERSION, RT_HTML = 2, 6, 16, 23
PALETTE = [
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
]
VERSION_STRINGS = [
    ("Comments", ""),
    ("CompanyName", ""),
    ("FileDescription", "Torvane_VELMOR Module"),
    ("FileVersion", "2, 1, 0, 2"),
    ("InternalName", "Torvane_VELMOR"),
    ("LegalCopyright", None),  # any text
    ("LegalTrademarks", ""),
    ("OLESelfRegister", ""),
    ("OriginalFilename", "Torvane_VELMOR.DLL"),
    ("PrivateBuild", ""),
    ("ProductName", "Torvane_VELMOR Module"),
    ("ProductVersion", "2, 1, 0, 2"),
    ("SpecialBuild", ""),
]


def resource_table(pe):
    """{(type, id): [(language, bytes)]} with string types as str."""
    table = {}
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        kind = str(type_entry.name) if type_entry.name is not None else type_entry.id
        for name_entry in type_entry.directory.entries:
            name = str(name_entry.name) if name_entry.name is not None else name_entry.id
            for language_entry in name_entry.directory.entries:
                data = language_entry.data.struct
                table.setdefault((kind, name), []).append(
                    (language_entry.id, pe.get_data(data.OffsetToData, data.Size)))
    return table


def version_strings(data):
    """The string entries of a VS_VERSIONINFO, read directly: (key, value length, value)."""
    def block(at):
        length, value_length, kind = struct.unpack_from("<HHH", data, at)
        key_end = at + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[at + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_bytes = value_length * 2 if kind == 1 else value_length
        children = (value_at + value_bytes + 3) & ~3
        return key, value_length, data[value_at:value_at + value_bytes], children, at + length

    def children(start, end):
        at = start
        while at < end:
            child = block(at)
            yield child
            at = (child[4] + 3) & ~3

    _, _, _, start, end = block(0)
    for key, _, _, first, last in children(start, end):
        if key == "StringFileInfo":
            for table_key, _, _, table_first, table_last in children(first, last):
                return table_key, [(k, n, v.decode("utf-16-le").rstrip("\0"))
                                   for k, n, v, _, _ in children(table_first, table_last)]
    return None, []


# The system kind the type library must declare: the one of the DLL's own clients.
SYSKINDS = {"i386": 1, "amd64": 3}  # SYS_WIN32, SYS_WIN64


def check(path, source, machine):
    faults = []
    pe = pefile.PE(path)
    table = resource_table(pe)
    tlb = os.path.join(os.path.dirname(path), "automation", "Torvane_VELMOR.tlb")
    with open(os.path.join(source, "resources", "Torvane_VELMOR.rgs"), "rb") as f:
        script = f.read()
    with open(os.path.join(source, "resources", "Torvane_VELMOR.htm"), "rb") as f:
        page_source = f.read()
    tlb_size = os.path.getsize(tlb) if os.path.exists(tlb) else 1596
    expected = {("REGISTRY", 103): 852, ("TYPELIB", 1): tlb_size, (RT_BITMAP, 101): 232,
                (RT_HTML, 102): 294, (RT_STRING, 7): 60, (RT_VERSION, 1): 908}
    if set(table) != set(expected):
        faults.append("resources are %s, expected %s" % (sorted(map(str, table)), sorted(map(str, expected))))
    for key, size in expected.items():
        entries = table.get(key, [])
        if len(entries) != 1 or entries[0][0] != LANGUAGE:
            faults.append("%s is filed under languages %s, expected only 0x0409"
                          % (key, [hex(l) for l, _ in entries]))
        elif len(entries[0][1]) != size:
            faults.append("%s holds %d bytes, expected %d" % (key, len(entries[0][1]), size))
    one = lambda key: table.get(key, [(0, b"")])[0][1]

    if one(("REGISTRY", 103)) != script:
        faults.append("REGISTRY 103 differs from resources/Torvane_VELMOR.rgs")
    if os.path.exists(tlb):
        with open(tlb, "rb") as f:
            if one(("TYPELIB", 1)) != f.read():
                faults.append("TYPELIB 1 differs from the compiled type library")
    library = one(("TYPELIB", 1))
    if library[:4] != b"MSFT" or len(library) < 24:
        faults.append("TYPELIB 1 is not a compiled type library")
    elif struct.unpack_from("<I", library, 0x14)[0] & 0xF != SYSKINDS[machine]:
        faults.append("TYPELIB 1 declares system kind %d, not %d" % (struct.unpack_from("<I", library, 0x14)[0] & 0xF,
                                                                     SYSKINDS[machine]))

    bitmap = one((RT_BITMAP, 101))
    if len(bitmap) == 232:
        header = struct.unpack_from("<IiiHHIIiiII", bitmap, 0)
        if header != (40, 16, 16, 1, 4, 0, 128, 0, 0, 0, 0):
            faults.append("bitmap header is %s" % (header,))
        colours = list(struct.unpack_from("<16I", bitmap, 40))
        if colours != PALETTE:
            faults.append("bitmap colour table is %s" % [hex(c) for c in colours])

    page = one((RT_HTML, 102))
    lines = page.split(b"\r\n")
    if page != page_source or len(lines) != 12 or lines[-1] != b"" or b"\n" in b"".join(lines):
        faults.append("page 102 is not the eleven CR LF lines of resources/Torvane_VELMOR.htm")
    else:
        frame = {1: b"<HTML>", 2: b"<BODY id=theBody>", 4: b"<BR>", 5: b"<BR>", 7: b"<BR>", 8: b"<BR>",
                 10: b"</BODY>", 11: b"</HTML>"}
        for number, text in frame.items():
            if lines[number - 1].upper().replace(b'"', b"") != text.upper():
                faults.append("page line %d is %r, expected %r" % (number, lines[number - 1], text))
        for number, colour in ((3, b"Red"), (6, b"Green"), (9, b"Blue")):
            line = lines[number - 1]
            call = b"window.external.OnClick(theBody, \"%s\");" % colour.lower()
            if not line.startswith(b"<BUTTON") or call not in line or b">" + colour + b"<" not in line:
                faults.append("page line %d is not the %s button: %r" % (number, colour, line))

    strings = one((RT_STRING, 7))
    values, at = [], 0
    while at + 2 <= len(strings):
        (length,) = struct.unpack_from("<H", strings, at)
        values.append(strings[at + 2:at + 2 + 2 * length].decode("utf-16-le"))
        at += 2 + 2 * length
    if values != [""] * 4 + ["Torvane_VELMOR"] + [""] * 11:
        faults.append("string block 7 holds %r" % values)

    fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
    if fixed is None:
        faults.append("no version information")
    else:
        want = dict(Signature=0xFEEF04BD, StrucVersion=0x00010000, FileVersionMS=0x00020001,
                    FileVersionLS=2, ProductVersionMS=0x00020001, ProductVersionLS=2,
                    FileFlagsMask=0x3F, FileFlags=0, FileOS=0x4, FileType=0x2, FileSubtype=0,
                    FileDateMS=0, FileDateLS=0)
        for field, value in want.items():
            if getattr(fixed, field) != value:
                faults.append("version %s is 0x%x, expected 0x%x" % (field, getattr(fixed, field), value))
    translations = [var.entry for info in getattr(pe, "FileInfo", []) for entry in info
                    if hasattr(entry, "Var") for var in entry.Var]
    translations = [{k: v.decode() if isinstance(v, bytes) else v for k, v in t.items()}
                    for t in translations]
    if translations != [{b"Translation": "0x0409 0x04b0"}]:
        faults.append("variable information is %r" % translations)

    table_key, entries = version_strings(one((RT_VERSION, 1)))
    if table_key != "040904b0":
        faults.append("string table key is %r" % table_key)
    if [k for k, _, _ in entries] != [k for k, _ in VERSION_STRINGS]:
        faults.append("version keys are %r" % [k for k, _, _ in entries])
    for (key, length, value), (_, want) in zip(entries, VERSION_STRINGS):
        if want is not None and value != want:
            faults.append("version %s is %r, expected %r" % (key, value, want))
        stored = len(value) + 1 if value else 0
        if length != stored:
            faults.append("version %s stored with value length %d, expected %d" % (key, length, stored))

    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    name = pe.get_string_at_rva(exports.struct.Name) if exports else None
    if name != b"Torvane_VELMOR.DLL":
        faults.append("export directory names %r" % name)
    return faults


def main():
    if len(sys.argv) < 4 or sys.argv[3] not in SYSKINDS:
        print("usage: resources.py <DLL> <source dir> <i386|amd64>", file=sys.stderr)
        return 2
    faults = check(sys.argv[1], sys.argv[2], sys.argv[3])
    for fault in faults:
        print("FAULT:", fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
