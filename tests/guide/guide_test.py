"""The README's "Changing it" guide, followed as a user follows it, on a copy of the sources.

Usage: guide_test.py SOURCE_DIR WORK_DIR

The sources of SOURCE_DIR are copied to WORK_DIR/copy (its build folder is kept from one run to
the next, so that a run builds only what changed), and every edit that the guide's sections
"Adding a method and calling it by name" and "Adding a class" show is made there:

    In `FILE`, after the line `LINE`:      (or before the line; the line matched without its
    In `FILE`, at the end:                  indentation, and only one line may match)
    Create `FILE`:

each followed by the code block that goes there (a paragraph that names no file keeps the one
named before it). Then the `cmake` lines of the sections' sh blocks run in the copy, and the
commands of their console blocks run once for each module of MODULES, each time in a fresh
registry, with that module in place of the one the guide names. What a command prints (its
standard output, then its standard error without the line of a hand-over to the other velmor)
must be what the guide shows under it, a line "..." standing for any lines; a command the guide
shows failing ("velmor COMMAND: ...") must exit with 1, any other with 0.
"""
import os
import re
import shutil
import subprocess
import sys
import time

SECTIONS = ["Adding a method and calling it by name", "Adding a class"]

# The modules the guide's commands run with, one line per build: the host module, the x64
# DLL, which the 64-bit velmor runs itself, and the 32-bit DLL, which it hands to the 32-bit
# one (build/host32/velmor).
MODULES = [
    "build/host/Torvane_VELMOR.so",
    "build/win64/Torvane_VELMOR.DLL",
    "build/win32/Torvane_VELMOR.DLL",
]
GUIDE_MODULE = MODULES[0]  # the module the guide's commands name

HAND_OVER = re.compile(r"^velmor: .* is (a 32-bit|an x64) Windows module; handing over to .*$")
FENCE = re.compile(r"^(\s*)```(\S*)\s*$")
FILE_NAMED = re.compile(r"(?:\b[Ii]n|\bCreate) `([^`]+)`")
CREATE = re.compile(r"\bCreate `([^`]+)`")
AT_LINE = re.compile(r"\b(after|before) the line `([^`]+)`")


class GuideError(Exception):
    pass


def sections(readme):
    """The text of each section of SECTIONS, as lines."""
    lines = readme.split("\n")
    found = {}
    for index, line in enumerate(lines):
        if line.startswith("### ") and line[4:].strip() in SECTIONS:
            end = index + 1
            while end < len(lines) and not lines[end].startswith(("### ", "## ")):
                end += 1
            found[line[4:].strip()] = lines[index + 1:end]
    missing = [name for name in SECTIONS if name not in found]
    if missing:
        raise GuideError("the README has no section %s" % ", ".join(repr(name) for name in missing))
    return [found[name] for name in SECTIONS]


def read_guide(readme):
    """The guide's edits (kind, file, anchor, lines), its build commands, each once, and its
    transcripts ([(command, expected lines)])."""
    edits, builds, transcripts = [], [], []
    for section in sections(readme):
        prose, current_file, at = [], None, 0
        while at < len(section):
            fence = FENCE.match(section[at])
            if not fence:
                prose.append(section[at])
                at += 1
                continue
            indent, language = fence.group(1), fence.group(2)
            block, at = [], at + 1
            while at < len(section) and section[at].strip() != "```":
                line = section[at]
                block.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
                at += 1
            at += 1
            text = " ".join(line.strip() for line in prose)
            prose = []
            if language == "sh":
                builds += [line for line in block if line.startswith("cmake ")]
            elif language == "console":
                for line in block:
                    if line.startswith("$ "):
                        transcripts.append((line[2:], []))
                    elif transcripts:
                        transcripts[-1][1].append(line)
            else:
                named = FILE_NAMED.search(text)
                current_file = named.group(1) if named else current_file
                if CREATE.search(text):
                    edits.append(("create", current_file, None, block))
                elif AT_LINE.search(text):
                    where, anchor = AT_LINE.search(text).groups()
                    edits.append((where, current_file, anchor, block))
                elif "at the end" in text:
                    edits.append(("end", current_file, None, block))
                else:
                    raise GuideError("a %s block whose paragraph says neither where nor which file: %r"
                                     % (language or "plain", text[-200:]))
                if current_file is None:
                    raise GuideError("an edit that names no file: %r" % text[-200:])
    if not edits or not builds or not transcripts:
        raise GuideError("the guide shows no edits, builds or commands")
    return edits, list(dict.fromkeys(builds)), transcripts


