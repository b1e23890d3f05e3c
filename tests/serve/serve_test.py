"""`lumenary serve` tested as a real process on a temporary home.

Run one group with: python3 serve_test.py GroupName (LUMENARY_CLI names the program)."""

import fcntl
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_load import report, run_load  # noqa: E402
from serve_support import (  # noqa: E402
    EventStream, Home, Server, raw_exchange, status_of, wait_until, write_script)

def kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


CREATE = {"args": {"appKind": "claude-cli", "name": "Work", "color": "blue"}}


class ServeCase(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def serve(self, *args, env=None, descriptor_limit=None):
        server = Server(self.home, args, env=env, descriptor_limit=descriptor_limit)
        self.addCleanup(server.close)
        return server

    def serve_without_page(self, **kwargs):
        """A server whose `GET /` is the short 404 text, whether or not this tree built the page."""
        return self.serve("--page-dir", os.path.join(self.home.root, "empty"), **kwargs)

    def profiles_file(self):
        try:
            with open(self.home.profiles_json, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None


class Commands(ServeCase):
    def test_round_trip_and_history_of_this_process(self):
        server = self.serve()
        self.assertEqual(server.ok("list_profiles"), [])
        made = server.ok("create_profile", CREATE)
        self.assertEqual(made["name"], "Work")
        self.assertEqual(made["appKind"], "claude-cli")
        renamed = server.ok("rename_profile", {"id": made["id"], "name": "Play"})
        self.assertEqual(renamed["name"], "Play")
        listed = server.ok("list_profiles")
        self.assertEqual([p["id"] for p in listed], [made["id"]])
        self.assertEqual(listed[0]["name"], "Play")
        self.assertIs(listed[0]["isRunning"], False)
        history = server.ok("list_history")
        self.assertEqual([(h["kind"], h["profileName"]) for h in history], [("renamed", "Play"), ("created", "Work")])
        # The file on disk holds what the replies said.
        with open(self.home.profiles_json) as f:
            self.assertEqual([p["name"] for p in json.load(f)], ["Play"])

    def test_without_a_folder_chooser_the_folder_comes_with_the_launch(self):
        # Without a display no chooser can be shown, whatever is installed: one fixed answer the
        # page tells apart, after which it sends the folder with the launch itself.
        write_script(os.path.join(self.home.bin, "claude"), "exit 0\n")
        started = os.path.join(self.home.root, "terminal-started")
        terminal = write_script(os.path.join(self.home.root, "terminal"), "touch '%s'\n" % started)
        server = self.serve(env={"TERMINAL": terminal})
        made = server.ok("create_profile", CREATE)
        self.assertEqual(server.invoke("choose_launch_directory", {"id": made["id"]}),
                         (422, "no folder chooser available"))
        folder = os.path.join(self.home.root, "project")
        os.makedirs(folder)
        launched = server.ok("launch_profile", {"id": made["id"], "workingDirectory": folder})
        self.assertEqual(launched["profile"]["lastFolder"], folder)
        self.assertTrue(wait_until(lambda: os.path.exists(started)))
        self.assertEqual(server.ok("list_profiles")[0]["lastFolder"], folder)

    def test_body_is_exactly_what_the_cli_prints(self):
        server = self.serve()
        status, headers, body = server.request("POST", "/api/invoke/get_shell_state", "")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        cli = subprocess.run(
            [os.environ["LUMENARY_CLI"], "call", "get_shell_state"], capture_output=True, env=self.home.env(), timeout=60
        )
        self.assertEqual(cli.returncode, 0, cli.stderr)
        self.assertEqual(body, cli.stdout)

    def test_status_codes(self):
        server = self.serve()
        made = server.ok("create_profile", CREATE)
        missing = "00000000-0000-4000-8000-000000000000"
        cases = [
            # name, method, path, body, status, expected body (JSON value or text fragment)
            ("duplicate name", "POST", "/api/invoke/create_profile", json.dumps(CREATE), 422,
             "a profile named 'Work' already exists"),
            ("not found", "POST", "/api/invoke/rename_profile", json.dumps({"id": missing, "name": "x"}), 422,
             "profile not found"),
            ("unknown command", "POST", "/api/invoke/no_such_command", "{}", 404, "no_such_command not found"),
            ("letter case", "POST", "/api/invoke/List_profiles", "{}", 404, "not found"),
            ("broken JSON", "POST", "/api/invoke/list_profiles", "{nope", 400, "invalid JSON arguments"),
            ("not an object", "POST", "/api/invoke/list_profiles", "[1]", 400, "invalid JSON arguments"),
            ("missing argument", "POST", "/api/invoke/delete_profile", json.dumps({"id": made["id"]}), 400, "wipeData"),
            ("GET on invoke", "GET", "/api/invoke/list_profiles", None, 405, ""),
            ("PUT on invoke", "PUT", "/api/invoke/list_profiles", "{}", 405, ""),
            ("POST on events", "POST", "/api/events", "", 405, ""),
            ("POST on the page", "POST", "/", "", 405, ""),
            ("unknown api path", "GET", "/api/nothing", None, 404, ""),
        ]
        for name, method, path, body, status, expected in cases:
            with self.subTest(name):
                got, headers, payload = server.request(method, path, body)
                self.assertEqual(got, status, payload)
                if status == 422:
                    self.assertEqual(headers["content-type"], "application/json")
                    self.assertEqual(json.loads(payload), expected)
                else:
                    self.assertIn(expected, payload.decode())
                self.assertNotIn("access-control-allow-origin", headers)
        # The refused delete changed nothing.
        self.assertEqual([p["id"] for p in server.ok("list_profiles")], [made["id"]])

    def test_empty_body_means_no_arguments(self):
        server = self.serve()
        status, headers, body = server.request("POST", "/api/invoke/list_supported_apps", None)
        self.assertEqual(status, 200, body)
        self.assertEqual(len(json.loads(body)), 4)

    def test_body_over_16_mib(self):
        server = self.serve()
        limit = 16 * 1024 * 1024
        # Announced length over the limit.
        status, _, _ = server.request("POST", "/api/invoke/list_profiles", b" " * (limit + 1))
        self.assertEqual(status, 413)
        # Exactly the limit is still read (white space around an empty object).
        status, _, body = server.request("POST", "/api/invoke/list_profiles", b"{}" + b" " * (limit - 2))
        self.assertEqual(status, 200, body[:200])
        # A chunked body that grows past the limit.
        conn = server.connection()
        conn.putrequest("POST", "/api/invoke/list_profiles", skip_host=True)
        conn.putheader("Host", server.host)
        conn.putheader("Authorization", "Bearer " + server.token)
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        piece = b" " * (1024 * 1024)
        for _ in range(17):
            conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
        conn.send(b"0\r\n\r\n")
        self.assertEqual(conn.getresponse().status, 413)
        conn.close()

    def test_body_pieces_are_joined_in_order(self):
        # A body arrives in many reads; the arguments are those pieces joined in order, whether
        # its length is announced or it comes chunked.
        server = self.serve()
        name = "Piece" * 40
        pad = "p" * (3 * 1024 * 1024)
        text = json.dumps({"args": {"appKind": "claude-cli", "name": name, "color": "blue"}, "pad": pad})
        status, value = server.invoke("create_profile", json.loads(text))
        self.assertIn(status, (200, 400), value)
        if status == 400:
            # Refused for its extra key only: the JSON itself was read whole.
            self.assertIn("pad", value)
        conn = server.connection()
        conn.putrequest("POST", "/api/invoke/create_profile", skip_host=True)
        conn.putheader("Host", server.host)
        conn.putheader("Authorization", "Bearer " + server.token)
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        data = json.dumps({"args": {"appKind": "codex-cli", "name": name, "color": "green"}}).encode()
        for at in range(0, len(data), 7):
            piece = data[at:at + 7]
            conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
        conn.send(b"0\r\n\r\n")
        reply = conn.getresponse()
        made = json.loads(reply.read())
        conn.close()
        self.assertEqual(reply.status, 200, made)
        self.assertEqual((made["name"], made["appKind"]), (name, "codex-cli"))

    def test_small_requests_answer_while_a_large_body_arrives(self):
        server = self.serve()
        limit = 16 * 1024 * 1024
        body = b'{"pad":"' + b"x" * (limit - 10) + b'"}'
        self.assertEqual(len(body), limit)
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=120)
        self.addCleanup(sock.close)
        head = ("POST /api/invoke/list_profiles HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n"
                "Content-Length: %d\r\n\r\n" % (server.host, server.token, len(body))).encode()
        half = len(body) // 2
        sock.sendall(head + body[:half])
        # Half the body is in (or on its way): the loop keeps answering other connections.
        conn = server.connection()
        for _ in range(5):
            self.assertEqual(server.ok("list_profiles", conn=conn), [])
        conn.close()
        sock.sendall(body[half:])
        got = b""
        while not got.endswith(b"\r\n\r\n[]\n"):
            chunk = sock.recv(65536)
            self.assertTrue(chunk, "connection closed before the whole reply: %r" % got[:300])
            got += chunk
        # The large body was read whole and parsed (list_profiles passes over a key it does not take).
        self.assertEqual(status_of(got), 200, got[:300])

    def test_list_profiles_sees_every_write(self):
        # The list is kept between requests: a write by this process, by another and by hand each
        # show in the very next list.
        server = self.serve()
        conn = server.connection()

        def names():
            return [p["name"] for p in server.ok("list_profiles", conn=conn)]

        def call_elsewhere(command, args):
            run = subprocess.run([os.environ["LUMENARY_CLI"], "call", command, json.dumps(args)], capture_output=True,
                                 env=self.home.env({"LUMENARY_NO_FORWARD": "1"}), timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            return json.loads(run.stdout)

        made = server.ok("create_profile", CREATE, conn=conn)
        self.assertEqual(names(), ["Work"])
        server.ok("rename_profile", {"id": made["id"], "name": "Home"}, conn=conn)
        self.assertEqual(names(), ["Home"])
        call_elsewhere("rename_profile", {"id": made["id"], "name": "Desk"})
        self.assertEqual(names(), ["Desk"])
        # The rename ran in the other process: this one's history does not hold it.
        self.assertNotIn("Desk", [h["profileName"] for h in server.ok("list_history", conn=conn)])
        call_elsewhere("create_profile", {"args": {"appKind": "codex-cli", "name": "Side", "color": "orange"}})
        self.assertEqual(names(), ["Desk", "Side"])
        # By hand, in place and of the same size, right after a read.
        with open(self.home.profiles_json, "r+b") as f:
            text = f.read()
            f.seek(0)
            f.write(text.replace(b'"Desk"', b'"Room"'))
        self.assertEqual(names(), ["Room", "Side"])
        conn.close()

    def test_a_slow_command_does_not_hold_up_others(self):
        # The folder chooser falls back to zenity as the CLI does; this one stays open until the
        # test lets it go, so the list below can only answer while it is open.
        marker = os.path.join(self.home.root, "chooser-started")
        release = os.path.join(self.home.root, "chooser-release")
        write_script(
            os.path.join(self.home.bin, "zenity"),
            "touch '%s'\nwhile [ ! -e '%s' ]; do sleep 0.05; done\necho /tmp\n" % (marker, release),
        )
        server = self.serve(env={"DISPLAY": ":99"})
        result = {}

        def choose():
            result["chosen"] = server.invoke("choose_launch_directory", {"prompt": "Pick"})

        slow = threading.Thread(target=choose)
        slow.start()
        try:
            self.assertTrue(wait_until(lambda: os.path.exists(marker)))
            self.assertEqual(server.ok("list_profiles"), [])
            self.assertNotIn("chosen", result)
        finally:
            open(release, "w").close()
            slow.join(60)
        self.assertEqual(result["chosen"], (200, "/tmp"))

    def test_a_stop_in_its_grace_period_does_not_hold_up_list_profiles(self):
        server = self.serve()
        made = server.ok("create_profile", {"args": {"appKind": "claude", "name": "Desk", "color": "green"}})
        ready = os.path.join(self.home.root, "ready")
        term = os.path.join(self.home.root, "term")
        hold = os.path.join(self.home.root, "hold")
        # It notes the SIGTERM of the stop and lives on, so the stop waits its whole grace period.
        app = write_script(
            os.path.join(self.home.root, "Stubborn", "Claude.app", "Contents", "MacOS", "Claude"),
            # No child: a fork briefly carries the app's command line and would count as a second
            # process of the profile. It blocks on a pipe it holds both ends of instead.
            "trap \"echo term > '%s'\" TERM\nmkfifo '%s'\nexec 3<>'%s'\necho ready > '%s'\n"
            "while :; do read -r -t 1000 -u 3 _; done\n" % (term, hold, hold, ready),
        )
        # The table shows command line and environment joined: an empty environment ends the folder.
        proc = subprocess.Popen([app, "--user-data-dir=" + made["dataDir"]], start_new_session=True, env={})
        self.addCleanup(proc.wait)
        self.addCleanup(kill_group, proc.pid)
        self.assertTrue(wait_until(lambda: os.path.exists(ready)))
        self.assertTrue(wait_until(lambda: server.ok("list_profiles")[0]["isRunning"], pause=0.2))
        result = {}

        def stop():
            result["reply"] = server.invoke("stop_profile", {"id": made["id"]})
            result["at"] = time.monotonic()

        stopper = threading.Thread(target=stop)
        stopper.start()
        # The stop has sent SIGTERM and waits out the grace period (2 s); a list sent now answers.
        self.assertTrue(wait_until(lambda: os.path.exists(term)))
        listed = server.ok("list_profiles")
        listed_at = time.monotonic()
        stopper.join(60)
        self.assertEqual(result["reply"], (200, 1))
        self.assertEqual([p["id"] for p in listed], [made["id"]])
        self.assertLess(listed_at, result["at"])
        self.assertTrue(wait_until(lambda: proc.poll() is not None))


class Page(ServeCase):
    def make_page(self):
        root = os.path.join(self.home.root, "page")
        os.makedirs(os.path.join(root, "assets"))
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write("<!doctype html><title>Lumenary</title>")
        with open(os.path.join(root, "assets", "app.js"), "w") as f:
            f.write("console.log(1)")
        with open(os.path.join(self.home.root, "secret.txt"), "w") as f:
            f.write("secret")
        os.symlink(os.path.join(self.home.root, "secret.txt"), os.path.join(root, "assets", "link.js"))
        return root

    def test_files_with_their_headers(self):
        server = self.serve("--page-dir", self.make_page())
        for path, kind, start in [
            ("/", "text/html", b"<!doctype html>"),
            ("/index.html", "text/html", b"<!doctype html>"),
            ("/assets/app.js", "text/javascript", b"console.log"),
            ("/assets/app.js?v=2", "text/javascript", b"console.log"),
        ]:
            with self.subTest(path):
                status, headers, body = server.request("GET", path, token=False)
                self.assertEqual(status, 200)
                self.assertTrue(headers["content-type"].startswith(kind))
                self.assertTrue(body.startswith(start))
                csp = headers["content-security-policy"]
                self.assertIn("default-src 'self'", csp)
                self.assertIn("connect-src 'self'", csp)
                self.assertIn("script-src 'self';", csp)
                self.assertEqual(headers["x-content-type-options"], "nosniff")
                self.assertEqual(headers["cache-control"], "no-store")
                self.assertNotIn("access-control-allow-origin", headers)
        status, headers, body = server.request("HEAD", "/", token=False)
        self.assertEqual(status, 200)
        for path in ["/missing.js", "/assets/link.js", "/assets", "/../secret.txt", "/assets/%2e%2e/%2e%2e/secret.txt",
                     "/assets/..%2f..%2fsecret.txt", "//secret.txt"]:
            with self.subTest(path):
                status, _, body = server.request("GET", path, token=False)
                self.assertIn(status, (400, 404))
                self.assertNotIn(b"secret", body)

    def test_foreign_host_gets_nothing_of_the_page(self):
        server = self.serve("--page-dir", self.make_page())
        for host in ["evil.example:%d" % server.port, "127.0.0.1", "localhost:1", "127.0.0.1.evil.example:%d" % server.port]:
            with self.subTest(host):
                status, _, body = server.request("GET", "/", headers={"Host": host}, token=False)
                self.assertEqual(status, 403)
                self.assertNotIn(b"doctype", body)
        status, _, _ = server.request("GET", "/", headers={"Host": "localhost:%d" % server.port}, token=False)
        self.assertEqual(status, 200)

    def test_without_a_page(self):
        server = self.serve("--page-dir", os.path.join(self.home.root, "empty"))
        status, headers, body = server.request("GET", "/", token=False)
        self.assertEqual(status, 404)
        self.assertTrue(headers["content-type"].startswith("text/plain"))


class Events(ServeCase):
    def test_import_busy_reaches_every_stream(self):
        # The official tool's default data, so the import has something to copy.
        claude = os.path.join(self.home.root, ".claude")
        os.makedirs(os.path.join(claude, "projects"))
        with open(os.path.join(claude, "settings.json"), "w") as f:
            f.write('{"theme": "dark"}')
        server = self.serve()
        by_header = EventStream(server)
        by_query = EventStream(server, "/api/events?token=" + server.token, token=False)
        self.addCleanup(by_header.close)
        self.addCleanup(by_query.close)
        for stream in (by_header, by_query):
            self.assertEqual(stream.resp.status, 200)
            self.assertTrue(stream.resp.getheader("Content-Type").startswith("text/event-stream"))
            self.assertEqual(stream.resp.getheader("Cache-Control"), "no-store")

        server.ok("create_profile", CREATE)  # no import: no event
        args = {"args": {"appKind": "claude-cli", "name": "Imported", "color": "gray", "importDefaultData": True}}
        made = server.ok("create_profile", args)
        expected = [("profile-import-busy", True), ("profile-import-busy", False)]
        self.assertEqual(by_header.events(2), expected)
        self.assertEqual(by_query.events(2), expected)
        copied = os.path.join(made["dataDir"], "settings.json")
        self.assertTrue(os.path.exists(copied), copied)

    def test_stream_needs_the_token(self):
        server = self.serve()
        for name, path, headers in [
            ("none", "/api/events", {}),
            ("wrong query", "/api/events?token=" + "0" * 64, {}),
            ("wrong header", "/api/events", {"Authorization": "Bearer " + "0" * 64}),
            ("wrong header beats right query", "/api/events?token=" + server.token,
             {"Authorization": "Bearer " + "0" * 64}),
            ("foreign origin", "/api/events?token=" + server.token, {"Origin": "http://evil.example"}),
        ]:
            with self.subTest(name):
                status, _, _ = server.request("GET", path, headers=headers, token=False)
                self.assertIn(status, (401, 403))


class Security(ServeCase):
    def test_refused_requests_run_nothing(self):
        server = self.serve()
        server.ok("create_profile", CREATE)
        server.ok("clear_history")
        before = self.profiles_file()
        wrong = server.token[:-1] + ("0" if server.token[-1] != "0" else "1")
        origin_ok = "http://127.0.0.1:%d" % server.port
        body = json.dumps({"args": {"appKind": "codex-cli", "name": "Evil", "color": "orange"}})
        cases = [
            ("no token", {}, False, 401),
            ("wrong token", {}, "f" * 64, 401),
            ("one digit changed", {}, wrong, 401),
            ("token too short", {}, server.token[:-1], 401),
            ("token too long", {}, server.token + "0", 401),
            ("basic scheme", {"Authorization": "Basic " + server.token}, False, 401),
            ("token in the query only", {}, False, 401),
            ("rebinding host", {"Host": "evil.example:%d" % server.port}, True, 403),
            ("no port in host", {"Host": "127.0.0.1"}, True, 403),
            ("foreign origin", {"Origin": "http://evil.example"}, True, 403),
            ("origin of another port", {"Origin": "http://127.0.0.1:%d" % (server.port + 1)}, True, 403),
            ("null origin", {"Origin": "null"}, True, 403),
            ("https origin", {"Origin": "https://127.0.0.1:%d" % server.port}, True, 403),
            ("cross-site form post", {"Content-Type": "text/plain", "Origin": "http://evil.example"}, False, 403),
            ("form post without origin", {"Content-Type": "text/plain"}, False, 401),
        ]
        for name, headers, token, status in cases:
            with self.subTest(name):
                path = "/api/invoke/create_profile"
                if name == "token in the query only":
                    path += "?token=" + server.token
                got, reply_headers, payload = server.request("POST", path, body, headers=headers, token=token)
                self.assertEqual(got, status, payload)
                self.assertNotIn("access-control-allow-origin", reply_headers)
        # The same origin with the token is let through, so the refusals above were real.
        self.assertEqual(server.invoke("list_profiles", headers={"Origin": origin_ok})[0], 200)
        self.assertEqual(self.profiles_file(), before)
        self.assertEqual(server.ok("list_history"), [])
        self.assertEqual([p["name"] for p in server.ok("list_profiles")], ["Work"])
        with open(self.home.profiles_json) as f:
            self.assertEqual(len(json.load(f)), 1)

    def test_foreign_targets_and_ambiguous_lengths(self):
        # Raw requests: an absolute-form target names its own host, which must pass like Host;
        # a length two readers could take differently is refused and its connection closed.
        server = self.serve()
        server.ok("create_profile", CREATE)
        before = self.profiles_file()
        body = json.dumps({"args": {"appKind": "codex-cli", "name": "Evil", "color": "orange"}}).encode()
        head = "Host: %s\r\nAuthorization: Bearer %s\r\n" % (server.host, server.token)

        def post(target, framing, payload):
            return (b"POST %s HTTP/1.1\r\n%s%s\r\n" % (target.encode(), head.encode(), framing)) + payload

        create = "/api/invoke/create_profile"
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        cases = [
            # name, request, status, connection closed after the answer
            ("absolute-form foreign host", post("http://evil.example" + create, b"Content-Length: %d\r\n" % len(body), body), 403, False),
            ("absolute-form foreign host with our port",
             post("http://evil.example:%d%s" % (server.port, create), b"Content-Length: %d\r\n" % len(body), body), 403, False),
            ("absolute-form other port", post("http://127.0.0.1:%d%s" % (server.port + 1, create),
                                              b"Content-Length: %d\r\n" % len(body), body), 403, False),
            ("absolute-form page", b"GET http://evil.example/ HTTP/1.1\r\nHost: %s\r\n\r\n" % server.host.encode(), 403, False),
            ("length and chunked", post(create, b"Content-Length: %d\r\nTransfer-Encoding: chunked\r\n" % len(chunked), chunked), 400, True),
            ("chunked and length", post(create, b"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", chunked), 400, True),
            ("two lengths", post(create, b"Content-Length: %d\r\nContent-Length: 2\r\n" % len(body), body), 400, True),
            ("two lengths in one header", post(create, b"Content-Length: %d, 2\r\n" % len(body), body), 400, True),
            # A reader that takes these sizes for the last chunk would run list_profiles (200)
            # and keep the connection.
            ("negative chunk size", post("/api/invoke/list_profiles", b"Transfer-Encoding: chunked\r\n", b"-1\r\n\r\n"),
             400, True),
            ("overflowing chunk size", post("/api/invoke/list_profiles", b"Transfer-Encoding: chunked\r\n",
                                            b"1" + b"0" * 40 + b"\r\n\r\n"), 400, True),
        ]
        for name, request, status, closed in cases:
            with self.subTest(name):
                got, was_closed = raw_exchange(server.port, request, limit=20.0 if closed else 3.0)
                self.assertEqual(status_of(got), status, got[:300])
                if closed:
                    self.assertTrue(was_closed, "the connection stayed open")
        # The same requests in origin form with one length are let through, so the refusals
        # above were about the target and the framing.
        def named(name):
            return json.dumps({"args": {"appKind": "codex-cli", "name": name, "color": "orange"}}).encode()

        for name, target, framing, payload in [
            ("origin form", create, b"Content-Length: %d\r\n" % len(named("Evil")), named("Evil")),
            ("absolute-form of our own address", "http://127.0.0.1:%d%s" % (server.port, create),
             b"Content-Length: %d\r\n" % len(named("Evil 2")), named("Evil 2")),
            ("chunked", create, b"Transfer-Encoding: chunked\r\n",
             b"%x\r\n%s\r\n0\r\n\r\n" % (len(named("Evil 3")), named("Evil 3"))),
        ]:
            with self.subTest(name):
                got, _ = raw_exchange(server.port, post(target, framing + b"Connection: close\r\n", payload))
                self.assertEqual(status_of(got), 200, got[:300])
        self.assertNotEqual(self.profiles_file(), before)
        names = sorted(p["name"] for p in server.ok("list_profiles"))
        self.assertEqual(names, ["Evil", "Evil 2", "Evil 3", "Work"])

    def test_deep_body_is_refused_off_the_loop(self):
        # 16 MiB of `[`: refused naming the depth, while the page answers at once meanwhile.
        server = self.serve_without_page()
        body = b"[" * (16 * 1024 * 1024)
        sent = threading.Event()
        result = {}

        def deep():
            conn = server.connection()
            conn.putrequest("POST", "/api/invoke/list_profiles", skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", server.host)
            conn.putheader("Authorization", "Bearer " + server.token)
            conn.putheader("Content-Length", str(len(body)))
            conn.endheaders()
            conn.send(body)
            result["sock"] = conn.sock
            sent.set()
            resp = conn.getresponse()
            result["answered"] = time.monotonic()
            result["reply"] = (resp.status, resp.read().decode())
            conn.close()

        def unread():
            """Bytes of the body the server has not read yet: queued on our side, or in its
            socket's receive queue (/proc/net/tcp, addresses in the kernel's byte order)."""
            sock = result["sock"]
            if sock.fileno() < 0:
                return 0  # answered and closed already: all of it was read
            queued = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
            ours = "0100007F:%04X" % sock.getsockname()[1]
            with open("/proc/net/tcp") as f:
                for line in f.read().splitlines()[1:]:
                    fields = line.split()
                    if fields[2] == ours and fields[1].endswith(":%04X" % server.port):
                        return queued + int(fields[4].split(":")[1], 16)
            return queued

        worker = threading.Thread(target=deep)
        worker.start()
        self.assertTrue(sent.wait(60))
        # Reading the body is libsoup's work on the loop; what follows, reading the arguments,
        # is what must hold up no one.
        self.assertTrue(wait_until(lambda: unread() == 0, limit=60))
        answered = []
        while worker.is_alive() or not answered:
            status, _, _ = server.request("GET", "/", token=False)
            answered.append(time.monotonic())
            self.assertEqual(status, 404)
        worker.join(60)
        self.assertEqual(result["reply"][0], 400, result["reply"][1][:200])
        self.assertEqual(result["reply"][1],
                         "lumenary: invalid JSON arguments: nesting deeper than 512 levels at line 1 column 513\n")
        # A loop held up by the arguments would answer nothing between the body's last byte and
        # the refusal.
        self.assertLess(answered[0], result["answered"], "no request answered while the body was read")
        # Nesting that stays within the limit is read as before.
        nested = "[" * 511 + "]" * 511  # inside the arguments object: 512 levels
        self.assertEqual(server.invoke("list_profiles", {"deep": json.loads(nested)})[0], 200)

    def test_preflight_gets_no_cors(self):
        server = self.serve()
        status, headers, _ = server.request(
            "OPTIONS", "/api/invoke/create_profile", None,
            headers={"Origin": "http://evil.example", "Access-Control-Request-Method": "POST"}, token=False)
        self.assertEqual(status, 403)
        self.assertFalse([h for h in headers if h.startswith("access-control-")])

    def test_listens_on_127_0_0_1_only(self):
        server = self.serve()
        # The kernel's table of listening sockets: this port only on 127.0.0.1.
        local = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    rows = f.read().splitlines()[1:]
            except FileNotFoundError:
                continue
            for row in rows:
                fields = row.split()
                address, port = fields[1].rsplit(":", 1)
                if int(port, 16) == server.port and fields[3] == "0A":
                    local.append(address)
        self.assertEqual(local, ["0100007F"])
        others = ["127.0.0.2"]
        try:
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            probe.connect(("192.0.2.1", 9))
            others.append(probe.getsockname()[0])
            probe.close()
        except OSError:
            pass
        for address in others:
            if address.startswith("127.0.0.1"):
                continue
            with self.subTest(address):
                with self.assertRaises(OSError):
                    socket.create_connection((address, server.port), timeout=5).close()
        with self.subTest("::1"):
            with self.assertRaises(OSError):
                socket.create_connection(("::1", server.port), timeout=5).close()

    def test_each_start_has_its_own_token(self):
        first = self.serve()
        second = self.serve()
        self.assertNotEqual(first.token, second.token)
        self.assertNotEqual(first.port, second.port)
        # One server's token opens nothing on the other.
        self.assertEqual(second.invoke("list_profiles", token=first.token)[0], 401)


class Lifecycle(ServeCase):
    def test_signals_end_it_with_status_0_and_one_line(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                server = self.serve()
                stream = EventStream(server)
                self.addCleanup(stream.close)
                server.ok("list_profiles")
                self.assertEqual(server.stop(sig), 0)
                self.assertEqual(server.proc.stdout.read(), b"")  # nothing after the address line

    def test_in_flight_command_finishes_before_the_exit(self):
        marker = os.path.join(self.home.root, "chooser-started")
        write_script(os.path.join(self.home.bin, "zenity"), "touch '%s'\nsleep 1.5\necho /srv\n" % marker)
        server = self.serve(env={"DISPLAY": ":99"})
        result = {}
        worker = threading.Thread(target=lambda: result.update(reply=server.invoke("choose_launch_directory", {})))
        worker.start()
        self.assertTrue(wait_until(lambda: os.path.exists(marker)))
        server.proc.send_signal(signal.SIGTERM)
        worker.join(60)
        self.assertEqual(result["reply"], (200, "/srv"))
        self.assertEqual(server.stop(), 0)

    def test_port_in_use_and_chosen_port(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        self.addCleanup(busy.close)
        port = busy.getsockname()[1]
        run = subprocess.run([os.environ["LUMENARY_CLI"], "serve", "--port", str(port)], capture_output=True,
                             env=self.home.env(), timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, b"")
        self.assertIn(b"cannot listen on 127.0.0.1:%d" % port, run.stderr)
        busy.close()
        server = self.serve("--port", str(port))
        self.assertEqual(server.port, port)

    def test_broken_store_ends_start_up(self):
        os.makedirs(os.path.dirname(self.home.profiles_json))
        with open(self.home.profiles_json, "w") as f:
            f.write("{ not json")
        run = subprocess.run([os.environ["LUMENARY_CLI"], "serve"], capture_output=True, env=self.home.env(),
                             timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, b"")
        self.assertTrue(run.stderr.startswith(b"failed to initialize Lumenary profile store: "), run.stderr)


class Limits(ServeCase):
    # Low enough that the old failure shows quickly; soft and hard alike, so no raise hides it.
    DESCRIPTORS = 128

    def open_idle(self, port, count):
        """Connections that send nothing, opened without waiting for the server to accept."""
        held = []
        for _ in range(count):
            sock = socket.socket()
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", port))
            held.append(sock)
        return held

    def timed_get(self, server, limit):
        conn = server.connection(timeout=limit)
        try:
            started = time.monotonic()
            status, _, _ = server.request("GET", "/", token=False, conn=conn)
            return status, time.monotonic() - started
        finally:
            conn.close()

    def test_running_out_of_descriptors_does_not_end_accepting(self):
        server = self.serve_without_page(descriptor_limit=self.DESCRIPTORS)
        held = self.open_idle(server.port, 2 * self.DESCRIPTORS)
        # Each is connected once the kernel has queued it for the server; a server that stopped
        # accepting leaves the rest waiting, which the deadline ends.
        waiting, end = list(held), time.monotonic() + 30
        while waiting and time.monotonic() < end:
            _, writable, _ = select.select([], waiting, [], max(0.0, end - time.monotonic()))
            waiting = [sock for sock in waiting if sock not in writable]
        for sock in held:
            sock.close()
        status, took = self.timed_get(server, 10)
        self.assertEqual(status, 404)
        self.assertLess(took, 1.0)
        # And with as many idle ones still open.
        held = self.open_idle(server.port, 2 * self.DESCRIPTORS)
        self.addCleanup(lambda: [sock.close() for sock in held])
        status, took = self.timed_get(server, 10)
        self.assertEqual(status, 404)
        self.assertLess(took, 1.0)
        self.assertEqual(server.ok("list_profiles"), [])

    def test_unfinished_headers_time_out_and_idle_keep_alive_does_not(self):
        server = self.serve_without_page()
        request = b"GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % server.host.encode()

        def answer(sock):
            # One whole response: its headers, then as many bytes as its Content-Length says.
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = sock.recv(65536)
                self.assertTrue(chunk, "closed before an answer")
                got += chunk
            head, _, body = got.partition(b"\r\n\r\n")
            length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
            while len(body) < length:
                body += sock.recv(65536)
            return status_of(head + b"\r\n")

        kept = socket.create_connection(("127.0.0.1", server.port), timeout=60)
        self.addCleanup(kept.close)
        kept.sendall(request)
        self.assertEqual(answer(kept), 404)
        slow = socket.create_connection(("127.0.0.1", server.port), timeout=60)
        self.addCleanup(slow.close)
        opened = time.monotonic()
        slow.sendall(b"GET / HTTP/1.1\r\nHost: %s\r\n" % server.host.encode())
        # The server ends it: no answer, only the end of the stream.
        self.assertEqual(slow.recv(65536), b"")
        waited = time.monotonic() - opened
        self.assertGreater(waited, 9.5)
        self.assertLess(waited, 20)
        # The connection that answered and then sat idle for as long is still served.
        kept.sendall(request)
        self.assertEqual(answer(kept), 404)

    def test_slow_clients_do_not_hold_up_requests(self):
        # 200 clients that never finish their headers, a line every second, for 30 s; normal
        # requests go on meanwhile, and the server closes every slow one.
        server = self.serve_without_page(descriptor_limit=self.DESCRIPTORS)
        slow = []
        for _ in range(200):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=30)
            sock.sendall(b"GET / HTTP/1.1\r\nHost: %s\r\n" % server.host.encode())
            slow.append(sock)
        self.addCleanup(lambda: [sock.close() for sock in slow])
        closed = set()
        stop = threading.Event()

        def trickle():
            while not stop.wait(1.0):
                for index, sock in enumerate(slow):
                    if index in closed:
                        continue
                    try:
                        if select.select([sock], [], [], 0)[0] and not sock.recv(4096):
                            closed.add(index)
                            continue
                        sock.send(b"X-Slow: 1\r\n")
                    except OSError:
                        closed.add(index)

        trickler = threading.Thread(target=trickle)
        trickler.start()
        self.addCleanup(trickler.join)
        self.addCleanup(stop.set)
        # Order, not milliseconds: requests answered while every slow client still holds its
        # unfinished headers. A server that waited on one of them would answer none until the
        # first was let go.
        answered, while_all_held = 0, 0
        end = time.monotonic() + 30
        while time.monotonic() < end:
            status, _ = self.timed_get(server, 10)
            self.assertEqual(status, 404)
            answered += 1
            if not closed:
                while_all_held += 1
        stop.set()
        trickler.join()
        self.assertGreater(answered, 100)
        self.assertGreaterEqual(while_all_held, 20, "%d of %d requests answered before the first slow client "
                                "was let go" % (while_all_held, answered))
        # Headers not complete within 10 s: every slow client was let go long before the end.
        self.assertEqual(len(closed), len(slow))


class Load(ServeCase):
    def test_mixed_clients_keep_every_profile(self):
        # A correctness run; bench/serve_load.py runs the full-size load and prints its figures.
        server = self.serve()
        figures = run_load(server, clients=8, reads=800, writes=80, profiles=20)
        report(figures, sys.stderr)
        self.assertEqual(figures["profiles_after"], 20 + figures["creates"])
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
