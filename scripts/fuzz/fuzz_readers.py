#!/usr/bin/env python3
"""Mutation fuzzing of every reader of outside files (the fuzz lane, scripts/test-fuzz.sh).

The driver (tests/fuzz/fuzz_readers.cpp, built with the address sanitizer) writes each reader's
seed folder with the tests' fixture writers and runs one reader on one file. For every reader
this script makes a fixed number of mutants of its seed file from a fixed seed, and runs each in
a child of its own under the sanitizer's memory limits and a time limit. Known inputs in
tests/fuzz/cases/<reader>/ run first, unmutated.

A child fails the lane when it crashes, the sanitizer reports, it goes past its memory or time
limit, or an exception other than the reader's own errors leaves the reader (exit 3). Every
failing input is kept, with the child's output, in the folder given by --keep.
"""
import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import time

INTERESTING_32 = [0, 1, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000,
                  0xFFFFFFFF, 0x40000000, 0x10000000, 4001, 16000, 44100]
INTERESTING_64 = [0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0xFFFFFFFFFFFFFFFF, 1 << 32, 1 << 40]
FLOAT_BITS = [float("nan"), float("inf"), float("-inf"), 3.4e38, -3.4e38, 1e-45, 0.0, -0.0]
NUMBER_TEXTS = ["NaN", "Infinity", "-Infinity", "1e999", "-1e999", "1e308", "9223372036854775807",
                "9223372036854775808", "18446744073709551615", "18446744073709551616", "-9223372036854775809",
                "4294967296", "2147483648", "-2147483649", "1e30", "-1", "0", "0.5", "-0.0", "1048577",
                "100000000", "1e-320"]
JSON_VALUES = [None, True, False, "", "x" * 64, [], {}, -1, 0, 0.5, 2 ** 31, 2 ** 32, 2 ** 63 - 1, 2 ** 63,
               2 ** 64 - 1, 2 ** 64, -(2 ** 63) - 1, 1e30, 1e308, -1e308, 10 ** 6, 10 ** 9]

# What a child printed that shows a fault, and the name the lane gives it.
MEMORY = re.compile(r"hard rss limit exhausted|allocation-size-too-big|out-of-memory|"
                    r"requested allocation size .* exceeds|rss-limit-exceeded")
SANITIZER = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|"
                       r"UndefinedBehaviorSanitizer|SUMMARY: AddressSanitizer")


def mutate_bytes(data, rng, kind):
    data = bytearray(data)
    choice = rng.randrange(6)
    if not data:
        return bytes([rng.randrange(256)])
    if choice == 0:  # bit flips
        for _ in range(rng.randint(1, 8)):
            i = rng.randrange(len(data))
            data[i] ^= 1 << rng.randrange(8)
    elif choice == 1:  # byte flips
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(len(data))] = rng.randrange(256)
    elif choice == 2:  # truncation
        data = data[: rng.randrange(len(data))]
    elif choice == 3:  # an interesting integer over a header word (or any word)
        word = rng.choice([4, 8])
        limit = min(len(data), 64) if rng.random() < 0.7 else len(data)
        if limit >= word:
            at = rng.randrange(0, limit - word + 1)
            at -= at % word if rng.random() < 0.7 else 0
            if word == 4:
                value = rng.choice(INTERESTING_32)
                packed = struct.pack(rng.choice(["<I", ">I"]), value)
            else:
                value = rng.choice(INTERESTING_64 + INTERESTING_32)
                packed = struct.pack(rng.choice(["<Q", ">Q"]), value)
            data[at:at + word] = packed
    elif choice == 4:  # NaN, infinities and huge numbers: as floats in binary, as text in text
        if kind == "binary" and len(data) >= 4:
            at = rng.randrange(0, len(data) - 3)
            at -= at % 4
            data[at:at + 4] = struct.pack("<f", rng.choice(FLOAT_BITS))
        else:
            text = bytes(data)
            numbers = list(re.finditer(rb"-?\d+(\.\d+)?([eE][-+]?\d+)?", text))
            if numbers:
                m = rng.choice(numbers)
                data = bytearray(text[: m.start()] + rng.choice(NUMBER_TEXTS).encode() + text[m.end():])
    else:  # a piece repeated or inserted
        a = rng.randrange(len(data))
        b = min(len(data), a + rng.randint(1, 64))
        piece = data[a:b] * rng.choice([2, 16, 1000])
        at = rng.randrange(len(data) + 1)
        data[at:at] = piece
    return bytes(data)