def apply_edit(copy, kind, name, anchor, block):
    path = os.path.join(copy, name)
    if kind == "create":
        if os.path.exists(path):
            raise GuideError("Create `%s`: it exists already" % name)
        with open(path, "w") as out:
            out.write("\n".join(block) + "\n")
        return
    if not os.path.exists(path):
        raise GuideError("In `%s`: no such file" % name)
    with open(path) as source:
        lines = source.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if kind == "end":
        lines += block
    else:
        matches = [i for i, line in enumerate(lines) if line.strip() == anchor.strip()]
        if len(matches) != 1:
            raise GuideError("In `%s`, %s the line `%s`: %d lines match" % (name, kind, anchor, len(matches)))
        at = matches[0] + (1 if kind == "after" else 0)
        lines[at:at] = block
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


def fresh_copy(source, copy):
    """The sources of `source` in `copy`; the copy's own build folder stays."""
    os.makedirs(copy, exist_ok=True)
    for entry in os.listdir(copy):
        if entry != "build":
            target = os.path.join(copy, entry)
            shutil.rmtree(target) if os.path.isdir(target) and not os.path.islink(target) else os.remove(target)
    for entry in os.listdir(source):
        if entry in ("build", ".git"):
            continue
        origin, target = os.path.join(source, entry), os.path.join(copy, entry)
        if os.path.isdir(origin) and not os.path.islink(origin):
            shutil.copytree(origin, target, symlinks=True)
        else:
            shutil.copy2(origin, target, follow_symlinks=False)


def matches(expected, actual):
    """Whether the lines `actual` are the lines `expected`, a line "..." standing for any."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[skip:]) for skip in range(len(actual) + 1))
    return bool(actual) and expected[0] == actual[0] and matches(expected[1:], actual[1:])


def run_transcripts(copy, home, module, transcripts):
    faults = []
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    environment = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    environment.pop("NO_COLOR", None)
    for command, expected in transcripts:
        command = command.replace(GUIDE_MODULE, module)
        run = subprocess.run(["bash", "-c", command], cwd=copy, env=environment, capture_output=True, text=True)
        printed = run.stdout.splitlines() + [line for line in run.stderr.splitlines() if not HAND_OVER.match(line)]
        failing = any(line.startswith("velmor ") for line in expected)
        verdict = "ok"
        if not matches(expected, printed) or run.returncode != (1 if failing else 0):
            verdict = "FAILED"
            faults.append("%s: exit %d, printed:\n  %s\nexpected:\n  %s" % (
                command, run.returncode, "\n  ".join(printed), "\n  ".join(expected)))
        print("  %s  $ %s" % (verdict, command))
    return faults


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: guide_test.py SOURCE_DIR WORK_DIR")
    source, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    copy = os.path.join(work, "copy")
    started = time.monotonic()
    try:
        with open(os.path.join(source, "README.md")) as readme:
            edits, builds, transcripts = read_guide(readme.read())
        fresh_copy(source, copy)
        for edit in edits:
            apply_edit(copy, *edit)
    except (GuideError, OSError) as error:
        print("guide: %s" % error)
        return 1
    print("guide: %d edits made on a copy of the sources in %s" % (len(edits), copy))

    environment = dict(os.environ)
    if "VELMOR_JOBS" in environment:
        environment["CMAKE_BUILD_PARALLEL_LEVEL"] = environment["VELMOR_JOBS"]
    for command in builds:
        begun = time.monotonic()
        log = os.path.join(work, "build.log")
        with open(log, "w") as out:
            built = subprocess.run(["bash", "-c", command], cwd=copy, env=environment, stdout=out,
                                   stderr=subprocess.STDOUT)
        print("guide: %.0f s  $ %s" % (time.monotonic() - begun, command))
        if built.returncode != 0:
            with open(log) as out:
                print(out.read()[-6000:])
            print("guide: the build failed")
            return 1

    faults = []
    for module in MODULES:
        print("guide: the commands with %s" % module)
        faults += run_transcripts(copy, os.path.join(work, "home"), module, transcripts)
    for fault in faults:
        print("guide: " + fault)
    runs = len(MODULES) * len(transcripts)
    print("guide: %.0f s in all" % (time.monotonic() - started))
    print("%d passed, %d failed" % (runs - len(faults), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
