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
    "/walk.html": "<!doctype html><title>Fixture walk</title><a href='/one.html'>First page</a>",
}


# The services the session bus may start: the accessibility bus, and dconf,
# which keeps the accessibility switches it sets. A notification daemon or any
# other service the machine has installed stays out of the test.
SERVICES = ["/usr/share/dbus-1/services/org.a11y.Bus.service", "/usr/share/dbus-1/services/ca.desrt.dconf.service"]


def bus_configuration(folder):
    """A session bus configuration in `folder` whose only services are
    SERVICES; its path."""
    services = os.path.join(folder, "services")
    os.mkdir(services)
    for service in SERVICES:
        shutil.copy(service, services)
    path = os.path.join(folder, "session.conf")
    with open(path, "w") as out:
        out.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                  ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                  "<busconfig><type>session</type><keep_umask/>"
                  "<listen>unix:dir=%s</listen><auth>EXTERNAL</auth><servicedir>%s</servicedir>"
                  '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                  '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n' % (folder, services))
    return path


def outer(argv, script=__file__):
    """Starts a display and runs `script` (this file) again on a bus of its
    own."""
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
    bus = tempfile.mkdtemp(prefix="tavelin-atspi-bus-")
    try:
        env = dict(os.environ, DISPLAY=":" + display, **{INNER: "1"})
        env.pop("WAYLAND_DISPLAY", None)
        return subprocess.call(["dbus-run-session", "--config-file=" + bus_configuration(bus), "--",
                                sys.executable, os.path.abspath(script)] + argv[1:], env=env)
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(bus, ignore_errors=True)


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


def pump():
    """Delivers the desktop's events that have arrived (see Popups)."""
    from gi.repository import GLib
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def wait_for(what, check, seconds=40):
    deadline = time.monotonic() + seconds
    while True:
        pump()
        found = check()
        if found:
            return found
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.25)


# X key codes of the display's keyboard (Xvfb's default map).
CONTROL, SHIFT, KEY_S, KEY_UP, KEY_DOWN, KEY_MENU = 37, 50, 39, 111, 116, 135
ALT, ESCAPE, TAB, SPACE, RETURN, KEY_LEFT, KEY_RIGHT, F10, KEY_H, KEY_L, COMMA, PAGE_DOWN = \
    64, 9, 23, 65, 36, 113, 114, 76, 43, 46, 59, 117


def keys(*codes):
    """Presses `codes` in order and lets go of them in reverse, as a user
    does, through the desktop's key synthesizer; the keys go to the window
    with the keyboard."""
    import pyatspi
    for code in codes:
        pyatspi.Registry.generateKeyboardEvent(code, None, pyatspi.KEY_PRESS)
    for code in reversed(codes):
        pyatspi.Registry.generateKeyboardEvent(code, None, pyatspi.KEY_RELEASE)


class Popups:
    """Menus as they show: a pop-up menu is no child of the application's
    node, so a screen reader, like this, learns of it from its event."""

    def __init__(self):
        import pyatspi
        self.shown = []
        self._listener = self._heard
        pyatspi.Registry.registerEventListener(self._listener, "object:state-changed:showing")

    def _heard(self, event):
        import pyatspi
        try:
            if event.detail1 and event.source.getRole() in (pyatspi.ROLE_MENU, pyatspi.ROLE_POPUP_MENU):
                self.shown.append(event.source)
        except Exception:
            pass

    def next(self, what):
        """The next menu to show, once it holds its items."""
        def found():
            while self.shown:
                menu = self.shown.pop(0)
                try:
                    if showing(menu) and menu.childCount > 0:
                        return menu
                except Exception:
                    continue
            return None
        return wait_for(what, found, seconds=20)

    def close(self):
        import pyatspi
        pyatspi.Registry.deregisterEventListener(self._listener, "object:state-changed:showing")


