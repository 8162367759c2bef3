"""The browser as a screen reader meets it: the real program under Xvfb and a
session bus of its own, read through AT-SPI (Debian's pyatspi).

Run by CTest as `atspi_test.py TAVELIN`. It starts Xvfb and re-runs itself
under dbus-run-session; it exits 77 (skipped) only when Xvfb cannot start.
"""

import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIPPED = 77
INNER = "TAVELIN_ATSPI_INNER"

PAGES = {
    "/one.html": "<!doctype html><title>Fixture one</title>"
                 "<p>First page.</p><a href='/two.html'>Second page</a> <button>Press me</button>",
    "/two.html": "<!doctype html><title>Fixture two</title>"
                 "<p>Second page.</p><button>Second button</button>",
}


def outer(argv):
    """Starts a display and runs this file again on a bus of its own."""
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        print("skipped: Xvfb is not installed (scripts/install-deps installs xvfb)")
        return SKIPPED
    read, write = os.pipe()
    server = subprocess.Popen([xvfb, "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                              pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as numbers:
        display = numbers.readline().strip()
    if not display:
        server.wait()
        print("skipped: Xvfb could not start a display")
        return SKIPPED
    try:
        env = dict(os.environ, DISPLAY=":" + display, **{INNER: "1"})
        env.pop("WAYLAND_DISPLAY", None)
        return subprocess.call(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__)] + argv[1:],
                               env=env)
    finally:
        server.terminate()
        server.wait()


# Inside: the accessibility bus, the pages, the program.

def a11y_status(enabled):
    """Starts the accessibility bus (as a desktop does) and sets whether an
    assistive technology is on."""
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, None,
                  Gio.DBusCallFlags.NONE, 10000, None)
    for name in ("IsEnabled", "ScreenReaderEnabled"):
        bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                      GLib.Variant("(ssv)", ("org.a11y.Status", name, GLib.Variant("b", enabled))), None,
                      Gio.DBusCallFlags.NONE, 10000, None)


class Pages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = PAGES.get(self.path)
        self.send_response(200 if body else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.end_headers()
        self.wfile.write((body or "not found").encode())

    def log_message(self, *args):
        pass


def wait_for(what, check, seconds=40):
    deadline = time.monotonic() + seconds
    while True:
        found = check()
        if found:
            return found
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.25)


class Browser:
    """One tavelin process on a fresh home, and its accessible application."""

    def __init__(self, program, urls, extra_env):
        self.home = tempfile.mkdtemp(prefix="tavelin-atspi-")
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=self.home + "/data", XDG_CONFIG_HOME=self.home + "/config",
                   XDG_CACHE_HOME=self.home + "/cache", QT_QPA_PLATFORM="xcb", TAVELIN_MOCK_AGENT="1",
                   QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu", **extra_env)
        for name in ("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY"):
            if name not in extra_env:
                env.pop(name, None)
        if os.geteuid() == 0:
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        self.log = open(os.path.join(self.home, "log"), "w+")
        self.process = subprocess.Popen([program] + urls, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        self.app = wait_for("tavelin on the accessibility bus", self._find_app)

    def _find_app(self):
        import pyatspi
        if self.process.poll() is not None:
            self.log.seek(0)
            raise AssertionError("tavelin ended with %s:\n%s" % (self.process.returncode, self.log.read()[-4000:]))
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app and app.get_process_id() == self.process.pid:
                    return app
            except Exception:
                continue
        return None

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)


def showing(node):
    import pyatspi
    return node.getState().contains(pyatspi.STATE_SHOWING)


def walk(node, into_documents=True, depth=0):
    """Every node under `node`, in document order, `node` first."""
    import pyatspi
    yield node
    if depth > 60 or (not into_documents and node.getRole() == pyatspi.ROLE_DOCUMENT_WEB):
        return
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, into_documents, depth + 1)


def documents(app):
    import pyatspi
    return [node for node in walk(app, into_documents=False) if node.getRole() == pyatspi.ROLE_DOCUMENT_WEB]


def controls(document):
    """(role name, accessible name) of the document's links and buttons."""
    import pyatspi
    return [(node.getRoleName(), node.name) for node in walk(document)
            if node.getRole() in (pyatspi.ROLE_LINK, pyatspi.ROLE_PUSH_BUTTON)]


def press(node, action_name):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == action_name:
            return action.doAction(i)
    raise AssertionError("%s %r offers no %s action" % (node.getRoleName(), node.name, action_name))