def nodes(value, path=()):
    """Every (path, value) in a JSON document."""
    yield path, value
    if isinstance(value, dict):
        for k, v in value.items():
            yield from nodes(v, path + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from nodes(v, path + (i,))


def parent_of(doc, path):
    for key in path[:-1]:
        doc = doc[key]
    return doc


def mutate_json(doc, rng):
    """One structure-aware change: numbers, nulls, types, members, repeats, nesting."""
    everything = list(nodes(doc))
    numbers = [(p, v) for p, v in everything if isinstance(v, (int, float)) and not isinstance(v, bool) and p]
    # Numbers size the work: half the changes go to one of them.
    path, value = rng.choice(numbers) if numbers and rng.random() < 0.5 else rng.choice(everything)
    choice = rng.choice([0, 1, 1, 1]) if (path, value) in numbers else rng.randrange(7)
    if not path:
        choice = 6 if choice in (0, 1, 2) else choice
    if choice == 0 or (choice == 1 and not isinstance(value, (int, float))):  # any value for it
        parent_of(doc, path)[path[-1]] = rng.choice(JSON_VALUES)
    elif choice == 1:  # a number pushed out of range: huge, negative, fractional
        parent_of(doc, path)[path[-1]] = rng.choice([value * 1000, value * 1e9, -abs(value) - 1, value + 0.5,
                                                      value + 1, value - 1, 2 ** 63, -(2 ** 63), 1e308])
    elif choice == 2:  # a member or element deleted
        parent = parent_of(doc, path)
        del parent[path[-1]]
    elif choice == 3:  # elements repeated
        arrays = [(p, v) for p, v in everything if isinstance(v, list) and v]
        if arrays:
            p, v = rng.choice(arrays)
            v.extend(v * rng.choice([1, 10, 1000]))
    elif choice == 4:  # an object's members duplicated under new names, or emptied
        objects = [(p, v) for p, v in everything if isinstance(v, dict) and v]
        if objects:
            p, v = rng.choice(objects)
            if rng.random() < 0.5:
                v.clear()
            else:
                for k in list(v.keys()):
                    for n in range(rng.choice([1, 100])):
                        v[f"{k}{n}"] = v[k]
    elif choice == 5:  # deep nesting of one value, written in by dump_json
        depth = rng.choice([64, 1000, 100000])
        nested = f"{NEST}{depth}:{json.dumps(value)}"
        if path:
            parent_of(doc, path)[path[-1]] = nested
        else:
            doc = nested
    else:  # the document as another type
        doc = rng.choice(JSON_VALUES + [[doc], {"": doc}])
    return doc


NEST = "\u0001nest"


def dump_json(doc, rng):
    text = json.dumps(doc, ensure_ascii=False, allow_nan=True)

    def nest(m):
        depth, inner = int(m.group(1)), json.loads('"' + m.group(2) + '"')
        return "[" * depth + inner + "]" * depth

    text = re.sub(r'"\\u0001nest(\d+):((?:[^"\\]|\\.)*)"', nest, text)
    return text.encode()


def make_mutant(seed, kind, rng):
    """Mostly one change, sometimes two or three. JSON gets structure-aware changes four times in
    five (they keep the document readable, so the reader's checks are reached) and changes of
    its bytes otherwise."""
    steps = 1 if rng.random() < 0.6 else rng.randint(2, 3)
    if kind == "json" and rng.random() < 0.8:
        try:
            doc = json.loads(seed)
            for _ in range(steps):
                doc = mutate_json(doc, rng)
            return dump_json(doc, rng)
        except (ValueError, RecursionError, OverflowError, TypeError):
            pass
    data = seed
    for _ in range(steps):
        data = mutate_bytes(data, rng, kind)
    return data


def child_environment(args):
    env = dict(os.environ)
    # The sanitizer's own limits: an address-space limit cannot be combined with it. libtorch's
    # process-lifetime allocations are not leaks of ours.
    env["ASAN_OPTIONS"] = ":".join([
        "detect_leaks=0", "allocator_may_return_null=0",
        f"max_allocation_size_mb={args.max_allocation_mb}", f"hard_rss_limit_mb={args.memory_mb}",
        "handle_abort=1", "symbolize=1"])
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    # Model loads and inference on few threads; nothing reaches the network.
    env["OMP_NUM_THREADS"] = "1"
    env["REGISTRY_URL"] = "http://127.0.0.1:9"
    env.pop("CI", None)
    return env


def run_child(args, env, reader, seed_folder, mutant, work):
    shutil.rmtree(work, ignore_errors=True)
    started = time.monotonic()
    try:
        done = subprocess.run([args.driver, "run", reader, seed_folder, mutant, work], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=args.time_limit,
                              start_new_session=True)
    except subprocess.TimeoutExpired as e:
        shutil.rmtree(work, ignore_errors=True)
        out = (e.stdout or b"").decode(errors="replace") + (e.stderr or b"").decode(errors="replace")
        return "over its time limit", out, time.monotonic() - started
    shutil.rmtree(work, ignore_errors=True)
    out = done.stdout.decode(errors="replace")
    err = done.stderr.decode(errors="replace")
    both = out + err
    if MEMORY.search(err):
        verdict = "over its memory limit"
    elif SANITIZER.search(err):
        verdict = "sanitizer report"
    elif done.returncode == 3:
        verdict = "an error other than the reader's own"
    elif done.returncode != 0:
        verdict = f"crashed (status {done.returncode})"
    elif out.startswith("accepted"):
        verdict = "accepted"
    elif out.startswith("refused"):
        verdict = "refused"
    else:
        verdict = "no answer"
    return verdict, both, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--work", required=True, help="folder for seeds, mutants and children")
    parser.add_argument("--keep", required=True, help="folder where failing inputs are kept")
    parser.add_argument("--cases", help="folder of known inputs, one sub-folder per reader")
    parser.add_argument("--seed", type=int, default=20261217)
    parser.add_argument("--mutants", type=int, default=40, help="mutants per reader")
    parser.add_argument("--time-limit", type=float, default=90.0, help="seconds per child")
    parser.add_argument("--memory-mb", type=int, default=2048, help="RSS limit per child")
    parser.add_argument("--max-allocation-mb", type=int, default=1024, help="largest single allocation")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--reader", action="append", help="only these readers")
    parser.add_argument("--cases-only", action="store_true", help="run the known inputs only")
    args = parser.parse_args()

    env = child_environment(args)
    listing = subprocess.run([args.driver, "list"], check=True, env=env, stdout=subprocess.PIPE).stdout.decode()
    readers = [line.split("\t") for line in listing.splitlines() if line]
    if not args.reader:
        readers = [r for r in readers if r[3] != "self-check"]
    else:
        unknown = set(args.reader) - {r[0] for r in readers}
        if unknown:
            sys.exit(f"fuzz: no reader {', '.join(sorted(unknown))}")
        readers = [r for r in readers if r[0] in args.reader]
    seeds = os.path.join(args.work, "seeds")
    shutil.rmtree(seeds, ignore_errors=True)
    subprocess.run([args.driver, "seed", seeds], check=True, env=env, stdout=subprocess.DEVNULL)
    shutil.rmtree(args.keep, ignore_errors=True)

    jobs = []  # (reader, label, mutant path)
    for name, file, kind, _ in readers:
        folder = os.path.join(args.work, "mutants", name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        if args.cases:
            known = os.path.join(args.cases, name)
            if os.path.isdir(known):
                for case in sorted(os.listdir(known)):
                    jobs.append((name, "case " + case, os.path.join(known, case)))
        if args.cases_only:
            continue
        with open(os.path.join(seeds, name, file), "rb") as f:
            seed = f.read()
        rng = random.Random(f"{args.seed}:{name}")
        if kind == "json":
            # Every JSON reader also meets a document nested 100,000 deep, whole and in its
            # first member: a reader that copies or walks it by recursion overflows the stack.
            deep = [b"[" * 100000 + seed + b"]" * 100000]
            first = re.search(rb'^\s*\{\s*"(?:[^"\\]|\\.)*"\s*:\s*', seed)
            if first:
                rest = seed[first.end():]
                deep.append(seed[:first.end()] + b"[" * 100000 + b"0" + b"]" * 100000 + b", \"\u0000\": " + rest)
            for k, data in enumerate(deep):
                path = os.path.join(folder, f"deep{k}")
                with open(path, "wb") as f:
                    f.write(data)
                jobs.append((name, f"deep {k}", path))
        for i in range(args.mutants):
            path = os.path.join(folder, f"{i:04d}")
            with open(path, "wb") as f:
                f.write(make_mutant(seed, kind, rng))
            jobs.append((name, f"mutant {i}", path))

    started = time.monotonic()
    tally = {}
    failures = []
    slowest = {}

    def one(index_job):
        index, (name, label, path) = index_job
        work = os.path.join(args.work, "children", str(index))
        return name, label, path, run_child(args, env, name, os.path.join(seeds, name), path, work)

    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for name, label, path, (verdict, output, seconds) in pool.map(one, enumerate(jobs)):
            counts = tally.setdefault(name, {})
            counts[verdict] = counts.get(verdict, 0) + 1
            slowest[name] = max(slowest.get(name, 0.0), seconds)
            if verdict in ("accepted", "refused"):
                continue
            os.makedirs(args.keep, exist_ok=True)
            kept = os.path.join(args.keep, f"{name}-{label.replace(' ', '-')}")
            shutil.copyfile(path, kept)
            with open(kept + ".log", "w") as f:
                f.write(f"{name} {label}: {verdict}\n\n{output}")
            failures.append((name, label, verdict, kept))
            print(f"FAIL {name} {label}: {verdict} (kept as {kept})", flush=True)

    for name, *_ in readers:
        if name not in tally:
            continue
        counts = tally[name]
        shown = ", ".join(f"{v} {k}" for k, v in sorted(counts.items()))
        print(f"{name:28s} {shown}  (slowest child {slowest.get(name, 0.0):.1f} s)")
    total = sum(sum(c.values()) for c in tally.values())
    print(f"fuzz: {total} inputs through {len(readers)} readers in {time.monotonic() - started:.0f} s, "
          f"{len(failures)} failing" + (f" (kept in {args.keep})" if failures else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