class Browser:
    """One tavelin process on a fresh home, and its accessible application."""

    def __init__(self, program, urls, extra_env):
        self.home = tempfile.mkdtemp(prefix="tavelin-atspi-")
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=self.home + "/data", XDG_CONFIG_HOME=self.home + "/config",
                   XDG_CACHE_HOME=self.home + "/cache", QT_QPA_PLATFORM="xcb", TAVELIN_MOCK_AGENT="1",
                   QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu")
        env.update(extra_env)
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

    def output(self):
        """What the program wrote so far (read apart: the log's offset is
        shared with the program)."""
        with open(self.log.name) as written:
            return written.read()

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


def items(menu):
    """The menu's items that act: named, enabled, with no submenu."""
    import pyatspi
    found = []
    for i in range(menu.childCount):
        item = menu.getChildAtIndex(i)
        if item is None or not item.name or item.getRole() == pyatspi.ROLE_SEPARATOR:
            continue
        if item.getState().contains(pyatspi.STATE_ENABLED) and item.childCount == 0:
            found.append(item)
    return found


def child_named(node, name):
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None and child.name == name:
            return child
    return None


def named(app, role, name):
    import pyatspi
    return next((node for node in walk(app, into_documents=False)
                 if node.getRole() == role and node.name == name and showing(node)), None)


