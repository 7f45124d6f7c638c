"""Checks Torvane_VELMOR.DLL with a second outside reader, llvm-readobj: the machine, the
DLL flag, the exports by name and ordinal, and imports from system DLLs only.

Usage: readobj.py <DLL> <source dir> <i386|amd64>, with llvm-readobj in VELMOR_READOBJ.
Exits non-zero with a message for every fault found.
"""
import os
import re
import subprocess
import sys

MACHINES = {"i386": "IMAGE_FILE_MACHINE_I386", "amd64": "IMAGE_FILE_MACHINE_AMD64"}
EXPORTS = [(1, "DllCanUnloadNow"), (2, "DllGetClassObject"), (3, "DllRegisterServer"), (4, "DllUnregisterServer")]
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "advapi32.dll", "ole32.dll", "oleaut32.dll", "msvcrt.dll"}


def check(path, machine):
    listing = subprocess.run([os.environ["VELMOR_READOBJ"], "--file-headers", "--coff-exports", "--coff-imports",
                              path], capture_output=True, text=True)
    if listing.returncode != 0:
        return ["llvm-readobj cannot read %s: %s" % (path, listing.stderr.strip())]
    text = listing.stdout
    faults = []
    found = re.search(r"^\s*Machine: (\S+)", text, re.M)
    if not found or found.group(1) != MACHINES[machine]:
        faults.append("machine is %s, not %s" % (found.group(1) if found else "missing", MACHINES[machine]))
    if "IMAGE_FILE_DLL (0x2000)" not in text:
        faults.append("the file is not flagged as a DLL")
    exports = sorted((int(ordinal), name) for ordinal, name in
                     re.findall(r"Export \{\s*Ordinal: (\d+)\s*Name: (\S+)", text))
    if exports != EXPORTS:
        faults.append("exports are %r, expected %r" % (exports, EXPORTS))
    imported = re.findall(r"Import \{\s*Name: (\S+)", text)
    if not imported:
        faults.append("imports nothing")
    for dll in imported:
        if dll.lower() not in SYSTEM_DLLS:
            faults.append("imports from %s, which is not a system DLL" % dll)
    return faults


def main():
    if len(sys.argv) < 4 or sys.argv[3] not in MACHINES or "VELMOR_READOBJ" not in os.environ:
        print("usage: VELMOR_READOBJ=<llvm-readobj> readobj.py <DLL> <source dir> <i386|amd64>", file=sys.stderr)
        return 2
    faults = check(sys.argv[1], sys.argv[3])
    for fault in faults:
        print("FAIL: " + fault, file=sys.stderr)
    if not faults:
        print("llvm-readobj reads %s as expected" % sys.argv[1])
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
