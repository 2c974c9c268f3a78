#!/usr/bin/env python3
"""The sanitizer script (scripts/test-sanitized.sh) run with stand-ins for cmake, ctest and
dpkg-query, so that nothing is installed or built: what it hands ctest is what is checked.

Before, the ThreadSanitizer lane looked for its suppressions at the build folder's parent, so a
BUILD_DIR outside the checkout left ThreadSanitizer without them and every test program exited 66.
Then it named them unquoted, so a checkout whose path holds a blank split the option ("expected '='
in TSAN_OPTIONS") and every test program exited 66 again.
"""
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "test-sanitized.sh"

# ctest's stand-in writes where it ran and its sanitizer settings; the others succeed silently.
CTEST = """#!/bin/sh
{ echo "cwd=$PWD"; echo "tsan=$TSAN_OPTIONS"; } > "$REPORT"
"""
QUIET = "#!/bin/sh\nexit 0\n"
INSTALLED = "#!/bin/sh\nprintf 'install ok installed'\n"


def run_thread_lane(build_dir, report, stubs, script=SCRIPT):
    env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}", BUILD_DIR=str(build_dir), REPORT=str(report),
               JOBS="1")
    env.pop("TSAN_OPTIONS", None)
    done = subprocess.run(["bash", str(script), "thread"], env=env, capture_output=True, text=True, timeout=120)
    return done, dict(line.split("=", 1) for line in report.read_text().splitlines())


def sanitizer_options(text):
    """The options as the sanitizers read them: name=value pairs apart at blanks, tabs, line
    breaks, commas or colons; a value may be quoted whole with ' or ", and then holds any of them."""
    separators = " \t\r\n,:"
    options = {}
    at = 0
    while at < len(text):
        if text[at] in separators:
            at += 1
            continue
        start = at
        while at < len(text) and text[at] != "=" and text[at] not in separators:
            at += 1
        if at == len(text) or text[at] != "=":
            raise ValueError(f"expected '=' in {text!r}")
        name = text[start:at]
        at += 1
        if at < len(text) and text[at] in "'\"":
            end = text.find(text[at], at + 1)
            if end < 0:
                raise ValueError(f"unterminated string in {text!r}")
            options[name] = text[at + 1:end]
            at = end + 1
        else:
            start = at
            while at < len(text) and text[at] not in separators:
                at += 1
            options[name] = text[start:at]
    return options


def suppressions(tsan_options):
    found = sanitizer_options(tsan_options).get("suppressions")
    return pathlib.Path(found) if found is not None else None


def build_tool_stand_ins(scratch):
    """Stand-ins for ctest, cmake and dpkg-query in scratch/bin, which the script finds first."""
    stubs = scratch / "bin"
    stubs.mkdir()
    for name, text in {"ctest": CTEST, "cmake": QUIET, "dpkg-query": INSTALLED}.items():
        (stubs / name).write_text(text)
        (stubs / name).chmod(0o755)
    return stubs


class SanitizerScriptTest(unittest.TestCase):
    def test_the_thread_lane_finds_its_suppressions_wherever_the_build_folder_is(self):
        with tempfile.TemporaryDirectory() as scratch:
            scratch = pathlib.Path(scratch)
            stubs = build_tool_stand_ins(scratch)
            report = scratch / "report"
            outside = scratch / "deep" / "tsan-build"
            outside.mkdir(parents=True)
            # A relative BUILD_DIR is read from the checkout, as the script's other paths are.
            for name, build_dir in {"outside the checkout": outside,
                                    "relative to the checkout": pathlib.Path(os.path.relpath(outside, ROOT))}.items():
                with self.subTest(name):
                    done, seen = run_thread_lane(build_dir, report, stubs)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    self.assertEqual(pathlib.Path(seen["cwd"]).resolve(), outside.resolve())
                    found = suppressions(seen["tsan"])
                    self.assertIsNotNone(found, seen["tsan"])
                    self.assertTrue(found.is_file(), found)
                    self.assertEqual(found.resolve(), (ROOT / "scripts" / "tsan.supp").resolve())

    def test_the_thread_lane_finds_its_suppressions_from_a_checkout_whose_path_holds_a_blank(self):
        with tempfile.TemporaryDirectory() as scratch:
            scratch = pathlib.Path(scratch)
            stubs = build_tool_stand_ins(scratch)
            checkout = scratch / "my work" / "check out"
            shutil.copytree(ROOT / "scripts", checkout / "scripts")
            build_dir = checkout / "build tsan"
            build_dir.mkdir()
            report = scratch / "report"
            done, seen = run_thread_lane(build_dir, report, stubs, checkout / "scripts" / "test-sanitized.sh")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            options = sanitizer_options(seen["tsan"])
            self.assertEqual(options.get("halt_on_error"), "1", seen["tsan"])
            self.assertEqual(pathlib.Path(options["suppressions"]).resolve(),
                             (checkout / "scripts" / "tsan.supp").resolve(), seen["tsan"])


if __name__ == "__main__":
    unittest.main()
