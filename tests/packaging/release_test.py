#!/usr/bin/python3
"""The releases that make-release-fixtures made with scripts/release: the repository's layout, both
signature checks, what the script refuses, and the Windows package's tables read back with msiinfo.

Usage: release_test.py <fixtures> <linux-build>
"""
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest
from pathlib import Path

from releases import NEW, OLD, app_version, package_name

FIXTURES = Path(sys.argv[1])
LINUX_BUILD = Path(sys.argv[2])
SOURCE = Path(__file__).resolve().parents[2]
BASE_URL = "https://127.0.0.1:8544/murek/windows"
WINDOWS = FIXTURES / "dist/murek/windows"
UPGRADE_CODE = "{D4DBD970-66A8-447B-8BB5-D6B1537E96B6}"
MACHINE_UPGRADE_CODE = "{8A0E5C37-2B64-4F1D-A9C8-6E3D7B105F92}"
HKCU, HKLM = "1", "2"  # the Registry table's roots


def run(*command, env=None, cwd=None):
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, env=env, cwd=cwd)


def table(msi, name):
    """The rows of one table as lists of columns (msiinfo export: three header lines, then rows)."""
    # The export writes a table's binary cells (the Icon table's icon) as files under the working
    # folder: a scratch folder takes them, not the folder the test was started from.
    with tempfile.TemporaryDirectory() as scratch:
        out = run("msiinfo", "export", msi, name, cwd=scratch)
    assert out.returncode == 0, out.stderr
    return [line.split("\t") for line in out.stdout.splitlines()[3:]]


class Layout(unittest.TestCase):
    def test_repository_holds_both_packages_and_the_manifest_names_the_newest(self):
        self.assertEqual(sorted(p.name for p in WINDOWS.iterdir()), sorted(
            ["default"] + [package_name(v, machine=m) for v in (OLD, NEW) for m in (False, True)]))
        manifest = (WINDOWS / "default/last-version.json").read_text()
        self.assertEqual(manifest, '{"version": "%s", "url": "%s/%s"}\n' % (NEW, BASE_URL, package_name(NEW)))
        self.assertEqual(json.loads(manifest)["version"], NEW)
        self.assertEqual(list((FIXTURES / "dist").iterdir()), [FIXTURES / "dist/murek"], "no staging left behind")

    def test_the_web_package_carries_each_release_and_the_checkout_is_left_alone(self):
        for version in (OLD, NEW):
            with self.subTest(version=version):
                with tarfile.open(FIXTURES / ("dist/murek/web/zelvo-murek-%s.tgz" % version)) as tgz:
                    names = tgz.getnames()
                    manifest = json.load(tgz.extractfile("package/package.json"))
                self.assertEqual(manifest["version"], version)
                self.assertIn("package/zelvo-murek.js", names)
        checkout = json.loads((SOURCE / "web/package.json").read_text())
        self.assertNotEqual(checkout["version"], NEW)

    def test_both_checks_accept_the_packages_and_the_programs_check_is_not_blind(self):
        verify = LINUX_BUILD / "zelvo-verify"
        root = FIXTURES / "pki/root.crt"
        for version, machine in ((OLD, False), (NEW, False), (OLD, True), (NEW, True)):
            msi = WINDOWS / package_name(version, machine)
            with self.subTest(package=msi.name):
                out = run("osslsigncode", "verify", "-CAfile", root, "-in", msi)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                out = run(verify, "--roots", root, msi)
                self.assertEqual(out.returncode, 0, out.stderr)
        refused = [
            ("another root", ["--roots", FIXTURES / "tls/ca.crt"], WINDOWS / package_name(NEW)),
            ("another publisher", ["--roots", root, "--publisher", "Someone Else"], WINDOWS / package_name(NEW)),
            ("unsigned", ["--roots", root], FIXTURES / ("zelvo-murek-selfupdate-%s.msi" % OLD)),
        ]
        for name, options, msi in refused:
            with self.subTest(refused=name):
                out = run(verify, *options, msi)
                self.assertEqual(out.returncode, 1, out.stdout)
                self.assertIn("The installer's signature is not valid", out.stderr)


