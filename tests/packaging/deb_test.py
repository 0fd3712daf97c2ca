#!/usr/bin/env python3
"""Checks the Debian package: its file list and modes, the CA-bundle link,
the programs stripped with their debug links, its control fields, the polkit
action, the tunnel service's bus policy, activation file and unit, lintian
(no errors), the launcher (the client as the calling user, nothing that
escalates), the unpacked client started from another working directory (on
an X display: run under xvfb-run), and its maintainer scripts where no
systemd and no bus run, as in a chroot (dpkg as root, in a private mount
namespace whose /etc, /usr and /var are throw-away overlays). With a running
systemd and bus, tests/system/package_test.py installs, upgrades, removes
and purges it on the real ones; it builds the previous version's package
with build_previous here.

    deb_test.py DEB VERSION ARTIFACT_DIR
"""

import configparser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gui"))
import guidriver as gd  # noqa: E402

LIB = "./usr/lib/thistlecove/"
TUNNEL_SERVICE = "/usr/libexec/thistlecove/thistlecove-tunnel"
BUS_CONF = "./usr/share/dbus-1/system.d/org.thistlecove.Tunnel1.conf"
BUS_SERVICE = "./usr/share/dbus-1/system-services/org.thistlecove.Tunnel1.service"
SYSTEMD_UNIT = "./usr/lib/systemd/system/thistlecove-tunnel.service"
POLICY = "./usr/share/polkit-1/actions/org.thistlecove.tunnel.policy"
ICON_SIZES = (16, 32, 48, 64, 256)
# path: (mode, link target or None)
FILES = {
    "./usr/bin/thistlecove": ("-rwxr-xr-x", None),
    LIB + "thistlecove": ("-rwxr-xr-x", None),
    LIB + "logo.png": ("-rw-r--r--", None),
    LIB + "carrot.png": ("-rw-r--r--", None),
    LIB + "cacert.pem": ("lrwxrwxrwx", "/etc/ssl/certs/ca-certificates.crt"),
    "." + TUNNEL_SERVICE: ("-rwxr-xr-x", None),
    BUS_CONF: ("-rw-r--r--", None),
    BUS_SERVICE: ("-rw-r--r--", None),
    SYSTEMD_UNIT: ("-rw-r--r--", None),
    POLICY: ("-rw-r--r--", None),
    "./usr/share/applications/thistlecove.desktop": ("-rw-r--r--", None),
    "./usr/share/doc/thistlecove/copyright": ("-rw-r--r--", None),
    "./usr/share/doc/thistlecove/changelog.gz": ("-rw-r--r--", None),
    "./usr/share/man/man1/thistlecove.1.gz": ("-rw-r--r--", None),
    **{f"./usr/share/icons/hicolor/{s}x{s}/apps/thistlecove.png": ("-rw-r--r--", None)
       for s in ICON_SIZES},
}
# The programs stripped, each with a debug link to NAME.debug in the build.
PROGRAMS = (LIB + "thistlecove", "." + TUNNEL_SERVICE)
DEPENDS = ("libc6", "libglfw3", "libcurl4", "wireguard-tools", "systemd",
           # wg-quick's DNS line needs a resolvconf program.
           "systemd-resolved | resolvconf", "ca-certificates",
           # The window reaches the service over the system bus; the service
           # asks polkit.
           "dbus | dbus-system-bus", "polkitd")
# The window runs as the user now: nothing in the package escalates.
NOT_DEPENDED_ON = ("pkexec", "sudo")
POLKIT = "{http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd}"
# The transfers' CURLOPT_*_PROTOCOLS_STR options came with libcurl 7.85.
CURL_AT_LEAST = "7.85.0"
UNIT = "wg-quick@Thistlecove.service"
SERVICE_UNIT = "thistlecove-tunnel.service"
WANTS = "/etc/systemd/system/multi-user.target.wants/" + UNIT
CONF = "/etc/wireguard/Thistlecove.conf"
BUS_HEADER = os.path.join(HERE, "..", "..", "vpn_gui", "tunnel_bus.h")
PREVIOUS = os.path.join(HERE, "previous")

