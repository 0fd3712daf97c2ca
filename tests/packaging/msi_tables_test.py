#!/usr/bin/env python3
"""Reads the installer's tables with msitools and checks what it installs,
where, its shortcut, its Apps & Features entry, the major-upgrade rule and
the removal of the tunnel service and its configuration file on a real
uninstall only.

    msi_tables_test.py MSI BIN_DIR VERSION
"""

import os
import subprocess
import sys
import tempfile

UPGRADE_CODE = "{6B1F3E52-2C7D-4F0A-9E51-7A3C1D0B8E44}"
FILES = {"thistlecove.exe": "Program", "logo.png": "Pictures", "carrot.png": "Pictures",
         "cacert.pem": "CaBundle"}
COMPONENT_64BIT = 0x100
# ServiceControl events: stop (0x20) and delete (0x80) on uninstall, nothing on install.
SERVICE_EVENTS = 0x20 | 0x80
CA_BINARY_EXE = 2  # an exe from the Binary table
CA_DEFERRED = 0x400
CA_NO_IMPERSONATE = 0x800
# An upgrade's removal of the older product keeps its shared Program
# component ($Program not absent); Wine's also lacks UPGRADINGPRODUCTCODE.
ONLY_UNINSTALL = 'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE AND $Program=2'
UPGRADE_ONLY_DETECT = 0x2
UPGRADE_MIN_INCLUSIVE = 0x100


def table(msi, name):
    """Rows of an MSI table as dicts, from msiinfo export's tab-separated form."""
    out = subprocess.run(["msiinfo", "export", msi, name], check=True, capture_output=True,
                         text=True).stdout.splitlines()
    columns = out[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in out[3:] if line]


