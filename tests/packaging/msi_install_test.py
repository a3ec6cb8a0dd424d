#!/usr/bin/python3
"""The Windows package in a fresh Wine prefix: install 0.7.0, the program started by the installer
and working, an orderly end through taskkill, the upgrade to 0.8.0, a refused downgrade, uninstall.

Usage: msi_install_test.py <fixtures> <wine_probe.exe>
"""
import socket
import subprocess
import sys
import unittest
from pathlib import Path

from releases import NEW, OLD, app_version, banner, package_name
from wine_session import WineSession, eventually, get_version, stream_request, version_reply, windows_path

FIXTURES = Path(sys.argv[1])
PROBE = Path(sys.argv[2])
PACKAGE_OLD = FIXTURES / package_name(OLD)
PACKAGE_NEW = FIXTURES / "dist/murek/windows" / package_name(NEW)
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
EXE = "zelvo-murek.exe"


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

    def check_installed(self, version):
        wine = self.wine
        install_dir = wine.local / "Programs/Zelvo Murek"
        exe = install_dir / EXE
        self.assertTrue(exe.is_file(), exe)
        shortcut = wine.profile / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Zelvo Murek.lnk"
        self.assertTrue(shortcut.is_file(), shortcut)
        run = wine.reg_values(RUN_KEY) or {}
        self.assertEqual(run.get("Zelvo Murek"),
                         '"C:\\users\\%s\\AppData\\Local\\Programs\\Zelvo Murek\\%s"' % (wine.profile.name, EXE))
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
            # The older product is removed first, then the new installation fails at its end.
            code, _, _ = wine.wine("msiexec", "/i", windows_path(FIXTURES / ("zelvo-murek-failing-%s.msi" % NEW)), "/qn")
            self.assertNotEqual(code, 0, "the failing package installed")
            if not wine.products("Zelvo Murek"):
                self.skipTest("Wine's msiexec does not roll back the removal of the older product")
            # Rolled back: 0.7.0 as it was, with its Run value, and it starts.
            self.check_installed(OLD)
            self.assertIn(app_version(OLD).encode(), exe.read_bytes())
            subprocess.Popen(["wine", exe], env=wine.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
            self.check_running(app_version(OLD))
        finally:
            self.stop_in_order()
            wine.wine("msiexec", "/x", windows_path(PACKAGE_OLD), "/qn")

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
        self.assertEqual(wine.products("Zelvo Murek"), [])
        self.assertIn(banner(NEW), self.log_text(), "the logs stay")

        self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