class Winget(unittest.TestCase):
    """The manifests winget installs a release from, checked against the package they describe."""

    def test_manifests_describe_each_released_package(self):
        import hashlib
        import yaml
        for version in (OLD, NEW):
            folder = FIXTURES / "dist/murek/winget/manifests/z/Zelvo/ZelvoMurek" / version
            with self.subTest(version=version):
                self.assertEqual(sorted(p.name for p in folder.iterdir()), [
                    "Zelvo.ZelvoMurek.installer.yaml", "Zelvo.ZelvoMurek.locale.en-US.yaml", "Zelvo.ZelvoMurek.yaml"])
                manifests = {p.name: yaml.safe_load(p.read_text()) for p in folder.iterdir()}
                for manifest in manifests.values():
                    self.assertEqual(manifest["PackageIdentifier"], "Zelvo.ZelvoMurek")
                    self.assertEqual(manifest["PackageVersion"], version)
                    self.assertEqual(manifest["ManifestVersion"], "1.6.0")
                self.assertEqual(manifests["Zelvo.ZelvoMurek.yaml"]["ManifestType"], "version")
                self.assertEqual(manifests["Zelvo.ZelvoMurek.yaml"]["DefaultLocale"], "en-US")

                installer = manifests["Zelvo.ZelvoMurek.installer.yaml"]
                self.assertEqual(installer["ManifestType"], "installer")
                self.assertEqual(installer["InstallerType"], "wix")
                self.assertEqual(installer["UpgradeBehavior"], "install")
                self.assertEqual(installer["MinimumOSVersion"], "10.0.19041.0")
                # Two installers: the per-user package and the package for IT.
                expected = []
                for scope, machine, upgrade_code in (("user", False, UPGRADE_CODE), ("machine", True, MACHINE_UPGRADE_CODE)):
                    package = WINDOWS / package_name(version, machine)
                    props = dict(row[:2] for row in table(package, "Property"))
                    self.assertEqual(props["UpgradeCode"], upgrade_code)
                    expected.append({
                        "Architecture": "x64", "Scope": scope,
                        "InstallerUrl": "%s/%s" % (BASE_URL, package_name(version, machine)),
                        "InstallerSha256": hashlib.sha256(package.read_bytes()).hexdigest().upper(),
                        "ProductCode": props["ProductCode"],
                        "AppsAndFeaturesEntries": [{
                            "DisplayName": props["ProductName"], "Publisher": props["Manufacturer"],
                            "ProductCode": props["ProductCode"], "UpgradeCode": upgrade_code, "InstallerType": "wix"}]})
                self.assertEqual(installer["Installers"], expected)

                locale = manifests["Zelvo.ZelvoMurek.locale.en-US.yaml"]
                self.assertEqual(locale["ManifestType"], "defaultLocale")
                self.assertEqual(locale["PackageLocale"], "en-US")
                self.assertEqual(locale["PackageName"], props["ProductName"])
                self.assertEqual(locale["Publisher"], props["Manufacturer"])
                for field in ("License", "ShortDescription"):
                    self.assertTrue(locale[field])


