#!/usr/bin/env python3
"""Two figures of the loopback capture, measured side by side in one run with a private PulseAudio:

1. Click latency: clicks are written into the default sink through a 10 ms playback stream; the delay
   from each write to the arrival of the WebSocket packet holding the click is compared with the delay
   to the arrival of the same click in `parec --latency-msec=10` on the sink's monitor.
2. CPU: the program's CPU time (user + system) per second of streaming at 48000 Hz for 1 and for 20
   simultaneous clients.

Usage: bench/capture_figures.py [path/to/zelvo-murek]   (default: build/zelvo-murek, the Release build)
"""

import base64
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

RATE = 48000
CLICKS = 60
CLICK_SPACING = 0.25  # seconds
CHUNK = RATE // 100  # 10 ms of stereo frames per write
THRESHOLD = 8000  # a click sample is full scale; silence is zero


class StreamClient:
    """A page's WebSocket from an allowed origin that asked for mono s16le at RATE."""

    def __init__(self, rate=RATE):
        self.sock = socket.create_connection(("127.0.0.1", 8505))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:8505\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Origin: http://localhost:3010\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError(f"upgrade refused: {head!r}")
        payload = f'{{"type":"loopback","sample_rate":{rate}}}'.encode()
        mask = os.urandom(4)
        self.sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask +
                          bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _exact(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return bytes(data)

    def packet(self):
        """The next binary message's payload (the server may send a message in several frames)."""
        message, opcode = bytearray(), None
        while True:
            b0, b1 = self._exact(2)
            length = b1 & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._exact(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._exact(8))[0]
            data = self._exact(length)
            if b0 & 0x0F >= 0x8:
                continue  # control frames may come between fragments
            if b0 & 0x0F:
                opcode, message = b0 & 0x0F, bytearray()
            message += data
            if b0 & 0x80 and opcode == 0x2:
                return bytes(message)

    def close(self):
        self.sock.close()


def first_loud(samples_bytes):
    for i in range(0, len(samples_bytes) - 1, 2):
        if abs(struct.unpack_from("<h", samples_bytes, i)[0]) > THRESHOLD:
            return True
    return False


def onsets(arrivals):
    """Arrival times of the packets/chunks that hold a click onset (with a 100 ms dead time)."""
    found, quiet_until = [], -1.0
    for t, data in arrivals:
        if t >= quiet_until and first_loud(data):
            found.append(t)
            quiet_until = t + 0.1
    return found


def collect(read, arrivals, stop):
    try:
        while not stop.is_set():
            data = read()
            if not data:
                break
            arrivals.append((time.monotonic(), data))
    except (EOFError, OSError):
        pass


def latency(env):
    client = StreamClient()
    client.packet()  # the capture runs
    parec = subprocess.Popen(["parec", "--latency-msec=10", "--raw", "--format=s16le", f"--rate={RATE}",
                              "--channels=1", "-d", "@DEFAULT_MONITOR@"], stdout=subprocess.PIPE, env=env)
    player = subprocess.Popen(["pacat", "--playback", "--latency-msec=10", "--raw", "--format=s16le",
                               f"--rate={RATE}", "--channels=2"], stdin=subprocess.PIPE, env=env)
    stop = threading.Event()
    ws_arrivals, parec_arrivals = [], []
    threads = [threading.Thread(target=collect, args=(client.packet, ws_arrivals, stop), daemon=True),
               threading.Thread(target=collect, args=(lambda: os.read(parec.stdout.fileno(), 4096), parec_arrivals, stop),
                                daemon=True)]
    for t in threads:
        t.start()
    time.sleep(1.0)

    silence = bytes(CHUNK * 4)
    click = struct.pack("<hh", 30000, 30000) * 48 + bytes((CHUNK - 48) * 4)  # 1 ms at full scale
    written = []
    start = time.monotonic()
    chunk_index = 0
    chunks_per_click = int(CLICK_SPACING * 100)
    total_chunks = CLICKS * chunks_per_click + 100
    while chunk_index < total_chunks:
        due = start + chunk_index * 0.01
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        is_click = chunk_index % chunks_per_click == 0 and chunk_index // chunks_per_click < CLICKS
        if is_click:
            written.append(time.monotonic())
        player.stdin.write(click if is_click else silence)
        player.stdin.flush()
        chunk_index += 1
    time.sleep(1.0)
    stop.set()
    player.stdin.close()
    player.wait()
    parec.kill()
    client.close()

    figures = {}
    for name, arrivals in (("program", ws_arrivals), ("parec", parec_arrivals)):
        seen = onsets(arrivals)
        if len(seen) != len(written):
            print(f"  {name}: saw {len(seen)} clicks of {len(written)}", file=sys.stderr)
        delays = [(a - w) * 1000 for a, w in zip(seen, written)]
        figures[name] = (statistics.median(delays), max(delays), len(delays))
    return figures


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_per_second(pid, clients, seconds=10.0):
    streams = [StreamClient() for _ in range(clients)]
    stop = threading.Event()
    counts = [0] * clients

    def drain(i):
        try:
            while not stop.is_set():
                counts[i] += len(streams[i].packet())
        except (EOFError, OSError):
            pass

    threads = [threading.Thread(target=drain, args=(i,), daemon=True) for i in range(clients)]
    for t in threads:
        t.start()
    time.sleep(1.0)  # let every capture start
    before, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    used, elapsed = cpu_seconds(pid) - before, time.monotonic() - t0
    stop.set()
    for s in streams:
        s.close()
    received = sum(counts) / 2 / RATE / clients
    return used / elapsed * 1000, received


def main():
    program = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/zelvo-murek")
    work = tempfile.mkdtemp(prefix="zelvo-bench-")
    os.chmod(work, 0o700)
    os.makedirs(f"{work}/pulse")
    os.makedirs(f"{work}/state")
    with open(f"{work}/ci.pa", "w") as f:
        f.write("load-module module-null-sink sink_name=ci_sink rate=48000 channels=2 norewinds=1\n"
                f"load-module module-native-protocol-unix auth-anonymous=1 socket={work}/pulse/native\n"
                "set-default-sink ci_sink\nset-default-source ci_sink.monitor\n")
    env = dict(os.environ, XDG_RUNTIME_DIR=work, PULSE_STATE_PATH=f"{work}/state",
               PULSE_SERVER=f"unix:{work}/pulse/native", XDG_DATA_HOME=f"{work}/data", HOME=work,
               DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
    subprocess.run(["pulseaudio", "-D", "-n", "-F", f"{work}/ci.pa", "--exit-idle-time=-1", "--disallow-exit",
                    f"--log-target=file:{work}/pa.log"], env=env, check=True)
    prog = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", 8505)).close()
                break
            except OSError:
                time.sleep(0.1)

        lat = latency(env)
        print(f"click latency over {lat['program'][2]} clicks (write into the sink -> arrival):")
        for name in ("program", "parec"):
            median, worst, _ = lat[name]
            label = "program packet" if name == "program" else "parec 10 ms  "
            print(f"  {label}: median {median:6.1f} ms, worst {worst:6.1f} ms")

        time.sleep(1.0)
        for clients in (1, 20):
            ms, audio = cpu_per_second(prog.pid, clients)
            print(f"CPU at 48000 Hz, {clients:2d} client(s): {ms:5.1f} ms of CPU per second of streaming "
                  f"({audio:.1f} s of audio per client in 10 s)")
    finally:
        prog.send_signal(signal.SIGTERM)
        prog.wait(timeout=20)
        with open(f"{work}/pulse/pid") as f:
            os.kill(int(f.read()), signal.SIGKILL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
