"""Closing tabs while a screen reader reads the window: the real program, as
in atspi_test.py, in a network namespace of its own with loopback only, so
that a new tab's start page cannot resolve and shows the engine's network
error page.

Run by CTest as `close_tab_test.py TAVELIN`. It exits 77 (skipped) only when
Xvfb cannot start or no network namespace can be made.
"""

import fcntl
import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest

import atspi_test as shared

NETNS = "TAVELIN_ATSPI_NETNS"
# Programs started, each closing CLOSES tabs and quitting;
# TAVELIN_ATSPI_CLOSE_ROUNDS runs more of them by hand.
ROUNDS = int(os.environ.get("TAVELIN_ATSPI_CLOSE_ROUNDS", "6"))
CLOSES = 5
# What a network error page lists when no network is there.
ERROR_PAGE_ITEM = "Checking the network cables, modem, and router"

CONTROL, KEY_Q, KEY_T, KEY_W, KEY_RETURN = 37, 24, 28, 25, 36


def enter_network_namespace(argv):
    """Runs this file again in a network namespace of its own."""
    unshare = shutil.which("unshare")
    if not unshare:
        print("skipped: unshare is not installed")
        return shared.SKIPPED
    command = [unshare, "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    if subprocess.call(command + ["true"], stderr=subprocess.DEVNULL) != 0:
        print("skipped: no network namespace can be made here")
        return shared.SKIPPED
    env = dict(os.environ, **{NETNS: "1"})
    return subprocess.call(command + [sys.executable, "-B", os.path.abspath(__file__)] + argv[1:], env=env)


def loopback_up():
    """Brings up the namespace's loopback interface, its only one."""
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


class Reader:
    """A screen reader over the whole window, pages included: it walks the
    tree again and again, and asks the list items it has met for their
    children each time, as a reader that keeps what it read does."""

    def __init__(self, browser):
        from gi.repository import Atspi
        self.browser = browser
        self.app = browser.app
        # Every child is asked of the program over the bus.
        self.app.set_cache_mask(Atspi.Cache.NONE)
        self.walks = 0
        self.items = {}

    def walk(self):
        import pyatspi
        from gi.repository import GLib
        try:
            for node in shared.walk(self.app):
                if node.getRole() == pyatspi.ROLE_LIST_ITEM:
                    self.items.setdefault(node.path, node)
        except GLib.Error:
            pass  # a node that went away while it was read
        for item in list(self.items.values()):
            try:
                for i in range(item.childCount):
                    item.getChildAtIndex(i)
            except GLib.Error:
                pass
        self.walks += 1

    def read_until(self, check, what, seconds=40):
        """Reads until `check()` gives something, and gives it; fails when
        the program ends first."""
        from gi.repository import GLib
        deadline = time.monotonic() + seconds
        while True:
            shared.pump()
            if self.browser.process.poll() is not None:
                raise AssertionError("tavelin ended with %s while waiting for %s:\n%s" % (
                    self.browser.process.returncode, what, self.browser.output()[-8000:]))
            try:
                found = check()
            except GLib.Error:
                found = None
            if found:
                return found
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            self.walk()

    def read_on(self, walks):
        done = self.walks + walks
        self.read_until(lambda: self.walks >= done, "%d more walks" % walks)


class ReadBrowser(shared.Browser):
    """The program with the core, which serves mcp.sock. One that does not
    show on the accessibility bus ends at once, and the failure says what
    the bus lists and what the program wrote."""

    def __init__(self, program, urls, extra_env):
        try:
            super().__init__(program, urls, extra_env)
        except AssertionError as error:
            import pyatspi
            desktop = pyatspi.Registry.getDesktop(0)
            listed = []
            for i in range(desktop.childCount):
                try:
                    child = desktop.getChildAtIndex(i)
                    listed.append((child.name, child.get_process_id()))
                except Exception as unreadable:
                    listed.append(repr(unreadable))
            error.args += ("pid %d; on the bus: %r" % (self.process.pid, listed), self.output()[-8000:])
            self.close()
            raise


def text_under(node, text):
    return any(text in (each.name or "") for each in shared.walk(node))


def front_document(app):
    shown = [doc for doc in shared.documents(app) if shared.showing(doc)]
    return shown[0] if len(shown) == 1 else None


def error_page_in_front(app, known):
    """The path of a network error page showing that is none of `known`."""
    def found():
        for doc in shared.documents(app):
            if shared.showing(doc) and doc.path not in known and text_under(doc, ERROR_PAGE_ITEM):
                return doc.path
        return None
    return found


class CloseTabTest(unittest.TestCase):
    program = None

    @classmethod
    def setUpClass(cls):
        shared.AtSpiTest.setUpClass.__func__(cls)

    @classmethod
    def tearDownClass(cls):
        shared.AtSpiTest.tearDownClass.__func__(cls)

    open_menu = shared.AtSpiTest.open_menu
    activate = shared.AtSpiTest.activate
    assert_pressing_closes = shared.AtSpiTest.assert_pressing_closes

    def test_tabs_closed_while_a_screen_reader_reads_and_each_quit_is_clean(self):
        shared.a11y_status(True)
        for round_ in range(ROUNDS):
            # Core files on and off by turns: the fault once hid from one.
            with self.subTest(round=round_):
                self.close_tabs_and_quit(core_files=round_ % 2 == 1)

    def close_tabs_and_quit(self, core_files):
        limit = resource.RLIM_INFINITY if core_files else 0
        resource.setrlimit(resource.RLIMIT_CORE, (limit, resource.getrlimit(resource.RLIMIT_CORE)[1]))
        browser = ReadBrowser(self.program, [self.base + "/one.html"], {"TAVELIN_MOCK_AGENT": "0"})
        try:
            self.read_close_and_quit(browser)
        finally:
            # At once: a program left running would slow the next ones.
            browser.close()

    def read_close_and_quit(self, browser):
        import pyatspi
        app = browser.app
        socket_path = os.path.join(browser.home, "data", "tavelin", "mcp.sock")
        reader = Reader(browser)

        def front(title):
            return lambda: getattr(front_document(app), "name", None) == title
        reader.read_until(front("Fixture one"), "the first page")
        bar = next(node for node in shared.walk(app, into_documents=False) if node.getRole() == pyatspi.ROLE_MENU_BAR)
        self.activate(bar)
        # The link followed as a screen reader's user follows it.
        link = next(node for node in shared.walk(front_document(app)) if node.getRole() == pyatspi.ROLE_LINK)
        shared.press(link, "SetFocus")
        reader.read_until(lambda: link.getState().contains(pyatspi.STATE_FOCUSED), "the link's focus")
        shared.keys(KEY_RETURN)
        reader.read_until(front("Fixture two"), "the second page")

        # New tabs show the error page; a covered tab's page leaves the
        # tree, so each page is known by its node.
        shared.keys(CONTROL, KEY_T)
        other = reader.read_until(error_page_in_front(app, []), "the first new tab's error page")
        self.assertTrue(os.path.exists(socket_path), "the core serves no mcp.sock")
        for _ in range(CLOSES):
            shared.keys(CONTROL, KEY_T)
            page = reader.read_until(error_page_in_front(app, [other]), "the next new tab's error page")
            # The active one closes, and the other comes back to the front.
            shared.keys(CONTROL, KEY_W)
            self.assertEqual(reader.read_until(error_page_in_front(app, [page]), "the other error page"), other)
            reader.read_on(3)

        shared.keys(CONTROL, KEY_Q)
        try:
            status = browser.process.wait(60)
        except subprocess.TimeoutExpired:
            self.fail("tavelin did not quit:\n" + browser.output()[-8000:])
        output = browser.output()
        self.assertEqual(status, 0, output[-8000:])
        for report in ("Sanitizer", "runtime error:"):
            self.assertNotIn(report, output)
        self.assertFalse(os.path.exists(socket_path), "mcp.sock left behind")


if __name__ == "__main__":
    if os.environ.get(NETNS) != "1" and os.environ.get(shared.INNER) != "1":
        sys.exit(enter_network_namespace(sys.argv))
    if os.environ.get(shared.INNER) != "1":
        loopback_up()
        sys.exit(shared.outer(sys.argv, script=__file__))
    CloseTabTest.program = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
