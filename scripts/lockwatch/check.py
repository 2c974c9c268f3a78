# Reads the reports of scripts/lockwatch/lockwatch.cpp and fails on every one whose held locks
# include one taken in toolkit code: a lock of the toolkit's own held while caller code runs. Locks the tests themselves hold, and the C++ runtime's, are counted and set aside.
#   python3 scripts/lockwatch/check.py REPORT BUILD_DIR
# Toolkit code is what the toolkit's libraries define: the shared ones (libvornic_*.so) and the
# functions defined in its static ones (libvornic_*.a), and the toolkit's header templates made
# in an instrumented program (AsyncStream): functions of the vornic namespace left without
# instrumentation there, as the toolkit's headers are (one inlined into the caller's function is
# that function's: the Release build has no line tables to tell them apart). The service's own locks are its own: it
# runs the toolkit, and its tests are run for what they make the toolkit do. A report naming a
# file that is not there cannot be sorted: it counts as a place.
# An entry into a function of the caller's (CALL, from an instrumented program) counts when the
# toolkit called it: walking out from where it was called, through the C++ library's glue (a
# std::function, an invoke), the first function met is the toolkit's rather than the caller's.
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


def symbol_table(path):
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
    return symbol_tables[path]


def function_at(path, offset):
    addresses, names = symbol_table(path)
    i = bisect.bisect_right(addresses, offset) - 1
    return names[i] if i >= 0 else None


instrumented_functions = {}


# A part the compiler split off a function (its cold paths, a partly inlined body) has no entry
# hook of its own: it is the function's.
SPLIT_PART = re.compile(r'\.(cold|part\.\d+)(\.\d+)?$')


def instrumented(path, function):
    """Whether the function calls the instrumentation's entry hook (it is the caller's code)."""
    whole = SPLIT_PART.sub('', function)
    if whole != function:
        return instrumented(path, whole)
    key = (path, function)
    if key not in instrumented_functions:
        addresses, names = symbol_table(path)
        found = False
        for i, name in enumerate(names):
            if name == function:
                stop = addresses[i + 1] if i + 1 < len(addresses) else addresses[i] + 65536
                listing = subprocess.run(['objdump', '-d', '--start-address=%#x' % addresses[i],
                                          '--stop-address=%#x' % stop, path], capture_output=True, text=True).stdout
                found = '__cyg_profile_func_enter' in listing
                break
        instrumented_functions[key] = found
    return instrumented_functions[key]


def demangle(names):
    if not names:
        return []
    out = subprocess.run(['c++filt'], input='\n'.join(names), capture_output=True, text=True).stdout
    return out.splitlines()


# The C++ library's, GoogleTest's and the compiler's glue: neither the toolkit's nor the caller's.
GLUE = re.compile(r'_Z+N?K?(S[tabsiod]|9__gnu_cxx|7testing|10__cxxabiv1)')
TOOLKIT_NAME = re.compile(r'_Z+NK?6vornic')


def lane_own(path):
    """This lane's preloaded library: its frames (the call_once trampoline) are glue."""
    return os.path.basename(path).startswith('lockwatch')


def toolkit_code(path, function, toolkit, toolkit_objects):
    """Whether the function is the toolkit's: in its libraries, or one of its header templates."""
    if function is None:
        return False
    if function in toolkit or os.path.realpath(path) in toolkit_objects:
        return True
    return bool(TOOLKIT_NAME.match(function)) and not instrumented(path, function)


class Unplaced(Exception):
    """A location in a file that is not there."""


def called_from_toolkit(locations, build, toolkit, toolkit_objects):
    """The toolkit function that made the call, walking out through glue, or None."""
    for location in locations:
        path, function = place(location, build)
        if path is None:
            continue
        if not os.path.exists(path):
            raise Unplaced(path)
        if lane_own(path):
            continue
        if os.path.realpath(path) in toolkit_objects:
            return function or location
        if function is None or GLUE.match(function):
            continue
        if TOOLKIT_NAME.match(function) and toolkit_code(path, function, toolkit, toolkit_objects):
            return function
        if path.startswith('/usr/') or path.startswith('/lib'):
            continue  # a system library's: glue as well
        return None  # the caller's own code called it
    return None


