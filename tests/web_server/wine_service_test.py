#!/usr/bin/python3
"""The Windows program under Wine, in a fresh prefix: a connection table of thousands of rows does
not hold the service, the owner of each connection is still checked, on IPv4 and IPv6, the
development origin is let through only while this user listens on its port, a service whose
port is taken at start comes as soon as it frees, streams end with the Windows session (a
build of the program that streams silence, since Wine has no loopback capture), and the list of
programs and the request for one behave as on Linux as far as Wine has audio sessions.

Usage: wine_service_test.py <zelvo-murek.exe> <work folder> <zelvo-murek-stand-in-capture.exe> <wine_probe.exe>
"""
import os
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "packaging"))
from wine_session import WineSession, eventually, version_reply  # noqa: E402

EXE = Path(sys.argv[1])
WORK = Path(sys.argv[2])
STAND_IN = Path(sys.argv[3])
PROBE = Path(sys.argv[4])
WTS_CONSOLE_CONNECT, WTS_CONSOLE_DISCONNECT = 1, 2
LISTENING = "WebSocket server listening on: 127.0.0.1:8505"
TIME_WAIT_ROWS = 3000


def time_wait_rows():
    with open("/proc/net/tcp") as table:
        return sum(1 for line in table.readlines()[1:] if line.split()[3] == "06")


def make_time_wait_rows(count):
    """Connections closed first by their accepting side, which keeps each as a TIME_WAIT row for a minute."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    for _ in range(count):
        client = socket.create_connection(listener.getsockname())
        accepted, _ = listener.accept()
        accepted.close()
        client.recv(1)
        client.close()
    listener.close()


def version_within(seconds, host="127.0.0.1"):
    """The /version answer's body if it comes within `seconds`, else None."""
    try:
        with socket.create_connection((host, 8505), timeout=seconds) as sock:
            sock.settimeout(seconds)
            sock.sendall(b"GET /version HTTP/1.1\r\nHost: 127.0.0.1:8505\r\nConnection: close\r\n\r\n")
            reply = b""
            while chunk := sock.recv(4096):
                reply += chunk
            return reply.partition(b"\r\n\r\n")[2].decode()
    except OSError:
        return None


def exchange(request, host="127.0.0.1"):
    """The status line and body of the answer to `request` (sent with Connection: close)."""
    with socket.create_connection((host, 8505), timeout=10) as sock:
        sock.sendall(request)
        reply = b""
        while chunk := sock.recv(4096):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body.decode()


def status_line(request, host="127.0.0.1"):
    with socket.create_connection((host, 8505), timeout=10) as sock:
        sock.sendall(request)
        head = b""
        while b"\r\n" not in head and (chunk := sock.recv(4096)):
            head += chunk
        return head.split(b"\r\n")[0].decode()


class Stream:
    """A page's stream from the development origin (whose port this user holds meanwhile)."""

    def __init__(self, host, rate=16000, application=None):
        with socket.create_server(("127.0.0.1", 3010)):
            self.sock = socket.create_connection((host, 8505), timeout=10)
            self.sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:8505\r\nConnection: Upgrade\r\n"
                               "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://localhost:3010\r\n\r\n")
                              .encode())
            head = b""
            while b"\r\n\r\n" not in head and (chunk := self.sock.recv(4096)):
                head += chunk
        self.status = head.split(b"\r\n")[0].decode()
        self.received = len(head.partition(b"\r\n\r\n")[2])
        if application is None:
            payload = ('{"type":"loopback","sample_rate":%d}' % rate).encode()
        else:
            payload = ('{"type":"application","sample_rate":%d,"application":"%s"}' % (rate, application)).encode()
        mask = os.urandom(4)
        self.sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def read_for(self, seconds):
        """Reads for `seconds`; the bytes received, and the seconds until the service closed (None if open)."""
        start = time.monotonic()
        received = 0
        while (left := seconds - (time.monotonic() - start)) > 0:
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return received, time.monotonic() - start
            received += len(chunk)
        return received, None

    def close(self):
        self.sock.close()


class ServiceUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = WineSession(WORK)

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()

    def log_text(self):
        """What the last program started has logged (its log files are named after it)."""
        logs = self.wine.local / "Zelvo/Zelvo Murek/logs"
        stem = self.exe.stem
        files = sorted(p for p in logs.glob("*.log") if p.name.startswith(stem + "_r")) if logs.is_dir() else []
        return "".join(p.read_text(errors="replace") for p in files)[self.log_start:]

    def start_program(self, exe=EXE):
        self.exe, self.log_start = exe, 0
        self.log_start = len(self.log_text())
        self.errors = WORK / "program.err"
        with open(self.errors, "w") as err:
            return subprocess.Popen(["wine", exe], env=self.wine.env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err)

    def end_program(self, program, exe=EXE):
        self.wine.wine("taskkill", "/IM", exe.name)
        try:
            program.wait(30)
        except subprocess.TimeoutExpired:
            program.kill()

    def test_a_large_connection_table_does_not_hold_the_service_and_owners_are_checked(self):
        make_time_wait_rows(TIME_WAIT_ROWS)
        self.assertGreaterEqual(time_wait_rows(), TIME_WAIT_ROWS, "the TIME_WAIT rows did not stay")
        program = self.start_program()
        try:
            self.assertTrue(eventually(lambda: LISTENING in self.log_text(), 120, interval=0.02),
                            "the program never listened; its standard error:\n%s\nlog:\n%s"
                            % (self.errors.read_text(errors="replace")[-2000:], self.log_text()[-3000:]))
            answer = version_within(1.0)
            self.assertEqual(answer, "0.7.0-a", "no answer within 1 s of listening; a request now: %s; log:\n%s"
                             % (version_reply(), self.log_text()[-3000:]))

            # Another user's connection is refused unanswered, by the kernel's tables under Wine, on
            # either address.
            forbidden = "Peer forbidden: the peer belongs to another user (uid 65534)"
            for host in ("127.0.0.1", "::1"):
                nobody = subprocess.run(
                    ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                     "import socket\n"
                     "s = socket.create_connection(('%s', 8505), timeout=5)\n"
                     "s.sendall(b'GET /version HTTP/1.1\\r\\nHost: 127.0.0.1:8505\\r\\n\\r\\n')\n"
                     "try:\n"
                     "    print(len(s.recv(4096)))\n"
                     "except ConnectionResetError:\n"
                     "    print(0)\n" % host],
                    capture_output=True, text=True, timeout=30)
                self.assertEqual(nobody.stdout.strip(), "0", "%s: %s" % (host, nobody.stderr))
            self.assertTrue(eventually(lambda: self.log_text().count(forbidden) >= 2, 10), self.log_text()[-3000:])

            # The development origin: let through while this user listens on its port, refused otherwise.
            upgrade = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:8505\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Origin: http://localhost:3010\r\n\r\n").encode()
            with socket.create_server(("127.0.0.1", 3010)):
                self.assertEqual(status_line(upgrade), "HTTP/1.1 101 Switching Protocols")
            self.assertEqual(status_line(upgrade), "HTTP/1.1 403 Forbidden")
            self.assertIn("Development origin refused: http://localhost:3010: nothing listens on port 3010",
                          self.log_text())

            # Over IPv6 loopback, where browsers try localhost first: the user's own peers are served.
            self.assertEqual(version_within(5.0, "::1"), "0.7.0-a", self.log_text()[-3000:])
            with socket.create_server(("127.0.0.1", 3010)):
                self.assertEqual(status_line(upgrade, "::1"), "HTTP/1.1 101 Switching Protocols")
            self.assertNotIn("owner of an IPv6 peer", self.log_text())
        finally:
            self.end_program(program)

    def test_b_a_port_taken_at_start_is_served_once_it_frees(self):
        holder = socket.create_server(("127.0.0.1", 8505))  # another program's listener
        program = self.start_program()
        try:
            waiting = "WebSocket server waiting for 127.0.0.1:8505: error creating server listener: "
            self.assertTrue(eventually(lambda: waiting in self.log_text(), 120, interval=0.05),
                            "no waiting line; standard error:\n%s\nlog:\n%s"
                            % (self.errors.read_text(errors="replace")[-2000:], self.log_text()[-3000:]))
            self.assertNotIn("WebSocket server listening on", self.log_text())
            holder.close()
            released = time.monotonic()
            self.assertTrue(eventually(lambda: "WebSocket server listening on: [::1]:8505" in self.log_text(), 10,
                                       interval=0.05), self.log_text()[-3000:])
            self.assertLess(time.monotonic() - released, 6.0)
            self.assertIn(LISTENING, self.log_text())
            self.assertEqual(version_within(5.0), "0.7.0-a")
        finally:
            holder.close()
            self.end_program(program)

    def session_change(self, code, whose):
        self.assertEqual(self.wine.wine(PROBE, "session-change", code, whose)[0], 0, "no program window to tell")

    def test_c_streams_end_with_the_session_and_start_again_when_it_is_back(self):
        program = self.start_program(STAND_IN)
        streams = []
        try:
            self.assertTrue(eventually(lambda: "WebSocket server listening on: [::1]:8505" in self.log_text(), 120,
                                       interval=0.05), self.log_text()[-3000:])
            self.assertTrue(eventually(lambda: self.wine.wine(PROBE, "tray")[0] == 0, 30), "no tray window")
            refused = "Stream refused before its capture: this Windows session is disconnected from its screen"

            # A stream over IPv6 loopback carries packets of audio.
            open_stream = Stream("::1")
            streams.append(open_stream)
            self.assertEqual(open_stream.status, "HTTP/1.1 101 Switching Protocols")
            received, closed = open_stream.read_for(1.0)
            self.assertIsNone(closed, self.log_text()[-3000:])
            self.assertGreater(received, 2 * 3200, "less than two packets of 100 ms at 16000 Hz")

            # Another session going changes nothing.
            self.session_change(WTS_CONSOLE_DISCONNECT, "other")
            received, closed = open_stream.read_for(1.5)
            self.assertIsNone(closed, "another session's disconnect ended the stream")
            self.assertGreater(received, 3200)

            # This session going ends the stream at once and refuses new ones, another session's return
            # included, until this one is back.
            self.session_change(WTS_CONSOLE_DISCONNECT, "own")
            _, closed = open_stream.read_for(5.0)
            self.assertIsNotNone(closed, "the stream stayed open")
            self.assertLess(closed, 1.0)
            for whose in (None, "other"):
                if whose:
                    self.session_change(WTS_CONSOLE_CONNECT, whose)
                refused_count = self.log_text().count(refused)
                stream = Stream("127.0.0.1")
                streams.append(stream)
                received, closed = stream.read_for(5.0)
                self.assertIsNotNone(closed, "a new stream ran while the session was away")
                self.assertLess(received, 3200, "audio went out while the session was away")
                self.assertTrue(eventually(lambda: self.log_text().count(refused) > refused_count, 5),
                                self.log_text()[-3000:])

            self.session_change(WTS_CONSOLE_CONNECT, "own")
            stream = Stream("127.0.0.1")
            streams.append(stream)
            received, closed = stream.read_for(1.0)
            self.assertIsNone(closed, self.log_text()[-3000:])
            self.assertGreater(received, 2 * 3200)
        finally:
            for stream in streams:
                stream.close()
            self.end_program(program, STAND_IN)

    def test_d_the_programs_list_is_for_allowed_origins_and_an_unknown_program_gets_no_audio(self):
        program = self.start_program()
        try:
            self.assertTrue(eventually(lambda: LISTENING in self.log_text(), 120, interval=0.05),
                            "the program never listened; log:\n%s" % self.log_text()[-3000:])
            asking = "GET /applications HTTP/1.1\r\nHost: 127.0.0.1:8505\r\nConnection: close\r\n%s\r\n"
            self.assertEqual(exchange((asking % "Origin: https://elsewhere.example\r\n").encode())[0],
                             "HTTP/1.1 403 Forbidden")
            self.assertEqual(exchange((asking % "").encode())[0], "HTTP/1.1 500 Internal Server Error")
            with socket.create_server(("127.0.0.1", 3010)):
                status, body = exchange((asking % "Origin: http://localhost:3010\r\n").encode())
            # Under Wine no other program has an audio session: the list is empty, and no failure.
            self.assertEqual((status, body), ("HTTP/1.1 200 OK", '{"applications":[]}'), self.log_text()[-3000:])

            # An id this program never gave is refused before any audio, and never streams the whole mix.
            stream = Stream("127.0.0.1", application="0123456789abcdef0123456789abcdef")
            try:
                self.assertEqual(stream.status, "HTTP/1.1 101 Switching Protocols")
                received, closed = stream.read_for(5.0)
            finally:
                stream.close()
            self.assertIsNotNone(closed, "the stream stayed open")
            self.assertLess(received, 64, "audio went out for an unknown program")
            self.assertTrue(eventually(lambda: "no application has this id" in self.log_text(), 5),
                            self.log_text()[-3000:])
            self.assertIn("WebSocket connection error: Failed to find the application", self.log_text())
            self.assertNotIn("Audio capture error", self.log_text(), "a capture ran")
        finally:
            self.end_program(program)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