# No systemd runs here. Its likeness for the maintainer scripts: it "runs"
# while /run/systemd/system exists (what deb-systemd-invoke and debhelper's
# snippets look at); a unit is active while its marker file exists; enabling
# and disabling are the real systemctl's, offline, on the unit's links.
# Every call is logged.
FAKE_SYSTEMCTL = r"""#!/bin/sh
printf '%s\n' "$*" >>/run/likeness/calls
action= units=
for a in "$@"; do
    case $a in
        -*) ;;
        *) if [ -z "$action" ]; then action=$a; else units="$units $a"; fi ;;
    esac
done
case $action in
    start|restart) for u in $units; do : >"/run/likeness/active/$u"; done ;;
    stop) for u in $units; do rm -f "/run/likeness/active/$u"; done ;;
    is-active) for u in $units; do [ -e "/run/likeness/active/$u" ] || exit 3; done ;;
    daemon-reload) ;;
    *) SYSTEMD_OFFLINE=1 exec /usr/bin/systemctl.real "$@" ;;
esac
"""
# The real busctl, its calls logged with their exit status.
LOGGING_BUSCTL = r"""#!/bin/sh
printf '%s\n' "$*" >>/run/likeness/bus-calls
status=0
/usr/bin/busctl.real "$@" || status=$?
printf 'exit %s\n' "$status" >>/run/likeness/bus-calls
exit $status
"""

