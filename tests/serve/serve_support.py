"""A real `lumenary serve` process on a temporary home, and a small HTTP client for it."""

import http.client
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

CLI = os.environ.get("LUMENARY_CLI", "")
ADDRESS_LINE = re.compile(r"^http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})\n$")


def wait_until(done, limit=20.0, pause=0.02):
    """Polls `done` until it holds (True) or `limit` seconds have passed (False)."""
    end = time.monotonic() + limit
    while True:
        if done():
            return True
        if time.monotonic() > end:
            return False
        time.sleep(pause)


def write_script(path, body):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/bash\n" + body)
    os.chmod(path, 0o755)
    return path


class Home:
    """A fresh temporary home: HOME, XDG_DATA_HOME and a folder for fake tools on PATH."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="lumenary-serve-")
        self.data = os.path.join(self.root, "data")
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)

    @property
    def profiles_json(self):
        return os.path.join(self.data, "Lumenary", "profiles.json")

    def env(self, extra=None):
        env = {
            "HOME": self.root,
            "XDG_DATA_HOME": self.data,
            "PATH": self.bin + ":/usr/bin:/bin",
            "LANG": "C.UTF-8",
        }
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        env.update(extra or {})
        return env

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Server:
    """`lumenary serve` started on a home; stopped (SIGTERM) when the test ends."""

    def __init__(self, home, args=(), env=None, start_limit=60.0, descriptor_limit=None):
        """descriptor_limit sets both the soft and the hard limit of open files in the child, so
        the program cannot raise its way out of it."""
        if not CLI:
            raise RuntimeError("LUMENARY_CLI is not set")
        self.home = home

        def limit_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))

        self.proc = subprocess.Popen(
            [CLI, "serve", *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=home.env(env),
            preexec_fn=limit_descriptors if descriptor_limit else None,
        )
        self.line = self._first_line(start_limit)
        match = ADDRESS_LINE.match(self.line)
        if not match:
            self.proc.kill()
            raise AssertionError("unexpected address line %r; stderr: %s" % (self.line, self.proc.stderr.read()))
        self.port = int(match.group(1))
        self.token = match.group(2)
        self.host = "127.0.0.1:%d" % self.port

    def _first_line(self, limit):
        line = b""
        end = time.monotonic() + limit
        fd = self.proc.stdout.fileno()
        while not line.endswith(b"\n"):
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                self.proc.kill()
                raise AssertionError("no address line within %ss" % limit)
            chunk = os.read(fd, 1)
            if not chunk:
                raise AssertionError("serve ended early: %s" % self.proc.stderr.read().decode())
            line += chunk
        return line.decode()

    def connection(self, timeout=60):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, token=True, conn=None):
        """Sends one request; returns (status, headers dict with lower-case names, body bytes)."""
        own = conn is None
        conn = conn or self.connection()
        sent = {"Host": self.host}
        if token:
            sent["Authorization"] = "Bearer " + (self.token if token is True else token)
        sent.update(headers or {})
        sent = {k: v for k, v in sent.items() if v is not None}
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for name, value in sent.items():
                conn.putheader(name, value)
            data = body.encode() if isinstance(body, str) else body
            if data is not None:
                conn.putheader("Content-Length", str(len(data)))
            conn.endheaders(data)
            resp = conn.getresponse()
            payload = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, payload
        finally:
            if own:
                conn.close()

    def invoke(self, name, args=None, conn=None, **kw):
        """Calls a command; returns (status, parsed JSON or text)."""
        body = "" if args is None else json.dumps(args)
        status, headers, payload = self.request("POST", "/api/invoke/" + name, body, conn=conn, **kw)
        text = payload.decode()
        if headers.get("content-type", "").startswith("application/json"):
            return status, json.loads(text)
        return status, text

    def ok(self, name, args=None, conn=None):
        status, value = self.invoke(name, args, conn=conn)
        if status != 200:
            raise AssertionError("%s: %s %r" % (name, status, value))
        return value

    def stop(self, sig=signal.SIGTERM, limit=60.0):
        """Sends `sig` and returns the exit status, or raises when it does not end in time."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("serve did not end within %ss of signal %s" % (limit, sig))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def raw_exchange(port, data, limit=20.0):
    """Sends raw bytes on a new connection and reads until the server closes it or `limit`
    seconds pass. Returns (everything read, True when the server closed the connection)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=limit)
    try:
        sock.sendall(data)
        got = b""
        end = time.monotonic() + limit
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return got, False
            sock.settimeout(left)
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                return got, False
            except ConnectionResetError:
                return got, True
            if not chunk:
                return got, True
            got += chunk
    finally:
        sock.close()


def status_of(response):
    """The status code of a raw response's first line, or None."""
    match = re.match(rb"HTTP/1\.[01] (\d{3}) ", response)
    return int(match.group(1)) if match else None


class EventStream:
    """GET /api/events read line by line on its own connection."""

    def __init__(self, server, path="/api/events", headers=None, token=True):
        self.conn = server.connection(timeout=60)
        sent = {"Host": server.host}
        if token:
            sent["Authorization"] = "Bearer " + server.token
        sent.update(headers or {})
        self.conn.request("GET", path, headers=sent)
        self.resp = self.conn.getresponse()

    def events(self, count, limit=60.0):
        """The next `count` events as (name, parsed data); comments are skipped."""
        self.conn.sock.settimeout(limit)
        out, name, data = [], None, None
        while len(out) < count:
            line = self.resp.readline().decode()
            if not line:
                raise AssertionError("event stream ended after %r" % out)
            line = line.rstrip("\n")
            if line.startswith(":"):
                continue
            if line.startswith("event: "):
                name = line[len("event: "):]
            elif line.startswith("data: "):
                data = json.loads(line[len("data: "):])
            elif line == "" and name is not None:
                out.append((name, data))
                name, data = None, None
        return out

    def close(self):
        self.conn.close()
