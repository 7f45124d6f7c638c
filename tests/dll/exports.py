"""Checks the export table and the imports of Torvane_VELMOR.DLL.

Usage: exports.py <DLL> <source dir> <i386|amd64>. Exits non-zero with a message for every fault found.
"""
import sys

import pefile

EXPECTED_NAME = b"Torvane_VELMOR.DLL"
# Alphabetical, from ordinal 1: what the COM runtime and registration tools look up.
EXPECTED_EXPORTS = [
    (1, b"DllCanUnloadNow"),
    (2, b"DllGetClassObject"),
    (3, b"DllRegisterServer"),
    (4, b"DllUnregisterServer"),
]
# The runtime is linked in statically; what remains are DLLs every Windows has.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "advapi32.dll", "ole32.dll", "oleaut32.dll", "msvcrt.dll"}
# Found by name at run time instead, so that the DLL loads where it is missing.
LATE_BOUND = {b"UnRegisterTypeLib"}


# The machine each build targets, with the optional header's kind: PE32 or PE32+.
MACHINES = {"i386": ("IMAGE_FILE_MACHINE_I386", 0x10B), "amd64": ("IMAGE_FILE_MACHINE_AMD64", 0x20B)}


def check(path, machine):
    faults = []
    try:
        pe = pefile.PE(path)
    except (OSError, pefile.PEFormatError) as error:
        return ["cannot read %s as a PE file: %s" % (path, error)]
    machine_name, magic = MACHINES[machine]
    if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE[machine_name]:
        faults.append("machine is 0x%04x, not %s" % (pe.FILE_HEADER.Machine, machine))
    if pe.OPTIONAL_HEADER.Magic != magic:
        faults.append("optional header is of kind 0x%x, not 0x%x" % (pe.OPTIONAL_HEADER.Magic, magic))
    if not pe.is_dll():
        faults.append("the file is not a DLL")

    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    if exports is None:
        faults.append("no export directory")
    else:
        name = pe.get_string_at_rva(exports.struct.Name)
        if name != EXPECTED_NAME:
            faults.append("export directory names %r, not %r" % (name, EXPECTED_NAME))
        if exports.struct.Base != 1:
            faults.append("ordinal base is %d, not 1" % exports.struct.Base)
        found = sorted((symbol.ordinal, symbol.name) for symbol in exports.symbols)
        if found != EXPECTED_EXPORTS:
            faults.append("exports are %r, expected %r" % (found, EXPECTED_EXPORTS))
        for symbol in exports.symbols:
            if symbol.forwarder is not None:
                faults.append("%r is forwarded to %r" % (symbol.name, symbol.forwarder))

    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        dll = entry.dll.decode("ascii", "replace")
        if dll.lower() not in SYSTEM_DLLS:
            faults.append("imports from %s, which is not a system DLL" % dll)
        for imported in entry.imports:
            if imported.name in LATE_BOUND:
                faults.append("imports %s from %s at load time" % (imported.name.decode(), dll))
    return faults


def main():
    if len(sys.argv) < 4 or sys.argv[3] not in MACHINES:
        print("usage: exports.py <DLL> <source dir> <i386|amd64>", file=sys.stderr)
        return 2
    faults = check(sys.argv[1], sys.argv[3])
    for fault in faults:
        print("FAIL: " + fault, file=sys.stderr)
    if not faults:
        print("exports and imports of %s are as expected" % sys.argv[1])
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
