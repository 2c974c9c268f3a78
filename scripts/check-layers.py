#!/usr/bin/env python3
"""Fails when a source file includes a header from a library its own library does not link.

The libraries are linked one way (core -> ml -> hub -> audio -> recognisers, synthesis, VAD,
diarizers -> the service), so the link graph in the CMake files is the layer map. A header-only
include bypasses the linker; this check closes that gap. The few type-only edges the design
allows are listed in scripts/layer-exceptions.txt ("from-folder to-header", one per line).
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TARGET_BLOCK = re.compile(r"(?:vornic_library|add_library|add_executable|target_link_libraries)\(\s*([A-Za-z0-9_]+)([^)]*)\)", re.S)
EXECUTABLE = re.compile(r"add_executable\(\s*([A-Za-z0-9_]+)([^)]*)\)", re.S)
OWN_TARGET = re.compile(r"\b(vornic_[a-z0-9_]+|quillo_ondrel(?:_lib)?)\b")
INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:vornic|apps)/[^"]+)"', re.M)


def library_folders():
    """target name -> (folder, direct dependencies) for every library and program of ours, and
    the sources that a program names (they link what the program links, not their folder's library)."""
    targets, program_sources = {}, {}
    for cmake in list((ROOT / "vornic").rglob("CMakeLists.txt")) + list((ROOT / "apps").rglob("CMakeLists.txt")):
        text = re.sub(r"#.*", "", cmake.read_text())
        for name, body in TARGET_BLOCK.findall(text):
            if not OWN_TARGET.fullmatch(name):
                continue
            folder, deps = targets.get(name, (cmake.parent.relative_to(ROOT).as_posix(), set()))
            deps |= set(OWN_TARGET.findall(body)) - {name}
            targets[name] = (folder, deps)
        for name, body in EXECUTABLE.findall(text):
            for source in body.split():
                program_sources[(cmake.parent / source).relative_to(ROOT).as_posix()] = name
    return targets, program_sources


def closure(targets, name, seen=None):
    seen = set() if seen is None else seen
    for dep in targets.get(name, ("", set()))[1]:
        if dep not in seen:
            seen.add(dep)
            closure(targets, dep, seen)
    return seen


def main():
    targets, program_sources = library_folders()
    exceptions = set()
    listed = ROOT / "scripts" / "layer-exceptions.txt"
    for line in listed.read_text().splitlines() if listed.exists() else []:
        line = line.split("#", 1)[0].split()
        if len(line) == 2:
            exceptions.add((line[0], line[1]))
    failures = []
    def allowed(name):
        return {targets[name][0]} | {targets[d][0] for d in closure(targets, name) if d in targets}

    folders = {}
    for name, (folder, _) in targets.items():
        if name not in program_sources.values():
            folders.setdefault(folder, name)
    for folder, library in sorted(folders.items()):
        for source in sorted((ROOT / folder).glob("*")):
            if source.suffix not in (".h", ".cpp"):
                continue
            name = program_sources.get(source.relative_to(ROOT).as_posix(), library)
            for header in INCLUDE.findall(source.read_text(errors="replace")):
                target_folder = header.rsplit("/", 1)[0]
                if target_folder in allowed(name) or (folder, header) in exceptions:
                    continue
                failures.append(f"{source.relative_to(ROOT)}: includes {header}, but {name} does not link "
                                f"the library in {target_folder}")
    for failure in failures:
        print(failure)
    print(f"layer check: {len(targets)} libraries, {len(failures)} include(s) against the link order")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
