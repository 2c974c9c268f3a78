#!/usr/bin/env python3
"""Fails when a place in vornic/ that runs caller code has not been looked at for exit.

Once exit has begun it may destroy an engine while a program thread is in the caller's code (a
callback, a handler, a recogniser of the caller's). What the toolkit runs after that code must
touch nothing of a destroyed engine. Every function that runs caller code (ExitRule::callerCode,
a CallerCode scope, or one of the helpers below) must therefore be either
  - in scripts/caller-code-rows.txt, naming the test that runs it into a destroyed engine (a test
    in tests/ that calls expectNoThreadTouchesADestroyedEngine), or
  - in scripts/caller-code-exceptions.txt, with the reason nothing of the engine is used after the
    caller's code there.
A place is "file:function" (Class::method for members). Entries that name no such place fail
too, so the lists stay true as the code moves.

Usage: check-caller-code.py [--list] [root]   (the root defaults to this script's repository;
--list prints every use of caller code first)
"""
import pathlib
import re
import sys

# Functions that run what they are handed as caller code: a call of one is a place, its own body
# is not. (name, file that defines it)
HELPERS = [
    ("asCallerCode", "vornic/diarizer/core/caller_handler.h"),
    ("asCallerCode", "vornic/asr/parakeet/caller_progress.h"),
    ("asCallerCode", "vornic/asr/streaming/sliding_window_asr_manager.cpp"),
    ("callRecognizer", "vornic/asr/streaming/sliding_window_asr_manager.cpp"),
    ("sampleCountOf", "vornic/audio/audio_sample_source.cpp"),
    ("copySamplesFrom", "vornic/audio/audio_sample_source.cpp"),
]
# The rule itself.
RULE_FILES = {"vornic/core/exit_rule.h", "vornic/core/exit_rule.cpp"}
SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inl", ".ipp"}
ROW_HELPER = "expectNoThreadTouchesADestroyedEngine"

HELPER_NAMES = sorted({name for name, _ in HELPERS})
USE = re.compile(r"\bExitRule::callerCode\s*\(|\bCallerCode\b|\b(?:%s)\s*\(" % "|".join(HELPER_NAMES))
NOT_FUNCTIONS = {"if", "else", "for", "while", "switch", "catch", "do", "try", "return", "throw",
                 "namespace", "extern", "enum", "case", "default"}
SKIPPED_CALLS = {"decltype", "noexcept", "alignas", "requires", "sizeof", "alignof", "__attribute__"}


def blank(text):
    """The text with comments, strings and character literals made spaces (newlines kept)."""
    out = list(text)
    i, n = 0, len(text)

    def clear(start, end):
        for k in range(start, end):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            clear(i, end)
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            clear(i, end)
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_at = text.find("(", i + 2)
            delimiter = text[i + 2:open_at]
            end = text.find(")" + delimiter + '"', open_at)
            end = n if end < 0 else end + len(delimiter) + 2
            clear(i, end)
            i = end
        elif c in "\"'":
            # A digit separator (1'000) is no literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum() \
                    and text[i - 1].isdigit():
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            clear(i, min(j + 1, n))
            i = j + 1
        else:
            i += 1
    return "".join(out)


def drop_templates(header):
    while header.startswith("template"):
        at = header.find("<")
        depth = 0
        for k in range(at, len(header)):
            depth += {"<": 1, ">": -1}.get(header[k], 0)
            if depth == 0:
                header = header[k + 1:].strip()
                break
        else:
            return header
    return header


def classify(header):
    """('class', name), ('function', name) or (None, None) for the text before a '{'."""
    header = " ".join(drop_templates(" ".join(header.split())).split())
    words = re.findall(r"[A-Za-z_]\w*", header)
    if not words or words[0] in NOT_FUNCTIONS:
        return None, None
    kind = re.match(r"(?:class|struct|union)\s+(?:\[\[.*?\]\]\s*)?([A-Za-z_]\w*)", header)
    if kind and "(" not in header.split(":")[0]:
        return "class", kind.group(1)
    if "[" in header or header.count("(") != header.count(")") or "(" not in header:
        return None, None
    depth, at = 0, 0
    while at < len(header):
        c = header[at]
        depth += {"<": 1, ">": -1}.get(c, 0)
        if c == "(" and depth <= 0:
            before = header[:at].rstrip()
            name = re.search(r"(~?[A-Za-z_][\w:~]*)$", before)
            if name and name.group(1) in SKIPPED_CALLS:
                # Skip the group: decltype(auto) f(...)
                level = 0
                for k in range(at, len(header)):
                    level += {"(": 1, ")": -1}.get(header[k], 0)
                    if level == 0:
                        at = k
                        break
                at += 1
                continue
            plain = before.replace("...", "")
            if not name or "=" in plain or "." in plain or "->" in plain:
                return None, None
            return "function", name.group(1)
        at += 1
    return None, None


