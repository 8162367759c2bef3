"""scripts/build-times on small build folders: what it counts and when --check fails."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "build-times")

# A build of two objects and the test program linked from them, whose link
# also writes the test list, and a generator step logged by absolute path; the
# first object was built twice, and the older run must not count.
NINJA_LOG = textwrap.dedent("""\
    # ninja log v5
    0\t90000\t1\tcore/mcp/CMakeFiles/mcp_test.dir/service_test.cpp.o\taaaa
    0\t1000\t1\tbuild.ninja\tbbbb
    1000\t40000\t2\tcore/mcp/CMakeFiles/mcp_test.dir/service_test.cpp.o\tcccc
    1000\t21000\t2\tcore/mcp/CMakeFiles/tavelin_mcp.dir/service.cpp.o\tdddd
    41000\t46000\t3\ttests/mcp_test\teeee
    41000\t46000\t3\t/BUILD/core/mcp/mcp_test[1]_tests.cmake\teeee
    46000\t47000\t4\t/BUILD/core/ffi/gen/tavelin_ffi.h\tffff
    """)

BUILD_NINJA = textwrap.dedent("""\
    build core/mcp/CMakeFiles/mcp_test.dir/service_test.cpp.o: CXX_COMPILER__mcp_test_RelWithDebInfo $
        /src/core/mcp/service_test.cpp || cmake_object_order_depends_target_mcp_test
    build tests/mcp_test /BUILD/core/mcp/mcp_test[1]_tests.cmake: CXX_EXECUTABLE_LINKER__mcp_test_RelWithDebInfo $
        core/mcp/CMakeFiles/mcp_test.dir/service_test.cpp.o | core/mcp/libtavelin_mcp.a || core/mcp/libtavelin_mcp.a
    """)


class BuildTimesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.build = self.dir.name
        with open(os.path.join(self.build, ".ninja_log"), "w") as f:
            f.write(NINJA_LOG.replace("/BUILD", self.build))
        with open(os.path.join(self.build, "build.ninja"), "w") as f:
            f.write(BUILD_NINJA.replace("/BUILD", self.build))

    def tearDown(self):
        self.dir.cleanup()

    def run_script(self, *args, cwd=None):
        # Given relative to cwd, as `scripts/build-times build` is.
        folder = os.path.relpath(self.build, cwd) if cwd else self.build
        return subprocess.run([sys.executable, "-B", SCRIPT, folder, *args], capture_output=True, text=True, cwd=cwd)

    def test_counts_each_outputs_last_run_and_each_command_once(self):
        run = self.run_script("--threshold", "10")
        self.assertEqual(run.returncode, 0, run.stderr)
        # 39 + 20 + 5 + 1 + 1: the older 90 s run is gone and the link's two outputs are one step.
        self.assertIn("Total: 66.0 s in 5 steps", run.stdout)
        self.assertIn("39.0 s  compile core/mcp/service_test.cpp", run.stdout)
        self.assertIn("20.0 s  compile core/mcp/service.cpp", run.stdout)
        self.assertNotIn("90.0", run.stdout)

    def test_sums_per_component_and_kind_with_links_under_their_objects_folder(self):
        for name, cwd in (("absolute folder", None), ("relative folder", os.path.dirname(self.build))):
            with self.subTest(name):
                run = self.run_script("--threshold", "1000", cwd=cwd)
                self.assertEqual(run.returncode, 0, run.stderr)
                per_component = run.stdout.split("Sum per component:")[1].split("Sum per kind:")[0]
                per_kind = run.stdout.split("Sum per kind:")[1]
                self.assertIn("64.0 s     3 steps  core/mcp", per_component)
                self.assertIn("1.0 s     1 steps  core/ffi/gen", per_component)
                self.assertIn("59.0 s     2 steps  compile", per_kind)
                self.assertIn("5.0 s     1 steps  link", per_kind)
                self.assertIn("2.0 s     2 steps  other", per_kind)

    def test_check_fails_on_a_step_over_the_limit_or_a_sum_over_the_budget(self):
        cases = [
            ("within both", ["--limit", "60", "--budget", "100"], 0, None),
            ("a step over the limit", ["--limit", "30", "--budget", "100"], 1,
             "core/mcp/service_test.cpp took 39.0 s, over the limit of 30 s"),
            ("the sum over the budget", ["--limit", "60", "--budget", "60"], 1,
             "the steps took 66.0 s in all, over the budget of 60 s"),
        ]
        for name, args, code, message in cases:
            with self.subTest(name):
                run = self.run_script("--check", *args)
                self.assertEqual(run.returncode, code, run.stderr)
                if message:
                    self.assertIn(message, run.stderr)

    def test_a_folder_without_a_log_is_an_error(self):
        os.remove(os.path.join(self.build, ".ninja_log"))
        run = self.run_script()
        self.assertEqual(run.returncode, 2)
        self.assertIn(".ninja_log", run.stderr)

    def test_a_log_of_another_format_is_refused(self):
        with open(os.path.join(self.build, ".ninja_log"), "w") as f:
            f.write("# ninja log v4\n0\t1\t1\tx.o\n")
        run = self.run_script()
        self.assertEqual(run.returncode, 2)
        self.assertIn("not a ninja log of version 5", run.stderr)


if __name__ == "__main__":
    unittest.main()
