#!/usr/bin/python3
"""The release's Debian package in fresh Debian systems, as a user meets it: scripts/ci-packages made
the systems with mmdebstrap and installed the older release with apt-get; here, in each system, the
installed program answers /version and streams a 1 kHz tone from a real PulseAudio, and apt, from the
release's repository served over HTTPS as its real host, upgrades it to the newer release while it
runs, refuses the repository when it is signed by another key, unsigned or changed after signing, and
keeps the source with its key through apt remove until apt purge; the source and key placed by hand,
as a fleet's administrator does, bring the package too.

Usage (as root, in a network namespace of its own): deb_systems_test.py <work> <old> <new> <system>...
  <work>/<system>/   the systems' roots, each with <old> installed
  <work>/dist/       the release folder; its apt repository holds <old> and <new>
  <work>/keys/       rogue.asc, a key that is not the repository's
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from importlib.machinery import SourceFileLoader
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
switch = SourceFileLoader("output_switch", str(SOURCE / "bench/output_switch")).load_module()
StreamClient, level, RATE = switch.figures.StreamClient, switch.level, switch.RATE

WORK, OLD, NEW, SYSTEMS = Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
FORGED = "0.10.0"  # the release a foreign repository offers
HOST = "updates.zelvo.app"
SOURCES = "/etc/apt/sources.list.d/zelvo-murek.sources"
KEYRING = "/usr/share/keyrings/zelvo-murek-archive-keyring.gpg"
PULSE = "/run/zelvo-pulse"  # the sound server's socket folder inside each system
APT = "murek/linux/apt"
POOL = APT + "/pool/main/z/zelvo-murek"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run(*command, **options):
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, **options)


def in_system(root, *command, background=False, **env):
    """A command in the system at `root`, with its own /proc and /dev and a clean environment."""
    variables = dict(PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                     DEBIAN_FRONTEND="noninteractive", LC_ALL="C.UTF-8", **env)
    argv = ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
            'mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" && exec chroot "$0" "$@"', str(root),
            "/usr/bin/env", "-i"] + [f"{k}={v}" for k, v in variables.items()] + [str(c) for c in command]
    if background:
        return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return subprocess.run(argv, capture_output=True, text=True)


def installed_version(root):
    out = in_system(root, "dpkg-query", "-W", "-f", "${Version}", "zelvo-murek")
    return out.stdout if out.returncode == 0 else None


def version_answer():
    try:
        with urllib.request.urlopen("http://127.0.0.1:8505/version", timeout=2) as reply:
            return reply.read().decode()
    except OSError:
        return None


class Program:
    """The installed /usr/bin/zelvo-murek, started in its system as a user's session would."""
    started = []

    def __init__(self, root):
        self.root, home = root, "/root/zelvo-home"
        (root / home.lstrip("/")).mkdir(exist_ok=True)
        self.process = in_system(root, "/usr/bin/zelvo-murek", background=True, HOME=home,
                                 XDG_DATA_HOME=home + "/.local/share", PULSE_SERVER=f"unix:{PULSE}/native",
                                 DBUS_SESSION_BUS_ADDRESS="")
        Program.started.append(self.process)
        for _ in range(100):
            self.version = version_answer()
            if self.version or self.process.poll() is not None:
                break
            time.sleep(0.1)

    @staticmethod
    def kill_leftovers():
        for process in Program.started:
            if process.poll() is None:
                process.kill()
                process.wait()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        output = self.process.communicate(timeout=10)[0]
        check(self.process.returncode == 0, f"the program ended with {self.process.returncode}: {output}")


