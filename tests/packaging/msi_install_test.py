#!/usr/bin/python3
"""The Windows packages in a fresh Wine prefix: install 0.7.0, the program started by the installer
and working, an orderly end through taskkill, the program started again through its link
zelvo-murek://start, the upgrade to 0.8.0, a refused downgrade, uninstall; the package for IT the
same way, into Program Files, without a single request to the update repository.

Usage: msi_install_test.py <fixtures> <wine_probe.exe> <update repository port>
"""
import socket
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

from releases import NEW, OLD, app_version, banner, package_name
from wine_session import WineSession, eventually, get_version, stream_request, version_reply, windows_path

FIXTURES = Path(sys.argv[1])
PROBE = Path(sys.argv[2])
PACKAGE_OLD = FIXTURES / package_name(OLD)
PACKAGE_NEW = FIXTURES / "dist/murek/windows" / package_name(NEW)
MACHINE_OLD = FIXTURES / package_name(OLD, machine=True)
MACHINE_NEW = FIXTURES / "dist/murek/windows" / package_name(NEW, machine=True)
UPDATE_PORT = int(sys.argv[3])
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
SCHEME_KEY = r"HKCU\Software\Classes\zelvo-murek"
MACHINE_RUN_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run"
MACHINE_SCHEME_KEY = r"HKLM\Software\Classes\zelvo-murek"
EXE = "zelvo-murek.exe"
LINK = "zelvo-murek://start"
UPDATES_OFF = "Update checks are turned off in this build"


class ConnectionCounter:
    """Listens where the programs' update repository is and counts every connection, whatever it
    then says: a program that asked for an update at all is seen."""

    def __init__(self, port):
        self.count = 0
        self.listener = socket.create_server(("127.0.0.1", port))
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.count += 1
            connection.close()

    def close(self):
        self.listener.close()


class InstallUpgradeUninstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = WineSession(Path(sys.argv[1]).parent / "wine-install")

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()  # wineserver -k ends whatever a failed step left running

    def log_text(self):
        logs = self.wine.local / "Zelvo/Zelvo Murek/logs"
        return "".join(p.read_text(errors="replace") for p in sorted(logs.glob("*.log"))) if logs.is_dir() else ""

    def check_scheme(self, key, exe_path):
        """The link's registration: a URL scheme whose command starts the exe with no argument."""
        self.assertEqual(self.wine.reg_values(key), {"(Default)": "URL:Zelvo Murek", "URL Protocol": ""})
        self.assertEqual(self.wine.reg_values(key + r"\shell\open\command"), {"(Default)": '"%s"' % exe_path})
        self.assertEqual(self.wine.reg_values(key + r"\DefaultIcon"), {"(Default)": '"%s",0' % exe_path})

    def check_installed(self, version):
        wine = self.wine
        install_dir = wine.local / "Programs/Zelvo Murek"
        exe = install_dir / EXE
        self.assertTrue(exe.is_file(), exe)
        shortcut = wine.profile / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Zelvo Murek.lnk"
        self.assertTrue(shortcut.is_file(), shortcut)
        run = wine.reg_values(RUN_KEY) or {}
        exe_path = "C:\\users\\%s\\AppData\\Local\\Programs\\Zelvo Murek\\%s" % (wine.profile.name, EXE)
        self.assertEqual(run.get("Zelvo Murek"), '"%s"' % exe_path)
        self.check_scheme(SCHEME_KEY, exe_path)
        products = wine.products("Zelvo Murek")
        self.assertEqual([v for _, v in products], [version], "one product in Apps & features")
        values = wine.reg_values(products[0][0])
        self.assertEqual(values.get("Publisher"), "Zelvo")
        product_code = products[0][0].rsplit("\\", 1)[1]
        icon = wine.profile / "AppData/Roaming/Microsoft/Installer" / product_code / "ZelvoMurekIcon"
        self.assertTrue(icon.is_file(), "the product icon is published: %s" % icon)
        return exe

    def check_running(self, app_version):
        self.assertTrue(eventually(lambda: self.wine.processes(EXE), 60), "the installer started no program")
        version = eventually(lambda: get_version(), 60)
        if version != app_version:
            self.fail("/version gave %r, not %r; a request now: %s; processes %s; log:\n%s" % (
                version, app_version, version_reply(), self.wine.processes(EXE), self.log_text()[-3000:]))

    def stop_in_order(self):
        """taskkill without /F: the program ends in order. Returns whether it did."""
        banner_count = self.log_text().count(banner())
        self.wine.wine("taskkill", "/IM", EXE)
        ended = eventually(lambda: not self.wine.processes(EXE), 30)
        log = self.log_text()
        in_order = ended and log.rstrip().endswith("Auto updater stopped") and log.count(banner()) == banner_count
        if not ended:  # let the rest of the test go on
            self.wine.wine("taskkill", "/F", "/IM", EXE)
            eventually(lambda: not self.wine.processes(EXE), 30)
        return in_order

    def test_a_failed_upgrade_leaves_the_installed_version_working(self):
        wine = self.wine
        code, _, err = wine.wine("msiexec", "/i", windows_path(PACKAGE_OLD), "/qn")
        self.assertEqual(code, 0, err)
        exe = self.check_installed(OLD)
        self.check_running(app_version(OLD))
        self.stop_in_order()
        try:
            # The new installation fails before it has changed anything, which is what a rolled-back
            # upgrade leaves behind (Wine does not roll back the removal of the older product).
            code, _, _ = wine.wine("msiexec", "/i", windows_path(FIXTURES / ("zelvo-murek-failing-%s.msi" % NEW)), "/qn")
            self.assertNotEqual(code, 0, "the failing package installed")
            # 0.7.0 as it was, with its Run value, and it starts.
            self.check_installed(OLD)
            self.assertIn(app_version(OLD).encode(), exe.read_bytes())
            subprocess.Popen(["wine", exe], env=wine.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
            self.check_running(app_version(OLD))
        finally:
            self.stop_in_order()
            wine.wine("msiexec", "/x", windows_path(PACKAGE_OLD), "/qn")

    def test_windows_before_2004_is_refused(self):
        wine = self.wine
        log = self.wine.folder / "refused.log"
        try:
            wine.set_windows_build(18363)  # Windows 10 version 1909
            code, _, err = wine.wine("msiexec", "/i", windows_path(PACKAGE_OLD), "/qn", "/l*v", windows_path(log))
            self.assertNotEqual(code, 0, err)
            self.assertEqual(wine.products("Zelvo Murek"), [])
            self.assertFalse((wine.local / "Programs/Zelvo Murek").exists())
            # Refused by its launch condition, on the build it read (Wine's log leaves out the message).
            text = log.read_text(errors="replace")
            self.assertIn("WINDOWSBUILDNUMBER = 18363", text)
            self.assertIn("LaunchConditions", text)
            self.assertNotIn("InstallFiles", text)
        finally:
            wine.set_windows_build(19045)

    def test_install_upgrade_downgrade_uninstall(self):
        wine = self.wine
        problems = []

        # Install 0.7.0: files, shortcut, Run value, one product; the installer started the program.
        code, _, err = wine.wine("msiexec", "/i", windows_path(PACKAGE_OLD), "/qn")
        self.assertEqual(code, 0, err)
        exe = self.check_installed(OLD)
        self.check_running(app_version(OLD))
        self.assertEqual(eventually(lambda: wine.wine(PROBE, "tray")[0] == 0, 30), True, "no tray icon")

        # An allowed page with a valid request: Wine has no loopback capture, so the socket is closed
        # and the log says why.
        with socket.create_server(("127.0.0.1", 3010)):  # this user's page server: the origin is let through
            status, _ = stream_request("http://localhost:3010", '{"type":"loopback","sample_rate":48000}')
        self.assertIn(" 101 ", status + " ")
        self.assertTrue(eventually(lambda: "Audio capture thread has stopped prematurely" in self.log_text(), 15),
                        self.log_text()[-2000:])

        if not self.stop_in_order():
            problems.append("taskkill without /F did not end %s in order" % OLD)
        self.assertIsNone(get_version())

        # The link starts the installed program (the shell with the user's class of the scheme), and
        # a second start through it leaves the one instance alone.
        code, _, err = wine.wine(PROBE, "open-link", "HKCU", LINK)
        self.assertEqual(code, 0, "the shell did not open %s: %s" % (LINK, err))
        self.check_running(app_version(OLD))
        first, banners = wine.processes(EXE), self.log_text().count(banner())
        self.assertEqual(wine.wine(PROBE, "open-link", "HKCU", LINK)[0], 0)
        time.sleep(3)  # the second start ends at once, before its first log line
        self.assertEqual(wine.processes(EXE), first)
        self.assertEqual(self.log_text().count(banner()), banners, "a second program started")
        if not self.stop_in_order():
            problems.append("taskkill without /F did not end the program started by the link in order")

        # Upgrade in place to 0.8.0: one product, the new program, started again.
        code, _, err = wine.wine("msiexec", "/i", windows_path(PACKAGE_NEW), "/qn")
        self.assertEqual(code, 0, err)
        self.check_installed(NEW)
        self.check_running(app_version(NEW))
        code, out, _ = wine.wine(PROBE, "file-version", windows_path(exe))
        if out.strip() != NEW + ".0":
            problems.append("the installed exe's version resource reads %r, not %s.0" % (out.strip(), NEW))

        # 0.7.0 over 0.8.0 is refused (Wine's exit codes are no oracle; the result is).
        wine.wine("msiexec", "/i", windows_path(PACKAGE_OLD), "/qn")
        self.check_installed(NEW)
        self.assertIn(app_version(NEW).encode(), exe.read_bytes())

        # Uninstall: program, shortcut, Run value and product gone; the logs stay.
        if not self.stop_in_order():
            problems.append("taskkill without /F did not end %s in order" % NEW)
        code, _, err = wine.wine("msiexec", "/x", windows_path(PACKAGE_NEW), "/qn")
        self.assertEqual(code, 0, err)
        self.assertFalse((wine.local / "Programs/Zelvo Murek").exists())
        self.assertFalse((wine.profile / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Zelvo Murek.lnk").exists())
        self.assertNotIn("Zelvo Murek", wine.reg_values(RUN_KEY) or {})
        self.assertIsNone(wine.reg_values(SCHEME_KEY), "the link's registration stays")
        self.assertEqual(wine.products("Zelvo Murek"), [])
        self.assertIn(banner(NEW), self.log_text(), "the logs stay")

        self.assertEqual(problems, [])

    def machine_shortcuts(self):
        """Where the package for IT's shortcut may be: Windows Installer puts ProgramMenuFolder in the
        all-users Start menu when ALLUSERS is 1; Wine's puts it in the installing user's."""
        programs = "Microsoft/Windows/Start Menu/Programs/Zelvo Murek.lnk"
        return [self.wine.prefix / "drive_c/ProgramData" / programs, self.wine.profile / "AppData/Roaming" / programs]

    def check_machine_installed(self, version):
        wine = self.wine
        exe = wine.prefix / "drive_c/Program Files/Zelvo Murek" / EXE
        self.assertTrue(exe.is_file(), exe)
        self.assertIn(app_version(version).encode(), exe.read_bytes())
        exe_path = "C:\\Program Files\\Zelvo Murek\\" + EXE
        self.assertEqual((wine.reg_values(MACHINE_RUN_KEY) or {}).get("Zelvo Murek"), '"%s"' % exe_path)
        self.check_scheme(MACHINE_SCHEME_KEY, exe_path)
        self.assertTrue(any(p.is_file() for p in self.machine_shortcuts()), "no Start-menu shortcut")
        self.assertFalse((wine.local / "Programs/Zelvo Murek").exists(), "nothing in the profile")
        self.assertIsNone(wine.reg_values(SCHEME_KEY))
        self.assertEqual([v for _, v in wine.products("Zelvo Murek")], [version], "one product in Apps & features")

    def remove_machine_package(self):
        if self.wine.products("Zelvo Murek"):
            self.wine.wine("taskkill", "/F", "/IM", EXE)
            for package in (MACHINE_NEW, MACHINE_OLD):
                self.wine.wine("msiexec", "/x", windows_path(package), "/qn")

    def test_package_for_it(self):
        wine = self.wine
        repository = ConnectionCounter(UPDATE_PORT)
        self.addCleanup(repository.close)
        self.assertEqual(wine.products("Zelvo Murek"), [], "a product left by an earlier case")

        # Installed for all users; it starts nothing itself (a deployment tool runs as SYSTEM).
        code, _, err = wine.wine("msiexec", "/i", windows_path(MACHINE_OLD), "/qn")
        self.assertEqual(code, 0, err)
        self.addCleanup(self.remove_machine_package)  # a failure below leaves no product for the next case
        self.check_machine_installed(OLD)
        self.assertEqual(wine.processes(EXE), [], "the package for IT started the program")

        # Started through the link as the shell resolves it, it runs without asking the repository.
        code, _, err = wine.wine("start", LINK)
        self.assertEqual(code, 0, "wine start %s: %s" % (LINK, err))
        self.check_running(app_version(OLD))
        self.assertTrue(eventually(lambda: UPDATES_OFF in self.log_text(), 30), self.log_text()[-2000:])
        self.assertTrue(eventually(lambda: wine.wine(PROBE, "tray")[0] == 0, 30), "no tray icon")
        self.assertEqual(repository.count, 0, "the program for IT connected to its update repository")
        self.assertTrue(self.stop_in_order(), self.log_text()[-2000:])

        # A newer package for IT replaces it; an older one is refused; neither asks the repository.
        code, _, err = wine.wine("msiexec", "/i", windows_path(MACHINE_NEW), "/qn")
        self.assertEqual(code, 0, err)
        self.check_machine_installed(NEW)
        wine.wine("msiexec", "/i", windows_path(MACHINE_OLD), "/qn")
        self.check_machine_installed(NEW)

        # The per-user package refuses to install beside it: one program per user.
        log = wine.folder / "per-user-beside-machine.log"
        code, _, err = wine.wine("msiexec", "/i", windows_path(PACKAGE_OLD), "/qn", "/l*v", windows_path(log))
        self.assertNotEqual(code, 0, err)
        self.assertFalse((wine.local / "Programs/Zelvo Murek").exists(), "the per-user package installed")
        self.assertNotIn("Zelvo Murek", wine.reg_values(RUN_KEY) or {})
        self.assertEqual([v for _, v in wine.products("Zelvo Murek")], [NEW])
        # Refused by its launch condition, on the product found by the other UpgradeCode (Wine's log
        # leaves out the message, which the package's tables hold).
        text = log.read_text(errors="replace")
        self.assertRegex(text, r"MACHINEPACKAGEFOUND = \{[0-9A-F-]{36}\}")
        self.assertIn("LaunchConditions. Return value 0", text)
        self.assertNotIn("InstallFiles", text)
        self.check_machine_installed(NEW)
        turned_off = self.log_text().count(UPDATES_OFF)
        self.assertEqual(wine.wine("start", LINK)[0], 0)
        self.check_running(app_version(NEW))
        self.assertTrue(eventually(lambda: self.log_text().count(UPDATES_OFF) > turned_off, 30),
                        self.log_text()[-2000:])
        self.assertEqual(repository.count, 0, "the program for IT connected to its update repository")
        self.assertTrue(self.stop_in_order(), self.log_text()[-2000:])

        # Removed: program, folder, Run value and link gone; the user's logs stay.
        log = wine.folder / "machine-uninstall.log"
        code, _, err = wine.wine("msiexec", "/x", windows_path(MACHINE_NEW), "/qn", "/l*v", windows_path(log))
        self.assertEqual(code, 0, "%s; processes %s; the installer's log ends:\n%s" % (
            err, wine.processes(EXE), log.read_text(errors="replace")[-3000:] if log.exists() else "(none)"))
        self.assertFalse((wine.prefix / "drive_c/Program Files/Zelvo Murek").exists())
        self.assertNotIn("Zelvo Murek", wine.reg_values(MACHINE_RUN_KEY) or {})
        self.assertIsNone(wine.reg_values(MACHINE_SCHEME_KEY), "the link's registration stays")
        self.assertFalse(any(p.exists() for p in self.machine_shortcuts()), "the shortcut stays")
        self.assertEqual(wine.products("Zelvo Murek"), [])
        self.assertIn(banner(NEW), self.log_text(), "the logs stay")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