def frame_named(app, title):
    """The application's window titled `title`, if it has one."""
    import pyatspi
    for i in range(app.childCount):
        frame = app.getChildAtIndex(i)
        if frame is not None and frame.getRole() == pyatspi.ROLE_FRAME and frame.name == title:
            return frame
    return None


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

    # Menus. An item pressed through its action (a screen reader's "press")
    # leaves no menu showing and the keyboard with the window: Ctrl+Shift+S
    # then toggles the sidebar.

    def start_with_menus(self):
        """Two pages, the sidebar open and the window with the keyboard: the
        browser, its application's node, the sidebar's outline, the menu bar."""
        import pyatspi
        browser = self.start(["/one.html", "/two.html"], at_on=True)
        app = browser.app
        self.front_document(app, "Fixture one")
        press(named(app, pyatspi.ROLE_PUSH_BUTTON, "Sidebar"), "Press")
        outline = wait_for("the sidebar's outline", lambda: named(app, pyatspi.ROLE_TREE, "Chats and tabs"))
        bar = next(node for node in walk(app, into_documents=False) if node.getRole() == pyatspi.ROLE_MENU_BAR)
        self.activate(bar)
        return browser, app, outline, bar

    def assert_key_reaches_window(self, outline, after):
        shown = showing(outline)
        keys(CONTROL, SHIFT, KEY_S)
        try:
            wait_for("Ctrl+Shift+S to toggle the sidebar", lambda: showing(outline) != shown, seconds=15)
        except AssertionError:
            self.fail("after %s the key did not reach the window" % after)

    def open_menu(self, bar, path):
        """Opens the menu bar's menu at `path` (titles, a submenu after its
        menu) as a screen reader does; the menus' nodes, outermost first."""
        menus = []
        node = bar
        for title in path:
            item = child_named(node, title)
            self.assertIsNotNone(item, "no item %r on the way to %r" % (title, path))
            press(item, "ShowMenu")
            node = item.getChildAtIndex(0)
            wait_for("the %s menu" % title, lambda: showing(node), seconds=15)
            menus.append(node)
        return menus

    def close_menu(self, bar, path, menus):
        press(child_named(bar, path[0]), "ShowMenu")
        wait_for("the %s menu to close" % path[0], lambda: not any(showing(menu) for menu in menus), seconds=15)

    def activate(self, bar):
        """Makes the window the one with the keyboard through the Window
        menu's last entry, its own (there is no window manager here)."""
        menus = self.open_menu(bar, ("Window",))
        entry = menus[-1].getChildAtIndex(menus[-1].childCount - 1)
        self.assert_pressing_closes(entry, menus, "Window \u203a " + entry.name)

    def assert_pressing_closes(self, item, menus, what):
        press(item, "Press")
        try:
            wait_for("the menus to close", lambda: not any(showing(menu) for menu in menus), seconds=15)
        except AssertionError:
            self.fail("after %s a menu is still showing" % what)

    def test_menu_bar_items_pressed_through_their_action_close_their_menus(self):
        import pyatspi
        browser, app, outline, bar = self.start_with_menus()

        # Every item by its menu's path, submenus read as their menus are.
        paths = []
        waiting = [(bar.getChildAtIndex(i).name,) for i in range(bar.childCount)]
        while waiting:
            path = waiting.pop(0)
            menus = self.open_menu(bar, path)
            for i in range(menus[-1].childCount):
                item = menus[-1].getChildAtIndex(i)
                if item.childCount:
                    waiting.append(path + (item.name,))
                elif item.name and item.getRole() != pyatspi.ROLE_SEPARATOR:
                    paths.append((path, item.name))
            self.close_menu(bar, path, menus)
        self.assertIn((("File",), "New Tab"), paths)
        self.assertIn((("Edit", "Find"), "Find Next"), paths)

        # Left out: what ends the window, and Stop, enabled only until the
        # page's load ends on its own. Last: what opens a window or a pop-up
        # of its own, which then has the keys.
        ends = {"Quit tavelin", "Close Window", "Minimize", "Stop"}
        elsewhere = {"Settings\u2026", "Show All History", "Show Bookmarks", "Bookmark This Page\u2026",
                     "Show Downloads", "About tavelin", "Check for Updates\u2026"}
        # Submenus first, while the page's tab is still the active one.
        order = sorted([entry for entry in paths if entry[1] not in ends | elsewhere], key=lambda e: len(e[0]) == 1) + \
                [entry for entry in paths if entry[1] in elsewhere]
        pressed = []
        for path, title in order:
            menus = self.open_menu(bar, path)
            item = child_named(menus[-1], title)
            if item is None or not item.getState().contains(pyatspi.STATE_ENABLED):
                self.close_menu(bar, path, menus)
                continue
            what = " \u203a ".join(path + (title,))
            shown = showing(outline)
            self.assert_pressing_closes(item, menus, what)
            pressed.append(title)
            if title == "Toggle Sidebar":
                wait_for("the sidebar to toggle", lambda: showing(outline) != shown)
            if title not in elsewhere:
                self.assert_key_reaches_window(outline, what)
        for expected in ("New Tab", "Find\u2026", "Toggle Sidebar", "Show Next Tab", "Settings\u2026"):
            self.assertIn(expected, pressed)
        self.assertNotIn("Cannot create accessible child interface", browser.output())

    def test_panel_and_sidebar_menus_close_and_their_controls_read_as_what_they_are(self):
        import pyatspi
        popups = Popups()
        self.addCleanup(popups.close)
        browser, app, outline, bar = self.start_with_menus()
        menus = self.open_menu(bar, ("View",))
        self.assert_pressing_closes(child_named(menus[-1], "Ask About This Page"), menus, "View \u203a Ask About This Page")
        wait_for("the side chat's transcript", lambda: next(
            (node for node in walk(app, into_documents=False) if node.name == "Transcript" and showing(node)), None))

        # On screen now: sidebar, page and side chat. Nothing reads as
        # "unknown"; what takes focus or acts has a name; the handles are
        # separators named by their panes.
        nodes = [node for node in walk(app, into_documents=False) if showing(node)]
        unknown = [node.name for node in nodes if node.getRole() == pyatspi.ROLE_UNKNOWN]
        self.assertEqual(unknown, [], "controls read as unknown")
        def acts(node):
            try:
                return node.queryAction().nActions > 0
            except NotImplementedError:
                return False
        unnamed = [node.getRoleName() for node in nodes
                   if node.getRole() != pyatspi.ROLE_DOCUMENT_WEB and not node.name.strip()
                   and (node.getState().contains(pyatspi.STATE_FOCUSABLE) or acts(node))]
        self.assertEqual(unnamed, [], "controls without a name")
        separators = {node.name for node in nodes if node.getRole() == pyatspi.ROLE_SEPARATOR}
        self.assertTrue({"Between Sidebar and Page", "Between Page and Chat Panel"} <= separators, separators)
        # Beside a collapsed pane the handle divides nothing.
        handle = next(node for node in nodes
                      if node.getRole() == pyatspi.ROLE_SEPARATOR and node.name == "Between Sidebar and Page")
        for _ in range(2):
            self.assert_key_reaches_window(outline, "the sidebar's key")
            wait_for("the handle to show as the sidebar does", lambda: showing(handle) == showing(outline))

        # The side chat's menu: its chat, then "Open as Tab".
        def chat_menu():
            button = next(node for node in walk(app, into_documents=False)
                          if node.name.startswith("Chat: ") and showing(node) and acts(node))
            press(button, "ShowMenu")
            return popups.next("the side chat's menu")
        menu = chat_menu()
        titles = [item.name for item in items(menu)]
        self.assertEqual(titles, ["New Chat", "Open as Tab", "Close Chat"])
        self.assert_pressing_closes(items(menu)[0], [menu], "Chat: New Chat \u203a New Chat")
        self.assert_key_reaches_window(outline, "the side chat's New Chat")
        menu = chat_menu()
        self.assert_pressing_closes(child_named(menu, "Open as Tab"), [menu], "Open as Tab")
        self.assert_key_reaches_window(outline, "Open as Tab")

        # The chat tab's options: another agent, then "Close Chat".
        for title in ("Codex", "Close Chat"):
            button = wait_for("the chat's options", lambda: named(app, pyatspi.ROLE_PUSH_BUTTON, "Chat options"))
            press(button, "Press")
            menu = popups.next("the chat's options menu")
            self.assert_pressing_closes(child_named(menu, title), [menu], "Chat options \u203a " + title)
            self.assert_key_reaches_window(outline, "Chat options \u203a " + title)

        # The sidebar: rows named in their focus and selection events, and
        # the Menu key's menu for the current row.
        if not showing(outline):
            self.assert_key_reaches_window(outline, "opening the sidebar")
        heard = []
        def listen(event):
            try:
                if event.detail1 and event.source.getRole() == pyatspi.ROLE_TABLE_CELL:
                    heard.append((event.type.minor, event.source.name))
            except Exception:
                pass
        kinds = ("object:state-changed:focused", "object:state-changed:selected")
        pyatspi.Registry.registerEventListener(listen, *kinds)
        self.addCleanup(pyatspi.Registry.deregisterEventListener, listen, *kinds)
        def row(title):
            return wait_for("the row " + title, lambda: next(
                (node for node in walk(outline) if node.getRole() == pyatspi.ROLE_TABLE_CELL and node.name == title
                 and showing(node)), None))
        # Down and Up from the first tab row: each focus event names the
        # row that is now selected.
        rows = [row("Fixture one"), row("Fixture two")]
        rows.sort(key=lambda node: node.getIndexInParent())
        press(rows[0], "Press")
        wait_for("the first row selected", lambda: rows[0].getState().contains(pyatspi.STATE_SELECTED))
        for code, expected in ((KEY_DOWN, rows[1]), (KEY_UP, rows[0])):
            # The row's tab, once active, takes the focus to its page.
            outline.queryComponent().grabFocus()
            wait_for("the outline to take the focus", lambda: outline.getState().contains(pyatspi.STATE_FOCUSED))
            del heard[:]
            keys(code)
            try:
                wait_for("the focus event of " + expected.name,
                         lambda: any(kind == "focused" for kind, _ in heard), seconds=15)
            except AssertionError:
                self.fail("after a key towards %s, heard %r, the outline focused: %s" % (
                    expected.name, heard, outline.getState().contains(pyatspi.STATE_FOCUSED)))
            wait_for(expected.name + " selected", lambda: expected.getState().contains(pyatspi.STATE_SELECTED))
            self.assertEqual({name for kind, name in heard if kind == "focused"}, {expected.name}, heard)
            self.assertIn(("selected", expected.name), heard)
        outline.queryComponent().grabFocus()
        wait_for("the outline to take the focus", lambda: outline.getState().contains(pyatspi.STATE_FOCUSED))
        keys(KEY_MENU)
        menu = popups.next("the row's menu")
        self.assertEqual([item.name for item in items(menu)], ["Pin Tab", "Close Tab"])
        self.assert_pressing_closes(child_named(menu, "Pin Tab"), [menu], "the row's Pin Tab")
        self.assert_key_reaches_window(outline, "the row's Pin Tab")
        self.assertNotIn("Cannot create accessible child interface", browser.output())

    def test_settings_tabs_switch_on_an_accessibility_toggle(self):
        # A tool acting through AT-SPI toggles a tab's button, which clicks nothing.
        import pyatspi
        browser = self.start(["/one.html"], at_on=True)
        app = browser.app
        self.front_document(app, "Fixture one")
        item = next(node for node in walk(app, into_documents=False)
                    if node.getRole() == pyatspi.ROLE_MENU_ITEM and node.name == "Settings\u2026")
        press(item, "Press")

        frame = wait_for("the Settings window", lambda: frame_named(app, "General"))
        for title, shown in (("Privacy", "Block ads and trackers"), ("iPhone", "iPhone sync is unavailable")):
            tab = next(node for node in walk(frame, into_documents=False)
                       if node.getRole() == pyatspi.ROLE_CHECK_BOX and node.name == title)
            press(tab, "Toggle")
            frame = wait_for("the %s pane" % title, lambda: frame_named(app, title))
            wait_for("the %s pane's %r" % (title, shown),
                     lambda: any(node.name.startswith(shown) and showing(node)
                                 for node in walk(frame, into_documents=False)))


    # The keyboard alone, as a screen reader's user has it: no mouse event
    # is sent, and nothing is pressed through its action but the pages'
    # links and the window's activation (there is no window manager here).

    def test_the_keyboard_alone_reaches_every_menu_settings_pane_and_toolbar_button(self):
        import pyatspi
        browser = self.start(["/walk.html"], at_on=True)
        app = browser.app
        self.front_document(app, "Fixture walk")
        bar = next(node for node in walk(app, into_documents=False) if node.getRole() == pyatspi.ROLE_MENU_BAR)
        self.activate(bar)

        # The focus as a screen reader hears it.
        heard = []

        def listen(event):
            try:
                if event.detail1:
                    heard.append((event.source.getRole(), event.source.name))
            except Exception:
                pass
        pyatspi.Registry.registerEventListener(listen, "object:state-changed:focused")
        self.addCleanup(pyatspi.Registry.deregisterEventListener, listen, "object:state-changed:focused")

        def tab_until(what, found, presses=40):
            for _ in range(presses):
                count = len(heard)
                keys(TAB)
                try:
                    wait_for("the focus to move", lambda: len(heard) > count, seconds=15)
                except AssertionError:
                    pass
                if found():
                    return
            self.fail("%s never focused; heard %r" % (what, heard))

        def from_address_field():
            del heard[:]
            keys(CONTROL, KEY_L)
            wait_for("the address field focused", lambda: any(role == pyatspi.ROLE_TEXT for role, _ in heard))

        # Every menu of the bar: F10 opens the first, Right each next.
        titles = [bar.getChildAtIndex(i).name for i in range(bar.childCount)]
        self.assertEqual(titles, ["File", "Edit", "View", "History", "Bookmarks", "Window", "Help"])
        menus = {title: child_named(bar, title).getChildAtIndex(0) for title in titles}

        def only_showing(title):
            return all(showing(menu) == (name == title) for name, menu in menus.items())

        def expect_menu(title, after):
            try:
                wait_for("the %s menu alone showing" % title, lambda: only_showing(title), seconds=15)
            except AssertionError:
                self.fail("after %s: showing %r; the focus last on %r" % (
                    after, [name for name, menu in menus.items() if showing(menu)], heard[-3:]))

        def leave_menus():
            keys(ESCAPE)
            keys(ESCAPE)
            wait_for("the menus to close", lambda: only_showing(None), seconds=15)

        keys(F10)
        expect_menu("File", "F10")
        for title in titles[1:]:
            # Right on an item with a submenu (Edit's Find) opens that first.
            for _ in range(2):
                keys(KEY_RIGHT)
                try:
                    wait_for("the %s menu" % title, lambda: showing(menus[title]), seconds=5)
                    break
                except AssertionError:
                    continue
            expect_menu(title, "Right")
        leave_menus()
        # Alt pressed alone gives the bar the keys; Alt and a letter opens its menu.
        keys(ALT)
        keys(KEY_DOWN)
        expect_menu("File", "Alt alone, then Down")
        leave_menus()
        keys(ALT, KEY_H)
        expect_menu("Help", "Alt+H")
        leave_menus()

        # Back and Forward enabled: the walk page, then the first, the
        # second (each link reached by Tab and followed with Return), and
        # Back (Alt+Left) to the first.
        for link, title in (("First page", "Fixture one"), ("Second page", "Fixture two")):
            from_address_field()
            tab_until("the link " + link, lambda: (pyatspi.ROLE_LINK, link) in heard)
            keys(RETURN)
            self.front_document(app, title)
        keys(ALT, KEY_LEFT)
        self.front_document(app, "Fixture one")

        # The Tab walk from the address field focuses every toolbar button,
        # then, once the sidebar shows, its outline.
        buttons = {"Sidebar", "Back", "Forward", "Reload", "Chat Panel"}
        from_address_field()
        tab_until("every toolbar button", lambda: buttons <= {name for role, name in heard
                                                              if role == pyatspi.ROLE_PUSH_BUTTON})
        outline = named(app, pyatspi.ROLE_TREE, "Chats and tabs")
        if outline is None:
            keys(CONTROL, SHIFT, KEY_S)
            outline = wait_for("the sidebar's outline", lambda: named(app, pyatspi.ROLE_TREE, "Chats and tabs"))
        del heard[:]
        tab_until("the sidebar's outline", lambda: outline.getState().contains(pyatspi.STATE_FOCUSED) or any(
            role == pyatspi.ROLE_TABLE_CELL and name.startswith("Fixture") for role, name in heard))

        # Settings (Ctrl+,): Tab reaches the pane buttons, Right and Space
        # pick the next, Ctrl+Page Down steps through every pane and round.
        keys(CONTROL, COMMA)
        wait_for("the Settings window", lambda: frame_named(app, "General"))
        del heard[:]
        tab_until("the General pane's button", lambda: (pyatspi.ROLE_CHECK_BOX, "General") in heard)
        keys(KEY_RIGHT)
        wait_for("the Privacy pane's button focused", lambda: (pyatspi.ROLE_CHECK_BOX, "Privacy") in heard)
        keys(SPACE)
        wait_for("the Privacy pane", lambda: frame_named(app, "Privacy"))
        for title in ("Import", "iPhone", "Updates", "General", "Privacy"):
            keys(CONTROL, PAGE_DOWN)
            wait_for("the %s pane" % title, lambda: frame_named(app, title))
        self.assertNotIn("Cannot create accessible child interface", browser.output())

if __name__ == "__main__":
    if os.environ.get(INNER) != "1":
        sys.exit(outer(sys.argv))
    AtSpiTest.program = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