# Runs inside `unshare -m -p -f`: nothing it does reaches the machine's own
# system. Each step's systemctl and
# busctl calls land in $T/STEP.calls and $T/STEP.bus, what it leaves behind
# in a line "STEP key=value ...".
LIFECYCLE = r"""set -e
unset DBUS_SYSTEM_BUS_ADDRESS
for d in etc usr var; do
    mkdir -p "$T/$d.up" "$T/$d.work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$T/$d.up,workdir=$T/$d.work" "/$d"
done
mount -t tmpfs tmpfs /run
L=/run/likeness
mkdir -p "$L/active" /run/dbus
mv /usr/bin/systemctl /usr/bin/systemctl.real
mv /usr/bin/busctl /usr/bin/busctl.real
install -m 0755 "$T/systemctl" /usr/bin/systemctl
install -m 0755 "$T/busctl" /usr/bin/busctl
# As on a machine, not in a container image: no policy forbids deb-systemd-invoke.
rm -f /usr/sbin/policy-rc.d
yn() { if "$@"; then echo yes; else echo no; fi; }
present() {
    n=0
    for f in "$@"; do [ -e "$f" ] && n=$((n + 1)); done
    echo $n
}
state() {
    printf '%s conf=%s enabled=%s tunnel=%s service=%s tmp=%s files=%s old=%s\n' "$1" \
        "$(yn test -f "$CONF")" "$(yn test -L "$WANTS")" \
        "$(yn test -e "$L/active/$UNIT")" "$(yn test -e "$L/active/$SERVICE_UNIT")" \
        "$(ls -A /etc/wireguard 2>/dev/null | grep -c '^[.]Thistlecove[.]conf[.].*[.]tmp$' || true)" \
        "$(present /usr/libexec/thistlecove/thistlecove-tunnel \
            /usr/lib/systemd/system/thistlecove-tunnel.service \
            /usr/share/dbus-1/system.d/org.thistlecove.Tunnel1.conf \
            /usr/share/dbus-1/system-services/org.thistlecove.Tunnel1.service \
            /usr/share/polkit-1/actions/org.thistlecove.tunnel.policy)" \
        "$(yn test -e /usr/share/polkit-1/actions/org.thistlecove.client.policy)"
}
step() {
    name=$1
    shift
    : >"$L/calls"
    : >"$L/bus-calls"
    "$@" >"$T/$name.log" 2>&1
    cp "$L/calls" "$T/$name.calls"
    cp "$L/bus-calls" "$T/$name.bus"
}

# A chroot or a container: neither systemd nor a bus runs. Installing and
# purging tell nobody; a linked /etc/wireguard is not followed.
step bare-install dpkg --force-depends -i "$DEB"
state bare-installed
mkdir -p "$T/elsewhere"
printf 'key' >"$T/elsewhere/Thistlecove.conf"
printf 'half' >"$T/elsewhere/.Thistlecove.conf.1.2.tmp"
rm -rf /etc/wireguard
ln -s "$T/elsewhere" /etc/wireguard
step bare-purge dpkg --purge thistlecove
echo "bare-purged elsewhere=$(ls -A "$T/elsewhere" | wc -l)"
rm /etc/wireguard

"""
PREVIOUS_CONTROL = """Package: thistlecove
Version: {version}
Architecture: amd64
Maintainer: Thistlecove <support@thistlecove.invalid>
Section: net
Priority: optional
Description: desktop client for the Thistlecove VPN service
 The release whose window ran as root through pkexec.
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
    for unwanted in NOT_DEPENDED_ON:
        c.check(not any(d.split(" ")[0] == unwanted for d in depends),
                f"no dependency on {unwanted}", depends)
    c.check(fields.get("Maintainer", "").endswith(">"), "Maintainer with address",
            fields.get("Maintainer"))


def header_constant(name):
    """A string constant of the bus interface's header, which the window
    and the service are built with."""
    with open(BUS_HEADER) as f:
        match = re.search(r'constexpr const char\* ' + name + r' = "([^"]*)";', f.read())
    return match.group(1) if match else None


def ini_section(path, section):
    # A unit may give a setting more than once (SystemCallFilter=): the last
    # stands for these checks.
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read(path)
    return dict(parser[section]) if parser.has_section(section) else {}


def check_polkit(root, c):
    """The actions the service asks polkit for: the person at the computer
    may connect and disconnect, anyone else needs an administrator; the
    statistics (which tell when the tunnel was used) are the person's
    alone, never with a prompt."""
    path = os.path.join(root, POLICY)
    wanted = {  # action: allow_active, allow_inactive, allow_any
        header_constant("kTunnelChangeAction"): ("yes", "auth_admin", "auth_admin"),
        header_constant("kTunnelStatisticsAction"): ("yes", "no", "no"),
    }
    actions = {a.get("id"): a for a in ET.parse(path).getroot().findall("action")}
    c.check(sorted(actions) == sorted(wanted), f"polkit actions {sorted(wanted)} alone",
            sorted(actions))
    for name, values in wanted.items():
        action = actions.get(name)
        if action is None:
            continue
        for who, want_value in zip(("allow_active", "allow_inactive", "allow_any"), values):
            got = action.findtext("defaults/" + who)
            c.check(got == want_value, f"{name} {who}: {want_value}", got)
        notes = [a.get("key") for a in action.findall("annotate")]
        c.check(not any(n.startswith("org.freedesktop.policykit.exec") for n in notes),
                f"{name}: no program run through pkexec", notes)


def check_bus_files(root, c):
    """The activation file starts the program the unit starts, through that
    unit, under the name the unit waits for and the window calls; only root
    may own that name; anyone may call the service's interface."""
    name = header_constant("kTunnelBusName")
    activation = ini_section(os.path.join(root, BUS_SERVICE), "D-BUS Service")
    unit = ini_section(os.path.join(root, SYSTEMD_UNIT), "Service")
    c.check(activation.get("Name") == name, f"activation file's Name is {name}", activation)
    c.check(activation.get("Exec") == TUNNEL_SERVICE == unit.get("ExecStart"),
            f"activation file and unit both start {TUNNEL_SERVICE}", (activation, unit))
    c.check(activation.get("User") == "root", "activated as root", activation)
    c.check(activation.get("SystemdService") == os.path.basename(SYSTEMD_UNIT),
            "activation goes through the packaged unit", activation)
    c.check(unit.get("Type") == "dbus" and unit.get("BusName") == name,
            f"the unit is Type=dbus with BusName={name}", unit)

    policies = ET.parse(os.path.join(root, BUS_CONF)).getroot().findall("policy")
    owners = []
    for policy in policies:
        for rule in policy:
            own = rule.get("own") or rule.get("own_prefix")
            if own is not None and name.startswith(own.rstrip("*")):
                owners.append((rule.tag, dict(policy.attrib)))
    c.check(owners == [("allow", {"user": "root"})], f"only root may own {name}", owners)
    interface = header_constant("kTunnelBusInterface")
    sends = [(dict(p.attrib), r.get("send_interface")) for p in policies
             for r in p.findall("allow") if r.get("send_destination") == name]
    c.check(({"context": "default"}, interface) in sends
            and all(i is not None for _, i in sends),
            f"anyone may call {interface}, and only named interfaces", sends)


