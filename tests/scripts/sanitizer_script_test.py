#!/usr/bin/env python3
"""The sanitizer script (scripts/test-sanitized.sh) run with stand-ins for cmake, ctest and
dpkg-query, so that nothing is installed or built: what it hands ctest is what is checked.

Before, the ThreadSanitizer lane looked for its suppressions at the build folder's parent, so a
BUILD_DIR outside the checkout left ThreadSanitizer without them and every test program exited 66.
"""
import os
import pathlib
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


def run_thread_lane(build_dir, report, stubs):
    env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}", BUILD_DIR=str(build_dir), REPORT=str(report),
               JOBS="1")
    env.pop("TSAN_OPTIONS", None)
    done = subprocess.run(["bash", str(SCRIPT), "thread"], env=env, capture_output=True, text=True, timeout=120)
    return done, dict(line.split("=", 1) for line in report.read_text().splitlines())


def suppressions(tsan_options):
    for option in tsan_options.split():
        if option.startswith("suppressions="):
            return pathlib.Path(option[len("suppressions="):])
    return None


class SanitizerScriptTest(unittest.TestCase):
    def test_the_thread_lane_finds_its_suppressions_wherever_the_build_folder_is(self):
        with tempfile.TemporaryDirectory() as scratch:
            scratch = pathlib.Path(scratch)
            stubs = scratch / "bin"
            stubs.mkdir()
            for name, text in {"ctest": CTEST, "cmake": QUIET, "dpkg-query": INSTALLED}.items():
                (stubs / name).write_text(text)
                (stubs / name).chmod(0o755)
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

if __name__ == "__main__":
    unittest.main()