def start_sound_server(work, roots):
    """One PulseAudio null sink as the default output, reachable from each system through a socket in it."""
    runtime = Path(tempfile.mkdtemp(prefix="zelvo-pulse-", dir=work))
    (runtime / "pulse").mkdir()
    config = ["load-module module-null-sink sink_name=ci_sink rate=48000 channels=2 norewinds=1",
              f"load-module module-native-protocol-unix auth-anonymous=1 socket={runtime}/pulse/native"]
    for root in roots:
        (root / PULSE.lstrip("/")).mkdir(parents=True, exist_ok=True)
        config.append(f"load-module module-native-protocol-unix auth-anonymous=1 socket={root}{PULSE}/native")
    config += ["set-default-sink ci_sink", "set-default-source ci_sink.monitor"]
    (runtime / "ci.pa").write_text("\n".join(config) + "\n")
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime), PULSE_STATE_PATH=str(runtime / "state"),
               PULSE_SERVER=f"unix:{runtime}/pulse/native", HOME=str(runtime))
    subprocess.run(["pulseaudio", "-D", "-n", "-F", runtime / "ci.pa", "--exit-idle-time=-1", "--disallow-exit",
                    f"--log-target=file:{runtime}/pa.log"], env=env, check=True)
    switch.wait_answering(env)
    return env, runtime


def check_stream(sound_env, tone):
    """A page's stream at RATE: silence before the tone, the tone once it plays."""
    client = StreamClient(RATE)
    try:
        quiet = max(level(samples(client.next_message()), 1000.0) for _ in range(3))
        player = subprocess.Popen(["paplay", tone], env=sound_env)
        levels, deadline = [], time.monotonic() + 1.5
        while time.monotonic() < deadline:
            levels.append(level(samples(client.next_message()), 1000.0))
        player.wait(timeout=10)
    finally:
        client.close()
    check(quiet < 0.01, f"the stream is not silent before the tone (1 kHz at {quiet:.3f})")
    check(max(levels) > 0.5, f"the stream does not carry the tone: 1 kHz at {[round(x, 3) for x in levels]}")


def samples(message):
    return memoryview(message).cast("h").tolist()


# --- The apt repository: served as its real host ------------------------------------------------------

def make_tls(folder):
    """A test CA and a certificate for the repository's host."""
    folder.mkdir()
    openssl = ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-days", "2"]
    run(*openssl, "-x509", "-subj", "/CN=Zelvo Murek apt test CA", "-keyout", folder / "ca.key", "-out",
        folder / "ca.crt", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
        "keyUsage=critical,keyCertSign", check=True)
    run(*openssl, "-subj", f"/CN={HOST}", "-keyout", folder / "server.key", "-out", folder / "server.csr", check=True)
    (folder / "server.ext").write_text(f"subjectAltName=DNS:{HOST}\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", folder / "server.csr", "-CA", folder / "ca.crt", "-CAkey",
        folder / "ca.key", "-CAcreateserial", "-days", "2", "-extfile", folder / "server.ext", "-out",
        folder / "server.crt", check=True)


def make_repositories(cases):
    """The release's repository and three that apt must refuse, each offering FORGED beside the rest."""
    real = WORK / "dist"
    forged = cases / "forged.deb"
    unpacked = cases / "forged"
    run("dpkg-deb", "-R", real / POOL / f"zelvo-murek_{NEW}_amd64.deb", unpacked, check=True)
    control = unpacked / "DEBIAN/control"
    control.write_text(control.read_text().replace(f"Version: {NEW}\n", f"Version: {FORGED}\n"))
    run("dpkg-deb", "--root-owner-group", "-b", unpacked, forged, check=True)

    def copy_with_forged(name):
        folder = cases / name
        shutil.copytree(real / "murek", folder / "murek", copy_function=os.link)
        os.link(forged, folder / POOL / f"zelvo-murek_{FORGED}_amd64.deb")
        return folder

    rogue = copy_with_forged("another key")
    out = run(SOURCE / "packaging/linux/apt-repository", "index", rogue / APT,
              env=dict(os.environ, ZELVO_APT_KEY=str(WORK / "keys/rogue.asc"), ZELVO_APT_PASS_FILE=""))
    check(out.returncode == 0, f"the foreign repository could not be made: {out.stderr}")

    unsigned = cases / "unsigned"
    shutil.copytree(rogue, unsigned, copy_function=os.link)
    for name in ("InRelease", "Release.gpg"):
        (unsigned / APT / "dists/stable" / name).unlink()

    # The release's own signatures over an index that someone changed afterwards (a system that has
    # the signed files already never fetches it: the case is met by one that has not).
    changed = copy_with_forged("changed after signing")
    packages = changed / APT / "dists/stable/main/binary-amd64/Packages"
    for index in (packages, packages.with_suffix(".gz")):
        index.unlink()
    listing = run("apt-ftparchive", "packages", "pool/main", cwd=changed / APT, check=True).stdout
    packages.write_text(listing)
    run("gzip", "-9nk", packages, check=True)
    # What apt says when it refuses each (Debian 12 checks signatures with gpgv, Debian 13 with sqv),
    # and whether the system first forgets the repository's files it has.
    return [("signed by another key", rogue, r"The repository is not updated.*(NO_PUBKEY|Missing key)", False),
            ("unsigned", unsigned, r"is no longer signed", False),
            ("changed after signing", changed, r"Hash Sum mismatch|unexpected size", True)]


