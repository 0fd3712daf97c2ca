#!/usr/bin/env python3
"""Checks the Windows build of the client: a 64-bit GUI exe that imports only
Windows' own DLLs, has the loader take them from the system directory, and
carries the elevation manifest and the app icon.

    pe_check.py EXE [--allow-dll NAME ...]

Prints each check; exits 1 listing every failure, 2 if the file is no PE.
"""

import argparse
import struct
import sys
import xml.etree.ElementTree as ET

from pe_check_load_config import DEPENDENT_LOAD_FLAGS_OFFSET, check_load_config  # noqa: F401
from pe_check_version import check_release, check_version_info

IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_PLUS = 0x20B
SUBSYSTEM_WINDOWS_GUI = 2
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_DLL = 0x2000
DIR_IMPORT, DIR_RESOURCE, DIR_LOAD_CONFIG, DIR_DELAY_IMPORT = 1, 2, 10, 13
RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24

# DLLs every Windows installation has. Anything else (libstdc++-6.dll,
# libgcc_s_seh-1.dll, libwinpthread-1.dll, libcurl.dll, glfw3.dll...) would
# have to ship beside the exe, which the static build is there to avoid.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll",
    "dbghelp.dll", "dnsapi.dll", "dwmapi.dll", "gdi32.dll", "imm32.dll",
    "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "ncrypt.dll", "normaliz.dll",
    "ntdll.dll", "ole32.dll", "oleaut32.dll", "opengl32.dll", "rpcrt4.dll",
    "secur32.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll",
    "ucrtbase.dll", "user32.dll", "userenv.dll", "uxtheme.dll", "version.dll",
    "winmm.dll", "winspool.drv", "wldap32.dll", "ws2_32.dll", "wtsapi32.dll",
}
SYSTEM_DLL_PREFIXES = ("api-ms-win-crt-", "api-ms-win-core-")

ICON_SIZES = (16, 32, 48, 64, 256)
MANIFEST_IDENTITY = {"name": "Thistlecove", "version": "1.0.0.0", "type": "win32"}


class NotPE(Exception):
    pass


class PE:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise NotPE("no MZ header")
        pe = self.u32(0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise NotPE("no PE signature")
        self.coff_offset = coff = pe + 4
        (self.machine, nsections, _, _, _, opt_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, coff)
        self.opt_offset = opt = coff + 20
        self.magic = self.u16(opt)
        if self.magic == PE32_PLUS:
            self.subsystem = self.u16(opt + 68)
            ndirs, dirs = self.u32(opt + 108), opt + 112
        else:
            self.subsystem = self.u16(opt + 68)
            ndirs, dirs = self.u32(opt + 92), opt + 96
        self.dirs_offset = dirs
        self.dirs = [struct.unpack_from("<II", data, dirs + 8 * i) for i in range(min(ndirs, 16))]
        self.sections = []
        sec = opt + opt_size
        for i in range(nsections):
            name, vsize, rva, rawsize, rawptr = struct.unpack_from("<8sIIII", data, sec + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode("latin-1"), rva, max(vsize, rawsize), rawptr))

    def u16(self, off):
        return struct.unpack_from("<H", self.data, off)[0]

    def u32(self, off):
        return struct.unpack_from("<I", self.data, off)[0]

    def offset(self, rva):
        for _, start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise NotPE(f"RVA {rva:#x} is in no section")

    def cstring(self, rva):
        off = self.offset(rva)
        end = self.data.index(b"\0", off)
        return self.data[off:end].decode("latin-1")

    def directory(self, index):
        return self.dirs[index] if index < len(self.dirs) else (0, 0)

    def imported_dlls(self):
        dlls = []
        rva, _ = self.directory(DIR_IMPORT)
        if rva:
            off = self.offset(rva)
            while True:
                desc = struct.unpack_from("<IIIII", self.data, off)
                if not any(desc):
                    break
                dlls.append(self.cstring(desc[3]))
                off += 20
        # Delay-loaded DLLs are needed at run time just the same.
        rva, _ = self.directory(DIR_DELAY_IMPORT)
        if rva:
            off = self.offset(rva)
            while True:
                desc = struct.unpack_from("<8I", self.data, off)
                if not any(desc):
                    break
                dlls.append(self.cstring(desc[1]))
                off += 32
        return dlls

    def resource_spans(self):
        """{type: {id: (file offset, size)}} for numbered resources, first
        language of each."""
        rva, _ = self.directory(DIR_RESOURCE)
        if not rva:
            return {}
        base = self.offset(rva)

        def entries(dir_off):
            named, ids = struct.unpack_from("<HH", self.data, base + dir_off + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, base + dir_off + 16 + 8 * i)
                key = None if name & 0x80000000 else name
                yield key, target & 0x7FFFFFFF, bool(target & 0x80000000)

        def first_leaf(off, is_dir):
            while is_dir:
                items = list(entries(off))
                if not items:
                    return None
                _, off, is_dir = items[0]
            data_rva, data_size = struct.unpack_from("<II", self.data, base + off)
            return self.offset(data_rva), data_size

        out = {}
        for rtype, type_off, is_dir in entries(0):
            if rtype is None or not is_dir:
                continue
            for rid, off, sub in entries(type_off):
                span = first_leaf(off, sub) if rid is not None else None
                if span is not None:
                    out.setdefault(rtype, {})[rid] = span
        return out

    def resources(self):
        """{type: {id: bytes}}"""
        return {t: {i: self.data[o:o + n] for i, (o, n) in ids.items()}
                for t, ids in self.resource_spans().items()}


