#!/usr/bin/env python3
"""Fails when a source file includes a header from a library its own library does not link.

The libraries are linked one way (core -> ml -> hub -> audio -> recognisers, synthesis, VAD,
diarizers -> the service), so the link graph in the CMake files is the layer map. A header-only
include bypasses the linker; this check closes that gap. The few type-only edges the design
allows are listed in scripts/layer-exceptions.txt ("from-folder to-header", one per line).

Every target declared under vornic/ and apps/ counts, whatever its name. Every source file
there (headers, sources, fragments, in sub-folders too) is checked, and both include forms:
"..." is looked up beside the including file first, then from the root; <...> from the root.
What the check cannot place (a target whose name is not written out, a source file or a header
that belongs to no library) fails rather than going unchecked.
"""
import os
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOP_FOLDERS = ("vornic", "apps")
SOURCE_SUFFIXES = {".h", ".hh", ".hpp", ".hxx", ".h++", ".c", ".cc", ".cpp", ".cxx", ".c++",
                   ".inc", ".inl", ".ipp", ".tpp", ".tcc", ".ixx", ".cppm"}
COMMAND = re.compile(r"\b(vornic_library|add_library|add_executable|target_link_libraries)\s*\(", re.I)
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"\n]+)"|<([^>\n]+)>)', re.M)
PLAIN_NAME = re.compile(r"[A-Za-z0-9_.+:-]+")
VORNIC_LIBRARY_SECTIONS = {"SOURCES", "PUBLIC_LIBS", "PRIVATE_LIBS"}
TARGET_KEYWORDS = {"STATIC", "SHARED", "MODULE", "OBJECT", "INTERFACE", "EXCLUDE_FROM_ALL",
                   "WIN32", "MACOSX_BUNDLE"}


def relative(path):
    return path.relative_to(ROOT).as_posix()


def command_bodies(text):
    """(command, argument words) of every target command, parentheses balanced."""
    for match in COMMAND.finditer(text):
        depth, at = 1, match.end()
        while at < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[at], 0)
            at += 1
        yield match.group(1).lower(), text[match.end():at - 1].split()


class Tree:
    def __init__(self):
        self.targets = {}        # name -> {"folder", "deps", "program"}
        self.named_sources = {}  # source path -> target that names it
        self.link_words = {}     # name -> words of its link lists
        self.aliases = {}        # alias -> target
        self.cmake_folders = set()
        self.failures = []

    def read(self):
        for top in TOP_FOLDERS:
            for cmake in sorted((ROOT / top).rglob("*")):
                if cmake.name == "CMakeLists.txt" or cmake.suffix == ".cmake":
                    if cmake.name == "CMakeLists.txt":
                        self.cmake_folders.add(relative(cmake.parent))
                    self.read_cmake(cmake)
        for name, words in self.link_words.items():
            name = self.aliases.get(name, name)
            if name in self.targets:
                words = {self.aliases.get(w, w) for w in words}
                self.targets[name]["deps"] |= {w for w in words if w in self.targets and w != name}

    def read_cmake(self, cmake):
        folder = relative(cmake.parent)
        text = re.sub(r"#[^\n]*", "", cmake.read_text(errors="replace"))
        for command, words in command_bodies(text):
            if not words:
                continue
            name, rest = words[0], words[1:]
            if command == "target_link_libraries":
                self.link_words.setdefault(name, []).extend(rest)
                continue
            if not PLAIN_NAME.fullmatch(name):
                self.failures.append(f"{relative(cmake)}: cannot place the target {name} (its name is not written out)")
                continue
            if "IMPORTED" in rest:
                continue
            if rest[:1] == ["ALIAS"] and len(rest) > 1:
                self.aliases[name] = rest[1]
                continue
            self.targets[name] = {"folder": folder, "deps": set(), "program": command == "add_executable"}
            section = "SOURCES" if command != "vornic_library" else None
            for word in rest:
                if command == "vornic_library" and word in VORNIC_LIBRARY_SECTIONS:
                    section = word
                elif word in TARGET_KEYWORDS:
                    continue
                elif section == "SOURCES":
                    if "$" not in word:
                        self.named_sources[relative(cmake.parent / word)] = name
                elif section is not None:
                    self.link_words.setdefault(name, []).append(word)

    def owner(self, path):
        """The target a file belongs to: the one that names it, else the one library of the
        nearest folder with a CMakeLists.txt. None when there is no such library."""
        if path in self.named_sources:
            return self.named_sources[path]
        folder = path.rsplit("/", 1)[0]
        while folder and folder not in self.cmake_folders:
            folder = folder.rsplit("/", 1)[0] if "/" in folder else ""
        libraries = [n for n, t in self.targets.items() if t["folder"] == folder and not t["program"]]
        return libraries[0] if len(libraries) == 1 else None

    def closure(self, name):
        seen, todo = set(), [name]
        while todo:
            for dep in self.targets[todo.pop()]["deps"]:
                if dep not in seen:
                    seen.add(dep)
                    todo.append(dep)
        return seen


def resolve(source, quoted, spelled):
    """The root-relative path an include names inside the tree, or None for one outside it."""
    bases = ([source.parent] if quoted else []) + [ROOT]
    for base in bases:
        candidate = pathlib.Path(os.path.normpath(base / spelled))
        if candidate.is_file():
            try:
                return relative(candidate)
            except ValueError:
                return None
    # A header that is not there yet is still placed by how it is spelled from the root.
    spelled = os.path.normpath(spelled)
    return spelled if spelled.split("/", 1)[0] in TOP_FOLDERS else None


def main():
    tree = Tree()
    tree.read()
    exceptions = set()
    listed = ROOT / "scripts" / "layer-exceptions.txt"
    for line in listed.read_text().splitlines() if listed.exists() else []:
        line = line.split("#", 1)[0].split()
        if len(line) == 2:
            exceptions.add((line[0], line[1]))
    failures = tree.failures

    sources = []
    for top in TOP_FOLDERS:
        sources += [p for p in sorted((ROOT / top).rglob("*")) if p.is_file() and p.suffix.lower() in SOURCE_SUFFIXES]
    for source in sources:
        path = relative(source)
        name = tree.owner(path)
        if name is None:
            failures.append(f"{path}: cannot place this file in a library")
            continue
        folder = tree.targets[name]["folder"]
        allowed = {folder} | {tree.targets[d]["folder"] for d in tree.closure(name)}
        for quoted, angled in INCLUDE.findall(source.read_text(errors="replace")):
            header = resolve(source, bool(quoted), quoted or angled)
            if header is None or header.split("/", 1)[0] not in TOP_FOLDERS:
                continue
            target = tree.owner(header)
            if target is None:
                if (folder, header) not in exceptions:
                    failures.append(f"{path}: includes {header}, which belongs to no library")
                continue
            target_folder = tree.targets[target]["folder"]
            if target_folder in allowed or (folder, header) in exceptions:
                continue
            failures.append(f"{path}: includes {header}, but {name} does not link "
                            f"the library in {target_folder}")
    for failure in failures:
        print(failure)
    print(f"layer check: {len(tree.targets)} targets, {len(sources)} files, "
          f"{len(failures)} include(s) or file(s) against the link order")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
