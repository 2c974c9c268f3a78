#!/usr/bin/env python3
"""Mutation fuzzing of every reader of outside files (the fuzz lane, scripts/test-fuzz.sh).

The driver (tests/fuzz/fuzz_readers.cpp, built with the address sanitizer) writes each reader's
seed folder with the tests' fixture writers and runs one reader on one file. The lane:

1. refuses a driver that says it was built without the sanitizer, and runs the driver's probes
   (a heap overflow inside the core library must be reported, a foreign error must be told from a
   refusal) and the known inputs of tests/fuzz/cases/<reader>/, each of which must be refused
   with the reader's own error: the refusal line must hold the text of <case>.refusal beside it;
2. the regression run, from the fixed seed (--seed): every JSON reader's document nested
   100,000 deep at each of its values (one per place: elements of an array, and members of a
   large object, count as one), the readers in turn, then --mutants mutants of every reader;
3. mutants from a varying seed (--random-seed, printed so that a failure can be replayed) until
   the time budget (--budget seconds, counted from the start) is spent, the reader that has had
   the least time so far going next.

The budget bounds the regression run too: one cut short by it is said in a line of its own.

Each mutant is made just before its child runs and is at most a few times its seed (FLOOR,
MULTIPLE, CAP below). Each child runs under the sanitizer's memory limits and a time limit.

A child fails the lane when it crashes, the sanitizer reports, it goes past its memory or time
limit, or an exception other than the reader's own errors leaves the reader (exit 3). Every
failing input is kept, with the child's output, in the folder given by --keep.

--self-check runs the lane's check of itself instead: the probes (the limit probes too), the
known inputs (every reader must have one with its refusal), the LS-EEND reader as it was before
its frame-rate check (which must be failed on a limit), and then the lane with each of its guards
sabotaged, each of which must fail: a driver built without the sanitizer (--unsanitized-driver),
a sanitized driver on libraries built without it (--uninstrumented-driver), a driver that
swallows every exception, the memory limits off, the time limit off; and, for every reader, an
entry that swallows its reader's errors and an entry that does not reach its reader.
"""
import argparse
import concurrent.futures
import copy
import itertools
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import time

# A mutant is at most MULTIPLE times its seed, at least FLOOR (room for a value nested 100,000
# deep) and never more than CAP.
MULTIPLE = 4
FLOOR = 1 << 20
CAP = 64 << 20
DEEP = 100000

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
# Values a group of sizes is set to, or multiplied by, together.
GROUP_VALUES = [0, 1, 2, 9, 112, 1000, 2 ** 16, 2 ** 20, 2 ** 31 - 1, 2 ** 31, 2 ** 62]
GROUP_FACTORS = [-1, 0, 0.5, 0.1, 2, 10, 1000, 2 ** 20]

# What a child printed that shows a fault, and the name the lane gives it.
MEMORY = re.compile(r"hard rss limit exhausted|allocation-size-too-big|out-of-memory|"
                    r"requested allocation size .* exceeds|rss-limit-exceeded")
SANITIZER = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|"
                       r"UndefinedBehaviorSanitizer|SUMMARY: AddressSanitizer")
OVER_A_LIMIT = {"over its memory limit", "over its time limit"}
PASSING = {"accepted", "refused"}
# A known input refused, but not with the error its .refusal file names.
OTHER_REFUSAL = "refused with an error other than its reader's"
# The probes run with every lane, and those run only when the lane checks itself (they take
# memory or time): each with the verdict it must get and its input, made from the lane's limits.
PROBES = {
    "probe-sanitizer": ("sanitizer report", lambda a: "0"),
    "probe-foreign-error": ("an error other than the reader's own", lambda a: "0"),
    "probe-refusal": ("refused", lambda a: "0"),
}
LIMIT_PROBES = {
    "probe-memory": ("over its memory limit", lambda a: str(a.memory_mb + 512)),
    "probe-allocation": ("over its memory limit", lambda a: str(a.max_allocation_mb + 64)),
    "probe-time": ("over its time limit", lambda a: str(int(a.time_limit) + 15)),
}


def bound(seed):
    return min(CAP, max(FLOOR, MULTIPLE * len(seed)))