class Refusals(unittest.TestCase):
    """What scripts/release refuses, before it builds or signs anything."""

    def test_refusals(self):
        env = dict(os.environ, ZELVO_SIGN_KEY=str(FIXTURES / "pki/zelvo.key"),
                   ZELVO_SIGN_CERT=str(FIXTURES / "pki/zelvo-chain.pem"), ZELVO_SIGN_ROOTS=str(FIXTURES / "pki/root.crt"))
        before = {p: p.stat().st_mtime_ns for p in WINDOWS.rglob("*")}
        cases = [
            ("a released version", NEW, BASE_URL, env, "released already"),
            ("an older version than the one offered", "0.7.5", BASE_URL, env, "offers %s already" % NEW),
            ("two components", "0.9", BASE_URL, env, "major.minor.patch"),
            ("a number Windows Installer cannot hold", "256.0.0", BASE_URL, env, "255.255.65535"),
            ("plain http", "0.9.0", "http://updates.example/murek/windows", env, "https://"),
            ("a quote in the URL", "0.9.0", 'https://h/"x', env, "https://"),
            ("no key", "0.9.0", BASE_URL, {k: v for k, v in env.items() if k != "ZELVO_SIGN_KEY"}, "ZELVO_SIGN_KEY"),
            ("no timestamp server", "0.9.0", BASE_URL, {k: v for k, v in env.items() if k != "ZELVO_TIMESTAMP_URL"},
             "ZELVO_TIMESTAMP_URL is not set: without a timestamp the signatures stop being accepted"),
        ]
        for name, version, url, case_env, message in cases:
            with self.subTest(name):
                out = run(SOURCE / "scripts/release", "--no-deb", "--windows-exe", "/nonexistent.exe",
                          "--linux-build", LINUX_BUILD, "--dist", FIXTURES / "dist", version, url, env=case_env)
                self.assertNotEqual(out.returncode, 0)
                self.assertIn(message, out.stderr)
        self.assertEqual(before, {p: p.stat().st_mtime_ns for p in WINDOWS.rglob("*")})


