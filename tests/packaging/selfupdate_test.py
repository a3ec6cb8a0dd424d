#!/usr/bin/python3
"""The self-update chain under Wine: an installed 0.7.0 whose update repository is a local HTTPS
server serving what scripts/release laid out (its CA in the prefix's root store) fetches the
manifest, downloads the 0.8.0 package, checks it and starts msiexec on it. Wine's msiexec then
upgrades the installation, the running program's exe waiting for a restart.

Usage: selfupdate_test.py <fixtures> <wine_probe.exe> <https_server.py> <port> <stuck-verify.exe>
"""
import datetime
import json
import re
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

from releases import NEW, OLD, app_version, banner, package_name
from wine_session import WineSession, eventually, get_version, windows_path

FIXTURES = Path(sys.argv[1])
PROBE = Path(sys.argv[2])
SERVER = Path(sys.argv[3])
PORT = int(sys.argv[4])
STUCK_VERIFY = Path(sys.argv[5])  # the program whose signature check never ends
EXE = "zelvo-murek.exe"


def line_time(log, text):
    """The time of the first log line holding `text`, in seconds."""
    line = next(line for line in log.splitlines() if text in line)
    stamp = datetime.datetime.strptime(line[1:line.index("]")], "%Y-%m-%d %H:%M:%S.%f %z")
    return stamp.timestamp()


class SelfUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = WineSession(FIXTURES.parent / "wine-selfupdate")
        root = cls.wine.folder / "repository"
        root.mkdir()
        (root / "murek").symlink_to(FIXTURES / "dist/murek")
        cls.requests = root / "requests.log"
        port_file = cls.wine.folder / "port"
        cls.server = subprocess.Popen(["/usr/bin/python3", SERVER, "--root", root, "--cert", FIXTURES / "tls/server.crt",
                                       "--key", FIXTURES / "tls/server.key", "--port", str(PORT),
                                       "--port-file", port_file, "--user-agent", "Zelvo Murek/%s (Windows)" % OLD])
        assert eventually(port_file.exists, 30), "the repository did not start"
        code, _, err = cls.wine.wine(PROBE, "add-root", windows_path(FIXTURES / "tls/ca.der"))
        assert code == 0, "the test CA could not be added to the root store: " + err

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()
        cls.server.terminate()
        cls.server.wait()

    def log_text(self):
        logs = self.wine.local / "Zelvo/Zelvo Murek/logs"
        return "".join(p.read_text(errors="replace") for p in sorted(logs.glob("*.log"))) if logs.is_dir() else ""

    def installer_command_lines(self, seen):
        """Collects the command lines of this prefix's msiexec processes into `seen`."""
        marker = ("WINEPREFIX=%s\0" % self.wine.prefix).encode()
        for entry in Path("/proc").iterdir():
            try:
                if entry.name.isdigit() and marker in (entry / "environ").read_bytes():
                    line = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
                    if "msiexec" in line.lower() and "/i" in line.lower():
                        seen.add(line.strip())
            except OSError:
                pass
        return False

    def test_a_signature_check_that_never_ends_never_holds_the_end_of_the_session(self):
        wine = self.wine
        program = subprocess.Popen(["wine", STUCK_VERIFY], env=wine.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(eventually(lambda: "Running installer..." in self.log_text(), 120, 0.1),
                            self.log_text()[-3000:])
            time.sleep(0.5)  # inside the check now, for good
            code, out, err = wine.wine(PROBE, "end-session")
            self.assertEqual(code, 0, err)
            print("WM_ENDSESSION answered after %s ms" % out.strip())
            self.assertLess(int(out), 2500)  # at most 2 s for the updater, the service's stop besides
            log = [line for line in self.log_text().splitlines() if line.strip()]
            self.assertIn("WebSocket server stopped", log[-2])
            self.assertIn("WARN [zelvo_murek] ", log[-1])
            self.assertIn("Auto updater did not stop within 2 s; ending without it", log[-1])
            self.assertTrue(eventually(lambda: program.poll() is not None, 30), "the program did not end")
            self.assertEqual(program.returncode, 0)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            wine.wine("taskkill", "/F", "/IM", STUCK_VERIFY.name)
            self.requests.unlink(missing_ok=True)
            shutil.rmtree(wine.local / "Zelvo/Zelvo Murek", ignore_errors=True)

    def test_a_stalled_download_never_holds_the_end_of_the_session(self):
        wine = self.wine
        routes = self.requests.parent / "routes.json"
        routes.write_text(json.dumps({"/murek/windows/" + package_name(NEW): {"size": 2000000, "trickle": 30}}))
        package = windows_path(FIXTURES / ("zelvo-murek-selfupdate-%s.msi" % OLD))
        try:
            code, _, err = wine.wine("msiexec", "/i", package, "/qn")
            self.assertEqual(code, 0, err)
            self.assertTrue(eventually(lambda: "Downloading new installer to temporary file" in self.log_text(), 120, 0.1),
                            self.log_text()[-3000:])
            time.sleep(1)  # the first byte is in, the rest does not come
            code, out, err = wine.wine(PROBE, "end-session")
            self.assertEqual(code, 0, err)
            print("WM_ENDSESSION answered after %s ms" % out.strip())
            self.assertLess(int(out), 2000)
            # The whole orderly end ran inside WM_ENDSESSION, in order.
            log = [line for line in self.log_text().splitlines() if line.strip()]
            def at(text):
                return max((i for i, line in enumerate(log) if text in line), default=-1)
            self.assertGreater(at("Updater: Received stop signal, exiting..."), at("Downloading new installer"))
            self.assertLess(at("WebSocket server stopped"), at("Auto updater stopped"))
            self.assertLess(at("Updater: Received stop signal, exiting..."), at("Auto updater stopped"))
            self.assertEqual(at("Auto updater stopped"), len(log) - 1, "\n".join(log[-10:]))
            self.assertTrue(eventually(lambda: not wine.processes(EXE), 30), "the program did not end")
        finally:
            routes.unlink()
            wine.wine("msiexec", "/x", package, "/qn")
            self.requests.unlink(missing_ok=True)
            shutil.rmtree(wine.local / "Zelvo/Zelvo Murek", ignore_errors=True)

    def test_update_is_fetched_checked_and_installed(self):
        wine = self.wine
        code, _, err = wine.wine("msiexec", "/i", windows_path(FIXTURES / ("zelvo-murek-selfupdate-%s.msi" % OLD)), "/qn")
        self.assertEqual(code, 0, err)

        # The program the installer started checks after its first delay (2 s in this build, 60 s
        # and more in a release): manifest, package, signature, msiexec.
        command_lines = set()
        started = eventually(lambda: self.installer_command_lines(command_lines) or
                             "Installer successfully started in a separate process" in self.log_text(), 120, 0.05)
        log = self.log_text()
        self.assertTrue(started, log[-3000:])
        self.assertIn("New version available: " + NEW, log)
        waited = line_time(log, "Fetching remote version info") - line_time(log, banner(OLD))
        self.assertGreaterEqual(waited, 2.0, "the first check came %.3f s after the start" % waited)
        requests = self.requests.read_text().split()
        self.assertEqual(requests[:2], ["/murek/windows/default/last-version.json",
                                        "/murek/windows/" + package_name(NEW)])
        downloaded = wine.local / "Zelvo/Zelvo Murek/updates" / package_name(NEW)
        self.assertTrue(downloaded.read_bytes() == (FIXTURES / "dist/murek/windows" / package_name(NEW)).read_bytes(),
                        "the downloaded package differs from the released one")

        # Wine's msiexec upgrades next to the running 0.7.0. Without a Restart Manager to close the
        # program, its exe is in use: the new one waits for a restart (as Windows Installer does when
        # files stay in use), and /norestart keeps the installer from restarting the machine itself.
        def upgraded():
            self.installer_command_lines(command_lines)
            return [v for _, v in wine.products("Zelvo Murek")] == [NEW]

        self.assertTrue(eventually(upgraded, 120, 0.5), wine.products("Zelvo Murek"))
        print("msiexec command lines seen:", sorted(command_lines))
        # The Windows process's own command line (besides the wine loader's view of it).
        lines = [l.split() for l in command_lines
                 if l.split()[0].lower().endswith(("msiexec", "msiexec.exe")) and package_name(NEW) in l]
        self.assertTrue(lines, "no msiexec process was seen")
        line = lines[0]
        self.assertEqual(line[1], "/i")
        install_log = r"\logs\install-%s.log" % NEW
        self.assertRegex(" ".join(line), r"\\updates\\" + re.escape(package_name(NEW)) + r" /qn /norestart /l\*v .*" +
                         re.escape(install_log) + "$")
        # The installer's verbose log is in the logs folder, and its end in the program's log.
        self.assertTrue((wine.local / "Zelvo/Zelvo Murek/logs" / ("install-%s.log" % NEW)).is_file())
        # (Wine's exit codes are no oracle: that the code is logged is what counts here.)
        ended = eventually(lambda: re.search(r"Installer (ended|failed) with exit code -?\d+", self.log_text()), 60)
        self.assertTrue(ended, self.log_text()[-2000:])
        print("logged:", ended.group(0))
        exe = wine.local / "Programs/Zelvo Murek" / EXE
        _, pending, _ = wine.wine("reg", "query", r"HKLM\System\CurrentControlSet\Control\Session Manager",
                                  "/v", "PendingFileRenameOperations")
        self.assertTrue(app_version(NEW).encode() in exe.read_bytes() or r"Programs\Zelvo Murek\zelvo-murek.exe" in pending,
                        "the new program is neither in place nor waiting for a restart")

        # A restart (wineboot replays the pending renames and starts what the Run value names):
        # the new program is in place and running.
        subprocess.run(["wineserver", "-k"], env=wine.env)
        code, _, err = wine.wine("wineboot")
        self.assertEqual(code, 0, err)
        self.assertTrue(app_version(NEW).encode() in exe.read_bytes(), "the installed program is not %s after the restart" % NEW)
        self.assertEqual(eventually(get_version, 60), app_version(NEW))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