def mutate_bytes(data, rng, kind, limit):
    data = bytearray(data)
    choice = rng.randrange(6)
    if not data:
        return bytes([rng.randrange(256)])
    if choice == 5:  # a piece repeated or inserted, as often as the bound leaves room for
        a = rng.randrange(len(data))
        b = min(len(data), a + rng.randint(1, 64))
        times = min(rng.choice([2, 16, 1000]), (limit - len(data)) // (b - a))
        if times >= 1:
            at = rng.randrange(len(data) + 1)
            data[at:at] = data[a:b] * times
            return bytes(data)
        choice = 0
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
        end = min(len(data), 64) if rng.random() < 0.7 else len(data)
        if end >= word:
            at = rng.randrange(0, end - word + 1)
            at -= at % word if rng.random() < 0.7 else 0
            if word == 4:
                packed = struct.pack(rng.choice(["<I", ">I"]), rng.choice(INTERESTING_32))
            else:
                packed = struct.pack(rng.choice(["<Q", ">Q"]), rng.choice(INTERESTING_64 + INTERESTING_32))
            data[at:at + word] = packed
    else:  # NaN, infinities and huge numbers: as floats in binary, as text in text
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
    return bytes(data)


def nodes(value, path=()):
    """Every (path, value) in a JSON document, without recursion."""
    stack = [(path, value)]
    while stack:
        path, value = stack.pop()
        yield path, value
        if isinstance(value, dict):
            stack.extend((path + (k,), v) for k, v in reversed(list(value.items())))
        elif isinstance(value, list):
            stack.extend((path + (i,), v) for i, v in reversed(list(enumerate(value))))


def parent_of(doc, path):
    for key in path[:-1]:
        doc = doc[key]
    return doc


def replace(doc, path, value):
    if not path:
        return value
    parent_of(doc, path)[path[-1]] = value
    return doc


# A value nested deep is written into the document as a marker string, expanded by dump_json:
# Python's own writer would recurse.
NEST = "\u0001nest"


def nested(value, depth, braces="["):
    return f"{NEST}{braces}{depth}:{json.dumps(value, allow_nan=True)}"


def dump_json(doc):
    text = json.dumps(doc, ensure_ascii=False, allow_nan=True)

    def nest(m):
        braces, depth, inner = m.group(1), int(m.group(2)), json.loads('"' + m.group(3) + '"')
        if braces == "[":
            return "[" * depth + inner + "]" * depth
        return '{"":' * depth + inner + "}" * depth

    return re.sub(r'"\\u0001nest([\[{])(\d+):((?:[^"\\]|\\.)*)"', nest, text).encode()


def size_of(value):
    return len(dump_json(value))


def pointer(doc, key):
    """The path of a JSON pointer ("/a/0/b") in doc, and the value there (None when absent)."""
    path, here = [], doc
    for part in key.strip("/").split("/"):
        if isinstance(here, list) and part.isdigit() and int(part) < len(here):
            path.append(int(part))
            here = here[int(part)]
        elif isinstance(here, dict):
            path.append(part)
            here = here.get(part)
        else:
            return None, None
    return tuple(path), here


def same_type(old, new):
    if isinstance(old, int) and not isinstance(old, bool) and isinstance(new, float) and new == new and \
            abs(new) < 2 ** 64:
        return int(new)
    return new


def mutate_group(doc, group, rng):
    """A group of values that size work together, changed as one: agreeing with each other
    (scaled together, a sum kept, a rate kept), or all at the same extreme."""
    keys, rule = group["keys"], group["rule"]
    if not isinstance(doc, dict):
        return doc
    places = [pointer(doc, k) for k in keys]
    if rule == "rate":  # keys: frame rate, hop, subsampling, sample rate
        rate = rng.choice([places[3][1] or 16000, 8000, 16000, 1000000])
        hop, sub = rng.choice([1, 2, 10, 80, 160, 1000, 2 ** 20]), rng.choice([1, 2, 10, 1000])
        values = [rate / (hop * sub), hop, sub, rate]
    elif rule == "sum":  # the last is the sum of the others
        if rng.random() < 0.5:
            parts = [rng.choice(GROUP_VALUES)] * (len(keys) - 1)
        else:
            parts = [rng.choice(GROUP_VALUES) for _ in keys[1:]]
        values = parts + [sum(parts)]
    elif rng.random() < 0.5:  # scale: all set to one value
        values = [rng.choice(GROUP_VALUES)] * len(keys)
    else:  # scale: all multiplied by one factor (absent ones stay absent)
        factor = rng.choice(GROUP_FACTORS)
        values = [same_type(v, v * factor) if isinstance(v, (int, float)) and not isinstance(v, bool) else None
                  for _, v in places]
    for (path, old), key, value in zip(places, keys, values):
        if value is not None and path is not None:  # an absent one is added
            doc = replace(doc, path, same_type(old, value) if old is not None else value)
    return doc


def model_shape(seed_folder, link, cache):
    file = os.path.join(seed_folder, link["model"])
    if file not in cache:
        with open(file) as f:
            cache[file] = json.load(f)
    description = cache[file]
    for feature in description.get("inputs", []) + description.get("outputs", []):
        if feature.get("name") == link["feature"]:
            return feature.get("shape")
    return None


def mutate_link(doc, link, rng, seed_folder, cache):
    """A metadata value set away from the model's own value it describes."""
    shape = model_shape(seed_folder, link, cache)
    path, old = pointer(doc, link["key"])
    if not shape or path is None:
        return doc
    if link["axis"] < 0:  # a whole shape: one axis changed, or one more or fewer
        new = list(shape)
        at = rng.randrange(len(new))
        how = rng.randrange(4)
        if how == 0:
            new.append(rng.choice([1, 2, 1024]))
        elif how == 1 and len(new) > 1:
            del new[at]
        else:
            new[at] = rng.choice([new[at] * 2, new[at] * 1000, new[at] + 1, 2 ** 20, 2 ** 31])
        return replace(doc, path, new)
    if link["axis"] >= len(shape):
        return doc
    m = shape[link["axis"]]
    return replace(doc, path, rng.choice([m, m + 1, m - 1, m * 2, m // 2, m * 160, m * 1000, 2 ** 20, 2 ** 31, 1]))


def mutate_json(doc, rng, room):
    """One structure-aware change: numbers, nulls, types, members, repeats, nesting; those that
    grow the document grow it by at most `room` bytes."""
    everything = list(nodes(doc))
    numbers = [(p, v) for p, v in everything if isinstance(v, (int, float)) and not isinstance(v, bool) and p]
    # Numbers size the work: half the changes go to one of them.
    path, value = rng.choice(numbers) if numbers and rng.random() < 0.5 else rng.choice(everything)
    is_number = isinstance(value, (int, float)) and not isinstance(value, bool)
    choice = rng.choice([0, 1, 1, 1, 5]) if is_number and path else rng.randrange(7)
    if not path and choice in (0, 1, 2):
        choice = 6
    if choice == 0 or (choice == 1 and not is_number):  # any value for it
        return replace(doc, path, rng.choice(JSON_VALUES))
    if choice == 1:  # a number pushed out of range: huge, negative, fractional
        return replace(doc, path, rng.choice([value * 1000, value * 1e9, -abs(value) - 1, value + 0.5, value + 1,
                                              value - 1, 2 ** 63, -(2 ** 63), 1e308]))
    if choice == 2:  # a member or element deleted
        del parent_of(doc, path)[path[-1]]
        return doc
    if choice == 3:  # elements repeated
        arrays = [v for p, v in everything if isinstance(v, list) and v]
        if arrays:
            v = rng.choice(arrays)
            times = min(rng.choice([1, 10, 1000]), room // (size_of(v) + 1))
            if times >= 1:
                v.extend(v * times)
        return doc
    if choice == 4:  # an object's members duplicated under new names, or emptied
        objects = [v for p, v in everything if isinstance(v, dict) and v]
        if objects:
            v = rng.choice(objects)
            if rng.random() < 0.5:
                v.clear()
            else:
                keys = list(v.keys())
                times = min(rng.choice([1, 100]), room // (size_of(v) + 8 * len(keys) + 1))
                for k in keys:
                    for n in range(times):
                        v[f"{k}{n}"] = v[k]
        return doc
    if choice == 5:  # deep nesting of one value, in arrays or objects
        depth = min(rng.choice([64, 1000, DEEP]), room // 5)
        if depth >= 1:
            return replace(doc, path, nested(value, depth, rng.choice("[[{")))
        return doc
    # the document as another type
    return rng.choice(JSON_VALUES + [[doc], {"": doc}])


class Mutator:
    """The mutants of one reader's seed, one at a time."""

    def __init__(self, reader, seed, seed_folder):
        self.reader, self.seed, self.seed_folder = reader, seed, seed_folder
        self.limit = bound(seed)
        self.values = reader["values"]
        self.shapes = {}
        self.doc = None
        if reader["kind"] == "json":
            try:
                self.doc = json.loads(seed)
            except (ValueError, RecursionError):
                pass

    def mutant(self, rng):
        """Mostly one change, sometimes two or three. JSON gets structure-aware changes four
        times in five (they keep the document readable, so the reader's checks are reached),
        changes of a group of values or of a value describing the model in two of those where the
        reader has them, and changes of its bytes otherwise."""
        steps = 1 if rng.random() < 0.6 else rng.randint(2, 3)
        if self.doc is not None and rng.random() < 0.8:
            doc = copy.deepcopy(self.doc)
            groups, links = self.values.get("groups", []), self.values.get("links", [])
            for _ in range(steps):
                pick = rng.random()
                if groups and pick < 0.25:
                    doc = mutate_group(doc, rng.choice(groups), rng)
                elif links and pick < 0.5:
                    doc = mutate_link(doc, rng.choice(links), rng, self.seed_folder, self.shapes)
                else:
                    doc = mutate_json(doc, rng, self.limit - size_of(doc))
            data = dump_json(doc)
        else:
            data = self.seed
            for _ in range(steps):
                data = mutate_bytes(data, rng, self.reader["kind"], self.limit)
        return data[: self.limit]

    def deep_everywhere(self):
        """The document nested DEEP levels at each place a value sits (the whole document
        too, in arrays and in objects): elements of one array, and members of an object of
        more than 24, count as one place."""
        if self.doc is None:
            return
        yield "deep whole", dump_json(nested(self.doc, DEEP))
        yield "deep whole in objects", dump_json(nested(self.doc, DEEP, "{"))
        for path in self.deep_places():
            doc = copy.deepcopy(self.doc)
            value = parent_of(doc, path)[path[-1]]
            doc = replace(doc, path, nested(value, DEEP))
            yield "deep at /" + "/".join(str(k) for k in path), dump_json(doc)

    def deep_count(self):
        return 0 if self.doc is None else 2 + len(self.deep_places())

    def deep_places(self):
        seen = set()
        places = []
        for path, _ in nodes(self.doc):
            if not path:
                continue
            general, here = [], self.doc
            for key in path:
                general.append("*" if isinstance(here, list) or len(here) > 24 else key)
                here = here[key]
            if tuple(general) not in seen:
                seen.add(tuple(general))
                places.append(path)
        if len(places) > 64:
            places = [places[i * len(places) // 64] for i in range(64)]
        return places


def child_environment(args, memory_limits=True):
    env = dict(os.environ)
    # The sanitizer's own limits: an address-space limit cannot be combined with it. libtorch's
    # process-lifetime allocations are not leaks of ours.
    options = ["detect_leaks=0", "allocator_may_return_null=0", "handle_abort=1", "symbolize=1"]
    if memory_limits:
        options += [f"max_allocation_size_mb={args.max_allocation_mb}", f"hard_rss_limit_mb={args.memory_mb}"]
    env["ASAN_OPTIONS"] = ":".join(options)
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    # Model loads and inference on few threads; nothing reaches the network.
    env["OMP_NUM_THREADS"] = "1"
    env["REGISTRY_URL"] = "http://127.0.0.1:9"
    env.pop("CI", None)
    env.pop("VORNIC_FUZZ_SABOTAGE", None)
    return env


def run_child(job, mutant, work):
    shutil.rmtree(work, ignore_errors=True)
    started = time.monotonic()
    try:
        done = subprocess.run([job.driver, "run", job.reader, job.seed_folder, mutant, work], env=job.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=job.time_limit,
                              start_new_session=True)
    except subprocess.TimeoutExpired as e:
        shutil.rmtree(work, ignore_errors=True)
        out = (e.stdout or b"").decode(errors="replace") + (e.stderr or b"").decode(errors="replace")
        return "over its time limit", out, time.monotonic() - started
    shutil.rmtree(work, ignore_errors=True)
    out = done.stdout.decode(errors="replace")
    err = done.stderr.decode(errors="replace")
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
        verdict = "refused" if job.refusal is None or job.refusal in out.splitlines()[0] else OTHER_REFUSAL
    else:
        verdict = "no answer"
    return verdict, out + err, time.monotonic() - started


class Job:
    """One input for one reader's child, what it must end as (and a refusal's text, when it must
    be refused with that), and for the self-check's sabotages the sabotage it runs under (tag)
    with the driver, environment and time limit."""

    def __init__(self, lane, reader, label, data, expect=PASSING, **overrides):
        self.reader, self.label, self.data, self.expect, self.tag = reader, label, data, expect, None
        self.refusal = None
        self.driver, self.env, self.time_limit = lane.driver, lane.env, lane.time_limit
        self.seed_folder = os.path.join(lane.seeds, reader)
        self.__dict__.update(overrides)


class Lane:
    def __init__(self, args, driver=None):
        self.args = args
        self.driver = driver or args.driver
        self.env = child_environment(args)
        self.time_limit = args.time_limit
        self.seeds = os.path.join(args.work, "seeds")
        self.inputs = os.path.join(args.work, "inputs")
        self.tally, self.largest, self.slowest, self.failures = {}, {}, {}, []
        self.count = 0

    def readers(self):
        listing = subprocess.run([self.driver, "list"], check=True, env=self.env, stdout=subprocess.PIPE)
        readers = {}
        for line in listing.stdout.decode().splitlines():
            name, file, kind, role, values = (line.split("\t") + [""])[:5]
            readers[name] = {"name": name, "file": file, "kind": kind, "role": role,
                             "values": json.loads(values) if values else {}}
        return readers

    def sanitized(self):
        about = subprocess.run([self.driver, "about"], env=self.env, stdout=subprocess.PIPE).stdout.decode()
        return about.strip() == "sanitizer: address"

    def write_seeds(self):
        shutil.rmtree(self.seeds, ignore_errors=True)
        subprocess.run([self.driver, "seed", self.seeds], check=True, env=self.env, stdout=subprocess.DEVNULL)

    def run(self, jobs, on_done=None):
        """Runs the jobs a generator gives, at most --jobs at once: each input is made when its
        child is about to start and removed when it ends."""
        os.makedirs(self.inputs, exist_ok=True)
        source = iter(jobs)
        flying = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=self.args.jobs) as pool:
            while True:
                while len(flying) < self.args.jobs:
                    job = next(source, None)
                    if job is None:
                        break
                    self.count += 1
                    path = os.path.join(self.inputs, str(self.count))
                    with open(path, "wb") as f:
                        f.write(job.data)
                    self.largest[job.reader] = max(self.largest.get(job.reader, 0), len(job.data))
                    job.data = None
                    work = os.path.join(self.args.work, "children", str(self.count))
                    flying[pool.submit(run_child, job, path, work)] = (job, path)
                if not flying:
                    break
                done, _ = concurrent.futures.wait(flying, return_when=concurrent.futures.FIRST_COMPLETED)
                for future in done:
                    job, path = flying.pop(future)
                    verdict, output, seconds = future.result()
                    self.record(job, path, verdict, output, seconds)
                    os.remove(path)
                    if on_done:
                        on_done(job, seconds)

    def record(self, job, path, verdict, output, seconds):
        counts = self.tally.setdefault(job.reader, {})
        counts[verdict] = counts.get(verdict, 0) + 1
        self.slowest[job.reader] = max(self.slowest.get(job.reader, 0.0), seconds)
        if verdict in job.expect:
            return
        os.makedirs(self.args.keep, exist_ok=True)
        name = ("sabotage-" + job.tag + "-" if job.tag else "") + f"{job.reader}-{job.label}"
        kept = os.path.join(self.args.keep, re.sub(r"[^A-Za-z0-9_.-]+", "-", name)[:200])
        shutil.copyfile(path, kept)
        wanted = " or ".join(sorted(job.expect))
        with open(kept + ".log", "w") as f:
            f.write(f"{job.reader} {job.label}: {verdict} (wanted {wanted})\n\n{output}")
        self.failures.append((job.reader, job.label, verdict, job.tag))
        if not job.tag:
            print(f"FAIL {job.reader} {job.label}: {verdict}, wanted {wanted} (kept as {kept})", flush=True)

    def summary(self, names):
        for name in names:
            if name in self.tally:
                shown = ", ".join(f"{v} {k}" for k, v in sorted(self.tally[name].items()))
                print(f"{name:28s} {shown}  (slowest child {self.slowest.get(name, 0.0):.1f} s, "
                      f"largest input {self.largest.get(name, 0)} bytes)")

    def known_cases(self, names, expect=frozenset({"refused"}), **overrides):
        """Each known input of the readers, with the text its refusal must hold (<case>.refusal,
        when there is one)."""
        for name in names:
            folder = os.path.join(self.args.cases or "", name)
            if self.args.cases and os.path.isdir(folder):
                for case in sorted(c for c in os.listdir(folder) if not c.endswith(".refusal")):
                    with open(os.path.join(folder, case), "rb") as f:
                        job = Job(self, name, "case " + case, f.read(), expect, **overrides)
                    refusal = os.path.join(folder, case + ".refusal")
                    if os.path.isfile(refusal) and expect == {"refused"}:
                        with open(refusal, encoding="utf-8") as f:
                            job.refusal = f.read().strip("\n")
                    yield job

    def probes(self, table, **overrides):
        for name, (verdict, make) in table.items():
            job = Job(self, name, "probe", make(self.args).encode(), {verdict}, **overrides)
            if name == "probe-memory" and job.time_limit is not None:
                # Touching gigabytes page by page takes a minute on a busy machine: this probe
                # checks the memory limit, not the time limit.
                job.time_limit = max(job.time_limit, 600)
            yield job


def seed_of(lane, reader):
    with open(os.path.join(lane.seeds, reader["name"], reader["file"]), "rb") as f:
        return f.read()


def interleave(generators):
    """One from each in turn, until all are done."""
    generators = list(generators)
    while generators:
        for g in list(generators):
            item = next(g, None)
            if item is None:
                generators.remove(g)
            else:
                yield item


def regression(lane, readers, args):
    """The regression run's jobs, and how many there are."""
    mutators = [(r, Mutator(r, seed_of(lane, r), os.path.join(lane.seeds, r["name"]))) for r in readers]

    def deep(reader, mutator):
        for label, data in mutator.deep_everywhere():
            yield Job(lane, reader["name"], label, data)

    def mutants(reader, mutator):
        rng = random.Random(f"{args.seed}:{reader['name']}")
        for i in range(args.mutants):
            yield Job(lane, reader["name"], f"seed {args.seed} mutant {i}", mutator.mutant(rng))

    # Deep nesting first, every reader's in turn: it is what a short budget must not miss.
    jobs = itertools.chain(interleave(deep(r, m) for r, m in mutators),
                           interleave(mutants(r, m) for r, m in mutators))
    return jobs, sum(m.deep_count() + args.mutants for _, m in mutators)


def before(deadline, jobs, ran):
    """The jobs, until the deadline."""
    while time.monotonic() < deadline:
        job = next(jobs, None)
        if job is None:
            return
        ran.append(job.label)
        yield job


def until_budget(lane, readers, args, deadline, spent):
    """Mutants from the varying seed until the deadline, the reader that has had the least
    time going next."""
    mutators = {r["name"]: Mutator(r, seed_of(lane, r), os.path.join(lane.seeds, r["name"])) for r in readers}
    rngs = {name: random.Random(f"{args.random_seed}:{name}") for name in mutators}
    made = {name: 0 for name in mutators}
    while time.monotonic() < deadline:
        name = min(mutators, key=lambda n: (spent.get(n, 0.0), made[n]))
        # A child still running counts a second ahead, so one slow reader is not picked twice.
        spent[name] = spent.get(name, 0.0) + 1.0
        yield Job(lane, name, f"seed {args.random_seed} mutant {made[name]}", mutators[name].mutant(rngs[name]))
        made[name] += 1


def fuzz(args):
    started = time.monotonic()
    lane = Lane(args)
    if not lane.sanitized():
        print(f"FAIL driver: {lane.driver} is built without the address sanitizer", flush=True)
        return 1
    everything = lane.readers()
    if args.reader:
        unknown = set(args.reader) - set(everything)
        if unknown:
            sys.exit(f"fuzz: no reader {', '.join(sorted(unknown))}")
    readers = [r for n, r in everything.items()
               if (n in args.reader if args.reader else r["role"] in ("models", "plain"))]
    lane.write_seeds()
    shutil.rmtree(args.keep, ignore_errors=True)
    print(f"fuzz: {len(readers)} readers; the regression run from seed {args.seed} (FUZZ_SEED), "
          f"{args.mutants} mutants each, then seed {args.random_seed} (FUZZ_RANDOM_SEED) until "
          f"{args.budget:.0f} s (FUZZ_BUDGET) have passed", flush=True)
    names = [r["name"] for r in readers]
    lane.run(list(lane.probes(PROBES)) + list(lane.known_cases(names)))
    if not args.cases_only:
        deadline = started + args.budget
        (planned, size), ran = regression(lane, readers, args), []
        lane.run(before(deadline, planned, ran))
        regressed = time.monotonic() - started
        spent = {}
        lane.run(until_budget(lane, readers, args, deadline, spent),
                 on_done=lambda job, seconds: spent.__setitem__(job.reader, spent[job.reader] - 1.0 + seconds))
        if len(ran) < size:
            print(f"fuzz: the budget ran out in the regression run at {regressed:.0f} s, {len(ran)} of its "
                  f"{size} inputs run (a larger FUZZ_BUDGET or JOBS runs it whole)", flush=True)
        else:
            print(f"fuzz: the regression run ({len(ran)} inputs) ended at {regressed:.0f} s")
    lane.summary(list(PROBES) + names)
    total = sum(sum(c.values()) for c in lane.tally.values())
    print(f"fuzz: {total} inputs through {len(readers)} readers in {time.monotonic() - started:.0f} s, "
          f"{len(lane.failures)} failing" + (f" (kept in {args.keep})" if lane.failures else ""))
    return 1 if lane.failures else 0


def self_check(args):
    """The lane's check of itself, and each guard sabotaged at the same time: every sabotage
    must fail the lane."""
    lane = Lane(args)
    everything = lane.readers()
    problems = []
    if not lane.sanitized():
        problems.append("the driver is built without the address sanitizer")
    lane.write_seeds()
    shutil.rmtree(args.keep, ignore_errors=True)
    readers = [n for n, r in everything.items() if r["role"] in ("models", "plain")]
    unchecked = [n for n, r in everything.items() if r["role"] == "self-check"]
    known, over = list(lane.known_cases(readers)), list(lane.known_cases(unchecked, OVER_A_LIMIT))
    jobs = list(lane.probes(PROBES)) + list(lane.probes(LIMIT_PROBES)) + known + over
    # A reader's known input, refused with its own error, is what shows its entry reaches it.
    unknown = sorted(set(readers) - {job.reader for job in known if job.refusal})
    if unknown:
        problems.append("readers without a known input and its refusal in --cases: " + ", ".join(unknown))

    # The sabotages: a driver built without the sanitizer (the same probes), the same probes
    # sanitized on a library that is not, one that swallows every exception, the sanitizer's
    # memory limits left out, no time limit; and each entry swallowing its reader's own errors,
    # or laying its input where the reader does not look.
    plain = dict(tag="unsanitized", driver=args.unsanitized_driver)
    uninstrumented = dict(tag="uninstrumented", driver=args.uninstrumented_driver)
    swallowing = dict(tag="swallowing", env=dict(lane.env, VORNIC_FUZZ_SABOTAGE="swallow"))
    swallowing_own = dict(tag="swallowing-own", env=dict(lane.env, VORNIC_FUZZ_SABOTAGE="swallow-own"))
    astray = dict(tag="astray", env=dict(lane.env, VORNIC_FUZZ_SABOTAGE="astray"))
    limitless = dict(tag="no-memory-limits", env=child_environment(args, memory_limits=False))
    timeless = dict(tag="no-time-limit", time_limit=None)
    memory = {k: LIMIT_PROBES[k] for k in ("probe-memory", "probe-allocation")}
    jobs += (list(lane.probes(PROBES, **plain)) + list(lane.probes(PROBES, **uninstrumented)) +
             list(lane.probes(PROBES, **swallowing)) + list(lane.known_cases(readers, **swallowing)) +
             list(lane.known_cases(readers, **swallowing_own)) + list(lane.known_cases(readers, **astray)) +
             list(lane.probes(memory, **limitless)) +
             list(lane.probes({"probe-time": LIMIT_PROBES["probe-time"]}, **timeless)))
    sabotages = {"unsanitized": "a driver built without the sanitizer",
                 "uninstrumented": "a sanitized driver on libraries built without the sanitizer",
                 "swallowing": "a driver that swallows every exception",
                 "swallowing-own": "each entry swallowing its reader's own errors",
                 "astray": "each entry laying its input where its reader does not look",
                 "no-memory-limits": "the memory limits off", "no-time-limit": "the time limit off"}
    # Sabotages of the entries, which the lane must see in every reader, not just in one.
    every_reader = {"swallowing", "swallowing-own", "astray"}
    # The sleeping probes hold their slots for a minute or two: three more children at once.
    args.jobs += 3
    lane.run(jobs)
    lane.summary(list(PROBES) + list(LIMIT_PROBES) + readers + unchecked)
    problems += [f"{r} {label}: {verdict}" for r, label, verdict, tag in lane.failures if not tag]
    about = subprocess.run([args.unsanitized_driver, "about"], stdout=subprocess.PIPE).stdout.decode().strip()
    for tag, what in sabotages.items():
        caught = [f"{r} {label}: {verdict}" for r, label, verdict, t in lane.failures if t == tag]
        if tag == "unsanitized" and about != "sanitizer: address":
            caught.insert(0, f"the driver says \"{about}\"")
        if tag in every_reader:
            missed = sorted(set(readers) - {r for r, _, _, t in lane.failures if t == tag})
            if missed:
                problems.append(f"with {what} the lane still passes for " + ", ".join(missed))
                continue
            verdicts = sorted({verdict for _, _, verdict, t in lane.failures if t == tag})
            caught = [f"every one of {len(readers)} readers' known inputs (" + "; ".join(verdicts) + ")"]
        if caught:
            print(f"fuzz self-check: with {what} the lane fails: " + "; ".join(caught), flush=True)
        else:
            problems.append(f"with {what} the lane still passes")
    if problems:
        for p in problems:
            print(f"fuzz self-check: {p}", file=sys.stderr)
        print(f"fuzz self-check: FAILED ({len(problems)} problems)")
        return 1
    print(f"fuzz self-check: passed (the {len(PROBES) + len(LIMIT_PROBES)} probes end as they must, "
          f"{len(known)} known inputs of {len(readers)} readers are refused with their readers' own errors, "
          f"{len(over)} through the readers as they were before a "
          f"mend fail on a limit, and each of {len(sabotages)} sabotages fails the lane)")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--work", required=True, help="folder for seeds, inputs and children")
    parser.add_argument("--keep", required=True, help="folder where failing inputs are kept")
    parser.add_argument("--cases", help="folder of known inputs, one sub-folder per reader")
    parser.add_argument("--seed", type=int, default=20261217, help="seed of the regression run")
    parser.add_argument("--random-seed", type=int, help="seed of the rest (default: a new one, printed)")
    parser.add_argument("--mutants", type=int, default=10, help="mutants per reader in the regression run")
    parser.add_argument("--budget", type=float, default=1800.0, help="seconds the lane runs for")
    parser.add_argument("--time-limit", type=float, default=90.0, help="seconds per child")
    parser.add_argument("--memory-mb", type=int, default=2048, help="RSS limit per child")
    parser.add_argument("--max-allocation-mb", type=int, default=1024, help="largest single allocation")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--reader", action="append", help="only these readers")
    parser.add_argument("--cases-only", action="store_true", help="run the probes and known inputs only")
    parser.add_argument("--self-check", action="store_true", help="the lane's check of itself")
    parser.add_argument("--unsanitized-driver", help="the driver's probes built without the sanitizer")
    parser.add_argument("--uninstrumented-driver",
                        help="the driver's probes built with the sanitizer, the library they call without")
    args = parser.parse_args()
    if args.random_seed is None:
        args.random_seed = int.from_bytes(os.urandom(4), "little")
    if args.self_check:
        if not args.unsanitized_driver or not args.uninstrumented_driver:
            sys.exit("fuzz: --self-check needs --unsanitized-driver and --uninstrumented-driver")
        return self_check(args)
    return fuzz(args)


if __name__ == "__main__":
    sys.exit(main())