class Repository:
    """The HTTPS server on 127.0.0.1:443 for the repository's host; serve() says which folder it serves."""

    def __init__(self, tls, work):
        self.served = work / "served"
        self.served.symlink_to(WORK / "dist")
        self.port_file = work / "port"
        self.process = subprocess.Popen(
            ["/usr/bin/python3", SOURCE / "tests/auto_updater/https_server.py", "--root", self.served, "--cert",
             tls / "server.crt", "--key", tls / "server.key", "--port", "443", "--port-file", self.port_file])
        for _ in range(100):
            if self.port_file.exists() or self.process.poll() is not None:
                break
            time.sleep(0.05)
        check(self.port_file.exists(), "the repository's HTTPS server did not start")

    def serve(self, folder):
        self.served.unlink()
        self.served.symlink_to(folder)

    def requests(self):
        path = self.served / "requests.log"
        return path.read_text() if path.exists() else ""

    def stop(self):
        self.process.terminate()
        self.process.wait()


def apt_get(root, *arguments):
    return in_system(root, "apt-get", "-q", "-y", "-o", "Dpkg::Use-Pty=0", *arguments)


def candidate(root):
    policy = in_system(root, "apt-cache", "policy", "zelvo-murek").stdout
    return next((line.split()[1] for line in policy.splitlines() if "Candidate:" in line), None)


