"""`lumenary call` forwarded to a real `lumenary serve` over the control socket, on temporary homes.

Run one group with: python3 control_test.py GroupName (LUMENARY_CLI names the program)."""

import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "serve"))
from serve_support import CLI, Home, Server, wait_until  # noqa: E402

CREATE = {"args": {"appKind": "claude-cli", "name": "Work", "color": "blue"}}
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
STAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z")


def socket_of(home):
    """Where the control socket of `home` lies: no XDG_RUNTIME_DIR in its environment."""
    return os.path.join(home.root, ".cache", "lumenary", "run", "control.sock")


def call(home, command, args=None, env=None, timeout=60):
    words = [CLI, "call", command]
    if args is not None:
        words.append(args if isinstance(args, str) else json.dumps(args))
    return subprocess.run(words, capture_output=True, env=home.env(env), timeout=timeout)


def normalized(home, text):
    """A result with what differs between two homes by nature (ids, times, the home) replaced."""
    text = text.decode().replace(home.root, "HOME")
    return STAMP.sub("TIME", UUID.sub("ID", text))


def history(server):
    return [(h["kind"], h["profileName"]) for h in server.ok("list_history")]


class Stream:
    """An event stream read on its own thread, so a test can wait for an event with a deadline."""

    def __init__(self, server):
        self.sock = socket.create_connection(("127.0.0.1", server.port), timeout=60)
        request = "GET /api/events HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n\r\n" % (server.host, server.token)
        self.sock.sendall(request.encode())
        self.events = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        buffer = b""
        name = None
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            buffer += chunk
            while b"\n" in buffer:
                raw, buffer = buffer.split(b"\n", 1)
                line = raw.decode(errors="replace").rstrip("\r")
                if line.startswith("event: "):
                    name = line[len("event: "):]
                elif line.startswith("data: ") and name is not None:
                    with self.cond:
                        self.events.append((name, json.loads(line[len("data: "):]), time.monotonic()))
                        self.cond.notify_all()
                    name = None

    def wait_for(self, match, limit=20.0, after=0):
        """The first event from index `after` on for which match(name, payload) holds, as
        (name, payload, arrival time, index); None when none comes within `limit` seconds."""
        end = time.monotonic() + limit
        with self.cond:
            while True:
                for i in range(after, len(self.events)):
                    name, payload, at = self.events[i]
                    if match(name, payload):
                        return name, payload, at, i
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def count(self):
        with self.cond:
            return len(self.events)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def names_profiles(name, payload):
    return name == "state-changed" and "profiles" in payload.get("files", [])


def wait_for_output(pipe, text, limit=20.0):
    """Reads `pipe` (a running process's standard error) until `text` appears; all read so far."""
    got = b""
    end = time.monotonic() + limit
    fd = pipe.fileno()
    while text.encode() not in got:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return got.decode(errors="replace")
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        got += chunk
    return got.decode(errors="replace")


class ControlCase(unittest.TestCase):
    def home(self):
        home = Home()
        self.addCleanup(home.cleanup)
        return home

    def serve(self, home, env=None):
        server = Server(home, env=env)
        self.addCleanup(server.close)
        return server

    def stream(self, server):
        stream = Stream(server)
        self.addCleanup(stream.close)
        return stream


