#!/usr/bin/python3
"""The Windows program under Wine, in a fresh prefix: a connection table of thousands of rows does
not hold the service, the owner of each connection is still checked, and the development origin is
let through only while this user listens on its port.

Usage: wine_service_test.py <zelvo-murek.exe> <work folder>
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


def version_within(seconds):
    """The /version answer's body if it comes within `seconds`, else None."""
    try:
        with socket.create_connection(("127.0.0.1", 8505), timeout=seconds) as sock:
            sock.settimeout(seconds)
            sock.sendall(b"GET /version HTTP/1.1\r\nHost: 127.0.0.1:8505\r\nConnection: close\r\n\r\n")
            reply = b""
            while chunk := sock.recv(4096):
                reply += chunk
            return reply.partition(b"\r\n\r\n")[2].decode()
    except OSError:
        return None


def status_line(request):
    with socket.create_connection(("127.0.0.1", 8505), timeout=10) as sock:
        sock.sendall(request)
        head = b""
        while b"\r\n" not in head and (chunk := sock.recv(4096)):
            head += chunk
        return head.split(b"\r\n")[0].decode()


class ServiceUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = WineSession(WORK)

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()

    def log_text(self):
        logs = self.wine.local / "Zelvo/Zelvo Murek/logs"
        return "".join(p.read_text(errors="replace") for p in sorted(logs.glob("*.log"))) if logs.is_dir() else ""

    def test_a_large_connection_table_does_not_hold_the_service_and_owners_are_checked(self):
        make_time_wait_rows(TIME_WAIT_ROWS)
        self.assertGreaterEqual(time_wait_rows(), TIME_WAIT_ROWS, "the TIME_WAIT rows did not stay")
        errors = WORK / "program.err"
        with open(errors, "w") as err:
            program = subprocess.Popen(["wine", EXE], env=self.wine.env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err)
        try:
            self.assertTrue(eventually(lambda: LISTENING in self.log_text(), 120, interval=0.02),
                            "the program never listened; its standard error:\n%s\nlog:\n%s"
                            % (errors.read_text(errors="replace")[-2000:], self.log_text()[-3000:]))
            answer = version_within(1.0)
            self.assertEqual(answer, "0.7.0-a", "no answer within 1 s of listening; a request now: %s; log:\n%s"
                             % (version_reply(), self.log_text()[-3000:]))

            # Another user's connection is refused unanswered, by the kernel's table under Wine.
            nobody = subprocess.run(
                ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                 "import socket\n"
                 "s = socket.create_connection(('127.0.0.1', 8505), timeout=5)\n"
                 "s.sendall(b'GET /version HTTP/1.1\\r\\nHost: 127.0.0.1:8505\\r\\n\\r\\n')\n"
                 "try:\n"
                 "    print(len(s.recv(4096)))\n"
                 "except ConnectionResetError:\n"
                 "    print(0)\n"],
                capture_output=True, text=True, timeout=30)
            self.assertEqual(nobody.stdout.strip(), "0", nobody.stderr)
            self.assertTrue(eventually(lambda: "Peer forbidden: the peer belongs to another user (uid 65534)"
                                       in self.log_text(), 10), self.log_text()[-3000:])

            # The development origin: let through while this user listens on its port, refused otherwise.
            upgrade = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:8505\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Origin: http://localhost:3010\r\n\r\n").encode()
            with socket.create_server(("127.0.0.1", 3010)):
                self.assertEqual(status_line(upgrade), "HTTP/1.1 101 Switching Protocols")
            self.assertEqual(status_line(upgrade), "HTTP/1.1 403 Forbidden")
            self.assertIn("Development origin refused: http://localhost:3010: nothing listens on port 3010",
                          self.log_text())
        finally:
            self.wine.wine("taskkill", "/IM", EXE.name)
            try:
                program.wait(30)
            except subprocess.TimeoutExpired:
                program.kill()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
