"""scripts/check-layers on small trees: what reaches above its layer and what may."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers")

# A tree that keeps the layering: each file reaches only below itself, tests
# reach the fixtures, and the top level shares its fixtures.
CLEAN = {
    "core/base/log.h": "#pragma once\n",
    "core/base/log_test.cpp": '#include "core/base/log.h"\n#include "tests/support/temp_dir.h"\n',
    "ui/app/tabs/tab.h": '#pragma once\n#include "core/base/log.h"\n#include "ui/app/common/main_thread.h"\n',
    "ui/app/common/main_thread.h": "#pragma once\n",
    "ui/app/shell/window.cpp": '#include "ui/app/tabs/tab.h"\n#include "ui/app/settings/pane.h"\n',
    "ui/app/settings/pane.h": '#pragma once\n#include "ui/app/library/window.h"\n#include "ui/app/updates/notice.h"\n',
    "ui/app/library/window.h": "#pragma once\n",
    "ui/app/updates/notice.h": "#pragma once\n",
    "tests/support/temp_dir.h": "#pragma once\n",
    "tests/app/window_live_test.cpp": '#include "ui/app/shell/window.h"\n',
    "bench/window_bench.cpp": '#include "tests/support/temp_dir.h"\n#include "ui/app/shell/window.h"\n',
    "core/base/CMakeLists.txt": "add_library(tavelin_base STATIC log.cpp)\nadd_library(tavelin::base ALIAS tavelin_base)\n",
    "ui/app/tabs/CMakeLists.txt": textwrap.dedent("""\
        add_library(tavelin_tabs STATIC tab.cpp)  # links below
        add_library(tavelin::tabs ALIAS tavelin_tabs)
        target_link_libraries(tavelin_tabs
          PUBLIC tavelin::base Qt6::Widgets)
        tavelin_test_binary(tabs_test LABEL tabs SOURCES tab_test.cpp DEPS tavelin_tabs tavelin::test_support)
        """),
    "ui/app/shell/CMakeLists.txt": "add_library(tavelin_shell STATIC window.cpp)\n"
                                   "target_link_libraries(tavelin_shell PUBLIC tavelin::tabs)\n",
    "tests/support/CMakeLists.txt": "add_library(tavelin_test_support STATIC temp_dir.cpp)\n"
                                    "add_library(tavelin::test_support ALIAS tavelin_test_support)\n",
}


class CheckLayersTest(unittest.TestCase):
    def run_on(self, changes):
        with tempfile.TemporaryDirectory() as root:
            for path, text in {**CLEAN, **changes}.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            return subprocess.run([sys.executable, "-B", SCRIPT, root], capture_output=True, text=True)

    def test_a_tree_that_keeps_the_layering_passes(self):
        result = self.run_on({})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")

    def test_each_reach_above_is_named_by_file_and_line(self):
        cases = [
            ("a lower file includes a higher one",
             {"ui/app/tabs/tab.cpp": '#include "ui/app/tabs/tab.h"\n#include "ui/app/shell/window.h"\n'},
             'ui/app/tabs/tab.cpp:2: includes "ui/app/shell/window.h": ui/app/tabs reaches ui/app/shell'),
            ("a test in a lower folder includes a higher one",
             {"ui/app/tabs/tab_test.cpp": '#include "ui/app/shell/window.h"\n'},
             "ui/app/tabs/tab_test.cpp:1:"),
            ("the core includes the user interface",
             {"core/base/log.cpp": '\n\n  #  include "ui/app/common/main_thread.h"\n'},
             "core/base/log.cpp:3:"),
            ("a sibling on the same layer",
             {"ui/app/library/window.cpp": '#include "ui/app/updates/notice.h"\n'},
             "ui/app/library/window.cpp:1: includes \"ui/app/updates/notice.h\": ui/app/library reaches "
             "ui/app/updates, beside it"),
            ("product code includes a test fixture",
             {"ui/app/tabs/tab.cpp": '#include "tests/support/temp_dir.h"\n'},
             "ui/app/tabs/tab.cpp:1:"),
            ("a lower target links a higher one",
             {"ui/app/tabs/CMakeLists.txt": CLEAN["ui/app/tabs/CMakeLists.txt"]
              + "target_link_libraries(tavelin_tabs PRIVATE\n  tavelin_shell)\n"},
             "ui/app/tabs/CMakeLists.txt:7: tavelin_tabs links tavelin_shell: ui/app/tabs reaches ui/app/shell"),
            ("a lower test binary depends on a higher library",
             {"ui/app/tabs/CMakeLists.txt": CLEAN["ui/app/tabs/CMakeLists.txt"].replace(
                 "DEPS tavelin_tabs", "DEPS tavelin_tabs\n  tavelin_shell")},
             "ui/app/tabs/CMakeLists.txt:6: tabs_test links tavelin_shell"),
        ]
        for name, changes, fault in cases:
            with self.subTest(name):
                result = self.run_on(changes)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(fault, result.stdout)
                self.assertEqual(len(result.stdout.splitlines()), 1, result.stdout)


if __name__ == "__main__":
    unittest.main()
