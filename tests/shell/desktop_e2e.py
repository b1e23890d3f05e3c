#!/usr/bin/env python3
"""The desktop program end to end: a private X server (Xvfb), a private session bus and
WebKitWebDriver driving the real window's web view through the program's automation mode.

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


def inner(args):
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

    # Another test may take the free port first; the driver then ends at once and gets another.
    for _ in range(5):
        driver_port = free_port()
        driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % driver_port], stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(args.artefacts, "webdriver.log"), "w"))
        wd = WebDriver(driver_port)
        wait_for("WebKitWebDriver", lambda: wd.ready() or driver.poll() is not None, 30)
        if driver.poll() is None:
            break
    program_pid = None
    host = None
    try:
        step("starting the program through WebKitWebDriver")
        wd.start(lumenary)
        wid = wait_for("the window \"main\"", main_window, 60)
        pid_text = subprocess.run(["xdotool", "getwindowpid", wid], capture_output=True, text=True).stdout.strip()
        program_pid = int(pid_text) if pid_text else None

        step("the window")
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        expect_equal(re.findall(r"(?:Width|Height): (\d+)", info), ["1280", "820"], "window size")
        props = subprocess.run(["xprop", "-id", wid, "WM_NAME", "WM_NORMAL_HINTS", "_NET_WM_ICON"],
                               capture_output=True, text=True).stdout
        if 'WM_NAME(STRING) = "Lumenary"' not in props and 'WM_NAME(UTF8_STRING) = "Lumenary"' not in props:
            raise AssertionError("window title: %s" % props)
        if "minimum size: 1080 by 720" not in props:
            raise AssertionError("window minimum size: %s" % props)
        if "_NET_WM_ICON(CARDINAL)" not in props:
            raise AssertionError("window icon: %s" % props[:500])

        step("the page loads")
        # The page loads from the program's own scheme and has called the core.
        wait_for("the page to load",
                 lambda: wd.run("return document.readyState === 'complete' && !!document.querySelector('#app *')"))
        expect_equal(wd.url(), "lumenary://app/index.html", "page address")
        expect_equal(wd.run("return typeof window.lumenary.invoke"), "function", "bridge")

        step("a tray host appears after the start")
        log_path = os.path.join(args.artefacts, "webdriver.log")
        wait_for("the no-tray line", lambda: "[lumenary] no tray host on the session bus" in open(log_path).read())
        # Once a host owns the watcher name, the status item registers with it.
        host = subprocess.Popen([args.tray_host], stdout=subprocess.PIPE, text=True)
        host_lines = queue.Queue()
        threading.Thread(target=lambda: [host_lines.put(line.strip()) for line in host.stdout], daemon=True).start()
        expect_equal(host_lines.get(timeout=30), "ready", "tray host")
        registered = host_lines.get(timeout=60)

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

        # Quit ends the program.
        tray.click("Quit Lumenary")
        if program_pid:
            def ended():
                try:
                    with open("/proc/%d/stat" % program_pid) as f:
                        return f.read().rsplit(")", 1)[1].split()[0] == "Z"
                except FileNotFoundError:
                    return True
            wait_for("the program to quit", ended, 30)
        print("desktop program: all checks passed")
    finally:
        wd.stop()
        if program_pid:
            try:
                os.kill(program_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        driver.terminate()
        if host:
            host.terminate()
        for child in filter(None, (driver, host)):
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--close-tool", required=True)
    parser.add_argument("--tray-host", required=True)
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
                                   "--tray-host", args.tray_host,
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
