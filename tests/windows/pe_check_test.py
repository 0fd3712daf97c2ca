#!/usr/bin/env python3
"""Shows that pe_check.py rejects what it must: takes a good build of the exe,
damages copies of it one way at a time and expects each to fail for the
stated reason (and the untouched exe to pass).

    pe_check_test.py GOOD_EXE [--release]

With --release, GOOD_EXE is the stripped release exe with its debug file
beside it, and the release checks (size budget, debug link) run too.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import pe_check  # noqa: E402


def put16(data, off, value):
    struct.pack_into("<H", data, off, value)


def replace_once(data, old, new):
    assert len(old) == len(new), "mutations keep the file's layout"
    at = data.find(old)
    if at < 0:
        raise LookupError(f"{old!r} not in the exe")
    data[at:at + len(old)] = new


def resource_offset(data, rtype, rid):
    return pe_check.PE(bytes(data)).resource_spans()[rtype][rid][0]


def icon_entry(data, size):
    """File offset of the group's directory entry for SIZE."""
    group = resource_offset(data, pe_check.RT_GROUP_ICON, 1)
    count = struct.unpack_from("<H", data, group + 4)[0]
    for i in range(count):
        entry = group + 6 + 14 * i
        if (data[entry] or 256) == size:
            return entry
    raise LookupError(f"no {size}px icon")


def icon_image(data, size):
    rid = struct.unpack_from("<H", data, icon_entry(data, size) + 12)[0]
    return resource_offset(data, pe_check.RT_ICON, rid)


def set_machine(data, value):
    put16(data, pe_check.PE(bytes(data)).coff_offset, value)


def set_flag_dll(data):
    off = pe_check.PE(bytes(data)).coff_offset + 18
    put16(data, off, struct.unpack_from("<H", data, off)[0] | pe_check.IMAGE_FILE_DLL)


def set_subsystem(data, value):
    put16(data, pe_check.PE(bytes(data)).opt_offset + 68, value)


def drop_resources(data):
    pe = pe_check.PE(bytes(data))
    struct.pack_into("<II", data, pe.dirs_offset + 8 * pe_check.DIR_RESOURCE, 0, 0)


def load_config_offset(data):
    pe = pe_check.PE(bytes(data))
    return pe.offset(pe.directory(pe_check.DIR_LOAD_CONFIG)[0])


def drop_load_config(data):
    pe = pe_check.PE(bytes(data))
    struct.pack_into("<II", data, pe.dirs_offset + 8 * pe_check.DIR_LOAD_CONFIG, 0, 0)


def set_dependent_load_flags(data, value):
    put16(data, load_config_offset(data) + pe_check.DEPENDENT_LOAD_FLAGS_OFFSET, value)


def set_load_config_size(data, value):
    struct.pack_into("<I", data, load_config_offset(data), value)


def rename_import(data, old, new):
    """Renames the DLL in the import table (not some string that looks alike)."""
    assert len(new) <= len(old)
    pe = pe_check.PE(bytes(data))
    off = pe.offset(pe.directory(pe_check.DIR_IMPORT)[0])
    while any(struct.unpack_from("<5I", data, off)):
        name = pe.offset(struct.unpack_from("<I", data, off + 12)[0])
        if data[name:name + len(old) + 1] == old.encode() + b"\0":
            data[name:name + len(old) + 1] = new.encode().ljust(len(old) + 1, b"\0")
            return
        off += 20
    raise LookupError(f"{old} is not imported")


def set_level(data, level):
    old = b'level="requireAdministrator"'
    replace_once(data, old, f'level="{level}"'.encode().ljust(len(old)))


def rename_identity(data):
    replace_once(data, b'name="Thistlecove"', b'name="Thistlecave"')


def set_dpi_awareness(data, value):
    old = b">PerMonitorV2<"
    replace_once(data, old, f">{value.ljust(len(old) - 2)}<".encode())


def break_manifest_xml(data):
    replace_once(data, b"</assembly>", b"</assembly ")


def shrink_icon_entry(data, size, new_size):
    data[icon_entry(data, size)] = new_size
    data[icon_entry(data, new_size) + 1] = new_size


def set_group_bpp(data, size, bpp):
    put16(data, icon_entry(data, size) + 6, bpp)


def set_dib_bpp(data, size, bpp):
    put16(data, icon_image(data, size) + 14, bpp)


def break_png(data):
    data[icon_image(data, 256) + 1] = ord("X")


def utf16(text):
    return text.encode("utf-16-le")


def break_fixed_signature(data):
    replace_once(data, struct.pack("<I", 0xFEEF04BD), b"\0\0\0\0")


def rename_product(data):
    """Changes the ProductName string's value (FileDescription has the same)."""
    at = data.find(utf16("ProductName\0"))
    if at < 0:
        raise LookupError("no ProductName string")
    value = data.find(utf16("Thistlecove"), at)
    data[value:value + 2] = utf16("Z")


def append_bytes(count):
    return lambda data: data.extend(b"\0" * count)