def place(location, build):
    """(file, function) of a 'file+0xoffset(name)' location, or (None, None)."""
    m = re.match(r'(\S+?)\+0x([0-9a-f]+)', location)
    if not m:
        return None, None
    path = m.group(1)
    if path.startswith('linux-vdso') or path.startswith('linux-gate'):
        return None, None  # the kernel's, in no file
    if not path.startswith('/'):
        path = os.path.join(build, path)
    if not os.path.exists(path):
        return path, None
    return path, function_at(path, int(m.group(2), 16))


def main():
    report_path, build = sys.argv[1], sys.argv[2]
    libraries = toolkit_libraries(build)
    toolkit = toolkit_functions(libraries)
    toolkit_objects = {os.path.realpath(l) for l in libraries if l.endswith('.so')}
    text = open(report_path, errors='replace').read() if os.path.exists(report_path) else ''
    reports = text.split('=== ')[1:]
    faults = {}
    set_aside = 0
    for report in reports:
        lines = report.split('\n')
        what = re.sub(r' from \S+ pid \d+$', '', lines[0])
        held, toolkit_held, unplaced = [], False, None
        for line in lines[1:]:
            m = re.match(r'\s+held (\w) \S+ taken at (\S+)', line)
            if not m:
                continue
            path, function = place(m.group(2), build)
            if path is None or not os.path.exists(path):
                unplaced = path or m.group(2)
            ours = toolkit_code(path, function, toolkit, toolkit_objects)
            toolkit_held = toolkit_held or ours
            held.append((m.group(1), function or m.group(2), ours))
        if unplaced is None and what == 'CALL':
            site = re.search(r' from (\S+) pid', lines[0]).group(1)
            path = place(site, build)[0]
            if path is not None and not os.path.exists(path):
                unplaced = path
        if unplaced is not None:
            faults.setdefault(('UNPLACED', unplaced), ('UNPLACED %s (not found: %s)' % (what[:80], unplaced), held, []))
            continue
        if not toolkit_held:
            set_aside += 1
            continue
        at = [m.group(1) for line in lines[1:] for m in [re.match(r'\s+at (\S+)', line)] if m]
        frames = [place(location, build)[1] or location for location in at]
        key = (tuple(h[1] for h in held if h[2]), what[:80])
        if what == 'CALL':
            site = re.search(r' from (\S+) pid', lines[0]).group(1)
            entered = next((m.group(1) for line in lines[1:] for m in [re.match(r'\s+entered (\S+)', line)] if m), '')
            # Walk out from the call site; when it is among the frames, on through its callers.
            walk = [site] + (at[at.index(site) + 1:] if site in at else [])
            try:
                caller = called_from_toolkit(walk, build, toolkit, toolkit_objects)
            except Unplaced as e:
                faults.setdefault(('UNPLACED', str(e)), ('UNPLACED %s (not found: %s)' % (what[:80], e), held, []))
                continue
            if caller is None:
                set_aside += 1
                continue
            entered_function = place(entered, build)[1] or entered
            what = 'CALL %s from %s' % tuple(demangle([entered_function, caller]))
            # One place per toolkit function and lock: a callback's own calls (its body may be
            # inlined into the glue) are the same place.
            key = (key[0], 'CALL', caller)
        faults.setdefault(key, (what, held, frames[:8]))
    for what, held, frames in faults.values():
        print('=== ' + what)
        names = demangle([h[1] for h in held] + frames)
        for (kind, _, ours), name in zip(held, names):
            print('   %s %s %s' % ('TOOLKIT' if ours else 'other  ', kind, name[:200]))
        for name in names[len(held):]:
            print('   at ' + name[:200])
    print('lockwatch: %d reports, %d set aside (no lock of the toolkit held, or caller code called by the caller), %d places where a toolkit lock is '
          'held while caller code runs, or that cannot be placed' % (len(reports), set_aside, len(faults)))
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