class Forwarding(ControlCase):
    def test_results_and_exit_statuses_are_those_of_an_in_process_call(self):
        listening = self.home()
        alone = self.home()
        server = self.serve(listening)
        stream = self.stream(server)
        local = {"LUMENARY_NO_FORWARD": "1"}

        forwarded = call(listening, "create_profile", CREATE)
        done = time.monotonic()
        in_process = call(alone, "create_profile", CREATE, env=local)
        self.assertEqual(forwarded.returncode, 0, forwarded.stderr)
        self.assertEqual(in_process.returncode, 0, in_process.stderr)
        self.assertEqual(normalized(listening, forwarded.stdout), normalized(alone, in_process.stdout))
        self.assertEqual(forwarded.stderr, b"")
        # It ran in the server: its history has it, and its page is told within a second.
        self.assertEqual(history(server), [("created", "Work")])
        seen = stream.wait_for(names_profiles)
        self.assertIsNotNone(seen, "no state-changed event")
        self.assertLess(seen[2] - done, 1.0)
        made = json.loads(forwarded.stdout)
        self.assertEqual([p["id"] for p in server.ok("list_profiles")], [made["id"]])

        cases = [
            # name, command, arguments, exit status
            ("command error", "create_profile", CREATE, 1),
            ("unknown command", "no_such_command", None, 2),
            ("refused argument", "delete_profile", {"id": made["id"]}, 2),
            ("argument of the wrong type", "rename_profile", {"id": made["id"], "name": 5}, 2),
            ("arguments not an object", "list_profiles", "[]", 2),
            ("unreadable arguments", "list_profiles", "{nope", 2),
            ("missing profile", "stop_profile", {"id": "00000000-0000-4000-8000-000000000000"}, 1),
        ]
        for name, command, args, status in cases:
            with self.subTest(name):
                if isinstance(args, dict) and "id" in args:
                    theirs = dict(args, id=json.loads(in_process.stdout)["id"]) if args["id"] == made["id"] else args
                else:
                    theirs = args
                there = call(listening, command, args)
                here = call(alone, command, theirs, env=local)
                self.assertEqual(there.returncode, status, there.stderr)
                self.assertEqual(here.returncode, status, here.stderr)
                self.assertEqual(there.stdout, here.stdout)
                self.assertEqual(there.stderr.replace(made["id"].encode(), b"ID"),
                                 here.stderr.replace(json.loads(in_process.stdout)["id"].encode(), b"ID"))
        # Nothing of it changed the server's list; the history is the server's alone.
        self.assertEqual([p["name"] for p in server.ok("list_profiles")], ["Work"])
        self.assertEqual(history(server)[-1], ("created", "Work"))

        # A call kept in-process does not reach the server's history, but its page hears of the file.
        after = stream.count()
        kept = call(listening, "create_profile", {"args": dict(CREATE["args"], name="Kept")}, env=local)
        self.assertEqual(kept.returncode, 0, kept.stderr)
        self.assertNotIn(("created", "Kept"), history(server))
        self.assertIsNotNone(stream.wait_for(names_profiles, after=after))
        self.assertEqual([p["name"] for p in server.ok("list_profiles")], ["Work", "Kept"])
        self.assertEqual(server.stop(), 0)

    def test_events_reach_the_caller_and_every_stream(self):
        listening = self.home()
        alone = self.home()
        for home in (listening, alone):
            claude = os.path.join(home.root, ".claude")
            os.makedirs(os.path.join(claude, "projects"))
            with open(os.path.join(claude, "settings.json"), "w") as f:
                f.write('{"theme": "dark"}')
        server = self.serve(listening)
        streams = [self.stream(server), self.stream(server)]
        args = {"args": {"appKind": "claude-cli", "name": "Imported", "color": "gray", "importDefaultData": True}}
        forwarded = call(listening, "create_profile", args)
        in_process = call(alone, "create_profile", args, env={"LUMENARY_NO_FORWARD": "1"})
        self.assertEqual(forwarded.returncode, 0, forwarded.stderr)
        expected = b"event profile-import-busy true\nevent profile-import-busy false\n"
        self.assertEqual(forwarded.stderr, expected)
        self.assertEqual(in_process.stderr, expected)
        for stream in streams:
            busy = [stream.wait_for(lambda n, p, v=v: n == "profile-import-busy" and p is v) for v in (True, False)]
            self.assertTrue(all(busy), stream.events)
            self.assertLess(busy[0][3], busy[1][3])
        self.assertTrue(os.path.exists(os.path.join(json.loads(forwarded.stdout)["dataDir"], "settings.json")))

    def test_a_launch_run_by_the_caller_is_recorded_in_the_servers_history(self):
        home = self.home()
        server = self.serve(home)
        made = json.loads(call(home, "create_profile", CREATE).stdout)
        recorded = call(home, "record_launch", {"id": made["id"]})
        self.assertEqual(recorded.returncode, 0, recorded.stderr)
        self.assertEqual(json.loads(recorded.stdout)["id"], made["id"])
        self.assertIsNotNone(json.loads(recorded.stdout)["lastLaunchedAt"])
        self.assertEqual(server.ok("list_history")[0]["kind"], "launched")
        self.assertEqual(server.ok("get_preferences")["lastLaunchedProfileId"], made["id"])
        missing = call(home, "record_launch", {"id": "00000000-0000-4000-8000-000000000000"})
        self.assertEqual((missing.returncode, missing.stdout), (1, b'"profile not found"\n'))


