"""WireGuard's userspace API socket for systemd_standin.py: while a
wg-quick@NAME unit runs, STATE/wireguard/NAME.sock answers `get=1` as
wireguard-go does, with the figures of tests/standins/wg (same knobs, same
clock), so that a client reading the socket sees what one running wg sees.

Knobs, read at each read of a socket:
    THISTLECOVE_WG_FIRST_HANDSHAKE_MS (environment at start) or the file
        STATE/first-handshake-ms: the first handshake that long after the
        interface was made (its file's mtime; default 1000)
    THISTLECOVE_WG_SERVER_SILENT=1, or a file STATE/server-silent: the
        server never answers (with the file: from its mtime on)
    a file STATE/wg-hold: each read, once logged, waits until the file is
        gone (at most 60 s); STATE/wg-held exists meanwhile
Each read is a line "get NAME" in STATE/wg-calls.log.
"""

import base64
import os
import socket
import threading
import time

HOLD_SECONDS = 60


def parse_conf(path):
    """The [Interface] and [Peer]s of a wg-quick file, as the wg stand-in reads it."""
    interface, peers, section = {}, [], None
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return interface, peers
    for line in lines:
        line = line.split("#", 1)[0].strip()
        if line in ("[Interface]", "[Peer]"):
            section = line[1:-1]
            if section == "Peer":
                peers.append({})
            continue
        if "=" not in line or section is None:
            continue
        key, value = line.split("=", 1)
        key, value = key.strip(), value.strip()
        (interface if section == "Interface" else peers[-1])[key] = value
    return interface, peers


def key_hex(text):
    try:
        raw = base64.b64decode(text, validate=True)
    except ValueError:
        raw = b""
    return (raw if len(raw) == 32 else bytes(32)).hex()


class Knobs:
    def __init__(self, state):
        self.state = state
        self.first_ms = os.environ.get("THISTLECOVE_WG_FIRST_HANDSHAKE_MS", "1000")
        self.silent = os.environ.get("THISTLECOVE_WG_SERVER_SILENT") == "1"

    def path(self, name):
        return os.path.join(self.state, name)

    def first_handshake_ms(self):
        try:
            with open(self.path("first-handshake-ms")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return int(self.first_ms)

    def silent_from_ms(self, start_ms):
        if self.silent:
            return start_ms
        try:
            return max(int(os.stat(self.path("server-silent")).st_mtime * 1000), start_ms)
        except OSError:
            return None


def figures(start_ms, now_ms, first_ms, silent_ms):
    """(last handshake ms or 0, received, sent) as tests/standins/wg counts."""
    first = start_ms + first_ms
    answered = now_ms if silent_ms is None or silent_ms >= now_ms else silent_ms
    if answered < first:
        return 0, 0, 148 * ((now_ms - start_ms) // 5000 + 1)
    n = (answered - first) // 120000 + 1
    latest = first + (n - 1) * 120000
    received = 92 * n + 1500 * (answered - first) // 1000
    sent = 148 * n + 700 * (answered - first) // 1000
    if answered < now_ms:
        sent += 148 * ((now_ms - answered) // 5000 + 1)
    return latest, received, sent


def get_reply(knobs, name, interface_file, conf_file):
    start_ms = int(os.stat(interface_file).st_mtime * 1000)
    now_ms = int(time.time() * 1000)
    interface, peers = parse_conf(conf_file)
    lines = []
    if "PrivateKey" in interface:
        lines.append("private_key=" + key_hex(interface["PrivateKey"]))
    port = interface.get("ListenPort") or str(32768 + start_ms % 28232)
    lines.append("listen_port=" + port)
    if interface.get("FwMark", "0") not in ("0", "off"):
        lines.append("fwmark=" + interface["FwMark"])
    latest, received, sent = figures(start_ms, now_ms, knobs.first_handshake_ms(),
                                     knobs.silent_from_ms(start_ms))
    for peer in peers:
        lines.append("public_key=" + key_hex(peer.get("PublicKey", "")))
        lines.append("preshared_key=" + key_hex(peer.get("PresharedKey", "")))
        lines.append("protocol_version=1")
        if peer.get("Endpoint"):
            lines.append("endpoint=" + peer["Endpoint"])
        lines.append("last_handshake_time_sec=%d" % (latest // 1000))
        lines.append("last_handshake_time_nsec=%d" % (latest % 1000 * 1000000))
        lines.append("tx_bytes=%d" % sent)
        lines.append("rx_bytes=%d" % received)
        lines.append("persistent_keepalive_interval=" + (peer.get("PersistentKeepalive") or "0")
                     .replace("off", "0"))
        for ip in filter(None, (p.strip() for p in peer.get("AllowedIPs", "").split(","))):
            lines.append("allowed_ip=" + ip)
    return "".join(line + "\n" for line in lines) + "errno=0\n\n"


class Sockets:
    """One listening socket per running interface, each served by threads."""

    def __init__(self, state, log):
        self.knobs = Knobs(state)
        self.dir = os.path.join(state, "wireguard")
        self.log = log
        self.open = {}  # name -> (listening socket, stop event)

    def path(self, name):
        return os.path.join(self.dir, name + ".sock")

    def sync(self, running):
        """running: {name: (interface file, loaded file)} that should be served."""
        for name in list(self.open):
            if name not in running:
                self.close(name)
        for name, files in running.items():
            if name not in self.open:
                self.serve(name, *files)

    def serve(self, name, interface_file, conf_file):
        os.makedirs(self.dir, mode=0o700, exist_ok=True)
        path = self.path(name)
        if os.path.lexists(path):
            os.unlink(path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        old = os.umask(0o177)
        try:
            listener.bind(path)
        finally:
            os.umask(old)
        listener.listen(8)
        listener.settimeout(0.1)
        stop = threading.Event()
        self.open[name] = (listener, stop)
        threading.Thread(target=self.accept, args=(name, listener, stop, interface_file,
                                                   conf_file), daemon=True).start()

    def close(self, name):
        listener, stop = self.open.pop(name)
        stop.set()
        try:
            os.unlink(self.path(name))
        except FileNotFoundError:
            pass

    def close_all(self):
        for name in list(self.open):
            self.close(name)

    def accept(self, name, listener, stop, interface_file, conf_file):
        while not stop.is_set():
            try:
                peer, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            threading.Thread(target=self.answer, args=(name, peer, interface_file, conf_file),
                             daemon=True).start()
        listener.close()

    def hold(self):
        hold = self.knobs.path("wg-hold")
        if not os.path.exists(hold):
            return
        held = self.knobs.path("wg-held")
        open(held, "w").close()
        deadline = time.monotonic() + HOLD_SECONDS
        while os.path.exists(hold) and time.monotonic() < deadline:
            time.sleep(0.05)
        try:
            os.unlink(held)
        except FileNotFoundError:
            pass

    def answer(self, name, peer, interface_file, conf_file):
        with peer:
            peer.settimeout(10)
            request = b""
            try:
                while not request.endswith(b"\n\n"):
                    chunk = peer.recv(4096)
                    if not chunk:
                        return
                    request += chunk
            except OSError:
                return
            self.log("get " + name)
            self.hold()
            if request != b"get=1\n\n":
                # wireguard-go answers a request it does not know with EINVAL.
                reply = "errno=22\n\n"
            else:
                try:
                    reply = get_reply(self.knobs, name, interface_file, conf_file)
                except OSError:
                    # The interface went while we read it.
                    reply = "errno=19\n\n"
            try:
                peer.sendall(reply.encode())
            except OSError:
                pass