class PackageTables(unittest.TestCase):
    """The properties a per-user, self-updating install depends on, read from the built package."""

    msi = WINDOWS / package_name(NEW)

    def test_product_and_upgrade(self):
        props = dict(row[:2] for row in table(self.msi, "Property"))
        self.assertEqual(props["ProductName"], "Zelvo Murek")
        self.assertEqual(props["Manufacturer"], "Zelvo")
        self.assertEqual(props["ProductVersion"], NEW)
        self.assertEqual(props["UpgradeCode"], UPGRADE_CODE)
        self.assertEqual(props["ARPPRODUCTICON"], "ZelvoMurekIcon")
        self.assertIn("ZelvoMurekIcon", [row[0] for row in table(self.msi, "Icon")])
        self.assertNotIn("ALLUSERS", props)  # per-user
        older = dict(row[:2] for row in table(WINDOWS / package_name(OLD), "Property"))
        self.assertEqual(older["ProductVersion"], OLD)
        self.assertEqual(older["UpgradeCode"], UPGRADE_CODE)
        self.assertNotEqual(older["ProductCode"], props["ProductCode"])

        # Older products are found and removed first; a newer one stops the installation.
        upgrade = table(self.msi, "Upgrade")
        self.assertIn([UPGRADE_CODE, "", NEW, "", "1", "", "WIX_UPGRADE_DETECTED"], upgrade)
        self.assertIn([UPGRADE_CODE, NEW, "", "", "2", "", "WIX_DOWNGRADE_DETECTED"], upgrade)
        self.assertIn(["NOT WIX_DOWNGRADE_DETECTED", "A newer version of Zelvo Murek is already installed."],
                      table(self.msi, "LaunchCondition"))
        # Inside the installation's transaction, before anything writes to the script: a failed
        # upgrade is rolled back to the older product.
        sequence = {row[0]: (row[1], int(row[2])) for row in table(self.msi, "InstallExecuteSequence")}
        removal = sequence["RemoveExistingProducts"][1]
        self.assertGreater(removal, sequence["InstallInitialize"][1])
        self.assertEqual([action for action, (_, at) in sequence.items()
                          if sequence["InstallInitialize"][1] < at < removal], [])

    def test_per_user_and_silent(self):
        summary = run("msiinfo", "suminfo", self.msi).stdout
        word_count = int(next(line for line in summary.splitlines() if line.startswith("Source:")).split()[1])
        self.assertTrue(word_count & 8, "the package must not ask for elevation")
        self.assertIn("Zelvo Murek " + NEW, summary)
        self.assertNotIn("Dialog", run("msiinfo", "tables", self.msi).stdout.split(), "no dialog stops a silent run")

    def test_refuses_windows_before_the_build_the_capture_needs(self):
        self.assertIn(["Installed OR WINDOWSBUILDNUMBER >= 19041",
                       "Zelvo Murek needs Windows 10 version 2004 (build 19041) or later."],
                      table(self.msi, "LaunchCondition"))
        self.assertIn(["WINDOWSBUILDNUMBER", "WindowsBuildNumber"], table(self.msi, "AppSearch"))
        # HKEY_LOCAL_MACHINE (2), a raw value (2) from the 64-bit view (16).
        self.assertIn(["WindowsBuildNumber", "2", r"SOFTWARE\Microsoft\Windows NT\CurrentVersion", "CurrentBuildNumber",
                       "18"], table(self.msi, "RegLocator"))
        sequence = {row[0]: int(row[2]) for row in table(self.msi, "InstallExecuteSequence")}
        self.assertLess(sequence["AppSearch"], sequence["LaunchConditions"])

    def test_the_exe_is_a_versioned_file(self):
        # Unversioned, an older exe left on disk at InstallFiles would be kept.
        for version in (OLD, NEW):
            msi = WINDOWS / package_name(version)
            with self.subTest(version=version):
                files = {row[0]: row for row in table(msi, "File")}
                self.assertEqual(files["ZelvoMurekExe"][4:6], [version + ".0", "1033"])
                self.assertNotIn("ZelvoMurekExe", [row[0] for row in table(msi, "MsiFileHash")])

    def test_files_shortcut_run_value_and_start(self):
        directories = {row[0]: (row[1], row[2]) for row in table(self.msi, "Directory")}
        self.assertEqual(directories["INSTALLDIR"], ("ProgramsFolder", "Zelvo Murek"))
        self.assertEqual(directories["ProgramsFolder"], ("LocalAppDataFolder", "Programs"))
        files = {row[0]: row for row in table(self.msi, "File")}
        self.assertEqual(files["ZelvoMurekExe"][2], "zelvo-murek.exe")
        shortcut = table(self.msi, "Shortcut")[0]
        self.assertEqual(shortcut[1:5], ["ProgramMenuFolder", "Zelvo Murek", "StartMenuShortcut", "[#ZelvoMurekExe]"])
        registry = [row[1:5] for row in table(self.msi, "Registry")]
        self.assertIn(["1", r"Software\Microsoft\Windows\CurrentVersion\Run", "Zelvo Murek", '"[#ZelvoMurekExe]"'],
                      registry)
        for value in scheme_values(HKCU):
            self.assertIn(value, registry)
        action = {row[0]: row for row in table(self.msi, "CustomAction")}["StartProgram"]
        self.assertEqual(int(action[1]) & 0x3F, 18)  # an exe from the installed files
        self.assertEqual(int(action[1]) & 0xC0, 0xC0)  # not waited for
        self.assertFalse(int(action[1]) & 0x800)  # as the user
        self.assertEqual(action[2], "ZelvoMurekExe")
        sequence = {row[0]: (row[1], int(row[2])) for row in table(self.msi, "InstallExecuteSequence")}
        # Not when a deployment tool installs as LocalSystem: that program would run in session 0.
        self.assertEqual(sequence["StartProgram"][0], 'NOT REMOVE AND UserSID <> "S-1-5-18"')
        self.assertGreater(sequence["StartProgram"][1], sequence["InstallFinalize"][1])

    def test_refuses_where_the_package_for_it_is_installed(self):
        # Found by the other package's UpgradeCode, only detected (never removed), and by the value its
        # program component keeps in HKLM's 64-bit view; both searches run before the launch conditions.
        self.assertIn([MACHINE_UPGRADE_CODE, "0.0.0", "", "", str(256 | 2), "", "MACHINEPACKAGEFOUND"],
                      table(self.msi, "Upgrade"))
        self.assertIn(["MACHINEPROGRAMFOUND", "MachineProgram"], table(self.msi, "AppSearch"))
        self.assertIn(["MachineProgram", "2", r"Software\Zelvo\Zelvo Murek", "Program", "18"],
                      table(self.msi, "RegLocator"))
        self.assertIn(["Installed OR NOT (MACHINEPACKAGEFOUND OR MACHINEPROGRAMFOUND)",
                       "Zelvo Murek is already installed for all users of this computer"],
                      table(self.msi, "LaunchCondition"))
        props = dict(row[:2] for row in table(self.msi, "Property"))
        self.assertIn("MACHINEPACKAGEFOUND", props["SecureCustomProperties"].split(";"))
        sequence = {row[0]: int(row[2]) for row in table(self.msi, "InstallExecuteSequence")}
        self.assertLess(sequence["FindRelatedProducts"], sequence["LaunchConditions"])
        self.assertLess(sequence["AppSearch"], sequence["LaunchConditions"])

    def test_per_user_components_are_kept_by_the_users_hive_and_leave_no_folder(self):
        profile = {"LocalAppDataFolder", "ProgramMenuFolder"}  # the system's folders of the profile
        directories = {row[0]: row[1] for row in table(self.msi, "Directory")}

        def in_profile(directory):
            while directory and directory not in profile:
                directory = directories.get(directory)
            return bool(directory)

        registry = {row[0]: row for row in table(self.msi, "Registry")}
        removed = {row[3] for row in table(self.msi, "RemoveFile") if row[2] == ""}
        for component, _, directory, _, _, key in table(self.msi, "Component"):
            with self.subTest(component=component):
                self.assertIn(key, registry, "keyed by a registry value, not a file")
                self.assertEqual(registry[key][1], "1", "in HKEY_CURRENT_USER")
        for directory in directories:
            if in_profile(directory) and directory not in profile:
                with self.subTest(directory=directory):
                    self.assertIn(directory, removed, "removed when empty")

    def test_exe_and_package_carry_timestamped_signatures(self):
        root = FIXTURES / "pki/root.crt"
        for version, stamped, machine in ((OLD, False, False), (NEW, True, False), (OLD, False, True), (NEW, True, True)):
            msi = WINDOWS / package_name(version, machine)
            with self.subTest(package=msi.name), tempfile.TemporaryDirectory() as folder:
                self.assertEqual(run("msiextract", "-C", folder, msi).returncode, 0)
                exe = next(Path(folder).rglob("zelvo-murek.exe"))
                for signed in (exe, msi):
                    out = run("osslsigncode", "verify", "-CAfile", root, "-TSA-CAfile", root, "-in", signed)
                    self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                    self.assertIn("Subject: /CN=Zelvo\n", out.stdout)
                    self.assertRegex(out.stdout, r"Message digest algorithm *: SHA256")
                    self.assertEqual("Timestamp time:" in out.stdout, stamped, out.stdout)
                    if stamped:
                        self.assertIn("Timestamp Server Signature verification: ok", out.stdout)

    def test_package_holds_the_program_it_was_made_from(self):
        with tempfile.TemporaryDirectory() as folder:
            out = run("msiextract", "-C", folder, self.msi)
            self.assertEqual(out.returncode, 0, out.stderr)
            extracted = list(Path(folder).rglob("zelvo-murek.exe"))
            self.assertEqual(len(extracted), 1)
            self.assertIn(app_version(NEW).encode(), extracted[0].read_bytes())
            self.assertNotIn(app_version(OLD).encode(), extracted[0].read_bytes())


