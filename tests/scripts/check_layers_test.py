#!/usr/bin/env python3
"""The layer check (scripts/check-layers.py) run on small trees in a temporary folder.

Each failing case holds one include against the link order, spelled one way; before, the check
saw only `#include "vornic/..."` in .h and .cpp files of libraries named vornic_*, so every
other spelling passed although it compiles. The clean tree and the real tree must pass.
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-layers.py"

# Two libraries, high linking low; every include in it goes down the link order.
CLEAN = {
    "vornic/CMakeLists.txt": "add_subdirectory(low)\nadd_subdirectory(high)\n",
    "vornic/low/CMakeLists.txt": "vornic_library(vornic_low\n  SOURCES low.cpp\n  PRIVATE_LIBS fmt::fmt)\n",
    "vornic/low/low.h": "#pragma once\n#include <string>\n",
    "vornic/low/low.cpp": '#include "vornic/low/low.h"\n#include "low.h"\n',
    "vornic/high/CMakeLists.txt": "vornic_library(vornic_high\n  SOURCES high.cpp\n  PUBLIC_LIBS vornic_low)\n",
    "vornic/high/high.h": '#pragma once\n#include "vornic/low/low.h"\n#include <vornic/low/low.h>\n'
                          '#include "../low/low.h"\n',
    "vornic/high/high.cpp": '#include "high.h"\n#include <fmt/format.h>\n',
    "apps/tool/CMakeLists.txt": "vornic_library(tool_lib SOURCES lib.cpp PUBLIC_LIBS vornic_high)\n"
                                "add_executable(tool main.cpp)\ntarget_link_libraries(tool PRIVATE tool_lib)\n",
    "apps/tool/lib.cpp": '#include "vornic/high/high.h"\n',
    "apps/tool/main.cpp": '#include "apps/tool/lib.h"\n#include "../../vornic/low/low.h"\n',
    "apps/tool/lib.h": "#pragma once\n",
}

UP = "#include {}\n"
RENAMED = {
    "vornic/low/CMakeLists.txt": "vornic_library(lowlib SOURCES low.cpp)\n",
    "vornic/high/CMakeLists.txt": "vornic_library(highlib SOURCES high.cpp PUBLIC_LIBS lowlib)\n",
}

# name -> files added to (or replacing those of) the clean tree
AGAINST_THE_ORDER = {
    "quoted from the root": {"vornic/low/low.cpp": UP.format('"vornic/high/high.h"')},
    "angle brackets": {"vornic/low/low.cpp": UP.format("<vornic/high/high.h>")},
    "relative to the file": {"vornic/low/low.cpp": UP.format('"../high/high.h"')},
    "relative, through the root": {"vornic/low/low.h": UP.format('"../../vornic/high/./high.h"')},
    "a .hpp header": {"vornic/low/extra.hpp": UP.format('"vornic/high/high.h"')},
    "a .cc source": {"vornic/low/extra.cc": UP.format("<vornic/high/high.h>")},
    "an .inc fragment": {"vornic/low/table.inc": UP.format('"../high/high.h"')},
    "a file in a sub-folder": {"vornic/low/detail/impl.h": UP.format('"../../high/high.h"')},
    "a library not named vornic_*": dict(RENAMED, **{"vornic/low/low.cpp": UP.format('"vornic/high/high.h"')}),
    "the program's library from below": {"vornic/high/high.cpp": UP.format('"apps/tool/lib.h"')},
    # What the check cannot place fails too, rather than going unchecked.
    "a target named by a variable": {"vornic/odd/CMakeLists.txt": "vornic_library(${ODD_NAME} SOURCES odd.cpp)\n",
                                     "vornic/odd/odd.cpp": UP.format('"vornic/high/high.h"')},
    "a source folder without a library": {"vornic/stray/stray.cpp": UP.format('"vornic/low/low.h"')},
    "a header of no library": {"vornic/high/high.cpp": UP.format('"vornic/nowhere/x.h"')},
}


def run_check(files, exceptions=None):
    with tempfile.TemporaryDirectory(prefix="layer-check-") as folder:
        root = pathlib.Path(folder)
        (root / "scripts").mkdir()
        shutil.copy(SCRIPT, root / "scripts" / "check-layers.py")
        if exceptions is not None:
            (root / "scripts" / "layer-exceptions.txt").write_text(exceptions)
        for name, text in files.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(root / "scripts" / "check-layers.py")],
                              capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout + done.stderr


class LayerCheckTest(unittest.TestCase):
    def test_the_clean_tree_passes(self):
        code, output = run_check(CLEAN)
        self.assertEqual(code, 0, output)

    def test_every_spelling_against_the_order_fails(self):
        for name, changes in AGAINST_THE_ORDER.items():
            with self.subTest(name):
                code, output = run_check(dict(CLEAN, **changes))
                self.assertEqual(code, 1, output)

    def test_a_listed_exception_holds_however_the_include_is_spelled(self):
        tree = dict(CLEAN, **{"vornic/low/low.cpp": UP.format('"../high/high.h"')})
        code, output = run_check(tree, "vornic/low  vornic/high/high.h  # type only\n")
        self.assertEqual(code, 0, output)

    def test_the_real_tree_passes(self):
        done = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
