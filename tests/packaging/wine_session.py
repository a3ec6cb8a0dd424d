"""A fresh Wine prefix with an Xvfb of its own, and what the packaging tests do in it."""
import base64
import os
import shutil
import socket
import subprocess
import time
import urllib.request
from pathlib import Path


def windows_path(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def eventually(condition, timeout, interval=0.25):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


class WineSession:
    def __init__(self, folder):
        self.folder = Path(folder)
        shutil.rmtree(self.folder, ignore_errors=True)
        self.folder.mkdir(parents=True)
        self.prefix = self.folder / "prefix"
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24",
                                      "-nolisten", "tcp"], pass_fds=[write_fd],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as display:
            number = display.readline().strip()
        self.env = dict(os.environ, WINEPREFIX=str(self.prefix), WINEDEBUG="-all", DISPLAY=":" + number,
                        # winemenubuilder would write menu entries into the host's home.
                        WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=")
        self.wine("cmd", "/c", "exit 0", timeout=300)
        # The package wants Windows 10 version 2004 or later; Wine 8's "win10" is build 18362.
        self.set_windows_build(19045)
        profiles = [p for p in (self.prefix / "drive_c/users").iterdir() if p.name != "Public" and p.is_dir()]
        assert len(profiles) == 1, profiles
        self.profile = profiles[0]
        self.local = self.profile / "AppData/Local"

    def set_windows_build(self, build):
        """Makes the prefix a Windows 10 of that build, for Windows Installer and RtlGetVersion alike."""
        code, _, err = self.wine("winecfg", "/v", "win10")
        assert code == 0, err
        for name in ("CurrentBuild", "CurrentBuildNumber"):
            code, _, err = self.wine("reg", "add", r"HKLM\Software\Microsoft\Windows NT\CurrentVersion", "/v", name,
                                     "/d", str(build), "/f")
            assert code == 0, err

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.xvfb.terminate()
        self.xvfb.wait()

    def wine(self, *args, timeout=180):
        """Runs a Windows program and waits for it. Output goes to files: a program it starts (the
        installer starts ours) would hold a pipe open."""
        out_file, err_file = self.folder / "wine.out", self.folder / "wine.err"
        with open(out_file, "w") as out, open(err_file, "w") as err:
            code = subprocess.run(["wine", *map(str, args)], env=self.env, stdout=out, stderr=err,
                                  stdin=subprocess.DEVNULL, timeout=timeout).returncode
        return code, out_file.read_text(errors="replace"), err_file.read_text(errors="replace")

    def reg_values(self, key):
        """The values directly under a registry key: {name: data}, or None when the key is missing."""
        code, out, _ = self.wine("reg", "query", key)
        if code != 0:
            return None
        values = {}
        for line in out.splitlines():
            parts = line.strip().split("    ")
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2] if len(parts) > 2 else ""
        return values

    def products(self, name):
        """The installed products named `name`: [(key, DisplayVersion)]."""
        code, out, _ = self.wine("reg", "query", r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall", "/s")
        found, key, values = [], None, {}
        for line in out.splitlines() + ["HKEY_END"]:
            if line.startswith("HKEY"):
                if key and values.get("DisplayName") == name:
                    found.append((key, values.get("DisplayVersion")))
                key, values = line.strip(), {}
            else:
                parts = line.strip().split("    ")
                if len(parts) >= 3:
                    values[parts[0]] = parts[2]
        return found

    def processes(self, exe_name):
        """Linux pids of this prefix's processes running `exe_name`."""
        pids = []
        marker = ("WINEPREFIX=%s\0" % self.prefix).encode()
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if exe_name.encode() in (entry / "cmdline").read_bytes() and marker in (entry / "environ").read_bytes():
                    pids.append(int(entry.name))
            except OSError:
                pass
        return pids


def get_version(port=8505):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/version" % port, timeout=3) as reply:
            return reply.read().decode()
    except OSError:
        return None


def version_reply(port=8505):
    """What a /version request meets, in words, for a failure message: an answer, a refusal, a reset
    or nothing at all."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3) as sock:
            sock.sendall(b"GET /version HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
            return "answered %r" % sock.recv(200)
    except OSError as error:
        return "%s (%s)" % (type(error).__name__, error)


def stream_request(origin, config, port=8505, timeout=30):
    """Opens a WebSocket, sends `config` and waits for the service to close the socket.
    Returns (handshake status line, binary bytes received before the close), or raises on time-out."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n"
                      % (port, key, origin)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                break
            head += chunk
        status = head.split(b"\r\n", 1)[0].decode()
        rest = head.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in head else b""
        payload = config.encode()
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        assert len(payload) < 126
        sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask + masked)
        received = rest
        while True:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
        return status, received
