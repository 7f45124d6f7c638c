"""Checks Torvane_VELMOR.DLL as a file: fixed time stamps, section flags, size and leanness.

Usage: artefact.py <DLL> <source dir> <i386|amd64>, with the build's time stamp in
SOURCE_DATE_EPOCH and the toolchain's objdump in VELMOR_OBJDUMP.
Exits non-zero with a message for every fault found.
"""
import os
import re
import subprocess
import sys

import pefile

# What a Windows linker gives each section; the resource section is read-only data.
SECTION_FLAGS = {
    b".text": 0x60000020,
    b".data": 0xC0000040,
    b".rdata": 0x40000040,
    b".edata": 0x40000040,
    b".idata": 0xC0000040,
    b".rsrc": 0x40000040,
    b".bss": 0xC0000080,
    b".reloc": 0x42000040,
}
# The x64 function table and its unwind information, which the x64 calling convention
# requires of every function that calls another (Windows walks stacks by it).
FUNCTION_TABLE = {b".pdata": 0x40000040, b".xdata": 0x40000040}
# Exception tables and thread-local storage the server does not use; on 32-bit x86 the
# function table too.
UNWANTED_SECTIONS = {b".eh_frame", b".eh_fram", b".gcc_except_table", b".tls", b".CRT"}
MAX_SIZE = 32 * 1024


def stamps(pe):
    """(where, value) of every time stamp in the file."""
    yield "file header", pe.FILE_HEADER.TimeDateStamp
    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    if exports is not None:
        yield "export directory", exports.struct.TimeDateStamp
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        yield "debug directory", entry.struct.TimeDateStamp
    pending = [("", getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None))]
    while pending:
        path, directory = pending.pop()
        if directory is None:
            continue
        yield ("resource directory " + path).rstrip(), directory.struct.TimeDateStamp
        for entry in directory.entries:
            name = str(entry.name) if entry.name is not None else str(entry.id)
            pending.append(((path + "/" if path else "") + name, getattr(entry, "directory", None)))


def thread_block_reads(path):
    """Instructions of the x64 DLL that address memory through %gs, where x64 Windows keeps
    the thread block: the DLL runs on threads that may not have one on Linux."""
    listing = subprocess.run([os.environ["VELMOR_OBJDUMP"], "-d", path], check=True, capture_output=True,
                             text=True).stdout
    return [line.strip() for line in listing.splitlines() if re.search(r"%gs:", line)]


def check(path, epoch, machine):
    faults = []
    expected = {**SECTION_FLAGS, **FUNCTION_TABLE} if machine == "amd64" else SECTION_FLAGS
    unwanted = UNWANTED_SECTIONS if machine == "amd64" else UNWANTED_SECTIONS | set(FUNCTION_TABLE)
    try:
        pe = pefile.PE(path)
    except (OSError, pefile.PEFormatError) as error:
        return ["cannot read %s as a PE file: %s" % (path, error)]

    for where, value in stamps(pe):
        if value != epoch:
            faults.append("%s is stamped %d, not the build's %d" % (where, value, epoch))
    if not pe.verify_checksum():
        faults.append("checksum 0x%x is wrong (0x%x)" % (pe.OPTIONAL_HEADER.CheckSum, pe.generate_checksum()))

    for section in pe.sections:
        name = section.Name.rstrip(b"\0")
        if name in unwanted:
            faults.append("carries a %s section" % name.decode())
        elif name not in expected:
            faults.append("carries an unexpected %s section" % name.decode())
        elif section.Characteristics != expected[name]:
            faults.append("%s has flags 0x%08x, not 0x%08x" % (name.decode(), section.Characteristics,
                                                               expected[name]))
    names = {section.Name.rstrip(b"\0") for section in pe.sections}
    if machine == "amd64":
        for name in sorted(set(FUNCTION_TABLE) - names):
            faults.append("has no %s section: Windows could not walk the stack through it" % name.decode())
        for line in thread_block_reads(path):
            faults.append("reads the thread block: %s" % line)
    if hasattr(pe, "DIRECTORY_ENTRY_TLS"):
        faults.append("has a TLS directory (and callbacks the server does not need)")
    size = len(pe.__data__)
    if size > MAX_SIZE:
        faults.append("is %d bytes, more than %d" % (size, MAX_SIZE))
    return faults


def main():
    if len(sys.argv) < 4 or "SOURCE_DATE_EPOCH" not in os.environ:
        print("usage: SOURCE_DATE_EPOCH=<seconds> artefact.py <DLL> <source dir> <i386|amd64>", file=sys.stderr)
        return 2
    faults = check(sys.argv[1], int(os.environ["SOURCE_DATE_EPOCH"]), sys.argv[3])
    for fault in faults:
        print("FAIL: " + fault, file=sys.stderr)
    if not faults:
        print("%s is stamped, flagged and sized as expected" % sys.argv[1])
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
