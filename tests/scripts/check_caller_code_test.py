#!/usr/bin/env python3
"""The caller-code check (scripts/check-caller-code.py) on copies of this tree, each sabotaged once.

The tree as it is must pass; a place that runs caller code and is accounted for nowhere, a row
whose test is gone, a listed place that no longer runs caller code, and an exception without its
reason must each fail, naming what is wrong.
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-caller-code.py"
ROWS = "scripts/caller-code-rows.txt"
EXCEPTIONS = "scripts/caller-code-exceptions.txt"
SOURCES = shutil.ignore_patterns("data", "*.wav", "*.bin", "*.json", "*.txt", "*.md")


def edit(path, old, new):
    text = path.read_text()
    assert old in text, f"{old!r} not in {path}"
    path.write_text(text.replace(old, new, 1))


class CheckCallerCodeTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.folder.name)
        shutil.copytree(ROOT / "vornic", self.root / "vornic", ignore=SOURCES)
        shutil.copytree(ROOT / "tests", self.root / "tests", ignore=SOURCES)
        (self.root / "scripts").mkdir()
        for name in (ROWS, EXCEPTIONS):
            shutil.copy(ROOT / name, self.root / name)

    def tearDown(self):
        self.folder.cleanup()

    def check(self):
        return subprocess.run([sys.executable, str(SCRIPT), str(self.root)], capture_output=True, text=True)

    def expect_failure(self, *words):
        run = self.check()
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        for word in words:
            self.assertIn(word, run.stderr)

    def test_the_tree_as_it_is_passes(self):
        run = self.check()
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_a_place_accounted_for_nowhere_fails(self):
        cases = {
            "a new use in a new function": lambda: (self.root / "vornic/audio/audio_stream.cpp").write_text(
                (self.root / "vornic/audio/audio_stream.cpp").read_text() +
                "\nnamespace vornic {\nvoid AudioStream::poke() {\n  ExitRule::callerCode([] {});\n}\n}\n"),
            "a helper's new call": lambda: (self.root / "vornic/hub/extra.cpp").write_text(
                "namespace vornic {\nvoid fetch(const Handler& h) { run(asCallerCode(h)); }\n}\n"),
            "a scope of its own": lambda: (self.root / "vornic/core/extra.cpp").write_text(
                "namespace vornic {\nstruct Hook {\n  void call() const {\n    const ExitRule::CallerCode scope;\n"
                "  }\n};\n}\n"),
        }
        names = {"a new use in a new function": "AudioStream::poke", "a helper's new call": "fetch",
                 "a scope of its own": "Hook::call"}
        for case, sabotage in cases.items():
            with self.subTest(case):
                self.tearDown()
                self.setUp()
                sabotage()
                self.expect_failure(names[case], "runs caller code")

    def test_a_row_whose_test_is_gone_fails(self):
        edit(self.root / "tests/audio/audio_stream_test.cpp", "expectNoThreadTouchesADestroyedEngine(",
             "somethingElse(")
        self.expect_failure("AudioStreamExitTest.BackFromTheCallbackAWriteTouchesNothingOfTheDestroyedStream")

    def test_an_unlisted_row_fails(self):
        path = self.root / ROWS
        kept = [line for line in path.read_text().splitlines(True) if "AudioStream::deliver" not in line]
        path.write_text("".join(kept))
        self.expect_failure("audio_stream.cpp:", "AudioStream::deliver runs caller code")

    def test_a_listed_place_without_caller_code_fails(self):
        edit(self.root / EXCEPTIONS, "vornic/core/app_logger.cpp:handOver",
             "vornic/core/app_logger.cpp:handOverAgain  # gone\nvornic/core/app_logger.cpp:handOver")
        self.expect_failure("handOverAgain", "runs no caller code")

    def test_an_exception_without_its_reason_fails(self):
        path = self.root / EXCEPTIONS
        lines = [line.split("#")[0].rstrip() if "embeddingsOf" in line else line
                 for line in path.read_text().splitlines()]
        path.write_text("\n".join(lines) + "\n")
        self.expect_failure("OfflineEmbeddingExtractor::embeddingsOf", "expected")


if __name__ == "__main__":
    unittest.main()
