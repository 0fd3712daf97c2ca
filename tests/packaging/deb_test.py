#!/usr/bin/env python3
"""Checks the Debian package: its file list and modes, the CA-bundle link,
its control fields, the polkit action, lintian (no errors), the launcher's
hand-over of the display to pkexec, the unpacked client started from
another working directory (on an X display: run under xvfb-run), and its
maintainer scripts in a real install, removal and purge by dpkg (as root, in
a private mount namespace whose /etc, /usr and /var are throw-away overlays).

    deb_test.py DEB VERSION ARTIFACT_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gui"))
import guidriver as gd  # noqa: E402

LIB = "./usr/lib/thistlecove/"
ICON_SIZES = (16, 32, 48, 64, 256)
# path: (mode, link target or None)
FILES = {
    "./usr/bin/thistlecove": ("-rwxr-xr-x", None),
    LIB + "thistlecove": ("-rwxr-xr-x", None),
    LIB + "logo.png": ("-rw-r--r--", None),
    LIB + "carrot.png": ("-rw-r--r--", None),
    LIB + "cacert.pem": ("lrwxrwxrwx", "/etc/ssl/certs/ca-certificates.crt"),
    "./usr/share/applications/thistlecove.desktop": ("-rw-r--r--", None),
    "./usr/share/polkit-1/actions/org.thistlecove.client.policy": ("-rw-r--r--", None),
    "./usr/share/doc/thistlecove/copyright": ("-rw-r--r--", None),
    "./usr/share/doc/thistlecove/changelog.gz": ("-rw-r--r--", None),
    "./usr/share/man/man1/thistlecove.1.gz": ("-rw-r--r--", None),
    **{f"./usr/share/icons/hicolor/{s}x{s}/apps/thistlecove.png": ("-rw-r--r--", None)
       for s in ICON_SIZES},
}
DEPENDS = ("libc6", "libglfw3", "libcurl4", "wireguard-tools", "systemd",
           # wg-quick's DNS line needs a resolvconf program.
           "systemd-resolved | resolvconf", "ca-certificates", "pkexec")
POLKIT = "{http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd}"
# The transfers' CURLOPT_*_PROTOCOLS_STR options came with libcurl 7.85.
CURL_AT_LEAST = "7.85.0"
UNIT = "wg-quick@Thistlecove.service"
WANTS = "/etc/systemd/system/multi-user.target.wants/" + UNIT
CONF = "/etc/wireguard/Thistlecove.conf"
# Runs inside `unshare -m`: nothing it does reaches the machine's own system.
LIFECYCLE = """set -e
for d in etc usr var; do
    mkdir -p "$T/$d.up" "$T/$d.work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$T/$d.up,workdir=$T/$d.work" "/$d"