class Checker:
    def __init__(self):
        self.failures = []
        self.passed = 0

    def check(self, ok, what, detail=""):
        if ok:
            self.passed += 1
            print(f"  ok    {what}")
        else:
            self.failures.append(f"{what}{': ' + detail if detail else ''}")
            print(f"  FAIL  {what}{': ' + detail if detail else ''}")
        return ok


def is_system_dll(name, extra):
    low = name.lower()
    return low in SYSTEM_DLLS or low in extra or low.startswith(SYSTEM_DLL_PREFIXES)


def check_header(pe, c):
    print("header:")
    c.check(pe.magic == PE32_PLUS, "PE32+ (64-bit) optional header", f"magic {pe.magic:#x}")
    c.check(pe.machine == IMAGE_FILE_MACHINE_AMD64, "machine x86-64", f"machine {pe.machine:#x}")
    c.check(pe.subsystem == SUBSYSTEM_WINDOWS_GUI, "subsystem Windows GUI (2)",
            f"subsystem {pe.subsystem}")
    c.check(pe.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE
            and not pe.characteristics & IMAGE_FILE_DLL, "an executable, not a DLL",
            f"characteristics {pe.characteristics:#x}")


def check_imports(pe, c, extra):
    dlls = pe.imported_dlls()
    print(f"imports ({len(dlls)} DLLs): {', '.join(dlls)}")
    c.check(bool(dlls), "imports at least one DLL", "no import table")
    for dll in dlls:
        c.check(is_system_dll(dll, extra), f"{dll} is a Windows system DLL",
                "it would have to ship beside the exe")


def check_manifest(res, c, version):
    print("manifest:")
    data = res.get(RT_MANIFEST, {}).get(1)
    if not c.check(data is not None, "RT_MANIFEST resource with id 1",
                   f"manifest ids present: {sorted(res.get(RT_MANIFEST, {}))}"):
        return
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        c.check(False, "manifest is well-formed XML", str(e))
        return

    def find(local):
        return [el for el in root.iter() if el.tag.split("}")[-1] == local]

    ident = find("assemblyIdentity")
    if c.check(len(ident) == 1, "one assemblyIdentity", f"found {len(ident)}"):
        for key, want in dict(MANIFEST_IDENTITY, version=version).items():
            got = ident[0].get(key)
            c.check(got == want, f'assemblyIdentity {key}="{want}"', f"got {got!r}")
    level = find("requestedExecutionLevel")
    if c.check(len(level) == 1, "one requestedExecutionLevel", f"found {len(level)}"):
        got = level[0].get("level")
        c.check(got == "requireAdministrator", 'level="requireAdministrator"', f"got {got!r}")
        got = level[0].get("uiAccess")
        c.check(got == "false", 'uiAccess="false"', f"got {got!r}")
    # Per-monitor DPI awareness: without it Windows stretches the window's
    # bitmap on scaled screens instead of letting the client size itself.
    for local, want in (("dpiAwareness", "PerMonitorV2"), ("dpiAware", "true/pm")):
        found = [el.text.strip() if el.text else "" for el in find(local)]
        c.check(found == [want], f"{local} {want}", f"got {found!r}")