def check_programs(root, release_bin, c):
    """Both programs are stripped and carry a debug link to the debug file
    the release build keeps beside them (name and checksum)."""
    for path in PROGRAMS:
        program = os.path.join(root, path)
        sections = run("readelf", "-SW", program).stdout
        c.check(".gnu_debuglink" in sections and ".symtab" not in sections
                and ".debug_info" not in sections, f"{path} stripped, with a debug link",
                sections[-400:])
        with tempfile.TemporaryDirectory() as tmp:
            link = os.path.join(tmp, "link")
            run("objcopy", "--dump-section", ".gnu_debuglink=" + link, program,
                os.path.join(tmp, "out"))
            data = open(link, "rb").read() if os.path.exists(link) else b""
        name = data.split(b"\0", 1)[0].decode(errors="replace")
        want = os.path.basename(path) + ".debug"
        debug = os.path.join(release_bin, want)
        crc_ok = False
        if len(data) >= 4 and os.path.exists(debug):
            with open(debug, "rb") as f:
                crc_ok = zlib.crc32(f.read()) == int.from_bytes(data[-4:], "little")
        c.check(name == want and crc_ok, f"{path} links to {want} of the build", (name, crc_ok))


def build_previous(deb_root, version, tmp):
    """The previous version's package: its maintainer scripts, launcher and
    polkit action as shipped, with today's client program."""
    stage = os.path.join(tmp, "previous")
    control = os.path.join(stage, "DEBIAN")
    os.makedirs(control)
    with open(os.path.join(control, "control"), "w") as f:
        f.write(PREVIOUS_CONTROL.format(version=version + "~previous"))
    files = {os.path.join(control, "prerm"): os.path.join(PREVIOUS, "prerm"),
             os.path.join(control, "postrm"): os.path.join(PREVIOUS, "postrm"),
             os.path.join(stage, "usr/bin/thistlecove"): os.path.join(PREVIOUS, "thistlecove"),
             os.path.join(stage, "usr/share/polkit-1/actions/org.thistlecove.client.policy"):
                 os.path.join(PREVIOUS, "org.thistlecove.client.policy"),
             os.path.join(stage, "usr/lib/thistlecove/thistlecove"):
                 os.path.join(deb_root, LIB, "thistlecove")}
    for target, source in files.items():
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        os.chmod(target, 0o755 if os.access(source, os.X_OK) else 0o644)
    out = os.path.join(tmp, "previous.deb")
    run("dpkg-deb", "--root-owner-group", "-b", stage, out, check=True)
    return out


