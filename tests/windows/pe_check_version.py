"""Checks of pe_check.py for the version block (what Explorer's Properties
and the UAC prompt show) and for the stripped release exe."""

import os
import struct
import zlib

RT_VERSION = 16
FIXED_SIGNATURE = 0xFEEF04BD
VERSION_STRINGS = {
    "ProductName": "Thistlecove VPN Client",
    "FileDescription": "Thistlecove VPN Client",
    "CompanyName": "Thistlecove",
    "OriginalFilename": "thistlecove.exe",
}
SIZE_BUDGET = 2_300_000  # bytes, stripped
DEBUGLINK = ".gnu_debuglink"


def _align4(n):
    return (n + 3) & ~3


def _node(data, off):
    """(length, value length, type, key, value offset) of a version node."""
    length, value_len, kind = struct.unpack_from("<HHH", data, off)
    end = off + 6
    while data[end:end + 2] != b"\0\0":
        end += 2
    key = data[off + 6:end].decode("utf-16-le")
    return length, value_len, kind, key, _align4(end + 2)


def _children(data, start, end):
    off = _align4(start)
    while off + 6 <= end:
        length = struct.unpack_from("<H", data, off)[0]
        if length == 0:
            break
        yield off
        off = _align4(off + length)


def parse_version_info(data):
    """({'file': (a,b,c,d), 'product': (...)}, {string name: value})."""
    length, value_len, _, key, value_off = _node(data, 0)
    if key != "VS_VERSION_INFO":
        raise ValueError(f"root key {key!r}")
    sig, _, fms, fls, pms, pls = struct.unpack_from("<6I", data, value_off)
    if sig != FIXED_SIGNATURE:
        raise ValueError(f"fixed-info signature {sig:#x}")

    def split(ms, ls):
        return ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF

    fixed = {"file": split(fms, fls), "product": split(pms, pls)}
    strings = {}
    for child in _children(data, value_off + value_len, length):
        clen, _, _, ckey, cval = _node(data, child)
        if ckey != "StringFileInfo":
            continue
        for table in _children(data, cval, child + clen):
            tlen, _, _, _, tval = _node(data, table)
            for entry in _children(data, tval, table + tlen):
                elen, vlen, _, name, val = _node(data, entry)
                # vlen counts UTF-16 units including the terminator.
                raw = data[val:val + 2 * vlen]
                strings[name] = raw.decode("utf-16-le").rstrip("\0")
    return fixed, strings


def check_version_info(res, c, want_version):
    """The version block exists, names the product and agrees with the
    version the manifest carries."""
    print("version block:")
    data = res.get(RT_VERSION, {}).get(1)
    if not c.check(data is not None, "RT_VERSION resource with id 1", "no version block"):
        return
    try:
        fixed, strings = parse_version_info(data)
    except (ValueError, struct.error, UnicodeDecodeError) as e:
        c.check(False, "version block is well-formed", str(e))
        return
    want = tuple(int(x) for x in want_version.split("."))
    for which in ("file", "product"):
        got = ".".join(map(str, fixed[which]))
        c.check(fixed[which] == want, f"fixed {which} version {want_version}", f"got {got}")
    for name in ("FileVersion", "ProductVersion"):
        got = strings.get(name)
        c.check(got == want_version, f'{name} "{want_version}"', f"got {got!r}")
    for name, value in VERSION_STRINGS.items():
        got = strings.get(name)
        c.check(got == value, f'{name} "{value}"', f"got {got!r}")
    got = strings.get("LegalCopyright", "")
    c.check("Thistlecove" in got, "LegalCopyright names Thistlecove", f"got {got!r}")


def section_names(pe):
    """Section names, long ones ("/N") looked up in the COFF string table."""
    symtab, nsyms = struct.unpack_from("<II", pe.data, pe.coff_offset + 8)
    strings = symtab + 18 * nsyms
    names = []
    for name, *_ in pe.sections:
        if name.startswith("/") and name[1:].isdigit() and symtab:
            at = strings + int(name[1:])
            name = pe.data[at:pe.data.index(b"\0", at)].decode("latin-1")
        names.append(name)
    return names


def check_release(pe, path, c):
    """Stripped, within the size budget, and tied to its debug file."""
    print("release:")
    size = len(pe.data)
    c.check(size <= SIZE_BUDGET, f"at most {SIZE_BUDGET} bytes", f"{size} bytes")
    names = section_names(pe)
    debug = [n for n in names if n.startswith((".debug", ".zdebug"))]
    c.check(not debug, "no debug sections", f"found {debug}")
    nsyms = struct.unpack_from("<I", pe.data, pe.coff_offset + 12)[0]
    c.check(nsyms == 0, "no COFF symbols", f"{nsyms} symbols")
    link = [s for s, n in zip(pe.sections, names) if n == DEBUGLINK]
    if not c.check(len(link) == 1, f"one {DEBUGLINK} section", f"sections {names}"):
        return
    _, _, size, raw = link[0]
    blob = pe.data[raw:raw + size]
    name = blob.split(b"\0", 1)[0].decode("latin-1")
    want = os.path.basename(path) + ".debug"
    c.check(name == want, f"debug link names {want}", f"names {name!r}")
    crc_off = _align4(len(name) + 1)
    crc = struct.unpack_from("<I", blob, crc_off)[0]
    debug_file = os.path.join(os.path.dirname(path), name)
    if c.check(os.path.isfile(debug_file), f"{name} is beside the exe", "missing"):
        with open(debug_file, "rb") as f:
            actual = zlib.crc32(f.read()) & 0xFFFFFFFF
        c.check(crc == actual, "debug link CRC matches the debug file",
                f"link {crc:#010x}, file {actual:#010x}")
