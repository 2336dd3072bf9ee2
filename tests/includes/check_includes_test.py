#!/usr/bin/python3
"""scripts/check-includes on small trees of its own: what it must let pass and what it must
report, with the files it names."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-includes"

# Two libraries, "low" below "high"; each case changes some files of this tree.
TREE = {
    "src/low/CMakeLists.txt": "envelark_library(low\n  SOURCES low.cpp\n"
                              "  PUBLIC_HEADERS low.h shared.h  # what others use\n  DEPENDS base)\n"
                              "target_sources(low PRIVATE extra.cpp)\n",
    "src/low/low.h": '#pragma once\n#include "low/shared.h"\n',
    "src/low/shared.h": "#pragma once\n",
    "src/low/inner.h": "#pragma once\n",
    "src/low/low.cpp": '#include "low/low.h"\n#include "low/inner.h"\n',
    "src/low/extra.cpp": '#include "low/inner.h"\n',
    "src/high/CMakeLists.txt": "envelark_library(high SOURCES high.cpp PUBLIC_HEADERS high.h"
                               " DEPENDS low)\nenvelark_tests(high_tests SOURCES high_test.cpp)\n",
    "src/high/high.h": "#pragma once\n",
    "src/high/high.cpp": '#include "high/high.h"\n#include "low/low.h"\n',
    "src/high/high_test.cpp": '#include "low/inner.h"\n#include "high/test_helper.h"\n',
    "src/high/test_helper.h": '#pragma once\n#include "high/high.h"\n#include "low/low.h"\n',
    "src/low/low_test.cpp": '#include "low/inner.h"\n',
    "src/tool/runner.cpp": '#include "high/high.h"\n#include "low/low.h"\n',
    "src/main.cpp": '#include "high/high.h"\n',
}


def run(changes):
    with tempfile.TemporaryDirectory() as root:
        for name, text in {**TREE, **changes}.items():
            path = pathlib.Path(root, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(SCRIPT), "--root", root],
                              capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckIncludes(unittest.TestCase):
    def test_passes(self):
        # The tree itself: public headers that include each other, tests and a helper that
        # reach their own folder and those below (a private header too), and a program of a
        # folder above both; nothing to report.
        self.assertEqual(run({}), (0, ""))

    def test_reports(self):
        cases = [
            ("a private header from another folder, after a blank line",
             {"src/high/high.cpp": '#include "high/high.h"\n\n#include "low/inner.h"\n'},
             ["src/high/high.cpp:3: low/inner.h is private to low/"]),
            ("a private header from the program",
             {"src/main.cpp": '#include "low/inner.h"\n'},
             ["src/main.cpp:1: low/inner.h is private to low/"]),
            ("a cycle through a source added with target_sources",
             {"src/low/extra.cpp": '#include "low/inner.h"\n#include "high/high.h"\n'},
             ["folder cycle: high -> low -> high", "high -> low: src/high/high.cpp:2",
              "low -> high: src/low/extra.cpp:2"]),
            ("a cycle through a header that a source reaches",
             {"src/low/inner.h": '#pragma once\n#include "high/high.h"\n'},
             ["folder cycle: high -> low -> high", "low -> high: src/low/inner.h:2"]),
            ("a public header that includes a private one of its folder",
             {"src/low/low.h": '#pragma once\n#include "low/inner.h"\n'},
             ["src/low/low.h:2: public header includes low/inner.h"]),
            ("a test that includes the folder above its own",
             {"src/low/low_test.cpp": '#include "low/low.h"\n#include "high/high.h"\n'},
             ["src/low/low_test.cpp:2: high/high.h is above low/ (high -> low)"]),
            ("a test helper that includes the folder above its own",
             {"src/low/test_helper.h": '#pragma once\n\n#include "high/high.h"\n'},
             ["src/low/test_helper.h:3: high/high.h is above low/ (high -> low)"]),
            ("a program in a library's folder that includes the folder above",
             {"src/low/runner.cpp": '#include "high/high.h"\n'},
             ["src/low/runner.cpp:1: high/high.h is above low/ (high -> low)"]),
            ("a cycle that tests of two folders side by side make",
             {"src/left/left_test.cpp": '#include "right/right.h"\n',
              "src/right/right_test.cpp": '#include "left/left.h"\n'},
             ["folder cycle: left -> right -> left",
              "left -> right: src/left/left_test.cpp:1 (right/right.h)",
              "right -> left: src/right/right_test.cpp:1 (left/left.h)"]),
        ]
        for what, changes, expected in cases:
            with self.subTest(what):
                code, output = run(changes)
                self.assertEqual(code, 1, output)
                for text in expected:
                    self.assertIn(text, output)


if __name__ == "__main__":
    unittest.main()
