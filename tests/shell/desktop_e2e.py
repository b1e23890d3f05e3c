#!/usr/bin/env python3
"""The desktop program end to end: a private X server (Xvfb), a private session bus and
WebKitWebDriver driving the real window's web view through the program's automation mode.

In turn: the window, the page, its bridge, the tray and the window's menu; closing without a tray
host (quits), with one (hides; Ctrl+Q quits) and with one that leaves; the global shortcuts
through a test portal on the bus (tests/shell/fake_portal.c).

Exit status 77 (skipped) when the tools are missing."""

import argparse
import base64
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid

SKIP = 77


def skip(why):
    print("SKIPPED: " + why)
    sys.exit(SKIP)


def wait_for(what, check, limit=60.0, pause=0.05, show=None):
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what + ("" if show is None else ": %r" % (show(),)))
        time.sleep(pause)


def expect_equal(actual, expected, what):
    if actual != expected:
        raise AssertionError("%s: expected %r, got %r" % (what, expected, actual))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def request(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise AssertionError("%s %s: %s" % (method, path, e.read().decode(errors="replace")))

    def ready(self):
        try:
            return self.request("GET", "/status", timeout=2) is not None
        except (OSError, AssertionError):
            return False

    def start(self, program):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": program, "args": ["--automation"]}}}}
        self.session = self.request("POST", "/session", caps)["sessionId"]

    def run(self, script, *args):
        return self.request("POST", "/session/%s/execute/sync" % self.session,
                            {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.request("POST", "/session/%s/execute/async" % self.session,
                            {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        """The bridge's Promise, settled: {"ok": value} or {"err": rejection}."""
        return self.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.lumenary.invoke(arguments[0], arguments[1]).then("
            "  (v) => done({ok: v}), (e) => done({err: e}));",
            command, args if args is not None else {})

    def url(self):
        return self.request("GET", "/session/%s/url" % self.session)

    def screenshot(self):
        return base64.b64decode(self.request("GET", "/session/%s/screenshot" % self.session))

    def stop(self):
        if self.session:
            try:
                self.request("DELETE", "/session/" + self.session, timeout=20)
            except (OSError, AssertionError):
                pass
            self.session = None


def window_state(wid):
    out = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Map State:" in line:
            return line.split(":", 1)[1].strip()
    return None


def main_window():
    """The window "main": GTK also names its small leader window after the program."""
    out = subprocess.run(["xdotool", "search", "--name", "^Lumenary$"], capture_output=True, text=True).stdout
    for wid in out.split():
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        for line in info.splitlines():
            if line.strip().startswith("Width:") and int(line.split(":")[1]) >= 1080:
                return wid
    return None


def gdbus(*words):
    done = subprocess.run(["gdbus", "call", "--session", *words], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError("gdbus %s: %s" % (" ".join(words), done.stderr))
    return done.stdout


class Tray:
    """The program's status item as the tray host sees it, menu through com.canonical.dbusmenu."""

    def __init__(self, bus, path):
        self.bus = bus
        reply = gdbus("--dest", bus, "--object-path", path, "--method", "org.freedesktop.DBus.Properties.Get",
                      "org.kde.StatusNotifierItem", "Menu")
        self.menu = re.search(r"objectpath '([^']+)'", reply).group(1)

    def items(self):
        """(id, label) of every item, depth first: a submenu's items follow its own entry."""
        layout = gdbus("--dest", self.bus, "--object-path", self.menu, "--method",
                       "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "['label']")
        found = re.findall(r"\((\d+), \{[^}]*'label': <'([^']*)'>", layout)
        return [(int(i), label) for i, label in found if int(i) != 0]  # 0: the menu itself

    def labels(self):
        return [label for _, label in self.items()]

    def click(self, label):
        ids = [i for i, l in self.items() if l == label]
        if len(ids) != 1:
            raise AssertionError("no single tray item %r in %r" % (label, self.labels()))
        gdbus("--dest", self.bus, "--object-path", self.menu, "--method", "com.canonical.dbusmenu.Event",
              str(ids[0]), "'clicked'", "<0>", "0")


def step(text):
    print("-- " + text, flush=True)


def sni_property(bus, path, name):
    """A property of a status notifier item, as the tray host reads it."""
    reply = gdbus("--dest", bus, "--object-path", path, "--method", "org.freedesktop.DBus.Properties.Get",
                  "org.kde.StatusNotifierItem", name)
    found = re.search(r"<'((?:[^'\\]|\\.)*)'>", reply)
    if not found:
        raise AssertionError("status notifier item %s: %r" % (name, reply))
    return found.group(1)


def app_action(name):
    """Activates an action of the running program, as its window menu's item does."""
    gdbus("--dest", "com.lumenary.desktop", "--object-path", "/com/lumenary/desktop", "--method",
          "org.gtk.Actions.Activate", name, "[]", "{}")


def app_actions():
    reply = gdbus("--dest", "com.lumenary.desktop", "--object-path", "/com/lumenary/desktop", "--method",
                  "org.gtk.Actions.List")
    return re.findall(r"'([^']+)'", reply)


def window_named(title):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(title)],
                         capture_output=True, text=True).stdout.split()
    return out[0] if out else None


def process_ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


def descendants(root):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (FileNotFoundError, ProcessLookupError):
                pass
    found, grew = {root}, True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in found and pid not in found:
                found.add(pid)
                grew = True
    return found - {root}


def process_environment(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        pairs = [item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item]
    return {k.decode(): v.decode(errors="replace") for k, v in pairs}


class Lines:
    """A child's standard output, line by line, read on a thread of its own."""

    def __init__(self, proc):
        self.queue = queue.Queue()
        threading.Thread(target=lambda: [self.queue.put(line.strip()) for line in proc.stdout], daemon=True).start()

    def next(self, what, limit=60):
        try:
            return self.queue.get(timeout=limit)
        except queue.Empty:
            raise AssertionError("timed out waiting for " + what)


def start_tray_host(args, *options):
    host = subprocess.Popen([args.tray_host, *options], stdout=subprocess.PIPE, text=True)
    lines = Lines(host)
    expect_equal(lines.next("the tray host"), "ready", "tray host")
    return host, lines


def start_driver(args, extra_env=None):
    """WebKitWebDriver on a free port; another test may take the port first, and the driver then
    ends at once and gets another."""
    env = dict(os.environ, **(extra_env or {}))
    for _ in range(5):
        port = free_port()
        driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], stdout=subprocess.DEVNULL, env=env,
                                  stderr=open(os.path.join(args.artefacts, "webdriver.log"), "w"))
        wd = WebDriver(port)
        wait_for("WebKitWebDriver", lambda: wd.ready() or driver.poll() is not None, 30)
        if driver.poll() is None:
            return driver, wd
    raise AssertionError("WebKitWebDriver did not start")


def stop_all(*children):
    for child in filter(None, children):
        if child.poll() is None:
            child.terminate()
    for child in filter(None, children):
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()


class Program:
    """The program started on its own (no WebDriver), its diagnostic lines kept in a file."""

    def __init__(self, args, name, extra_env=None):
        self.log_path = os.path.join(args.artefacts, name + ".log")
        env = dict(os.environ, **(extra_env or {}))
        self.proc = subprocess.Popen([args.program], stdout=subprocess.DEVNULL, stderr=open(self.log_path, "w"),
                                     env=env)

    def log(self):
        with open(self.log_path) as f:
            return f.read()

    def window(self):
        wid = wait_for("the window \"main\"", main_window, 60)
        wait_for("the window on screen", lambda: window_state(wid) == "IsViewable", 30)
        return wid

    def wait_exit(self, what):
        try:
            return self.proc.wait(60)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end: " + what)


SHORTCUTS_OFF = "turned off in the settings"


def set_shortcuts(wd, enabled):
    prefs = wd.invoke("get_preferences")["ok"]
    prefs["globalShortcutsEnabled"] = enabled
    stored = wd.invoke("update_preferences", {"preferences": prefs})
    if "ok" not in stored:
        raise AssertionError("update_preferences: %r" % stored)


def shortcuts_state(wd):
    return wd.invoke("get_shell_state")["ok"]["shortcuts"]


def quit_by_keyboard(wid):
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True, timeout=30)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], check=True, timeout=30)


def scenario_window_tray_and_page(args):
    env = os.environ
    lumenary = args.program
    home = env["HOME"]

    def cli(*words):
        return subprocess.run([lumenary, "call", *words], capture_output=True, text=True, timeout=60)

    # The store as the command line leaves it; the window must show the same list.
    made = cli("create_profile", json.dumps({"args": {"appKind": "claude", "name": "Work", "color": "blue"}}))
    expect_equal(made.returncode, 0, "create_profile from the command line: " + made.stderr)
    # Default data of the CLI kind, so the import copies something.
    os.makedirs(os.path.join(home, ".claude"), exist_ok=True)
    with open(os.path.join(home, ".claude", "settings.json"), "w") as f:
        f.write("{}")

    driver, wd = start_driver(args)
    program_pid = None
    host = None
    try:
        step("starting the program through WebKitWebDriver")
        wd.start(lumenary)
        wid = wait_for("the window \"main\"", main_window, 60)
        pid_text = subprocess.run(["xdotool", "getwindowpid", wid], capture_output=True, text=True).stdout.strip()
        program_pid = int(pid_text) if pid_text else None

        step("the window")
        # The header bar and the window's own frame are drawn around the page: the page gets the
        # inner size, and the minimum is the page's minimum plus the same frame.
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        outer = [int(n) for n in re.findall(r"(?:Width|Height): (\d+)", info)]
        props = subprocess.run(["xprop", "-id", wid, "WM_NAME", "WM_NORMAL_HINTS", "_NET_WM_ICON"],
                               capture_output=True, text=True).stdout
        if 'WM_NAME(STRING) = "Lumenary"' not in props and 'WM_NAME(UTF8_STRING) = "Lumenary"' not in props:
            raise AssertionError("window title: %s" % props)
        minimum = re.search(r"minimum size: (\d+) by (\d+)", props)
        if not minimum:
            raise AssertionError("window minimum size: %s" % props)
        expect_equal([outer[0] - int(minimum.group(1)), outer[1] - int(minimum.group(2))], [200, 100],
                     "window size less its minimum")
        if "_NET_WM_ICON(CARDINAL)" not in props:
            raise AssertionError("window icon: %s" % props[:500])

        step("the page loads")
        # The page loads from the program's own scheme and has called the core.
        wait_for("the page to load",
                 lambda: wd.run("return document.readyState === 'complete' && !!document.querySelector('#app *')"))
        expect_equal(wd.url(), "lumenary://app/index.html", "page address")
        # Reloaded, the page comes from the files already read, with the same types: a script
        # served under another type would not run and the page would stay empty.
        wd.run("window.__beforeReload = true")
        wd.request("POST", "/session/%s/refresh" % wd.session, {})
        wait_for("the page to load again",
                 lambda: wd.run("return window.__beforeReload === undefined && document.readyState === 'complete'"
                                " && !!document.querySelector('#app *')"))
        expect_equal(wd.run("return typeof window.lumenary.invoke"), "function", "bridge")
        expect_equal(wd.run("return [window.innerWidth, window.innerHeight]"), [1280, 820], "the page's size")

        step("the web view's own storage")
        # WebKit keeps what the page stores below the program's data folder, never in a second
        # folder whose name differs from it only in letter case.
        wd.run("localStorage.setItem('e2e', 'kept');")
        data_home = env["XDG_DATA_HOME"]
        webview = os.path.join(data_home, "Lumenary", "WebView")
        wait_for("the web view's storage below the data folder",
                 lambda: any(files for _, _, files in os.walk(webview)), 60,
                 show=lambda: sorted(os.listdir(data_home)))
        expect_equal(sorted(os.listdir(data_home)), ["Lumenary"], "folders in the data home")

        step("the global shortcuts as the page reads them")
        expect_equal(shortcuts_state(wd), {"backend": "x11", "bindings": [
            {"action": "toggle-app", "keys": "Super+Shift+P"}, {"action": "launch-last", "keys": "Super+Shift+L"}],
            "unavailableReason": None}, "shortcuts on X11")

        step("a tray host appears after the start")
        log_path = os.path.join(args.artefacts, "webdriver.log")
        wait_for("the no-tray line", lambda: "[lumenary] no tray host on the session bus" in open(log_path).read())
        # Once a host owns the watcher name, the status item registers with it.
        host, host_lines = start_tray_host(args)
        registered = host_lines.next("the status item's registration")

        step("the content-security policy")
        # The content-security policy comes with every resource and is in force.
        headers = wd.run_async(
            "const done = arguments[0];"
            "const files = [location.pathname, ...[...document.querySelectorAll("
            "  'script[src], link[rel=stylesheet][href]')].map((e) => e.getAttribute('src') || e.getAttribute('href'))];"
            "Promise.all(files.map((p) => fetch(new URL(p, location.href).pathname)))"
            ".then((rs) => done(rs.map((r) => [r.status, r.headers.get('content-security-policy')])),"
            "      (e) => done(String(e)));")
        if not isinstance(headers, list):
            raise AssertionError("fetching page files failed: %r" % headers)
        for status, policy in headers:
            expect_equal(status, 200, "page file status")
            if not policy or "script-src 'self'" not in policy or "default-src 'self'" not in policy:
                raise AssertionError("page file without the policy: %r" % policy)
        expect_equal(wd.run("try { eval('1'); return 'allowed'; } catch (e) { return 'blocked'; }"), "blocked",
                     "eval under the policy")
        missing = wd.run_async("const done = arguments[0]; fetch('/no-such-file.js')"
                               ".then((r) => done('status ' + r.status), () => done('refused'));")
        if missing == "status 200":
            raise AssertionError("a missing page file was served")

        step("invoke")
        # invoke: results, command errors, bridge errors.
        listed = wd.invoke("list_profiles")
        cli_list = json.loads(cli("list_profiles").stdout)
        expect_equal(listed, {"ok": cli_list}, "list_profiles through the bridge")
        expect_equal(len(cli_list), 1, "profiles in the store")
        expect_equal(wd.invoke("rename_profile", {"id": str(uuid.uuid4()), "name": "x"}),
                     {"err": "profile not found"}, "a command error")
        expect_equal(wd.invoke("List_profiles"), {"err": "command List_profiles not found"}, "an unknown command")
        bad = wd.invoke("delete_profile", {"id": cli_list[0]["id"]})
        if "err" not in bad or "wipeData" not in bad["err"]:
            raise AssertionError("missing argument not refused by the bridge: %r" % bad)
        expect_equal(len(json.loads(cli("list_profiles").stdout)), 1, "profiles after the refused delete")

        step("events")
        # Events reach every listener; unlisten stops delivery.
        wd.run("window.__seen = [];"
               "window.__other = [];"
               "window.lumenary.listen('profile-import-busy', (m) => window.__seen.push(m));"
               "const gone = window.lumenary.listen('profile-import-busy', () => window.__other.push('removed'));"
               "gone();"
               "window.__counted = (m) => window.__other.push(m.payload);"
               "window.lumenary.listen('profile-import-busy', window.__counted);")

        def create_with_import(name):
            created = wd.invoke("create_profile", {"args": {"appKind": "claude-cli", "name": name,
                                                            "color": "green", "importDefaultData": True}})
            if "ok" not in created or created["ok"]["name"] != name:
                raise AssertionError("create_profile through the bridge: %r" % created)
            return created["ok"]

        created = create_with_import("Imported")
        wait_for("both import events", lambda: len(wd.run("return window.__seen")) >= 2, 20)
        expect_equal(wd.run("return window.__seen"),
                     [{"event": "profile-import-busy", "payload": True},
                      {"event": "profile-import-busy", "payload": False}], "import events")
        expect_equal(wd.run("return window.__other"), [True, False], "second listener")
        if not os.path.exists(os.path.join(created["dataDir"], "settings.json")):
            raise AssertionError("the import did not copy the default data")
        wd.run("window.lumenary.unlisten('profile-import-busy', window.__counted);")
        create_with_import("Imported again")
        wait_for("the next import events", lambda: len(wd.run("return window.__seen")) >= 4, 20)
        expect_equal(wd.run("return window.__other"), [True, False], "a listener after unlisten")

        step("the folder chooser")
        wd.run("window.__chosen = 'pending';"
               "window.lumenary.invoke('choose_launch_directory', {prompt: 'Pick a folder'})"
               "  .then((v) => { window.__chosen = v; }, (e) => { window.__chosen = 'error ' + e; });")
        dialog = wait_for("the folder chooser", lambda: subprocess.run(
            ["xdotool", "search", "--name", "^Pick a folder$"], capture_output=True, text=True).stdout.split(), 30)
        # The chooser holds one command thread only: the bridge goes on answering meanwhile.
        expect_equal(wd.invoke("list_profiles")["ok"][0]["name"], "Work", "list_profiles while choosing")
        expect_equal(wd.run("return window.__chosen"), "pending", "the chooser's answer before a choice")
        subprocess.run([args.close_tool, dialog[0]], check=True)
        wait_for("the cancelled chooser's answer", lambda: wd.run("return window.__chosen") is None, 30)

        step("navigation")
        # Navigation away is refused; web links go to the user's browser instead.
        wd.run("window.__state = 'kept'; document.body.dataset.mark = 'kept';")
        wd.run("location.href = 'https://example.invalid/docs?a=1';")
        opened_log = os.path.join(home, "xdg-open.log")
        wait_for("the browser hand-off", lambda: os.path.exists(opened_log) and
                 "https://example.invalid/docs?a=1" in open(opened_log).read(), 20)
        expect_equal(wd.url(), "lumenary://app/index.html", "address after a refused navigation")
        expect_equal(wd.run("return window.__state"), "kept", "page state after a refused navigation")

        shot = wd.screenshot()
        if not shot.startswith(b"\x89PNG"):
            raise AssertionError("the screenshot is not a PNG")
        with open(os.path.join(args.artefacts, "main-window.png"), "wb") as f:
            f.write(shot)

        step("closing hides")
        # Closing hides; the process stays.
        expect_equal(window_state(wid), "IsViewable", "window before closing")
        subprocess.run([args.close_tool, wid], check=True)
        wait_for("the window to hide", lambda: window_state(wid) == "IsUnMapped", 20)
        if program_pid:
            os.kill(program_pid, 0)

        step("a second start")
        # A second start brings the same window back and ends at once.
        second = subprocess.run([lumenary], capture_output=True, text=True, timeout=60)
        expect_equal(second.returncode, 0, "second start: " + second.stderr)
        wait_for("the window to come back", lambda: window_state(wid) == "IsViewable", 20)
        expect_equal(main_window(), wid, "the same window")
        expect_equal(wd.run("return window.__state + ' ' + document.body.dataset.mark"),
                     "kept kept", "page state after hiding and showing")
        expect_equal(wd.run("return window.__seen.length"), 4, "listener state after hiding and showing")

        step("global shortcuts")
        # Super+Shift+P: hidden window comes back and the page hears about it.
        subprocess.run([args.close_tool, wid], check=True)
        wait_for("the window to hide again", lambda: window_state(wid) == "IsUnMapped", 20)
        wd.run("window.__keys = []; window.lumenary.listen('global-shortcut', (m) => window.__keys.push(m.payload));")
        subprocess.run(["xdotool", "key", "super+shift+p"], check=True)
        wait_for("the shortcut to show the window", lambda: window_state(wid) == "IsViewable", 20)
        wait_for("the shortcut event", lambda: wd.run("return window.__keys") == ["toggle-app"], 20)
        subprocess.run(["xdotool", "key", "super+shift+l"], check=True)
        wait_for("the second shortcut event",
                 lambda: wd.run("return window.__keys") == ["toggle-app", "launch-last"], 20)
        step("the tray")
        bus, path = registered.split()
        tray = Tray(bus, path)
        # AppIndicator's title is the tooltip tray hosts show; the icon is the symbolic one.
        wait_for("the tray's tooltip", lambda: sni_property(bus, path, "Title") == "Lumenary \u2014 no profile running",
                 30, show=lambda: sni_property(bus, path, "Title"))
        icon = sni_property(bus, path, "IconName")
        expect_equal(icon, "com.lumenary.desktop-symbolic", "tray icon name")
        icon_file = os.path.join(sni_property(bus, path, "IconThemePath"), icon + ".svg")
        with open(icon_file) as f:
            svg = f.read()
        fills = set(re.findall(r'fill="([^"]+)"', svg))
        expect_equal(len(fills), 1, "colours of the symbolic icon %s" % icon_file)
        work_id = [p["id"] for p in json.loads(cli("list_profiles").stdout) if p["name"] == "Work"][0]
        # Nothing launched yet: the recently used list is the store order.
        expected = ["Show Lumenary", "Recently used", "Claude \u00b7 Work", "Claude CLI \u00b7 Imported",
                    "Claude CLI \u00b7 Imported again", "Check for updates", "Quit Lumenary"]
        wait_for("the tray menu with every profile", lambda: tray.labels() == expected, 30, show=tray.labels)
        # A rename through the window rebuilds the menu.
        renamed = wd.invoke("rename_profile", {"id": work_id, "name": "Work renamed"})
        if "ok" not in renamed:
            raise AssertionError("rename_profile: %r" % renamed)
        expected[2] = "Claude \u00b7 Work renamed"
        wait_for("the tray menu after a rename", lambda: tray.labels() == expected, 30, show=tray.labels)

        wd.run("window.__tray = []; window.lumenary.listen('tray-action', (m) => window.__tray.push(m.payload));")
        subprocess.run([args.close_tool, wid], check=True)
        wait_for("the window to hide for the tray", lambda: window_state(wid) == "IsUnMapped", 20)
        tray.click("Check for updates")
        wait_for("the tray to show the window", lambda: window_state(wid) == "IsViewable", 20)
        tray.click("Claude \u00b7 Work renamed")
        tray.click("Show Lumenary")
        wait_for("the tray actions", lambda: len(wd.run("return window.__tray")) >= 2, 20)
        expect_equal(wd.run("return window.__tray"),
                     [{"kind": "check-updates", "payload": None}, {"kind": "launch-profile", "payload": work_id}],
                     "tray actions heard by the page")
        expect_equal(wd.run("return window.__state"), "kept", "page state after the tray")

        step("the window's menu")
        for action in ("check-updates", "about", "shortcuts", "quit"):
            if action not in app_actions():
                raise AssertionError("no action %s in %r" % (action, app_actions()))
        # "Check for updates" asks the page to check, as the tray's item does.
        subprocess.run([args.close_tool, wid], check=True)
        wait_for("the window to hide for the menu", lambda: window_state(wid) == "IsUnMapped", 20)
        app_action("check-updates")
        wait_for("the menu to show the window", lambda: window_state(wid) == "IsViewable", 20)
        wait_for("the menu's update check", lambda: len(wd.run("return window.__tray")) >= 3, 20)
        expect_equal(wd.run("return window.__tray")[2], {"kind": "check-updates", "payload": None},
                     "check for updates from the window's menu")
        for action, title in (("about", "About Lumenary"), ("shortcuts", "Keyboard shortcuts")):
            app_action(action)
            shown = wait_for("the window " + title, lambda: window_named(title), 30)
            subprocess.run([args.close_tool, shown], check=True)
            wait_for("the window %s to close" % title, lambda: window_named(title) is None, 30)
        expect_equal(window_state(wid), "IsViewable", "the main window after the menu's windows")

        # Quit ends the program.
        tray.click("Quit Lumenary")
        if program_pid:
            wait_for("the program to quit", lambda: process_ended(program_pid), 30)
    finally:
        wd.stop()
        if program_pid:
            try:
                os.kill(program_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        stop_all(driver, host)


def scenario_closing_without_a_tray(args):
    step("without a tray host, closing the window quits")
    program = Program(args, "no-tray")
    try:
        wid = program.window()
        wait_for("the no-tray line", lambda: "[lumenary] no tray host on the session bus" in program.log())
        subprocess.run([args.close_tool, wid], check=True)
        expect_equal(program.wait_exit("closing without a tray"), 0, "exit status after closing")
    finally:
        stop_all(program.proc)


def scenario_closing_with_a_tray(args):
    step("with a tray host, closing hides and Ctrl+Q quits")
    host, host_lines = start_tray_host(args)
    program = Program(args, "with-tray")
    try:
        wid = program.window()
        host_lines.next("the status item's registration")
        wait_for("the tray rule", lambda: "closing the window hides it" in program.log())
        subprocess.run([args.close_tool, wid], check=True)
        wait_for("the window to hide", lambda: window_state(wid) == "IsUnMapped", 20)
        expect_equal(program.proc.poll(), None, "the program after closing with a tray")
        second = subprocess.run([args.program], capture_output=True, text=True, timeout=60)
        expect_equal(second.returncode, 0, "second start: " + second.stderr)
        wait_for("the window to come back", lambda: window_state(wid) == "IsViewable", 20)
        quit_by_keyboard(wid)
        expect_equal(program.wait_exit("Ctrl+Q"), 0, "exit status after Ctrl+Q")
    finally:
        stop_all(program.proc, host)

    step("the tray host leaving switches closing to quitting")
    host, host_lines = start_tray_host(args)
    program = Program(args, "tray-leaves")
    try:
        wid = program.window()
        host_lines.next("the status item's registration")
        wait_for("the tray rule", lambda: "closing the window hides it" in program.log())
        subprocess.run([args.close_tool, wid], check=True)
        wait_for("the window to hide", lambda: window_state(wid) == "IsUnMapped", 20)
        stop_all(host)
        # Nothing is left to bring a hidden window back: it comes back by itself.
        wait_for("the rule to switch", lambda: "closing the window quits" in program.log())
        wait_for("the window to come back without a tray", lambda: window_state(wid) == "IsViewable", 20)
        subprocess.run([args.close_tool, wid], check=True)
        expect_equal(program.wait_exit("closing after the tray left"), 0, "exit status after the tray left")
    finally:
        stop_all(program.proc, host)


def scenario_refused_registration(args):
    step("a tray icon the host did not take is made again")
    host, host_lines = start_tray_host(args, "--refuse-first")
    program = Program(args, "tray-refused")
    try:
        program.window()
        refused = host_lines.next("the first registration")
        expect_equal(refused.startswith("refused "), True, "the first registration: " + refused)
        registered = host_lines.next("the registration made again")
        expect_equal(registered, refused[len("refused "):], "the item registered again")
        wait_for("the tray rule", lambda: "closing the window hides it" in program.log())
        expect_equal("making it again" in program.log(), True, "the line saying the icon was made again")
    finally:
        stop_all(program.proc, host)


def scenario_portal(args):
    step("global shortcuts through the desktop portal")
    driver, wd = start_driver(args, {"LUMENARY_GLOBAL_SHORTCUTS": "portal"})
    portal = None
    program_pid = None
    try:
        wd.start(args.program)
        wid = wait_for("the window \"main\"", main_window, 60)
        program_pid = int(subprocess.run(["xdotool", "getwindowpid", wid], capture_output=True,
                                         text=True).stdout.strip())
        wait_for("the page to load",
                 lambda: wd.run("return document.readyState === 'complete' && !!document.querySelector('#app *')"))
        # No portal on the bus: neither way to bind is there.
        none = {"backend": "none", "bindings": [], "unavailableReason": "the desktop portal offers no global shortcuts"}
        wait_for("no portal in the shell state", lambda: shortcuts_state(wd) == none, 30,
                 show=lambda: shortcuts_state(wd))

        portal = subprocess.Popen([args.portal], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        lines = Lines(portal)
        expect_equal(lines.next("the portal"), "ready", "fake portal")
        set_shortcuts(wd, False)
        expect_equal(shortcuts_state(wd), {"backend": "portal", "bindings": [], "unavailableReason": SHORTCUTS_OFF},
                     "portal shortcuts turned off")
        set_shortcuts(wd, True)
        session = lines.next("a portal session")
        if not session.startswith("session /org/freedesktop/portal/desktop/session/"):
            raise AssertionError("portal session: %r" % session)
        expect_equal([lines.next("a binding"), lines.next("a binding")],
                     ["bind toggle-app LOGO+SHIFT+p", "bind launch-last LOGO+SHIFT+l"], "bindings asked of the portal")
        bound = {"backend": "portal", "bindings": [{"action": "toggle-app", "keys": "Logo+Shift+P"},
                                                   {"action": "launch-last", "keys": "Logo+Shift+L"}],
                 "unavailableReason": None}
        wait_for("the portal's bindings in the shell state", lambda: shortcuts_state(wd) == bound, 30,
                 show=lambda: shortcuts_state(wd))

        wd.run("window.__keys = []; window.lumenary.listen('global-shortcut', (m) => window.__keys.push(m.payload));")
        for action in ("toggle-app", "launch-last"):
            portal.stdin.write("activate %s\n" % action)
            portal.stdin.flush()
            expect_equal(lines.next("the activation"), "activated " + action, "portal activation")
        wait_for("the portal's shortcuts reaching the page",
                 lambda: wd.run("return window.__keys") == ["toggle-app", "launch-last"], 20,
                 show=lambda: wd.run("return window.__keys"))

        def tell(line, answer):
            portal.stdin.write(line + "\n")
            portal.stdin.flush()
            return lines.next(answer)

        # The user gives a shortcut other keys in the desktop's settings: the state follows.
        expect_equal(tell("rebind toggle-app Ctrl+Alt+T", "the change"), "changed toggle-app", "portal rebinding")
        rebound = {"backend": "portal", "bindings": [{"action": "toggle-app", "keys": "Ctrl+Alt+T"},
                                                     {"action": "launch-last", "keys": "Logo+Shift+L"}],
                   "unavailableReason": None}
        wait_for("the changed keys in the shell state", lambda: shortcuts_state(wd) == rebound, 30,
                 show=lambda: shortcuts_state(wd))
        # The desktop ends the session: nothing is bound, and turning the preference off and on
        # asks again.
        expect_equal(tell("end", "the session's end"), "ended " + session.split()[1], "portal session ended")
        ended = {"backend": "portal", "bindings": [], "unavailableReason": "the desktop ended the shortcuts session"}
        wait_for("the ended session in the shell state", lambda: shortcuts_state(wd) == ended, 30,
                 show=lambda: shortcuts_state(wd))
        set_shortcuts(wd, False)
        set_shortcuts(wd, True)
        session = lines.next("a second portal session")
        expect_equal([lines.next("a binding"), lines.next("a binding")],
                     ["bind toggle-app LOGO+SHIFT+p", "bind launch-last LOGO+SHIFT+l"], "bindings asked again")
        wait_for("the bindings again", lambda: shortcuts_state(wd) == bound, 30, show=lambda: shortcuts_state(wd))

        # Turned off: the session is closed, so the desktop has nothing left to activate.
        set_shortcuts(wd, False)
        expect_equal(lines.next("the session to close"), "closed " + session.split()[1], "portal session closed")
        expect_equal(shortcuts_state(wd), {"backend": "portal", "bindings": [], "unavailableReason": SHORTCUTS_OFF},
                     "portal shortcuts after turning them off")
        portal.stdin.write("activate toggle-app\n")
        portal.stdin.flush()
        expect_equal(lines.next("the refused activation"), "no session", "activation after turning off")

        # The user cancels the desktop's dialog: nothing is bound, and the page is told why.
        portal.stdin.close()
        stop_all(portal)
        portal = subprocess.Popen([args.portal, "--decline"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        lines = Lines(portal)
        expect_equal(lines.next("the declining portal"), "ready", "fake portal")
        set_shortcuts(wd, True)
        lines.next("a portal session")
        expect_equal(lines.next("the dialog's answer"), "declined", "the declining portal")
        declined = {"backend": "portal", "bindings": [], "unavailableReason": "not confirmed in the desktop's dialog"}
        wait_for("the declined dialog in the shell state", lambda: shortcuts_state(wd) == declined, 30,
                 show=lambda: shortcuts_state(wd))

        # The window menu's Quit ends the program.
        app_action("quit")
        wait_for("the program to quit", lambda: process_ended(program_pid), 30)
    finally:
        wd.stop()
        if program_pid:
            try:
                os.kill(program_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        if portal:
            portal.stdin.close()
        stop_all(driver, portal)


def startup_steps(log):
    """The start-up trace's (milliseconds, step) pairs, in the order they were printed."""
    steps = []
    for line in log.splitlines():
        m = re.match(r"\[lumenary\] startup \+([0-9]+\.[0-9]) ms (.+)$", line)
        if m:
            steps.append((float(m.group(1)), m.group(2)))
    return steps


def scenario_startup_trace(args):
    step("the start-up trace")
    trace = {"LUMENARY_TRACE_STARTUP": "1"}
    program = Program(args, "startup-trace", trace)
    try:
        wid = program.window()
        wait_for("the page's first frame", lambda: "page painted" in program.log(), 60)
        steps = startup_steps(program.log())
        names = [name for _, name in steps]
        times = [ms for ms, _ in steps]
        expect_equal(times, sorted(times), "trace times in order: %r" % steps)
        for name in ("main", "core started", "gtk initialised", "application registered", "web context made",
                     "web view made", "page load requested", "application activated", "window shown",
                     "tray and shortcuts set up", "load started", "served /index.html", "load committed",
                     "load finished", "page painted"):
            expect_equal(names.count(name), 1, "trace step %r once in %r" % (name, names))

        def before(first, second):
            expect_equal(names.index(first) < names.index(second), True,
                         "%r before %r in %r" % (first, second, names))

        # The page loads before the window and the tray are made, and paints after it was served.
        before("page load requested", "application activated")
        before("page load requested", "tray and shortcuts set up")
        before("served /index.html", "page painted")
        before("load committed", "page painted")
        # Its frames come without the DMA-BUF renderer, which would set GL up before the web
        # process starts; the web process inherits the choice.
        web = [pid for pid in descendants(program.proc.pid) if process_name(pid) == "WebKitWebProces"]
        expect_equal(bool(web), True, "a web process below the program")
        for pid in web:
            expect_equal(process_environment(pid).get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1",
                         "the web process's renderer choice")
        # Without the variable nothing is traced.
        quiet = subprocess.run([args.program], capture_output=True, text=True, timeout=60)
        expect_equal(quiet.returncode, 0, "untraced second start: " + quiet.stderr)
        expect_equal(startup_steps(quiet.stderr), [], "trace lines without the variable")
        # A second start hands over to the running program over the session bus before the
        # window's program is started at all: no step of the window's start-up runs, traced or not.
        second = subprocess.run([args.program], capture_output=True, text=True, timeout=60,
                                env=dict(os.environ, **trace))
        expect_equal(second.returncode, 0, "second start: " + second.stderr)
        expect_equal(startup_steps(second.stderr), [], "steps traced by the second start")
        subprocess.run([args.close_tool, wid], check=True)
        expect_equal(program.wait_exit("closing the traced window"), 0, "exit status of the traced program")
    finally:
        stop_all(program.proc)


def inner(args):
    scenario_startup_trace(args)
    scenario_window_tray_and_page(args)
    scenario_closing_without_a_tray(args)
    scenario_closing_with_a_tray(args)
    scenario_refused_registration(args)
    scenario_portal(args)
    print("desktop program: all checks passed")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--close-tool", required=True)
    parser.add_argument("--tray-host", required=True)
    parser.add_argument("--portal", required=True)
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()

    if args.inner:
        inner(args)
        return

    for tool in ("Xvfb", "WebKitWebDriver", "dbus-run-session", "xwininfo", "xprop", "xdotool", "gdbus"):
        if shutil.which(tool) is None:
            skip(tool + " is not installed")

    os.makedirs(args.artefacts, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="lumenary-desktop-") as home:
        runtime = os.path.join(home, "runtime")
        os.mkdir(runtime, 0o700)
        bindir = os.path.join(home, "bin")
        os.mkdir(bindir)
        # The user's browser: records what it was asked to open.
        fake_open = os.path.join(bindir, "xdg-open")
        with open(fake_open, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$HOME/xdg-open.log\"\n")
        os.chmod(fake_open, 0o755)

        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        try:
            display = b""
            while not display.endswith(b"\n"):
                chunk = os.read(read_end, 16)
                if not chunk:
                    skip("Xvfb did not start")
                display += chunk
            os.close(read_end)
            env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "WAYLAND", "XDG_"))}
            env.update({
                "DISPLAY": ":" + display.decode().strip(),
                "HOME": home,
                "XDG_DATA_HOME": os.path.join(home, "data"),
                "XDG_CONFIG_HOME": os.path.join(home, "config"),
                "XDG_CACHE_HOME": os.path.join(home, "cache"),
                "XDG_RUNTIME_DIR": runtime,
                "PATH": bindir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                "GDK_BACKEND": "x11",
                "NO_AT_BRIDGE": "1",
            })
            done = subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                                   "--inner", "--program", args.program, "--close-tool", args.close_tool,
                                   "--tray-host", args.tray_host, "--portal", args.portal,
                                   "--artefacts", args.artefacts], env=env, timeout=280)
            sys.exit(done.returncode)
        finally:
            xvfb.terminate()
            try:
                xvfb.wait(10)
            except subprocess.TimeoutExpired:
                xvfb.kill()


if __name__ == "__main__":
    main()
