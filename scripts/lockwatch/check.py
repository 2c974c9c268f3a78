# Reads the reports of scripts/lockwatch/lockwatch.cpp and fails on every one whose held locks
# include one taken in toolkit code: a lock of the toolkit's own (or its held-back log lines, kind
# h) held while its logger or caller code runs. Locks the tests themselves hold, and the C++ runtime's, are counted and set aside.
#   python3 scripts/lockwatch/check.py REPORT BUILD_DIR
# Toolkit code is what the toolkit's libraries define: the shared ones (libvornic_*.so) and the
# functions defined in its static ones (libvornic_*.a). The service's own locks are its own: it
# runs the toolkit, and its tests are run for what they make the toolkit do.
import bisect
import os
import re
import subprocess
import sys


def nm(path, *flags):
    return subprocess.run(['nm', '--defined-only', *flags, path], capture_output=True, text=True).stdout


def toolkit_libraries(build):
    found = []
    for top in ('vornic',):
        for folder, _, files in os.walk(os.path.join(build, top)):
            for name in files:
                if re.match(r'libvornic_.*\.(a|so)$', name):
                    found.append(os.path.join(folder, name))
    return found


def toolkit_functions(libraries):
    names = set()
    for library in libraries:
        for line in nm(library).splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in 'tTwW':
                names.add(parts[2])
    return names


symbol_tables = {}


def function_at(path, offset):
    if path not in symbol_tables:
        addresses, names = [], []
        for line in nm(path, '-n').splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in 'tTwWiu':
                try:
                    addresses.append(int(parts[0], 16))
                    names.append(parts[2])
                except ValueError:
                    pass
        symbol_tables[path] = (addresses, names)
    addresses, names = symbol_tables[path]
    i = bisect.bisect_right(addresses, offset) - 1
    return names[i] if i >= 0 else None


def demangle(names):
    if not names:
        return []
    out = subprocess.run(['c++filt'], input='\n'.join(names), capture_output=True, text=True).stdout
    return out.splitlines()


def place(location, build):
    """(file, function) of a 'file+0xoffset(name)' location, or (None, None)."""
    m = re.match(r'(\S+?)\+0x([0-9a-f]+)', location)
    if not m:
        return None, None
    path = m.group(1)
    if not path.startswith('/'):
        path = os.path.join(build, path)
    if not os.path.exists(path):
        return path, None
    return path, function_at(path, int(m.group(2), 16))


def main():
    report_path, build = sys.argv[1], sys.argv[2]
    toolkit = toolkit_functions(toolkit_libraries(build))
    text = open(report_path, errors='replace').read() if os.path.exists(report_path) else ''
    reports = text.split('=== ')[1:]
    faults = {}
    set_aside = 0
    for report in reports:
        lines = report.split('\n')
        what = re.sub(r' from \S+ pid \d+$', '', lines[0])
        held, toolkit_held = [], False
        for line in lines[1:]:
            m = re.match(r'\s+held (\w) \S+ taken at (\S+)', line)
            if not m:
                continue
            path, function = place(m.group(2), build)
            ours = function is not None and (function in toolkit or
                                             re.search(r'/lib(vornic_\w+)\.so$', path or '') is not None)
            toolkit_held = toolkit_held or ours
            held.append((m.group(1), function or m.group(2), ours))
        if not toolkit_held:
            set_aside += 1
            continue
        frames = []
        for line in lines[1:]:
            m = re.match(r'\s+at (\S+)', line)
            if m:
                frames.append(place(m.group(1), build)[1] or m.group(1))
        key = (tuple(h[1] for h in held if h[2]), what[:80])
        faults.setdefault(key, (what, held, frames[:8]))
    for what, held, frames in faults.values():
        print('=== ' + what)
        names = demangle([h[1] for h in held] + frames)
        for (kind, _, ours), name in zip(held, names):
            print('   %s %s %s' % ('TOOLKIT' if ours else 'other  ', kind, name[:200]))
        for name in names[len(held):]:
            print('   at ' + name[:200])
    print('lockwatch: %d reports, %d set aside (no lock of the toolkit held), %d places where a toolkit lock is '
          'held while its logger or caller code runs' % (len(reports), set_aside, len(faults)))
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