def scheme_values(root):
    """The link zelvo-murek: as the Registry table holds it: a URL scheme whose command passes the
    program nothing of the link."""
    return [[root, r"Software\Classes\zelvo-murek", "", "URL:Zelvo Murek"],
            [root, r"Software\Classes\zelvo-murek", "URL Protocol", ""],
            [root, r"Software\Classes\zelvo-murek\DefaultIcon", "", '"[#ZelvoMurekExe]",0'],
            [root, r"Software\Classes\zelvo-murek\shell\open\command", "", '"[#ZelvoMurekExe]"']]


class MachinePackageTables(unittest.TestCase):
    """The package for IT: per-machine, into Program Files, with its own UpgradeCode, and it starts
    nothing; its program is built without update checks."""

    msi = WINDOWS / package_name(NEW, machine=True)

    def test_per_machine_with_its_own_upgrade_code(self):
        props = dict(row[:2] for row in table(self.msi, "Property"))
        self.assertEqual(props["ALLUSERS"], "1")
        self.assertEqual(props["ProductVersion"], NEW)
        self.assertEqual(props["UpgradeCode"], MACHINE_UPGRADE_CODE)
        self.assertNotEqual(props["ProductCode"], dict(row[:2] for row in table(WINDOWS / package_name(NEW), "Property"))["ProductCode"])
        upgrade = table(self.msi, "Upgrade")
        self.assertIn([MACHINE_UPGRADE_CODE, "", NEW, "", "1", "", "WIX_UPGRADE_DETECTED"], upgrade)
        self.assertIn([MACHINE_UPGRADE_CODE, NEW, "", "", "2", "", "WIX_DOWNGRADE_DETECTED"], upgrade)
        self.assertNotIn(UPGRADE_CODE, [row[0] for row in upgrade], "it must never remove the per-user package")
        summary = run("msiinfo", "suminfo", self.msi).stdout
        word_count = int(next(line for line in summary.splitlines() if line.startswith("Source:")).split()[1])
        self.assertFalse(word_count & 8, "installed with elevation, for all users")

    def test_program_files_hklm_and_no_start(self):
        directories = {row[0]: (row[1], row[2]) for row in table(self.msi, "Directory")}
        self.assertEqual(directories["INSTALLDIR"], ("ProgramFiles64Folder", "Zelvo Murek"))
        self.assertNotIn("LocalAppDataFolder", directories)
        registry = [row[1:5] for row in table(self.msi, "Registry")]
        self.assertIn([HKLM, r"Software\Microsoft\Windows\CurrentVersion\Run", "Zelvo Murek", '"[#ZelvoMurekExe]"'],
                      registry)
        for value in scheme_values(HKLM):
            self.assertIn(value, registry)
        self.assertEqual([row for row in registry if row[0] != HKLM], [], "nothing in a user's hive")
        self.assertNotIn("StartProgram", [row[0] for row in table(self.msi, "CustomAction")])
        # Installed over per-user copies, it leaves them alone: their programs say "already running".
        self.assertNotIn("MACHINEPACKAGEFOUND", [row[-1] for row in table(self.msi, "Upgrade")])
        self.assertNotIn("already installed for all users", str(table(self.msi, "LaunchCondition")))
        per_user = {row[0]: row[1] for row in table(WINDOWS / package_name(NEW), "Component")}
        for component, guid, *_ in table(self.msi, "Component"):
            with self.subTest(component=component):
                self.assertNotEqual(per_user.get(component), guid, "a component GUID shared with the per-user package")

    def test_package_holds_its_own_program(self):
        with tempfile.TemporaryDirectory() as folder:
            self.assertEqual(run("msiextract", "-C", folder, self.msi).returncode, 0)
            extracted = next(Path(folder).rglob("zelvo-murek.exe")).read_bytes()
        self.assertIn(app_version(NEW).encode(), extracted)
        with tempfile.TemporaryDirectory() as folder:
            self.assertEqual(run("msiextract", "-C", folder, WINDOWS / package_name(NEW)).returncode, 0)
            self.assertNotEqual(next(Path(folder).rglob("zelvo-murek.exe")).read_bytes(), extracted,
                                "the package for IT holds the self-updating program")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
