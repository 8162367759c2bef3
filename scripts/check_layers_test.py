"""scripts/check-layers on small trees: what reaches above its layer and what may,
and names that belong to another folder."""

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
    "core/base/log.h": "#pragma once\nnamespace tavelin::base {\nvoid log();\n}  // namespace tavelin::base\n",
    "core/base/http.h": "#pragma once\nnamespace tavelin::http {\nstruct Client {};\n}\n",
    "core/base/log_test.cpp": '#include "core/base/log.h"\n#include "tests/support/temp_dir.h"\n',
    "core/ffi/codec.h": '#pragma once\n#include "core/base/log.h"\n',
    "core/store/store.h": '#pragma once\n#include "core/ffi/codec.h"\nnamespace tavelin::store::import {\nint n;\n}\n',
    "core/entry/core_entry.cpp": '#include "core/store/store.h"\n#include "core/ffi/codec.h"\n'
                                 "namespace tavelin::ffi::impl {\nvoid store_open() {}\n}\n",
    "ui/app/tabs/tab.h": '#pragma once\n#include "core/base/log.h"\n#include "ui/app/common/main_thread.h"\n'
                         "namespace tavelin::shell {\nclass Window;\nstruct Frame;\n}\n"
                         "namespace tavelin::tabs {\nclass Tab {};\n}  // namespace tavelin::tabs\n",
    "ui/app/tabs/tab_test.cpp": '#include "ui/app/tabs/tab.h"\n#include "tests/support/temp_dir.h"\n'
                                "namespace tavelin::tabs::test {\nint probe;\n}\n",
    "ui/app/common/main_thread.h": "#pragma once\nnamespace tavelin::common { void checkMainThread(); }\n",
    "ui/app/shell/window.cpp": '#include "ui/app/tabs/tab.h"\n#include "ui/app/settings/pane.h"\n',
    "ui/app/settings/pane.h": '#pragma once\n#include "ui/app/library/window.h"\n#include "ui/app/updates/notice.h"\n',
    "ui/app/library/window.h": "#pragma once\n",
    "ui/app/updates/notice.h": "#pragma once\n",
    "tests/support/temp_dir.h": '#pragma once\n#include "tests/support/paths.h"\nnamespace tavelin::test {\nint n;\n}\n',
    "tests/support/paths.h": '#pragma once\n#include "core/base/log.h"\n',
    "tests/support/window_fixture.h": '#pragma once\n#include "ui/app/shell/window.h"\n',
    "tests/support/click_test.cpp": "namespace tavelin::mcp {\nint n;\n}\n",
    "tests/app/window_live_test.cpp": '#include "ui/app/shell/window.h"\n#include "tests/support/window_fixture.h"\n'
                                      "namespace tavelin::shell {\nint n;\n}\n",
    "bench/window_bench.cpp": '#include "tests/support/temp_dir.h"\n#include "ui/app/shell/window.h"\n',
    "core/base/CMakeLists.txt": "add_library(tavelin_base STATIC log.cpp)\nadd_library(tavelin::base ALIAS tavelin_base)\n"
                                "tavelin_component(NAME http SOURCES http.cpp TESTS http_test.cpp)\n",
    "core/store/CMakeLists.txt": "tavelin_component(NAME store SOURCES store.cpp TESTS store_test.cpp\n"
                                 "  PUBLIC_DEPS tavelin::base TEST_DEPS tavelin::test_support)\n",
    "ui/app/tabs/CMakeLists.txt": textwrap.dedent("""\
        add_library(tavelin_tabs STATIC tab.cpp)  # links below
        add_library(tavelin::tabs ALIAS tavelin_tabs)
        target_link_libraries(tavelin_tabs
          PUBLIC tavelin::base Qt6::Widgets)
        tavelin_test_binary(tabs_test LABEL tabs SOURCES tab_test.cpp DEPS tavelin_tabs tavelin::test_support)
        gtest_discover_tests(tabs_test PROPERTIES LABELS tabs)
        """),
    "ui/app/shell/CMakeLists.txt": "add_library(tavelin_shell STATIC window.cpp)\n"
                                   "target_link_libraries(tavelin_shell PUBLIC tavelin::tabs)\n",
    "tests/support/CMakeLists.txt": "add_library(tavelin_test_support STATIC temp_dir.cpp)\n"
                                    "add_library(tavelin::test_support ALIAS tavelin_test_support)\n"
                                    "target_link_libraries(tavelin_test_support PUBLIC tavelin::base)\n"
                                    "add_library(tavelin_window_fixture STATIC window_fixture.cpp)\n"
                                    "target_link_libraries(tavelin_window_fixture PUBLIC tavelin_test_support\n"
                                    "  PRIVATE tavelin_shell)\n",
    "tests/app/CMakeLists.txt": "tavelin_test_binary(window_live_test LABEL tabs SOURCES window_live_test.cpp\n"
                                "  DEPS tavelin_window_fixture)\n"
                                'set_tests_properties(window_live_test PROPERTIES LABELS "e2e;shell")\n',
}


