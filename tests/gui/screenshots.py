"""Reading screenshots of the client: pixels, regions and text (tesseract)."""

import difflib
import os
import re
import subprocess
import tempfile


def run(*args, timeout=30, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True, timeout=timeout)


def pixel(path, x, y):
    out = run("convert", path, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],"
              f"%[fx:int(255*p{{{x},{y}}}.g)],%[fx:int(255*p{{{x},{y}}}.b)]", "info:").stdout
    return tuple(int(v) for v in out.strip().split(","))


def first_row(path, x, colour, top=0, bottom=None):
    """The first y from `top` down to `bottom` where column x of the
    screenshot is near `colour`, or None."""
    out = run("convert", path, "-crop", f"1x{(bottom or 10000) - top}+{x}+{top}", "+repage",
              "-depth", "8", "txt:-").stdout
    for line in out.splitlines():
        m = re.match(r"^0,(\d+): \((\d+),(\d+),(\d+)", line)
        if m and near(tuple(int(v) for v in m.group(2, 3, 4)), colour):
            return top + int(m.group(1))
    return None


def differs(path_a, path_b, box):
    """True when the two screenshots differ anywhere inside box (x, y, w, h)."""
    x, y, w, h = box
    with tempfile.TemporaryDirectory() as tmp:
        crops = []
        for i, path in enumerate((path_a, path_b)):
            crops.append(os.path.join(tmp, f"{i}.png"))
            run("convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", crops[-1])
        # compare exits 1 when they differ; the count of differing pixels goes to stderr.
        out = run("compare", "-metric", "AE", *crops, "null:", check=False)
        return float(out.stderr.split()[0]) > 0


def near(colour, expected, tolerance=12):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def read_text(path, box):
    """Reads the text inside box (x, y, w, h) of a screenshot."""
    x, y, w, h = box
    with tempfile.TemporaryDirectory() as tmp:
        crop = os.path.join(tmp, "crop.png")
        run("convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-resize", "200%",
            "-colorspace", "Gray", "-negate", crop)
        return run("tesseract", crop, "-", "--psm", "6", check=False).stdout


def squash(text):
    """Letters and digits only, lower case: what OCR reliably gets right."""
    return re.sub(r"[^0-9a-z]", "", text.lower())


# Every text the panel draws that a test may look for, apart from the login
# ID and the message of the day's own text: what OCR reads is taken for one
# of them only when no other one matches it better (panel_text_test.py
# checks the list holds every failure text of vpn_gui/failure.cpp).
PANEL_TEXTS = (
    "Login ID:", "Location:", "Force Disconnect", "Debug Log", "Holland", "UK", "Sweden",
    "Loading message of the day...", "Error fetching MOTD.",
    "Checking the tunnel...", "Please enter login ID above.", "Click the carrot to connect.",
    "Click carrot to disconnect", "Connecting...", "Disconnecting...",
    "Waiting for the server...", "No answer from the server for", "Handshake at",
    "Tunnel statistics unavailable.",
    "The service cannot be reached.", "The service did not answer in time.",
    "No secure connection to the service.", "The service refused this login ID.",
    "The service's reply was unusable.", "The tunnel configuration was not written.",
    "WireGuard for Windows is not installed.", "WireGuard's wg-quick is not installed.",
    "wg-quick needs resolvconf: not installed.", "The tunnel service did not start.",
    "The tunnel service did not stop.", "Connection failed: see the debug log.",
    "Disconnection failed: see the debug log.", "The tunnel service cannot be reached.",
    "Not allowed to change the VPN tunnel.", "Another change of the tunnel is under way.",
)


def _ratio(a, b):
    return difflib.SequenceMatcher(None, a, b).ratio()


def _claimed(other, seen, start, length, ratio):
    """True when `other` reads the stretch seen[start:start + length] at
    least as well as a text of `ratio` (a longer text wins a tie: the
    panel's "Disconnecting..." holds "Connecting...")."""
    first = max(0, start - len(other) + 1)
    last = max(first, min(len(seen) - len(other), start + length - 1))
    for i in range(first, last + 1):
        r = _ratio(other, seen[i:i + len(other)])
        if r > ratio or (r == ratio and len(other) > length):
            return True
    return False


def reads_as(seen, expected, texts=PANEL_TEXTS):
    """True when the OCR reading `seen` shows `expected` somewhere: exactly
    (letters and digits compared, case ignored), or, in a long line, with a
    slip of a letter or two (OCR reads "connect." as "connece." at times),
    and no other of `texts` matches that stretch as well."""
    want, seen = squash(expected), squash(seen)
    if not want:
        return not seen
    others = {squash(text) for text in texts} - {want, ""}
    needed = 0.9 if len(want) >= 12 else 1.0
    for start in range(max(1, len(seen) - len(want) + 1)):
        ratio = _ratio(want, seen[start:start + len(want)])
        if ratio >= needed and not any(_claimed(other, seen, start, len(want), ratio)
                                       for other in others):
            return True
    return False


def shows_text(path, box, expected):
    """True when OCR reads `expected` in box (x, y, w, h) of a screenshot
    (reads_as)."""
    return reads_as(read_text(path, box), expected)


def region_pixels(path, box):
    """The raw RGB bytes of box (x, y, w, h) of a screenshot."""
    x, y, w, h = box
    return subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "rgb:-"],
                          check=True, capture_output=True, timeout=30).stdout


def find_text(path, word, box=None):
    """The centre (x, y) of the first place where OCR reads `word` (letters
    and digits compared, case ignored) in a screenshot, or in box (x, y, w,
    h) of it; None when it is not there."""
    x0, y0, w, h = box or (0, 0, 0, 0)
    with tempfile.TemporaryDirectory() as tmp:
        crop = os.path.join(tmp, "crop.png")
        geometry = ["-crop", f"{w}x{h}+{x0}+{y0}", "+repage"] if box else []
        run("convert", path, *geometry, "-resize", "200%", "-colorspace", "Gray", "-negate", crop)
        tsv = run("tesseract", crop, "-", "--psm", "11", "tsv", check=False).stdout
    want = squash(word)
    for line in tsv.splitlines()[1:]:
        fields = line.split("\t")
        if len(fields) == 12 and fields[11].strip() and squash(fields[11]) == want:
            left, top, width, height = (int(v) for v in fields[6:10])
            return x0 + (left + width // 2) // 2, y0 + (top + height // 2) // 2
    return None