def check_icon(res, c):
    print("icon:")
    groups = res.get(RT_GROUP_ICON, {})
    c.check(len(groups) == 1, "exactly one icon group", f"group ids {sorted(groups)}")
    group = groups.get(1)
    if not c.check(group is not None, "icon group with id 1", f"group ids {sorted(groups)}"):
        return
    _, kind, count = struct.unpack_from("<HHH", group, 0)
    c.check(kind == 1, "group is of icons (type 1)", f"type {kind}")
    icons = res.get(RT_ICON, {})
    sizes = []
    for i in range(count):
        w, h, _, _, _, bpp, nbytes, rid = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        w, h = w or 256, h or 256
        sizes.append(w)
        what = f"{w}x{h} icon (id {rid})"
        img = icons.get(rid)
        if not c.check(img is not None, f"{what} present", "group names a missing RT_ICON"):
            continue
        c.check(w == h and bpp == 32, f"{what} is square, 32 bpp in the group", f"{w}x{h}, {bpp} bpp")
        c.check(len(img) == nbytes, f"{what} has the size the group says",
                f"{len(img)} bytes, group says {nbytes}")
        if w == 256:
            ok = img[:8] == b"\x89PNG\r\n\x1a\n" and img[12:16] == b"IHDR"
            if c.check(ok, f"{what} is PNG", "no PNG signature"):
                pw, ph, depth, ctype = struct.unpack_from(">IIBB", img, 16)
                c.check((pw, ph, depth, ctype) == (256, 256, 8, 6), f"{what} PNG is 256x256 RGBA",
                        f"{pw}x{ph} depth {depth} colour type {ctype}")
        else:
            hsize, bw, bh, _, bbpp, comp = struct.unpack_from("<IiiHHI", img, 0)
            c.check(hsize == 40 and (bw, bh, bbpp, comp) == (w, 2 * w, 32, 0),
                    f"{what} is a 32 bpp DIB (height doubled for the mask)",
                    f"header {hsize}, {bw}x{bh}, {bbpp} bpp, compression {comp}")
            mask_stride = ((w + 31) // 32) * 4
            want = 40 + w * w * 4 + mask_stride * w
            c.check(len(img) == want, f"{what} holds colour and AND mask",
                    f"{len(img)} bytes, expected {want}")
    c.check(sorted(sizes) == list(ICON_SIZES), f"icon sizes are {ICON_SIZES}",
            f"got {tuple(sorted(sizes))}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("exe")
    ap.add_argument("--allow-dll", action="append", default=[],
                    help="accept one more imported DLL (case-insensitive)")
    ap.add_argument("--version", default=MANIFEST_IDENTITY["version"],
                    help="the four-part version the manifest and version block carry")
    ap.add_argument("--release", action="store_true",
                    help="also check the stripped release exe: size budget, debug link")
    args = ap.parse_args()
    try:
        with open(args.exe, "rb") as f:
            data = f.read()
        pe = PE(data)
        print(f"checking {args.exe} ({len(data)} bytes)")
        c = Checker()
        check_header(pe, c)
        check_imports(pe, c, {d.lower() for d in args.allow_dll})
        check_load_config(pe, c)
        res = pe.resources()
        check_manifest(res, c, args.version)
        check_icon(res, c)
        check_version_info(res, c, args.version)
        if args.release:
            check_release(pe, args.exe, c)
    except (OSError, NotPE, struct.error, ValueError) as e:
        print(f"pe_check: {args.exe}: not a readable PE file: {e}", file=sys.stderr)
        return 2
    if c.failures:
        print(f"pe_check: {args.exe}: {len(c.failures)} of {len(c.failures) + c.passed} checks failed:",
              file=sys.stderr)
        for f in c.failures:
            print(f"  - {f}", file=sys.stderr)
        return 1
    print(f"pe_check: {args.exe}: all {c.passed} checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
