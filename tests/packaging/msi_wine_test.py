"""The MSI under Wine, in a fresh private prefix: silent install, the files,
the Start-menu shortcut and the Apps & Features entry; the installed client
started from another working directory; an upgrade in place by a higher
version, which keeps the tunnel service and its configuration file; silent
uninstall, which removes the tunnel service, its configuration file (and
what an interrupted write left beside it) and everything installed but
keeps the saved login ID; and an uninstall that leaves a file alone when
C:\\vpn has become a link to another folder.

Wine says every file belongs to the account that runs it, and the
installer's custom action trusts only SYSTEM and Administrators as owners
of C:\\vpn: msiexec runs through with_owners_as_windows.exe (a Windows test
build's, STANDINS_DIR), which makes it and the programs it starts see
owners as Windows would report them. Wine makes no junctions; a Unix
symbolic link in the prefix is what it shows as a link.

Usage: xvfb-run -a -s "-screen 0 1280x1200x24" python3 msi_wine_test.py \\
           MSI BIN_DIR WXS ICON VERSION ARTIFACT_DIR STANDINS_DIR
"""

import getpass
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gui"))
import guidriver as gd  # noqa: E402

MSI = BIN_DIR = WXS = ICON = VERSION = ARTIFACTS = STANDINS = None
INSTALL_DIR = "C:\\Program Files\\Thistlecove"
FILES = ("thistlecove.exe", "logo.png", "carrot.png", "cacert.pem")
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"
PRODUCTS_KEY = "HKLM\\Software\\Classes\\Installer\\Products"
SERVICE = "WireGuardTunnel$Thistlecove"
CONFIG_DIR = "C:\\vpn"
CONFIG = CONFIG_DIR + "\\Thistlecove.conf"
LEFTOVER = CONFIG + ".new-4242-0"  # what an interrupted write leaves
LOGIN_ID = b"TCV7Q2MXW9ZK4HPA"


def next_version(version):
    major, minor, patch = version.split(".")
    return f"{major}.{minor}.{int(patch) + 1}"


class MsiUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="thistlecove-msi-")
        cls.wine = gd.WinePrefix(os.path.join(cls.tmp, "prefix"), os.path.join(ARTIFACTS, "wine"))
        status, _ = cls.wine.run("wineboot", "-i", timeout=300)
        assert status == 0, cls.wine.last_stderr()
        cls.wine.run("wineserver", "-w", timeout=300)

    @classmethod
    def tearDownClass(cls):
        cls.wine.kill()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def msiexec(self, *args):
        status, _ = self.wine.run("wine", os.path.join(STANDINS, "with_owners_as_windows.exe"),
                                  "msiexec", *args, "/qn", timeout=300)
        self.wine.run("wineserver", "-w", timeout=300)
        return status

    def installed(self, name=""):
        return self.wine.unix_path(INSTALL_DIR + ("\\" + name if name else ""))

    def shortcuts(self):
        return glob.glob(os.path.join(self.wine.path, "drive_c", "**",
                                      "Thistlecove VPN Client.lnk"), recursive=True)

    def registry(self, root):
        """{key: {value name: data}} under ROOT."""
        _, out = self.wine.run("wine", "reg", "query", root, "/s")
        entries, key = {}, None
        for line in out.splitlines():
            if line.startswith("HKEY_"):
                key = line.strip()
                entries[key] = {}
            elif key and line.strip():
                parts = re.split(r"\s{2,}|\t", line.strip(), maxsplit=2)
                if len(parts) == 3:
                    entries[key][parts[0]] = parts[2]
        return entries

    def arp_entries(self):
        """The Uninstall keys naming the client."""
        return {k: v for k, v in self.registry(UNINSTALL_KEY).items()
                if v.get("DisplayName") == "Thistlecove VPN Client"}

    def product_icons(self):
        """Where Apps & Features takes an MSI product's icon from."""
        return [v["ProductIcon"] for v in self.registry(PRODUCTS_KEY).values()
                if v.get("ProductName") == "Thistlecove VPN Client" and "ProductIcon" in v]

    def build_msi(self, version):
        path = os.path.join(self.tmp, f"Thistlecove-{version}-x64.msi")
        # As the release is built; wixl takes source files by paths relative
        # to where it runs.
        subprocess.run(["bash", os.path.join(os.path.dirname(WXS), "build_msi.sh"), path, version,
                        os.path.relpath(BIN_DIR, self.tmp), os.path.relpath(ICON, self.tmp)],
                       check=True, cwd=self.tmp)
        return path

    def service_installed(self):
        status, out = self.wine.run("wine", "sc", "query", SERVICE)
        return status == 0 and SERVICE in out

    def start_installed_client(self, name):
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere, exist_ok=True)
        client = gd.Client(["wine", INSTALL_DIR + "\\thistlecove.exe"], elsewhere,
                           self.wine.env, os.path.join(ARTIFACTS, name), name)
        try:
            client.wait_window(timeout=120)
            client.settle(3.0)
            shot = client.parked_screenshot(name)
            return shot
        finally:
            client.close()
            self.wine.run("wineserver", "-w", timeout=120)

    def test_install_upgrade_uninstall(self):
        self.assertEqual(self.msiexec("/i", MSI), 0, self.wine.last_stderr())
        for name in FILES:
            with open(os.path.join(BIN_DIR, name), "rb") as want, \
                    open(self.installed(name), "rb") as got:
                self.assertEqual(got.read(), want.read(), f"{name} installed as built")
        links = self.shortcuts()
        self.assertEqual(len(links), 1, "one Start-menu shortcut")
        with open(links[0], "rb") as f:
            link = f.read()
        for text in (INSTALL_DIR + "\\thistlecove.exe", INSTALL_DIR):
            self.assertTrue(text.encode() in link or text.encode("utf-16-le") in link,
                            f"shortcut names {text}")
        entries = self.arp_entries()
        self.assertEqual(len(entries), 1, entries)
        entry = next(iter(entries.values()))
        self.assertEqual(entry.get("Publisher"), "Thistlecove")
        self.assertEqual(entry.get("DisplayVersion"), VERSION)
        icons = self.product_icons()
        self.assertEqual(len(icons), 1, icons)
        self.assertTrue(icons[0].lower().endswith("thistlecove.ico"), icons)
        self.assertTrue(os.path.isfile(self.wine.unix_path(icons[0])), f"{icons[0]} extracted")

        # Started from elsewhere, it finds its pictures beside itself.
        shot = self.start_installed_client("installed-client")
        colour = gd.pixel(shot, *gd.CONTROL_CENTRE)
        self.assertFalse(gd.near(colour, gd.BLACK), f"carrot picture drawn: {colour}")
        self.assertTrue(gd.shows_text(shot, gd.MOTD_BOX, "Error fetching MOTD."),
                        gd.read_text(shot, gd.MOTD_BOX))

        # A tunnel the client set up: its service and its configuration file.
        status, _ = self.wine.run("wine", "sc", "create", SERVICE,
                                  "binPath=", "C:\\windows\\system32\\notepad.exe")
        self.assertEqual(status, 0, self.wine.last_stderr())
        # The installer made C:\\vpn, so no user could make it first.
        config_dir = self.wine.unix_path(CONFIG_DIR)
        self.assertTrue(os.path.isdir(config_dir) and not os.path.islink(config_dir),
                        "the installer did not make " + CONFIG_DIR)
        config = self.wine.unix_path(CONFIG)
        leftover = self.wine.unix_path(LEFTOVER)
        for path in (config, leftover):
            with open(path, "wb") as f:
                f.write(b"[Interface]\r\nPrivateKey = kept\r\n")

        # A higher version replaces this one in place: one entry, new version,
        # and the tunnel is still there to start from its file.
        newer = next_version(VERSION)
        newer_msi = self.build_msi(newer)
        self.assertEqual(self.msiexec("/i", newer_msi), 0, self.wine.last_stderr())
        entries = self.arp_entries()
        self.assertEqual([e.get("DisplayVersion") for e in entries.values()], [newer])
        self.assertTrue(all(os.path.exists(self.installed(n)) for n in FILES))
        self.assertEqual(len(self.shortcuts()), 1)
        self.assertTrue(self.service_installed(), "the upgrade removed the tunnel service")
        self.assertTrue(os.path.exists(config), "the upgrade removed the tunnel's file")
        self.assertTrue(os.path.exists(leftover), "the upgrade removed " + LEFTOVER)

        # A saved login ID.
        profile = self.wine.unix_path("C:\\users\\" + getpass.getuser())
        saved = os.path.join(profile, ".thistlecove_loginid")
        with open(saved, "wb") as f:
            f.write(LOGIN_ID)

        self.assertEqual(self.msiexec("/x", newer_msi), 0, self.wine.last_stderr())
        self.assertFalse(os.path.exists(self.installed()), "install folder removed")
        self.assertEqual(self.shortcuts(), [])
        self.assertEqual(self.arp_entries(), {})
        self.assertFalse(self.service_installed(), "tunnel service still there")
        self.assertFalse(os.path.exists(config), "the tunnel's file (its private key) still there")
        self.assertFalse(os.path.exists(leftover), LEFTOVER + " still there")
        with open(saved, "rb") as f:
            self.assertEqual(f.read(), LOGIN_ID, "saved login ID kept")

    def test_uninstall_leaves_a_file_behind_a_link(self):
        # The prefix is the class's: a client another test left installed
        # would keep the install folder.
        self.assertEqual(self.arp_entries(), {}, "an earlier test left the client installed")
        self.assertEqual(self.msiexec("/i", MSI), 0, self.wine.last_stderr())
        # A user made C:\\vpn a link to another folder holding a file of the
        # tunnel file's name: the uninstall, run as SYSTEM, must not delete
        # through it.
        config_dir = self.wine.unix_path(CONFIG_DIR)
        if os.path.islink(config_dir):
            os.remove(config_dir)
        else:
            shutil.rmtree(config_dir, ignore_errors=True)
        elsewhere = os.path.join(self.wine.path, "drive_c", "users", "Public", "victim")
        os.makedirs(elsewhere)
        victims = [os.path.join(elsewhere, name)
                   for name in ("Thistlecove.conf", os.path.basename(LEFTOVER.replace("\\", "/")))]
        for path in victims:
            with open(path, "wb") as f:
                f.write(b"not the installer's")
        os.symlink(elsewhere, config_dir)
        self.assertEqual(self.msiexec("/x", MSI), 0, self.wine.last_stderr())
        self.assertFalse(os.path.exists(self.installed()), "install folder removed")
        for path in victims:
            self.assertTrue(os.path.exists(path), f"{path} deleted through the link")
        self.assertTrue(os.path.islink(config_dir))
        os.remove(config_dir)


if __name__ == "__main__":
    MSI, BIN_DIR, WXS, ICON, VERSION, ARTIFACTS, STANDINS = sys.argv[1:8]
    del sys.argv[1:8]
    unittest.main(verbosity=2)