def places(text):
    """(line, function, use) of every use of caller code in one file's text."""
    stripped = blank(text)
    uses = [(m.start(), m.group(0)) for m in USE.finditer(stripped)]
    found = []
    stack = []  # (kind, name) per open brace
    boundary = 0
    next_use = 0
    for at, c in enumerate(stripped + "\0"):
        while next_use < len(uses) and uses[next_use][0] <= at:
            position, what = uses[next_use]
            next_use += 1
            line = stripped.count("\n", 0, position) + 1
            kinds = [kind for kind, _ in stack]
            if "function" in kinds:
                outer = kinds.index("function")
                owner = [name for kind, name in stack[:outer] if kind == "class"]
                name = stack[outer][1]
                found.append((line, name if "::" in name or not owner else "::".join(owner + [name]), what))
            elif not what.startswith(tuple(HELPER_NAMES)):
                # A helper's name outside a function is its declaration or definition.
                found.append((line, "::".join([n for k, n in stack if k == "class"] + ["<outside functions>"]), what))
        if c == "{":
            stack.append(classify(stripped[boundary:at]))
            boundary = at + 1
        elif c == "}":
            if stack:
                stack.pop()
            boundary = at + 1
        elif c == ";":
            boundary = at + 1
    return found


def read_list(path, with_value):
    """{place: (value, line number)} of a list file; lines of '#' are comments."""
    entries, failures = {}, []
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line, _, reason = raw.partition("#")
        line = line.strip()
        if not line:
            continue
        words = line.split()
        where = f"{path.name}:{number}"
        if with_value and len(words) != 2:
            failures.append(f"{where}: expected 'file:function TestSuite.TestName', got '{raw.strip()}'")
            continue
        if not with_value and (len(words) != 1 or not reason.strip()):
            failures.append(f"{where}: expected 'file:function  # why nothing of the engine is used after "
                            f"the caller's code', got '{raw.strip()}'")
            continue
        if words[0] in entries:
            failures.append(f"{where}: {words[0]} is listed twice")
        entries[words[0]] = (words[1] if with_value else reason.strip(), where)
    return entries, failures


def row_tests(root):
    """Suite.Name of every test in tests/ whose body calls the destroyed-engine helper."""
    names = set()
    for path in sorted((root / "tests").rglob("*.cpp")):
        text = blank(path.read_text(errors="replace"))
        for match in re.finditer(r"\bTEST(?:_P|_F)?\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)\s*\{", text):
            depth, at = 1, match.end()
            while at < len(text) and depth:
                depth += {"{": 1, "}": -1}.get(text[at], 0)
                at += 1
            if ROW_HELPER in text[match.end():at]:
                names.add(f"{match.group(1)}.{match.group(2)}")
    return names


def main():
    listing = "--list" in sys.argv[1:]
    arguments = [a for a in sys.argv[1:] if a != "--list"]
    root = pathlib.Path(arguments[0]).resolve() if arguments else pathlib.Path(__file__).resolve().parent.parent
    failures = []
    rows, bad = read_list(root / "scripts" / "caller-code-rows.txt", True)
    failures += bad
    exceptions, bad = read_list(root / "scripts" / "caller-code-exceptions.txt", False)
    failures += bad
    for place in sorted(set(rows) & set(exceptions)):
        failures.append(f"{place} is both a row and an exception: pick one")

    helper_bodies = {(file, name) for name, file in HELPERS}
    defined = set()
    sites = {}  # place -> first line

    for path in sorted((root / "vornic").rglob("*")):
        if path.suffix not in SUFFIXES or not path.is_file():
            continue
        file = path.relative_to(root).as_posix()
        if file in RULE_FILES:
            continue
        for line, function, what in places(path.read_text(errors="replace")):
            if (file, function.split("::")[-1]) in helper_bodies:
                defined.add((file, function.split("::")[-1]))
                continue
            sites.setdefault(f"{file}:{function}", line)
            if listing:
                print(f"{file}:{line}: {function}: {what}")

    for name, file in HELPERS:
        if (file, name) not in defined:
            failures.append(f"the helper {name} no longer runs caller code in {file}: update HELPERS in "
                            f"{pathlib.Path(__file__).name}")

    tests = row_tests(root)
    for place, line in sorted(sites.items()):
        if place in exceptions:
            continue
        if place not in rows:
            file = place.split(":")[0]
            failures.append(f"{file}:{line}: {place.split(':', 1)[1]} runs caller code, and is neither a row of "
                            f"{ROW_HELPER} (scripts/caller-code-rows.txt) nor an exception with its reason "
                            f"(scripts/caller-code-exceptions.txt)")
        elif rows[place][0] not in tests:
            failures.append(f"{rows[place][1]}: {place}: no test {rows[place][0]} in tests/ calls {ROW_HELPER}")
    for place, (_, where) in sorted({**rows, **exceptions}.items()):
        if place not in sites:
            failures.append(f"{where}: {place} runs no caller code (moved or renamed?): update the list")

    if failures:
        print("check-caller-code: a place that runs caller code is not accounted for at exit:", file=sys.stderr)
        for failure in failures:
            print("  " + failure, file=sys.stderr)
        return 1
    print(f"check-caller-code: {len(sites)} places run caller code: "
          f"{sum(p in rows for p in sites)} rows, {sum(p in exceptions for p in sites)} exceptions")
    return 0


if __name__ == "__main__":
    sys.exit(main())
