#!/usr/bin/python3
"""Reads in proportion, beside reglookup and chntpw's reged, in one run:

  - a one-key `reg query --hive` of a hive shaped like a Windows SYSTEM hive (about 15 MB;
    --system takes a real one) and of a hive of --keys keys, beside `reglookup -p` on the
    same file: time ratio (target at most 0.5x) and peak memory (target under 64 MiB);
  - `list` on a registry of --keys keys (target under 0.5 s);
  - `reg export` of the --keys hive, peak memory beside `reged -x` (target at most reged's);
  - `register` of the host module into the registry of --keys keys beside an empty one
    (target at most 2x).

Each figure is the median of --runs runs; the ratios are taken run by run, the two commands
run in turn, so that a machine whose speed drifts does not tilt them.

usage: bench/hive_reads.py [--velmor build/host/velmor] [--keys 1000000] [--system HIVE] [--runs 5]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hive_peers import generate  # noqa: E402
from hive_peers import run as spawn  # noqa: E402


def run(command, **kw):
    """A command's wall time in seconds and peak memory in MiB. The peak is GNU time's: a child
    forked from this Python process would count the parent's pages it started with."""
    with tempfile.NamedTemporaryFile(mode='r') as peak:
        elapsed, _ = spawn(['/usr/bin/time', '-f', '%M', '-o', peak.name] + command, **kw)
        return elapsed, int(peak.read().split()[-1]) / 1024


def paired(runs, ours, theirs, **kw):
    """Both commands `runs` times in turn: the medians of their times, of their peak memory,
    and of the ratio of their times run by run."""
    times, peaks, ratios = ([], []), ([], []), []
    for _ in range(runs):
        a, ma = run(ours, **kw)
        b, mb = run(theirs, **kw)
        times[0].append(a), times[1].append(b)
        peaks[0].append(ma), peaks[1].append(mb)
        ratios.append(a / b)
    m = statistics.median
    return (m(times[0]), m(times[1])), (m(peaks[0]), m(peaks[1])), m(ratios)


def system_shaped(velmor, folder):
    """A hive shaped like a SYSTEM hive, about 15 MB: services with parameters, and the key
    queried, ControlSet001\\Services\\Svc15000\\Parameters."""
    reg = os.path.join(folder, 'system.reg')
    with open(reg, 'w', encoding='utf-8') as out:
        out.write('Windows Registry Editor Version 5.00\n\n')
        for top in ('ControlSet001', 'ControlSet001\\Control', 'ControlSet001\\Services'):
            out.write('[HKEY_LOCAL_MACHINE\\SYSTEM\\%s]\n\n' % top)
        for i in range(26000):
            key = 'HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\Svc%05d' % i
            out.write('[%s]\n"DisplayName"="Service %d"\n"ImagePath"="\\\\SystemRoot\\\\System32\\\\drivers\\\\svc%d.sys"\n'
                      '"Start"=dword:00000003\n"Type"=dword:00000001\n\n' % (key, i, i))
            out.write('[%s\\Parameters]\n"Setting"=hex:%s\n\n' % (key, ','.join(['%02x' % (i & 0xFF)] * 64)))
    hive = os.path.join(folder, 'SYSTEM')
    run([velmor, 'reg', 'import', '--hive', hive, reg])
    return hive, 'ControlSet001\\Services\\Svc15000\\Parameters'


def registry_of(velmor, folder, keys, name):
    """velmor's own registry holding `keys` keys below HKCU\\Software\\Bench, and the same as a
    hive file of its own, its keys below Bench at its root."""
    reg = os.path.join(folder, name + '.reg')
    generate(reg, keys)
    own = os.path.join(folder, name + '.hiv')
    run([velmor, 'reg', 'import', '--registry', own, reg])
    alone = reg + '.hive'
    with open(reg, encoding='utf-8') as src, open(alone, 'w', encoding='utf-8') as dst:
        for line in src:
            dst.write(line.replace('HKEY_CURRENT_USER\\Software\\', 'HKEY_LOCAL_MACHINE\\bench\\'))
    hive = os.path.join(folder, 'bench')
    run([velmor, 'reg', 'import', '--hive', hive, alone])
    os.remove(reg)
    os.remove(alone)
    return own, hive


def query_beside_reglookup(velmor, runs, hive, key, label):
    (ours, theirs), (peak, theirPeak), ratio = paired(
        runs, [velmor, 'reg', 'query', '--hive', hive, key], ['reglookup', '-p', '/' + key.replace('\\', '/'), hive])
    print('one-key query of %s (%.1f MiB): velmor %.3f s %.0f MiB, reglookup -p %.3f s %.0f MiB: %.2fx '
          '(target at most 0.5x, under 64 MiB)' %
          (label, os.path.getsize(hive) / 2**20, ours, peak, theirs, theirPeak, ratio))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--velmor', default='build/host/velmor')
    parser.add_argument('--keys', type=int, default=1000000)
    parser.add_argument('--system', help='a real SYSTEM hive to query instead of a SYSTEM-shaped one')
    parser.add_argument('--runs', type=int, default=5)
    args = parser.parse_args()
    velmor = os.path.abspath(args.velmor)
    folder = tempfile.mkdtemp(prefix='velmor-reads-bench-')
    try:
        if args.system:
            system, key = args.system, 'Select'
        else:
            system, key = system_shaped(velmor, folder)
        query_beside_reglookup(velmor, args.runs, system, key, 'a SYSTEM hive')

        own, hive = registry_of(velmor, folder, args.keys, 'large')
        query_beside_reglookup(velmor, args.runs, hive, 'Bench\\Parent0050\\Key%07d' % (args.keys // 20),
                               'a %d-key hive' % args.keys)

        times = [run([velmor, 'list', '--registry', own])[0] for _ in range(args.runs)]
        print('list on a %d-key registry: %.3f s (target under 0.5 s)' % (args.keys, statistics.median(times)))

        out = os.path.join(folder, 'reged.reg')
        _, (peak, theirPeak), _ = paired(
            min(args.runs, 3), [velmor, 'reg', 'export', '--hive', hive],
            ['reged', '-x', hive, 'HKEY_LOCAL_MACHINE\\bench', '\\', out])
        print('export of %d keys: peak velmor %.0f MiB, reged -x %.0f MiB: %.2fx (target at most 1x)' %
              (args.keys, peak, theirPeak, peak / theirPeak))

        # The module registered into each registry and taken out again between runs, so that
        # every timed registration writes the same keys.
        empty = os.path.join(folder, 'empty.hiv')
        run([velmor, 'reg', 'add', '--registry', empty, 'HKCU\\Software'])
        ratios, large, small = [], [], []
        for _ in range(args.runs):
            a, _ = run([velmor, 'register', '--quiet', '--registry', own])
            run([velmor, 'unregister', '--quiet', '--registry', own])
            b, _ = run([velmor, 'register', '--quiet', '--registry', empty])
            run([velmor, 'unregister', '--quiet', '--registry', empty])
            large.append(a), small.append(b), ratios.append(a / b)
        print('register into a %d-key registry %.3f s, into an empty one %.3f s: %.2fx (target at most 2x)' %
              (args.keys, statistics.median(large), statistics.median(small), statistics.median(ratios)))
    finally:
        shutil.rmtree(folder)


if __name__ == '__main__':
    main()