def long_name(default_dir):
    return default_dir.split("|")[-1]


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def check(self, ok, what, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'}  {what}{'' if ok else ': ' + str(detail)}")
        if ok:
            self.passed += 1
        else:
            self.failed += 1


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    msi, bin_dir, version = sys.argv[1:]
    c = Checks()

    props = {r["Property"]: r["Value"] for r in table(msi, "Property")}
    for key, want in [("ProductName", "Thistlecove VPN Client"), ("Manufacturer", "Thistlecove"),
                      ("ProductVersion", version), ("UpgradeCode", UPGRADE_CODE),
                      ("ARPPRODUCTICON", "thistlecove.ico"), ("ALLUSERS", "1"),
                      ("ARPNOMODIFY", "1")]:
        c.check(props.get(key) == want, f"property {key} = {want}", props.get(key))

    dirs = {r["Directory"]: r for r in table(msi, "Directory")}
    install = dirs.get("INSTALLDIR", {})
    c.check(long_name(install.get("DefaultDir", "")) == "Thistlecove"
            and install.get("Directory_Parent") == "ProgramFiles64Folder",
            "INSTALLDIR is ProgramFiles64Folder\\Thistlecove", install)

    components = {r["Component"]: r for r in table(msi, "Component")}
    for name in set(FILES.values()) | {"StartMenuShortcut"}:
        comp = components.get(name)
        c.check(comp is not None and int(comp["Attributes"]) & COMPONENT_64BIT,
                f"component {name} is 64-bit", comp)
    for name in set(FILES.values()):
        c.check(components.get(name, {}).get("Directory_") == "INSTALLDIR",
                f"component {name} installs into INSTALLDIR", components.get(name))

    files = {long_name(r["FileName"]): r for r in table(msi, "File")}
    c.check(set(files) == set(FILES), f"files are exactly {sorted(FILES)}", sorted(files))
    for name, comp in FILES.items():
        row = files.get(name, {})
        size = os.path.getsize(os.path.join(bin_dir, name))
        c.check(row.get("Component_") == comp and row.get("FileSize") == str(size),
                f"{name}: component {comp}, {size} bytes", row)

    shortcuts = table(msi, "Shortcut")
    c.check(len(shortcuts) == 1, "one shortcut", shortcuts)
    for s in shortcuts:
        for key, want in [("Directory_", "ProgramMenuFolder"),
                          ("Target", "[INSTALLDIR]thistlecove.exe"), ("WkDir", "INSTALLDIR"),
                          ("Icon_", "thistlecove.ico")]:
            c.check(s.get(key) == want, f"shortcut {key} = {want}", s.get(key))
        c.check(long_name(s.get("Name", "")) == "Thistlecove VPN Client",
                "shortcut named Thistlecove VPN Client", s.get("Name"))
    icons = [r["Name"] for r in table(msi, "Icon")]
    c.check(icons == ["thistlecove.ico"], "icon thistlecove.ico is embedded", icons)

    # A newer MSI removes this one; this one refuses to replace a newer one.
    upgrades = table(msi, "Upgrade")
    older = [u for u in upgrades if u["UpgradeCode"] == UPGRADE_CODE
             and u["VersionMax"] == version and not int(u["Attributes"]) & UPGRADE_ONLY_DETECT]
    newer = [u for u in upgrades if u["UpgradeCode"] == UPGRADE_CODE
             and u["VersionMin"] == version and int(u["Attributes"]) & UPGRADE_ONLY_DETECT]
    c.check(len(older) == 1, f"older versions (< {version}) are upgraded", upgrades)
    c.check(len(newer) == 1, f"newer versions (> {version}) are only detected", upgrades)
    if newer:
        c.check(not int(newer[0]["Attributes"]) & UPGRADE_MIN_INCLUSIVE,
                "the same version is not counted as newer", newer[0])

    services = table(msi, "ServiceControl")
    tunnel = [s for s in services if s["Name"] == "WireGuardTunnel$Thistlecove"]
    c.check(len(tunnel) == 1 and int(tunnel[0]["Event"]) == SERVICE_EVENTS
            and tunnel[0]["Component_"] == "Program",
            "tunnel service stopped and deleted on uninstall, with the program", services)

    sequence = {r["Action"]: r for r in table(msi, "InstallExecuteSequence")}
    for action in ("RemoveExistingProducts", "StopServices", "DeleteServices", "CreateShortcuts",
                   "RemoveShortcuts", "InstallFiles", "RemoveFiles", "PublishProduct"):
        c.check(action in sequence, f"InstallExecuteSequence runs {action}")
    # An older version removed by a newer one's upgrade keeps the tunnel.
    for action in ("StopServices", "DeleteServices"):
        condition = sequence.get(action, {}).get("Condition", "")
        c.check("NOT UPGRADINGPRODUCTCODE" in condition, f"{action} skipped during an upgrade",
                condition)
    # The older product goes once the newer one holds the shared components.
    if "RemoveExistingProducts" in sequence and "InstallFinalize" in sequence:
        c.check(int(sequence["RemoveExistingProducts"]["Sequence"])
                > int(sequence["InstallFinalize"]["Sequence"]),
                "RemoveExistingProducts after InstallFinalize", sequence["RemoveExistingProducts"])

    # Nothing in C:\\vpn is deleted by path: tunnel_folder.exe, run as SYSTEM,
    # makes C:\\vpn at install and removes the tunnel's file on a real
    # uninstall only, through handles.
    removes = [r for r in table(msi, "RemoveFile") if "Thistlecove.conf" in r["FileName"]]
    c.check(removes == [], "no RemoveFile row for the tunnel's file", removes)
    actions = {a["Action"]: a for a in table(msi, "CustomAction")}
    for action, target, condition, after, before in (
            ("MakeTunnelFolder", "install", 'NOT REMOVE="ALL"', "InstallFiles", None),
            ("RemoveTunnelFiles", "uninstall", ONLY_UNINSTALL, "DeleteServices", "RemoveFiles")):
        row = actions.get(action, {})
        kind = int(row.get("Type", 0))
        c.check(kind & 0x3F == CA_BINARY_EXE and kind & CA_DEFERRED and kind & CA_NO_IMPERSONATE
                and row.get("Source") == "TunnelFolder" and row.get("Target") == target,
                f"{action} runs tunnel_folder.exe {target} as SYSTEM, deferred", row)
        step = sequence.get(action, {})
        at = int(step.get("Sequence", 0))
        c.check(step.get("Condition") == condition and at > int(sequence[after]["Sequence"])
                and (before is None or at < int(sequence[before]["Sequence"])),
                f"{action} after {after}" + (f", before {before}" if before else "")
                + f", when {condition}", step)
    with tempfile.TemporaryDirectory() as tmp:
        stored = os.path.join(tmp, "tunnel_folder.exe")
        with open(stored, "wb") as f:
            subprocess.run(["msiinfo", "extract", msi, "Binary.TunnelFolder"], check=True,
                           stdout=f)
        with open(stored, "rb") as got, open(os.path.join(bin_dir, "tunnel_folder.exe"),
                                             "rb") as want:
            c.check(got.read() == want.read(), "Binary TunnelFolder is the built tunnel_folder.exe")

    info = subprocess.run(["msiinfo", "suminfo", msi], check=True, capture_output=True,
                          text=True).stdout
    c.check("Template: x64;1033" in info, "package for x64", info)

    print(f"{c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