class Fallback(ControlCase):
    def test_without_an_answering_listener_the_call_runs_in_process(self):
        home = self.home()
        path = socket_of(home)

        def runs_here(label):
            with self.subTest(label):
                before = len(json.loads(call(home, "list_profiles", env={"LUMENARY_NO_FORWARD": "1"}).stdout))
                got = call(home, "create_profile", {"args": dict(CREATE["args"], name=label)}, timeout=20)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertEqual(json.loads(got.stdout)["name"], label)
                after = json.loads(call(home, "list_profiles", env={"LUMENARY_NO_FORWARD": "1"}).stdout)
                self.assertEqual(len(after), before + 1)

        runs_here("no listener")
        # A server killed outright leaves its socket file behind.
        server = self.serve(home)
        server.proc.kill()
        server.proc.wait()
        self.assertTrue(os.path.exists(path))
        runs_here("stale socket")
        # A listener that takes the connection and never answers.
        os.unlink(path)
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        silent.bind(path)
        silent.listen(8)
        accepted = []
        threading.Thread(target=lambda: accepted.append(silent.accept()), daemon=True).start()
        runs_here("silent listener")
        self.assertTrue(accepted, "the call never connected")
        silent.close()
        for conn, _ in accepted:
            conn.close()
        # The next server replaces the stale file and answers.
        server = self.serve(home)
        made = call(home, "create_profile", {"args": dict(CREATE["args"], name="Forwarded")})
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(history(server), [("created", "Forwarded")])

    def test_a_second_server_on_the_home_leaves_the_first_its_socket(self):
        home = self.home()
        first = self.serve(home)
        second = self.serve(home)
        said = wait_for_output(second.proc.stderr, "another Lumenary answers")
        self.assertIn("another Lumenary answers on " + socket_of(home), said)
        made = call(home, "create_profile", CREATE)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(history(first), [("created", "Work")])
        self.assertEqual(history(second), [])
        self.assertEqual(first.stop(), 0)
        self.assertFalse(os.path.exists(socket_of(home)))
        self.assertEqual(call(home, "list_profiles").returncode, 0)
        self.assertEqual(second.stop(), 0)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to make a second user")
    def test_other_users_are_neither_answered_nor_trusted(self):
        user = "lumenary-ctl-peer"
        if subprocess.run(["id", "-u", user], capture_output=True).returncode != 0:
            made = subprocess.run(["useradd", "--system", "--no-create-home", user], capture_output=True)
            if made.returncode != 0:
                self.skipTest("useradd failed: %s" % made.stderr.decode())
        # The other user cannot run an interpreter kept in root's own folders.
        python = "/usr/bin/python3"
        if not os.access(python, os.X_OK):
            self.skipTest("no %s for the other user" % python)
        uid = int(subprocess.run(["id", "-u", user], capture_output=True, check=True).stdout)
        gid = int(subprocess.run(["id", "-g", user], capture_output=True, check=True).stdout)
        home = self.home()
        os.chmod(home.root, 0o755)

        # A listener of the other user that answers like ours, for our very home.
        runtime = os.path.join(home.root, "runtime")
        folder = os.path.join(runtime, "lumenary")
        os.makedirs(folder)
        os.chmod(runtime, 0o755)
        os.chown(folder, uid, gid)
        impostor = subprocess.Popen(
            [python, "-c", IMPOSTOR, os.path.join(folder, "control.sock"), home.profiles_json],
            user=uid, group=gid, stdout=subprocess.PIPE)
        self.addCleanup(lambda: (impostor.kill(), impostor.wait(), impostor.stdout.close()))
        self.assertEqual(impostor.stdout.readline(), b"listening\n")
        got = call(home, "list_profiles", env={"XDG_RUNTIME_DIR": runtime}, timeout=20)
        self.assertEqual((got.returncode, got.stdout), (0, b"[]\n"), got.stderr)

        # Our server refuses a connection of the other user even where the modes would let it in.
        ours = os.path.join(home.root, "ours")
        server = self.serve(home, env={"XDG_RUNTIME_DIR": ours})
        path = os.path.join(ours, "lumenary", "control.sock")
        for p, mode in ((ours, 0o755), (os.path.dirname(path), 0o755), (path, 0o777)):
            os.chmod(p, mode)
        peer = subprocess.run([python, "-c", PEER, path], user=uid, group=gid, capture_output=True, timeout=30)
        self.assertEqual(peer.stdout, b"closed without an answer\n", peer.stderr)
        said = wait_for_output(server.proc.stderr, "refused a connection of user %d" % uid)
        self.assertIn("refused a connection of user %d" % uid, said)


# Run as the other user: answers a hello naming the home it is given, and any command with a lie.
IMPOSTOR = r"""
import json, os, socket, sys
path, home = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
os.chmod(path, 0o777)
s.listen(8)
print("listening", flush=True)
while True:
    conn, _ = s.accept()
    f = conn.makefile("rwb")
    for line in f:
        frame = json.loads(line)
        if "hello" in frame:
            f.write((json.dumps({"hello": 1, "home": home}) + "\n").encode())
        else:
            f.write(b'{"status":"ok","body":"impostor"}\n')
        f.flush()
"""

# Run as the other user: connects, greets, and says whether anything came back.
PEER = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(20)
s.connect(sys.argv[1])
try:
    s.sendall(b'{"hello":1}\n')
    got = s.recv(65536)