def check_apt(root, name, repository, refusals, tls):
    """From the release's repository apt upgrades OLD to NEW while OLD runs; it refuses the others."""
    # The system as its user has it, offline: its own source of Debian packages is set aside, and the
    # repository's host is this machine, trusted through the system's CA store.
    sources = root / "etc/apt/sources.list"
    if sources.exists():
        sources.rename(sources.with_name("sources.list.offline"))
    with open(root / "etc/hosts", "a") as hosts:
        hosts.write(f"127.0.0.1 {HOST}\n")
    shutil.copy(tls / "ca.crt", root / "usr/local/share/ca-certificates/zelvo-apt-test.crt")
    out = in_system(root, "update-ca-certificates")
    check(out.returncode == 0, f"{name}: update-ca-certificates failed: {out.stdout}{out.stderr}")
    for path in (SOURCES, KEYRING):
        check((root / path.lstrip("/")).is_file(), f"{name}: the package did not install {path}")

    running = Program(root)
    check(running.version == f"{OLD}-a", f"{name}: the installed program answers /version {running.version!r}")
    repository.serve(WORK / "dist")
    update = apt_get(root, "update")
    check(update.returncode == 0, f"{name}: apt-get update fails on the release's repository:\n{update.stdout}{update.stderr}")
    check(f"/{APT}/dists/stable/InRelease" in repository.requests(), f"{name}: apt did not ask the repository")
    upgrade = apt_get(root, "upgrade")
    check(upgrade.returncode == 0 and installed_version(root) == NEW,
          f"{name}: apt-get upgrade did not bring {NEW} (installed: {installed_version(root)}):\n{upgrade.stdout}{upgrade.stderr}")
    check(version_answer() == f"{OLD}-a", f"{name}: the running program did not keep running through the upgrade")
    running.stop()
    upgraded = Program(root)
    check(upgraded.version == f"{NEW}-a", f"{name}: the upgraded program answers /version {upgraded.version!r}")
    upgraded.stop()

    for case, folder, refusal, forget in refusals:
        repository.serve(folder)
        if forget:
            for cached in (root / "var/lib/apt/lists").glob(HOST + "_*"):
                cached.unlink()
        update = apt_get(root, "update")
        said = update.stdout + update.stderr
        check(re.search(refusal, said), f"{name}: apt-get update does not refuse the repository {case} "
              f"(exit code {update.returncode}):\n{said}")
        apt_get(root, "upgrade")
        check(installed_version(root) == NEW and candidate(root) != FORGED,
              f"{name}: after the repository {case}, installed {installed_version(root)}, candidate {candidate(root)}")

    # apt remove keeps the source and its key, which still work; apt purge removes both.
    repository.serve(WORK / "dist")
    check(apt_get(root, "remove", "zelvo-murek").returncode == 0, f"{name}: apt-get remove failed")
    kept = [path for path in (SOURCES, KEYRING) if (root / path.lstrip("/")).exists()]
    check(kept == [SOURCES, KEYRING], f"{name}: apt remove kept only {kept}")
    update = apt_get(root, "update")
    check(update.returncode == 0, f"{name}: apt-get update fails after apt remove:\n{update.stdout}{update.stderr}")
    check(apt_get(root, "purge", "zelvo-murek").returncode == 0, f"{name}: apt-get purge failed")
    left = [path for path in (SOURCES, KEYRING) if (root / path.lstrip("/")).exists()]
    check(not left, f"{name}: apt purge left {left}")

    # A fleet's way: the two files the release publishes put in place by hand, then the package from
    # the repository, which takes them over without a question.
    for path, published in ((SOURCES, "zelvo-murek.sources"), (KEYRING, "zelvo-murek-archive-keyring.gpg")):
        shutil.copy(WORK / "dist/murek/linux" / published, root / path.lstrip("/"))
    update = apt_get(root, "update")
    install = apt_get(root, "install", "zelvo-murek")
    said = update.stdout + update.stderr + install.stdout + install.stderr
    check(update.returncode == 0 and install.returncode == 0 and installed_version(root) == NEW
          and "Configuration file" not in said, f"{name}: the source placed by hand does not bring {NEW}:\n{said}")


def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # The stream client comes from the development origin, which the program admits while this user
    # serves it.
    page_server = socket.create_server(("127.0.0.1", 3010))  # noqa: F841
    roots = {name: WORK / name for name in SYSTEMS}
    scratch = Path(tempfile.mkdtemp(prefix="checks-", dir=WORK))
    tone = scratch / "tone.wav"
    run("sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "1", "sine", "1000", check=True)
    make_tls(scratch / "tls")
    cases = scratch / "repositories"
    cases.mkdir()
    refusals = make_repositories(cases)
    failures, repository, runtime = [], None, None
    try:
        sound_env, runtime = start_sound_server(scratch, roots.values())
        repository = Repository(scratch / "tls", scratch)
        for name, root in roots.items():
            started = time.monotonic()
            try:
                check(installed_version(root) == OLD, f"{name}: {OLD} is not installed")
                program = Program(root)
                try:
                    check(program.version == f"{OLD}-a", f"{name}: the installed program answers /version {program.version!r}")
                    check_stream(sound_env, tone)
                finally:
                    program.stop()
                check_apt(root, name, repository, refusals, scratch / "tls")
                print(f"deb_systems_test: {name}: installed program streams; apt upgrades {OLD} to {NEW}, "
                      f"refuses {', '.join(case for case, *_ in refusals)}; remove keeps and purge removes "
                      f"the source; the source placed by hand brings {NEW} ({time.monotonic() - started:.1f} s)")
            except (Failure, subprocess.SubprocessError, OSError) as failure:
                failures.append(f"{name}: {failure}")
                print(f"deb_systems_test: FAILED {failure}", file=sys.stderr)
            finally:
                Program.kill_leftovers()  # a failed check leaves the port free for the next system
    finally:
        Program.kill_leftovers()
        if repository:
            repository.stop()
        if runtime and (runtime / "pulse/pid").exists():
            os.kill(int((runtime / "pulse/pid").read_text().strip()), signal.SIGTERM)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