class AtSpiTest(unittest.TestCase):
    program = None
    base = None

    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.base = "http://127.0.0.1:%d" % cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def start(self, urls, at_on, extra_env=None):
        a11y_status(at_on)
        browser = Browser(self.program, [self.base + url for url in urls], extra_env or {})
        self.addCleanup(browser.close)
        return browser

    def front_document(self, app, title):
        def one_showing():
            shown = [doc for doc in documents(app) if showing(doc)]
            return shown if len(shown) == 1 and shown[0].name == title else None
        try:
            return wait_for("the document of %r alone showing" % title, one_showing)[0]
        except AssertionError:
            self.fail("showing documents: %r" % [(d.name, showing(d)) for d in documents(app)])

    def test_pages_read_from_the_document_with_assistive_technology_on(self):
        browser = self.start(["/one.html"], at_on=True)
        document = self.front_document(browser.app, "Fixture one")
        found = wait_for("the page's link and button", lambda: controls(document) or None)
        self.assertEqual(found, [("link", "Second page"), ("push button", "Press me")])

    def test_pages_are_not_exposed_with_assistive_technology_off(self):
        # Qt still answers on the bus (as for a tool that reads without
        # saying so); the engine sees no assistive technology.
        browser = self.start(["/one.html"], at_on=False, extra_env={"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
        document = wait_for("the page's document", lambda: (documents(browser.app) or [None])[0])
        time.sleep(3)  # the page has long loaded; its tree would have come
        self.assertEqual(document.childCount, 0)

    def test_the_window_controls_have_names_and_rows_activate_their_own_tab(self):
        import pyatspi
        browser = self.start(["/one.html", "/two.html"], at_on=True)
        app = browser.app
        self.front_document(app, "Fixture one")

        nodes = list(walk(app, into_documents=False))
        table = [(node.getRoleName(), node.name, showing(node)) for node in nodes
                 if node.getRole() in (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_MENU_ITEM, pyatspi.ROLE_TOGGLE_BUTTON)]
        print("\nthe window's buttons and menu items:")
        for role, name, shown in table:
            print("  %-12s %-8s %s" % (role, "showing" if shown else "", name))
        unnamed = [role for role, name, _ in table if not name.strip()]
        self.assertEqual(unnamed, [], "controls without a name")
        names = {name for _, name, _ in table}
        for expected in ("Sidebar", "Back", "Forward", "Reload", "Chat Panel", "Downloads", "Toggle Sidebar",
                         "New Tab", "New Chat", "Quit tavelin", "Settings\u2026", "About tavelin",
                         "Check for Updates\u2026"):
            self.assertIn(expected, names)

        # The sidebar opens through its button; each row's action then brings
        # its own page to the front, the only document showing.
        toggle = next(node for node in nodes
                      if node.getRole() == pyatspi.ROLE_PUSH_BUTTON and node.name == "Sidebar" and showing(node))
        press(toggle, "Press")

        def tab_rows():
            found = [node for node in walk(app, into_documents=False)
                     if node.getRole() == pyatspi.ROLE_TABLE_CELL and node.name in ("Fixture one", "Fixture two")
                     and showing(node)]
            return found if len(found) == 2 else None
        rows = wait_for("the sidebar's two tab rows", tab_rows)
        for title in ("Fixture one", "Fixture two", "Fixture one"):
            row = next(node for node in rows if node.name == title)
            press(row, "Press")
            self.front_document(app, title)

    def test_settings_tabs_switch_on_an_accessibility_toggle(self):
        # A tool acting through AT-SPI toggles a tab's button, which clicks nothing.
        import pyatspi
        browser = self.start(["/one.html"], at_on=True)
        app = browser.app
        self.front_document(app, "Fixture one")
        item = next(node for node in walk(app, into_documents=False)
                    if node.getRole() == pyatspi.ROLE_MENU_ITEM and node.name == "Settings\u2026")
        press(item, "Press")

        def settings_frame(title):
            for i in range(app.childCount):
                frame = app.getChildAtIndex(i)
                if frame is not None and frame.getRole() == pyatspi.ROLE_FRAME and frame.name == title:
                    return frame
            return None
        frame = wait_for("the Settings window", lambda: settings_frame("General"))
        for title, shown in (("Privacy", "Block ads and trackers"), ("iPhone", "iPhone sync is unavailable")):
            tab = next(node for node in walk(frame, into_documents=False)
                       if node.getRole() == pyatspi.ROLE_CHECK_BOX and node.name == title)
            press(tab, "Toggle")
            frame = wait_for("the %s pane" % title, lambda: settings_frame(title))
            wait_for("the %s pane's %r" % (title, shown),
                     lambda: any(node.name.startswith(shown) and showing(node)
                                 for node in walk(frame, into_documents=False)))


if __name__ == "__main__":
    if os.environ.get(INNER) != "1":
        sys.exit(outer(sys.argv))
    AtSpiTest.program = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