done
state() {
    printf '%s conf=%s enabled=%s tmp=%s\\n' "$1" \\
        "$(test -e /etc/wireguard/Thistlecove.conf && echo yes || echo no)" \\
        "$(test -L "$WANTS" && echo yes || echo no)" \\
        "$(ls /etc/wireguard/.Thistlecove.conf.*.tmp 2>/dev/null | wc -l)"
}
dpkg --force-depends -i "$DEB" >"$T/install.log" 2>&1
# What the client leaves: its file, a half-written one, the unit enabled.
mkdir -p /etc/wireguard
printf '[Interface]\\nPrivateKey = SECRET\\n' >/etc/wireguard/Thistlecove.conf
printf 'half' >/etc/wireguard/.Thistlecove.conf.4242.77.tmp
systemctl enable "$UNIT" >/dev/null 2>&1
state installed
dpkg -r thistlecove >"$T/remove.log" 2>&1
state removed
dpkg --purge thistlecove >"$T/purge.log" 2>&1
state purged
"""
FAKE_PKEXEC = """#!/bin/sh
printf 'args=%s\\nDISPLAY=%s\\nXAUTHORITY=%s\\n' "$*" "${DISPLAY-unset}" "${XAUTHORITY-unset}"
"""


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def check(self, ok, what, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'}  {what}{'' if ok else ': ' + str(detail)}")
        self.passed += bool(ok)
        self.failed += not ok


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def check_contents(deb, c):
    listing = {}
    for line in run("dpkg-deb", "-c", deb, check=True).stdout.splitlines():
        parts = line.split()
        mode, owner, path = parts[0], parts[1], parts[5]
        target = parts[7] if len(parts) > 7 and parts[6] == "->" else None
        listing[path] = (mode, owner, target)
    files = {p: v for p, v in listing.items() if not p.endswith("/")}
    c.check(set(files) == set(FILES), "exactly the expected files",
            sorted(set(files) ^ set(FILES)))
    for path, (mode, target) in FILES.items():
        got = files.get(path)
        c.check(got is not None and got[0] == mode and got[2] == target,
                f"{path} {mode}{' -> ' + target if target else ''}", got)
    owners = {v[1] for v in listing.values()}
    c.check(owners == {"root/root"}, "everything owned by root", owners)
    dirs = {v[0] for p, v in listing.items() if p.endswith("/")}
    c.check(dirs == {"drwxr-xr-x"}, "directories are 0755", dirs)


def check_control(deb, version, c):
    fields = {}
    for line in run("dpkg-deb", "-f", deb, check=True).stdout.splitlines():
        if ":" in line and not line.startswith(" "):
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    for key, want in [("Package", "thistlecove"), ("Version", version),
                      ("Architecture", "amd64"), ("Section", "net"), ("Priority", "optional")]:
        c.check(fields.get(key) == want, f"{key}: {want}", fields.get(key))
    depends = [d.strip() for d in fields.get("Depends", "").split(",")]
    for want in DEPENDS:
        c.check(any(d == want or d.startswith(want + " (") for d in depends),
                f"Depends on {want}", depends)
    curl = [d.split("(>=", 1)[1].rstrip(") ") for d in depends
            if d.startswith("libcurl4 (>=")]
    c.check(any(run("dpkg", "--compare-versions", v, "ge", CURL_AT_LEAST).returncode == 0
                for v in curl), f"Depends on libcurl4 (>= {CURL_AT_LEAST})", depends)
    c.check(fields.get("Maintainer", "").endswith(">"), "Maintainer with address",
            fields.get("Maintainer"))


def check_polkit(root, c):
    path = os.path.join(root, "usr/share/polkit-1/actions/org.thistlecove.client.policy")
    action = ET.parse(path).getroot().find("action")
    c.check(action is not None and action.get("id") == "org.thistlecove.client",
            "polkit action org.thistlecove.client", action)
    if action is None:
        return
    notes = {a.get("key"): a.text for a in action.findall("annotate")}
    c.check(notes.get("org.freedesktop.policykit.exec.path") == "/usr/lib/thistlecove/thistlecove",
            "exec.path is the program", notes)
    c.check(notes.get("org.freedesktop.policykit.exec.allow_gui") == "true", "allow_gui", notes)
    # Asked every time: a kept authorisation would let any program of the
    # session start the root client unasked for a while.
    for who in ("allow_any", "allow_inactive", "allow_active"):
        got = action.findtext("defaults/" + who)
        c.check(got == "auth_admin", f"{who}: auth_admin", got)


def check_lifecycle(deb, c):
    """Removal disables the tunnel's unit and keeps its file; purge removes
    the file (it holds the private key) and any half-written one."""
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, T=tmp, DEB=os.path.abspath(deb), UNIT=UNIT, WANTS=WANTS)
        done = run("unshare", "-m", "sh", "-c", LIFECYCLE, env=env)
        states = dict(line.split(" ", 1) for line in done.stdout.splitlines() if " " in line)
        logs = {}
        for name in ("install", "remove", "purge"):
            path = os.path.join(tmp, name + ".log")
            logs[name] = open(path).read() if os.path.exists(path) else ""
    c.check(done.returncode == 0, "installed, removed and purged by dpkg", (done.stderr, logs))
    c.check(states.get("installed") == "conf=yes enabled=yes tmp=1", "the client's files set up",
            states)
    c.check(states.get("removed") == "conf=yes enabled=no tmp=1",
            f"removal disables {UNIT} and keeps {CONF}", (states, logs["remove"]))
    c.check(states.get("purged") == "conf=no enabled=no tmp=0",
            f"purge removes {CONF} and its temporary files", (states, logs["purge"]))


def check_launcher(root, c):
    """Run as an ordinary user, the launcher hands DISPLAY and the X cookie to
    pkexec (a stand-in that prints what it got) and names the program."""
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        launcher = shutil.copy(os.path.join(root, "usr/bin/thistlecove"), tmp)
        fake = os.path.join(tmp, "pkexec")
        with open(fake, "w") as f:
            f.write(FAKE_PKEXEC)
        os.chmod(fake, 0o755)
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        os.chown(home, 65534, 65534)
        cookie = os.path.join(home, ".Xauthority")
        # (case, XAUTHORITY in the session, ~/.Xauthority exists, XAUTHORITY pkexec sees)
        cases = [("session cookie kept", "/run/user/1000/xauth_AbC", True,
                  "/run/user/1000/xauth_AbC"),
                 ("home cookie named", None, True, cookie),
                 ("no cookie at all", None, False, "unset")]
        for what, session, has_cookie, want in cases:
            if has_cookie:
                open(cookie, "w").close()
            elif os.path.exists(cookie):
                os.remove(cookie)
            env = {"PATH": tmp + ":/usr/bin:/bin", "HOME": home, "DISPLAY": ":7"}
            if session:
                env["XAUTHORITY"] = session
            out = run("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      "sh", launcher, "--flag", env=env).stdout
            c.check(f"XAUTHORITY={want}\n" in out and "DISPLAY=:7\n" in out
                    and "args=/usr/lib/thistlecove/thistlecove --flag\n" in out,
                    f"launcher: {what}", out)


def check_unpacked_client(root, artifacts, c):
    """The packaged program finds its pictures and CA bundle beside itself;
    without the real service it shows the message-of-the-day error."""
    with tempfile.TemporaryDirectory() as elsewhere:
        env = dict(os.environ, HOME=elsewhere)
        client = gd.Client([os.path.join(root, "usr/lib/thistlecove/thistlecove")], elsewhere,
                           env, artifacts, "unpacked-client")
        try:
            client.wait_window()
            client.settle(2.0)
            shot = client.parked_screenshot("unpacked")
        finally:
            client.close()
    colour = gd.pixel(shot, *gd.CONTROL_CENTRE)
    c.check(not gd.near(colour, gd.BLACK), "carrot picture drawn", colour)
    c.check(gd.shows_text(shot, gd.MOTD_BOX, "Error fetching MOTD."),
            'shows "Error fetching MOTD."', gd.read_text(shot, gd.MOTD_BOX))
    lib = sorted(os.listdir(os.path.join(root, "usr/lib/thistlecove")))
    c.check(lib == ["cacert.pem", "carrot.png", "logo.png", "thistlecove"],
            "wrote nothing beside the program", lib)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    deb, version, artifacts = sys.argv[1:]
    c = Checks()
    check_contents(deb, c)
    check_control(deb, version, c)
    check_lifecycle(deb, c)
    with tempfile.TemporaryDirectory() as root:
        run("dpkg-deb", "-x", deb, root, check=True)
        check_polkit(root, c)
        check_launcher(root, c)
        check_unpacked_client(root, artifacts, c)
    lint = run("lintian", "--no-tag-display-limit", deb)
    print(lint.stdout, end="")
    errors = [line for line in lint.stdout.splitlines() if line.startswith("E:")]
    c.check(not errors and lint.returncode in (0, 1), "lintian reports no errors",
            errors or lint.stderr)
    print(f"{c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
