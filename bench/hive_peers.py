#!/usr/bin/python3
"""The hive file beside chntpw's reged, in one run: import of generated .reg text at two
sizes (time ratio and peak memory), hive sizes, many subkeys under one key, a one-value
change in a large hive, and a full export. Prints each figure and the ratios.

usage: bench/hive_peers.py [--velmor build/host/velmor] [--small 100000] [--large 1000000] [--edits-only]

reged's own import of the small text is slow (minutes at 100,000 keys): the run takes a while.
--edits-only measures only the edits of one value (in a hive of --small keys and in one of
about 100 MB), where reged edits a copy of our own hive, so no reged import is needed.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

PREFIX = 'HKEY_CURRENT_USER'


def generate(path, keys, parents=1000):
    """`keys` keys spread evenly over `parents` parents, three values each."""
    per_parent = max(1, keys // parents)
    with open(path, 'w', encoding='utf-8', newline='\r\n') as out:
        out.write('Windows Registry Editor Version 5.00\n\n')
        made = 0
        p = 0
        while made < keys:
            out.write('[%s\\Software\\Bench\\Parent%04d]\n\n' % (PREFIX, p))
            for c in range(min(per_parent, keys - made)):
                out.write('[%s\\Software\\Bench\\Parent%04d\\Key%07d]\n' % (PREFIX, p, made))
                out.write('@="value of key %d"\n' % made)
                out.write('"Number"=dword:%08x\n' % made)
                out.write('"Bytes"=hex:%02x,01,02,03,04,05,06,07\n\n' % (made & 0xFF))
                made += 1
            p += 1


def run(command, stdout=subprocess.DEVNULL, ok=(0,)):
    """Runs a command; its wall time in seconds and peak resident memory in MiB."""
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.monotonic() - start
    err = child.stderr.read().decode(errors='replace')
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) not in ok:
        sys.exit('failed: %s\n%s' % (' '.join(command), err))
    return elapsed, usage.ru_maxrss / 1024


def best(times, command, **kw):
    return min(run(command, **kw)[0] for _ in range(times))


def empty_hive_for_reged(velmor, folder):
    """reged edits hives but does not make them: an empty one, written by us, with nothing
    below its root."""
    path = os.path.join(folder, 'reged-empty.hiv')
    ours = os.path.join(folder, 'seed.hiv')
    # A hive of ours has the stored roots below its root; libhivex strips them to a bare root.
    shutil.copy(ours, path)
    subprocess.run(['/usr/bin/python3', '-c', '''
import hivex, sys
h = hivex.Hivex(sys.argv[1], write=True)
for c in h.node_children(h.root()):
    h.node_delete_child(c)
h.commit(None)
''', path], check=True)
    return path


def reged_import(hive, reg):
    return ['reged', '-I', '-C', hive, PREFIX, reg]


# reged -I exits with 2 when it saved a changed hive.
REGED_IMPORT_OK = (0, 2)


def edit_beside_reged(velmor, folder, keys, label):
    """One value changed in a hive of `keys` keys made by velmor: the whole command (load,
    change, save) beside reged making the same change in a copy of the same file. Our hive
    keeps the stored roots one level below its root, so reged is given the path one level
    deeper."""
    reg = os.path.join(folder, 'edit-%d.reg' % keys)
    generate(reg, keys)
    ours = os.path.join(folder, 'edit-%d.hiv' % keys)
    run([velmor, 'reg', 'import', '--registry', ours, reg])
    theirs = os.path.join(folder, 'edit-%d-reged.hiv' % keys)
    shutil.copy(ours, theirs)
    key = 'Software\\Bench\\Parent0050\\Key0005000'
    change = os.path.join(folder, 'edit-change.reg')
    with open(change, 'w') as f:
        f.write('Windows Registry Editor Version 5.00\n\n[%s\\%s]\n"Number"=dword:12345678\n' % (PREFIX, key))
    change_reged = os.path.join(folder, 'edit-change-reged.reg')
    with open(change_reged, 'w') as f:
        f.write('Windows Registry Editor Version 5.00\n\n[%s\\%s\\%s]\n"Number"=dword:12345678\n' %
                (PREFIX, PREFIX, key))
    ours_time = best(5, [velmor, 'reg', 'import', '--registry', ours, change])
    theirs_time = best(5, reged_import(theirs, change_reged), ok=REGED_IMPORT_OK)
    print('one value changed in %s (%.1f MiB): velmor %.3f s, reged %.3f s: %.2fx (target at most 3x)' %
          (label, os.path.getsize(ours) / 2**20, ours_time, theirs_time, ours_time / theirs_time))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--velmor', default='build/host/velmor')
    parser.add_argument('--small', type=int, default=100000)
    parser.add_argument('--large', type=int, default=1000000)
    parser.add_argument('--edits-only', action='store_true')
    args = parser.parse_args()
    velmor = os.path.abspath(args.velmor)
    folder = tempfile.mkdtemp(prefix='velmor-hive-bench-')
    if args.edits_only:
        try:
            edit_beside_reged(velmor, folder, args.small, 'a %d-key hive' % args.small)
            # About 100 MB: 3.7 keys a KiB of hive in this shape.
            edit_beside_reged(velmor, folder, 370000, 'a 100 MB hive')
        finally:
            shutil.rmtree(folder)
        return
    try:
        # A seed hive of ours: the fresh registry, saved once.
        seed = os.path.join(folder, 'seed.hiv')
        first = os.path.join(folder, 'first.reg')
        with open(first, 'w') as f:
            f.write('Windows Registry Editor Version 5.00\n\n[%s\\Software]\n' % PREFIX)
        run([velmor, 'reg', 'import', '--registry', seed, first])
        empty = empty_hive_for_reged(velmor, folder)

        figures = {}
        for n in (args.small, args.large):
            reg = os.path.join(folder, 'keys-%d.reg' % n)
            generate(reg, n)
            hive = os.path.join(folder, 'velmor-%d.hiv' % n)
            elapsed, rss = run([velmor, 'reg', 'import', '--registry', hive, reg])
            figures[n] = (elapsed, rss, os.path.getsize(hive))
            print('velmor import %8d keys: %7.2f s, peak %6.0f MiB, hive %6.1f MiB' %
                  (n, elapsed, rss, os.path.getsize(hive) / 2**20))
        ratio = figures[args.large][0] / figures[args.small][0]
        print('import time %d / %d keys: %.2fx (target at most %.0fx); peak memory at %d: %.0f MiB (target 1024)' %
              (args.large, args.small, ratio, 1.1 * args.large / args.small, args.large, figures[args.large][1]))

        # Hive size beside reged's, from the same text.
        n = args.small
        reg = os.path.join(folder, 'keys-%d.reg' % n)
        reged_hive = os.path.join(folder, 'reged-%d.hiv' % n)
        shutil.copy(empty, reged_hive)
        reged_time, _ = run(reged_import(reged_hive, reg), ok=REGED_IMPORT_OK)
        ours = figures[n][2]
        theirs = os.path.getsize(reged_hive)
        print('hive size at %d keys: velmor %.1f MiB, reged -I %.1f MiB (%.1f s): %.2fx (target at most 1.3x)' %
              (n, ours / 2**20, theirs / 2**20, reged_time, ours / theirs))

        # Many subkeys under one key.
        wide = os.path.join(folder, 'wide.reg')
        generate(wide, 20000, parents=1)
        wide_hive = os.path.join(folder, 'wide.hiv')
        elapsed, _ = run([velmor, 'reg', 'import', '--registry', wide_hive, wide])
        print('20000 subkeys under one key: import %.2f s (parse, apply and write), hive %.1f MiB (target under 16)' %
              (elapsed, os.path.getsize(wide_hive) / 2**20))

        # One value changed in the large hive.
        change = os.path.join(folder, 'change.reg')
        with open(change, 'w') as f:
            f.write('Windows Registry Editor Version 5.00\n\n[%s\\Software\\Bench\\Parent0050\\Key0005000]\n'
                    '"Number"=dword:12345678\n' % PREFIX)
        ours_hive = os.path.join(folder, 'velmor-%d.hiv' % n)
        ours_time = best(3, [velmor, 'reg', 'import', '--registry', ours_hive, change])
        theirs_time = best(3, reged_import(reged_hive, change), ok=REGED_IMPORT_OK)
        print('one value changed in a %d-key hive: velmor %.3f s, reged %.3f s: %.2fx (target at most 3x)' %
              (n, ours_time, theirs_time, ours_time / theirs_time))

        # Export of the whole hive.
        out = os.path.join(folder, 'export.reg')
        ours_time = best(3, [velmor, 'reg', 'export', '--registry', ours_hive])
        theirs_time = best(3, ['reged', '-x', reged_hive, PREFIX, '\\', out])
        print('export of a %d-key hive: velmor %.3f s, reged -x %.3f s: %.2fx (target under 1x)' %
              (n, ours_time, theirs_time, ours_time / theirs_time))
    finally:
        shutil.rmtree(folder)


if __name__ == '__main__':
    main()