# (what, mutation, extra args, expected exit code, text expected in the output)
CASES = [
    ("untouched exe", None, [], 0, "checks passed"),
    ("32-bit machine", lambda d: set_machine(d, 0x14C), [], 1, "machine 0x14c"),
    ("console subsystem", lambda d: set_subsystem(d, 3), [], 1, "subsystem 3"),
    ("flagged as DLL", set_flag_dll, [], 1, "an executable, not a DLL"),
    ("imports glfw3.dll", lambda d: rename_import(d, "OPENGL32.dll", "glfw3.dll"), [],
     1, "glfw3.dll is a Windows system DLL"),
    ("imports libstdc++", lambda d: rename_import(d, "KERNEL32.dll", "libstdc++-6"), [],
     1, "libstdc++-6 is a Windows system DLL"),
    ("allowed extra DLL", lambda d: rename_import(d, "OPENGL32.dll", "glfw3.dll"),
     ["--allow-dll", "GLFW3.DLL"], 0, "checks passed"),
    # What ld 2.40 leaves without the post-link step: the loader never sees it.
    ("no load configuration", drop_load_config, [], 1, "load-configuration directory present"),
    ("DLLs searched beside the exe", lambda d: set_dependent_load_flags(d, 0), [], 1,
     "DependentLoadFlags 0x0"),
    ("application directory only", lambda d: set_dependent_load_flags(d, 0x200), [], 1,
     "DependentLoadFlags 0x200"),
    # A structure too short for the field: the loader ignores what follows.
    ("Size stops before the flags", lambda d: set_load_config_size(d, 64), [], 1, "Size 64"),
    ("Size beyond any structure", lambda d: set_load_config_size(d, 0x10000), [], 1,
     "Size 65536"),
    ("no resources", drop_resources, [], 1, "RT_MANIFEST resource with id 1"),
    ("not elevated", lambda d: set_level(d, "asInvoker"), [], 1, "got 'asInvoker"),
    ("other identity", rename_identity, [], 1, "got 'Thistlecave'"),
    ("broken manifest", break_manifest_xml, [], 1, "well-formed XML"),
    ("system DPI aware only", lambda d: set_dpi_awareness(d, "System"), [], 1,
     "dpiAwareness PerMonitorV2"),
    ("40px instead of 48px", lambda d: shrink_icon_entry(d, 48, 40), [], 1,
     "got (16, 32, 40, 64, 256)"),
    ("8 bpp group entry", lambda d: set_group_bpp(d, 32, 8), [], 1, "32x32, 8 bpp"),
    ("24 bpp bitmap", lambda d: set_dib_bpp(d, 16, 24), [], 1, "16x32, 24 bpp"),
    ("256px not PNG", break_png, [], 1, "256x256 icon (id"),
    ("other product name", rename_product, [], 1, 'ProductName "Thistlecove VPN Client"'),
    ("version string disagrees", lambda d: replace_once(d, utf16("FileVersion\0\0" + "1.0"),
                                                        utf16("FileVersion\0\0" + "9.0")),
     [], 1, 'FileVersion "1.0.0.0": got \'9.0.0.0\''),
    ("broken version block", break_fixed_signature, [], 1, "fixed-info signature"),
    ("other version expected", None, ["--version", "1.0.1.0"], 1,
     'assemblyIdentity version="1.0.1.0"'),
]
# The stripped release exe and its debug file ("debug" mutates the copy of it).
RELEASE_CASES = [
    ("untouched release exe", None, [], 0, "checks passed"),
    ("over the size budget", append_bytes(2_400_000), [], 1, "at most 2300000 bytes"),
    ("debug file changed", ("debug", lambda d: d.extend(b"x")), [], 1,
     "debug link CRC matches"),
    ("debug file missing", ("debug", None), [], 1, "is beside the exe: missing"),
]


def run_check(path, args):
    proc = subprocess.run([sys.executable, os.path.join(HERE, "pe_check.py"), path, *args],
                          capture_output=True, text=True)
    return proc.returncode, proc.stdout + proc.stderr


def main():
    if len(sys.argv) not in (2, 3) or sys.argv[2:] not in ([], ["--release"]):
        print(__doc__, file=sys.stderr)
        return 2
    release = sys.argv[2:] == ["--release"]
    with open(sys.argv[1], "rb") as f:
        good = f.read()
    passed = failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        cases = CASES + [("not a PE file", "text", [], 2, "not a readable PE file")]
        if release:
            cases = [(w, m, a + ["--release"], rc, t) for w, m, a, rc, t in CASES + RELEASE_CASES]
        # Named as built, so the debug link finds its file beside it.
        path = os.path.join(tmp, os.path.basename(sys.argv[1]))
        for what, mutate, args, want_rc, want_text in cases:
            data = bytearray(good)
            if release:
                shutil.copy(sys.argv[1] + ".debug", path + ".debug")
            if mutate == "text":
                data = bytearray(b"#!/bin/sh\necho not an exe\n")
            elif isinstance(mutate, tuple):
                change = mutate[1]
                if change is None:
                    os.remove(path + ".debug")
                else:
                    with open(path + ".debug", "rb") as f:
                        debug = bytearray(f.read())
                    change(debug)
                    with open(path + ".debug", "wb") as f:
                        f.write(debug)
            elif mutate:
                mutate(data)
            with open(path, "wb") as f:
                f.write(data)
            rc, out = run_check(path, args)
            if rc == want_rc and want_text in out:
                passed += 1
                print(f"ok    {what}: exit {rc}")
            else:
                failed += 1
                print(f"FAIL  {what}: exit {rc} (want {want_rc}), "
                      f"{'found' if want_text in out else 'missing'} {want_text!r}\n{out}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