def check_lifecycle(deb, deb_root, version, c):
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in (("systemctl", FAKE_SYSTEMCTL), ("busctl", LOGGING_BUSCTL)):
            with open(os.path.join(tmp, name), "w") as f:
                f.write(text)
        env = dict(os.environ, T=tmp, DEB=os.path.abspath(deb), UNIT=UNIT, SERVICE_UNIT=SERVICE_UNIT, WANTS=WANTS, CONF=CONF)
        done = run("unshare", "-m", "-p", "-f", "sh", "-c", LIFECYCLE, env=env, timeout=480)
        states = {}
        for line in done.stdout.splitlines():
            step, _, rest = line.partition(" ")
            states[step] = dict(kv.split("=", 1) for kv in rest.split())
        found = {}
        for name in os.listdir(tmp):
            stem, ext = os.path.splitext(name)
            if ext in (".log", ".calls", ".bus"):
                with open(os.path.join(tmp, name)) as f:
                    found[stem + ext] = f.read()
    logs = {k: v for k, v in found.items() if k.endswith(".log")}
    calls = {k[:-6]: v.splitlines() for k, v in found.items() if k.endswith(".calls")}
    bus = {k[:-4]: v for k, v in found.items() if k.endswith(".bus")}
    c.check(done.returncode == 0, "an install and a purge by dpkg with no systemd running",
            (done.stderr, logs))

    def state(step, what, **want):
        got = states.get(step, {})
        c.check(all(got.get(k) == v for k, v in want.items()), what, (step, got, calls, bus))

    # No systemd and no bus (a chroot, a container).
    state("bare-installed", "installed where neither systemd nor a bus runs", files="5")
    c.check(not calls.get("bare-install") and not bus.get("bare-install"),
            "then nothing is asked of systemd or the bus",
            (calls.get("bare-install"), bus.get("bare-install")))
    state("bare-purged", "purge leaves a linked /etc/wireguard's files alone", elsewhere="2")
    # With systemd and a bus, tests/system/package_test.py installs, upgrades,
    # removes and purges on the real ones.


LAUNCHER_CLIENT = """#!/bin/sh
printf 'pid=%s uid=%s euid=%s args=%s DISPLAY=%s XAUTHORITY=%s\n' "$$" "$(id -ru)" "$(id -u)" \
    "$*" "${DISPLAY-unset}" "${XAUTHORITY-unset}"
"""
ESCALATION = """#!/bin/sh
echo "escalated through $0" >&2
exit 99
"""
# Runs inside `unshare -m`: the client's place holds a stand-in.
LAUNCH = r"""set -e
mkdir -p "$T/usr.up" "$T/usr.work"
mount -t overlay overlay -o "lowerdir=/usr,upperdir=$T/usr.up,workdir=$T/usr.work" /usr
mkdir -p /usr/lib/thistlecove
install -m 0755 "$T/client" /usr/lib/thistlecove/thistlecove
exec setpriv --reuid=65534 --regid=65534 --clear-groups sh "$LAUNCHER" --flag 'two words'
"""


def check_launcher(root, c):
    """Run as an ordinary user, the launcher becomes the client (exec: the
    same process), as that user, with its arguments and display; it runs no
    pkexec, sudo or su, whichever are found first on the PATH."""
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        launcher = shutil.copy(os.path.join(root, "usr/bin/thistlecove"), tmp)
        with open(os.path.join(tmp, "client"), "w") as f:
            f.write(LAUNCHER_CLIENT)
        escalate = os.path.join(tmp, "escalate")
        os.makedirs(escalate)
        for name in ("pkexec", "sudo", "su", "doas"):
            with open(os.path.join(escalate, name), "w") as f:
                f.write(ESCALATION)
            os.chmod(os.path.join(escalate, name), 0o755)
        env = {"PATH": escalate + ":/usr/bin:/bin", "HOME": tmp, "DISPLAY": ":7",
               "XAUTHORITY": "/run/user/1000/xauth_AbC", "T": tmp, "LAUNCHER": launcher}
        # unshare execs the shell, which execs setpriv, which execs the
        # launcher: all one process, whose pid the namespace keeps.
        proc = subprocess.Popen(["unshare", "-m", "sh", "-c", LAUNCH], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = proc.communicate(timeout=60)
    want = (f"pid={proc.pid} uid=65534 euid=65534 args=--flag two words DISPLAY=:7 "
            "XAUTHORITY=/run/user/1000/xauth_AbC\n")
    c.check(proc.returncode == 0 and out == want,
            "launcher execs the client as the calling user, display unchanged",
            (out, want, err))
    c.check("escalated" not in err, "launcher runs nothing that escalates", err)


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
    with tempfile.TemporaryDirectory() as root:
        run("dpkg-deb", "-x", deb, root, check=True)
        check_programs(root, os.path.join(os.path.dirname(os.path.abspath(deb)), "bin"), c)
        check_polkit(root, c)
        check_bus_files(root, c)
        check_launcher(root, c)
        check_lifecycle(deb, root, version, c)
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