except (BrokenPipeError, ConnectionResetError):
    got = b""
print("closed without an answer" if got == b"" else "answered: %r" % got)
"""


class Monitor(ControlCase):
    def test_hand_edits_reach_the_page_within_a_second_and_damage_does_not(self):
        home = self.home()
        server = self.serve(home)
        stream = self.stream(server)
        profile = {
            "id": "11111111-1111-4111-8111-111111111111", "appKind": "codex-cli", "name": "ByHand", "color": "green",
            "dataDir": os.path.join(home.root, "byhand"), "generatedAppPath": None,
            "createdAt": "2026-01-01T00:00:00Z", "lastLaunchedAt": None,
        }
        with open(home.profiles_json, "w") as f:
            json.dump([profile], f)
        written = time.monotonic()
        seen = stream.wait_for(names_profiles)
        self.assertIsNotNone(seen, stream.events)
        self.assertLess(seen[2] - written, 1.0)
        listed = server.ok("list_profiles")
        self.assertEqual([p["name"] for p in listed], ["ByHand"])

        # A damaged file is never told and never saved over.
        after = stream.count()
        with open(home.profiles_json, "w") as f:
            f.write('[{"id": broken')
        prefs = os.path.join(os.path.dirname(home.profiles_json), "preferences.json")
        with open(prefs, "w") as f:
            f.write('{"theme": "dark"}')
        told = stream.wait_for(lambda n, p: n == "state-changed", after=after)
        self.assertIsNotNone(told)
        self.assertEqual(told[1], {"files": ["preferences"]})
        status, body = server.invoke("list_profiles")
        self.assertEqual(status, 422)
        forwarded = call(home, "list_profiles")
        self.assertEqual(forwarded.returncode, 1)
        self.assertEqual(json.loads(forwarded.stdout), body)
        renamed = call(home, "rename_profile", {"id": profile["id"], "name": "Other"})
        self.assertEqual(renamed.returncode, 1)
        with open(home.profiles_json) as f:
            self.assertEqual(f.read(), '[{"id": broken')
        self.assertFalse(any(names_profiles(n, p) for n, p, _ in stream.events[after:]), stream.events[after:])
        self.assertEqual(server.ok("get_preferences")["theme"], "dark")


class Stress(ControlCase):
    def test_four_callers_of_mixed_writes_lose_nothing(self):
        home = self.home()
        server = self.serve(home)
        stream = self.stream(server)
        callers, rounds = 4, 200
        failures = []
        done = {}

        def caller(n):
            # Each round of four: create, rename, recolour, and every second round a delete.
            mine = []
            for r in range(rounds // 4):
                name = "c%d-%d" % (n, r)
                made = call(home, "create_profile", {"args": dict(CREATE["args"], name=name)})
                if made.returncode != 0:
                    failures.append((name, made.stdout, made.stderr))
                    return
                pid = json.loads(made.stdout)["id"]
                steps = [
                    ("rename_profile", {"id": pid, "name": name + "r"}),
                    ("update_profile_color", {"id": pid, "color": "green"}),
                    ("delete_profile", {"id": pid, "wipeData": True}) if r % 2 else
                    ("update_profile_color", {"id": pid, "color": "purple"}),
                ]
                for command, args in steps:
                    got = call(home, command, args)
                    if got.returncode != 0:
                        failures.append((command, args, got.stdout, got.stderr))
                        return
                mine.append((pid, name + "r", r % 2 == 0))
            done[n] = mine

        threads = [threading.Thread(target=caller, args=(n,)) for n in range(callers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        kept = sorted((pid, name) for mine in done.values() for pid, name, stays in mine if stays)
        with open(home.profiles_json) as f:
            on_disk = json.load(f)
        self.assertEqual(sorted((p["id"], p["name"]) for p in on_disk), kept)
        self.assertTrue(all(p["color"] == "purple" for p in on_disk))
        self.assertEqual(sorted((p["id"], p["name"]) for p in server.ok("list_profiles")), kept)
        # The server's history (its last 200 entries) holds each write once, in each caller's order.
        entries = server.ok("list_history")
        self.assertEqual(len(entries), 200)
        keys = [(e["kind"], e["profileName"], e["message"]) for e in entries]
        self.assertEqual(len(set(keys)), len(keys), "an entry twice")
        for n in range(callers):
            mine = [(e["kind"], e["profileName"]) for e in reversed(entries) if e["profileName"].startswith("c%d-" % n)]
            rounds_seen = [int(re.match(r"c\d+-(\d+)", name).group(1)) for _, name in mine]
            self.assertEqual(rounds_seen, sorted(rounds_seen), "caller %d out of order" % n)
        self.assertIsNotNone(stream.wait_for(names_profiles))
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