class CheckLayersTest(unittest.TestCase):
    def run_on(self, changes):
        with tempfile.TemporaryDirectory() as root:
            for path, text in {**CLEAN, **changes}.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            return subprocess.run([sys.executable, "-B", SCRIPT, root], capture_output=True, text=True)

    def assert_each_finds_one(self, cases):
        """Each case's change to the clean tree makes exactly its one fault."""
        for name, changes, fault in cases:
            with self.subTest(name):
                result = self.run_on(changes)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(fault, result.stdout)
                self.assertEqual(len(result.stdout.splitlines()), 1, result.stdout)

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
             "ui/app/tabs/CMakeLists.txt:8: tavelin_tabs links tavelin_shell: ui/app/tabs reaches ui/app/shell"),
            ("a lower test binary depends on a higher library",
             {"ui/app/tabs/CMakeLists.txt": CLEAN["ui/app/tabs/CMakeLists.txt"].replace(
                 "DEPS tavelin_tabs", "DEPS tavelin_tabs\n  tavelin_shell")},
             "ui/app/tabs/CMakeLists.txt:6: tabs_test links tavelin_shell"),
            ("a core feature includes the entry above it",
             {"core/store/store.cpp": '#include "core/entry/core_entry.h"\n'},
             'core/store/store.cpp:1: includes "core/entry/core_entry.h": core/store reaches core/entry, a higher'),
            ("the interface's lower layer includes a feature",
             {"core/ffi/codec.cpp": '#include "core/ffi/codec.h"\n#include "core/store/store.h"\n'},
             "core/ffi/codec.cpp:2: includes \"core/store/store.h\": core/ffi reaches core/store"),
            ("a source in a core folder with no row",
             {"core/extra/thing.cpp": '#include "core/base/log.h"\n'},
             "core/extra/thing.cpp:1: core/extra has no row in LAYERS"),
            ("a lower test includes a fixture that includes a higher window",
             {"ui/app/tabs/tab_live_test.cpp": '#include "tests/support/window_fixture.h"\n'},
             'ui/app/tabs/tab_live_test.cpp:1: includes "tests/support/window_fixture.h", whose '
             'tests/support/window_fixture.h includes "ui/app/shell/window.h": ui/app/tabs reaches ui/app/shell'),
            ("a fixture reaching up through another fixture",
             {"tests/support/paths.h": '#pragma once\n#include "ui/app/tabs/tab.h"\n'},
             'core/base/log_test.cpp:2: includes "tests/support/temp_dir.h", whose tests/support/paths.h includes '
             '"ui/app/tabs/tab.h": core/base reaches ui/app/tabs'),
            ("a lower test binary links a fixture that links a higher library",
             {"ui/app/tabs/CMakeLists.txt": CLEAN["ui/app/tabs/CMakeLists.txt"].replace(
                 "tavelin::test_support)", "tavelin_window_fixture)")},
             "ui/app/tabs/CMakeLists.txt:5: tabs_test links tavelin_window_fixture, which links tavelin_shell: "
             "ui/app/tabs reaches ui/app/shell"),
            ("a component's test dependency reaches a sibling through a fixture",
             {"tests/support/CMakeLists.txt": CLEAN["tests/support/CMakeLists.txt"].replace(
                 "PUBLIC tavelin::base)", "PUBLIC tavelin::base tavelin::mcp)"),
              "core/mcp/CMakeLists.txt": "tavelin_component(NAME mcp SOURCES server.cpp)\n"},
             "core/store/CMakeLists.txt:2: store_test links tavelin::test_support, which links tavelin_mcp: "
             "core/store reaches core/mcp, beside it"),
        ]
        self.assert_each_finds_one(cases)


    def test_each_name_of_another_folder_is_named_by_file_and_line(self):
        cases = [
            ("a folder's code in a namespace of another",
             {"ui/app/common/main_thread.cpp": "namespace tavelin::tabs {\nvoid checkMainThread() {}\n}\n"},
             "ui/app/common/main_thread.cpp:1: namespace tavelin::tabs in ui/app/common, whose namespace is "
             "tavelin::common"),
            ("a block that defines beside its forward declarations",
             {"ui/app/tabs/tab.cpp": "namespace tavelin::shell {\nclass Window;\nint windows = 0;\n}\n"},
             "ui/app/tabs/tab.cpp:1: namespace tavelin::shell in ui/app/tabs"),
            ("a namespace that only begins like the folder's",
             {"ui/app/tabs/tab.cpp": "\nnamespace tavelin::tabsx {\nint n;\n}\n"},
             "ui/app/tabs/tab.cpp:2: namespace tavelin::tabsx in ui/app/tabs"),
            ("a feature's service in the interface's namespace",
             {"core/store/service.h": "#pragma once\nnamespace tavelin::ffi {\nclass StoreService {};\n}\n"},
             "core/store/service.h:2: namespace tavelin::ffi in core/store, whose namespace is tavelin::store"),
            ("a fixture in a component's namespace",
             {"tests/support/live_support.h": "#pragma once\nnamespace tavelin::tabs::test {\nint n;\n}\n"},
             "tests/support/live_support.h:2: namespace tavelin::tabs::test in tests/support, whose namespace is "
             "tavelin::test"),
            ("a folder's tests under another folder's label",
             {"ui/app/tabs/CMakeLists.txt": CLEAN["ui/app/tabs/CMakeLists.txt"].replace(
                 "LABEL tabs", "LABEL shell")},
             "ui/app/tabs/CMakeLists.txt:5: test label shell in ui/app/tabs, whose tests are labelled tabs"),
            ("discovered tests under another folder's label",
             {"ui/app/tabs/CMakeLists.txt": CLEAN["ui/app/tabs/CMakeLists.txt"].replace(
                 "PROPERTIES LABELS tabs", "PROPERTIES LABELS \"tabs;library\"")},
             "ui/app/tabs/CMakeLists.txt:6: test label library in ui/app/tabs"),
            ("a component named for another folder",
             {"core/store/CMakeLists.txt": CLEAN["core/store/CMakeLists.txt"].replace("NAME store", "NAME records")},
             "core/store/CMakeLists.txt:1: test label records in core/store, whose tests are labelled store"),
            ("a top-level test under a label that names no folder",
             {"tests/app/CMakeLists.txt": CLEAN["tests/app/CMakeLists.txt"].replace("LABEL tabs", "LABEL window")},
             "tests/app/CMakeLists.txt:1: test label window in tests, whose tests are labelled for a folder"),
        ]
        self.assert_each_finds_one(cases)


if __name__ == "__main__":
    unittest.main()
