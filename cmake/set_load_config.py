#!/usr/bin/env python3
"""Points a mingw-w64 exe's load-configuration directory (data directory 10)
at its _load_config_used structure, which GNU ld 2.40 links in but does not
register, and fixes the PE checksum if one is set.

    set_load_config.py EXE LINKER_MAP

The structure's address comes from the linker map; its Size field and the
DependentLoadFlags the loader must see are checked before anything is
written. An exe whose directory already points there is left as it is.
"""

import re
import struct
import sys

SYMBOL = "_load_config_used"
DIR_LOAD_CONFIG = 10
PE32_PLUS = 0x20B
DEPENDENT_LOAD_FLAGS_OFFSET = 78
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800


def fail(message):
    print(f"set_load_config: {message}", file=sys.stderr)
    sys.exit(1)


def symbol_address(map_path):
    pattern = re.compile(r"^\s+0x([0-9a-fA-F]+)\s+" + re.escape(SYMBOL) + r"\s*$")
    with open(map_path, encoding="latin-1") as f:
        found = {int(m.group(1), 16) for m in map(pattern.match, f) if m}
    if len(found) != 1:
        fail(f"{map_path}: expected one address of {SYMBOL}, found {len(found)}")
    return found.pop()


def pe_checksum(data, checksum_offset):
    """The PE checksum: 16-bit one's-complement-style sum of the file with the
    checksum field as zero, plus the file's length."""
    total = 0
    padded = bytes(data) + b"\0" * (len(data) % 2)
    for i in range(0, len(padded), 2):
        if checksum_offset <= i < checksum_offset + 4:
            continue
        total += padded[i] | padded[i + 1] << 8
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def main():
    if len(sys.argv) != 3:
        fail("usage: set_load_config.py EXE LINKER_MAP")
    exe, map_path = sys.argv[1:]
    with open(exe, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
        fail(f"{exe}: not a PE file")
    coff = pe + 4
    nsections, opt_size = struct.unpack_from("<H", data, coff + 2)[0], struct.unpack_from(
        "<H", data, coff + 16)[0]
    opt = coff + 20
    if struct.unpack_from("<H", data, opt)[0] != PE32_PLUS:
        fail(f"{exe}: not a 64-bit image")
    image_base = struct.unpack_from("<Q", data, opt + 24)[0]
    checksum_offset = opt + 64
    ndirs = struct.unpack_from("<I", data, opt + 108)[0]
    if ndirs <= DIR_LOAD_CONFIG:
        fail(f"{exe}: only {ndirs} data directories")
    entry = opt + 112 + 8 * DIR_LOAD_CONFIG

    rva = symbol_address(map_path) - image_base
    offset = None
    for i in range(nsections):
        _, vsize, start, rawsize, rawptr = struct.unpack_from("<8sIIII", data,
                                                              opt + opt_size + 40 * i)
        if start <= rva < start + min(vsize or rawsize, rawsize):
            offset = rawptr + rva - start
    if offset is None:
        fail(f"{SYMBOL} at RVA {rva:#x} is in no section's file data")
    size = struct.unpack_from("<I", data, offset)[0]
    flags = struct.unpack_from("<H", data, offset + DEPENDENT_LOAD_FLAGS_OFFSET)[0]
    if size < DEPENDENT_LOAD_FLAGS_OFFSET + 2 or offset + size > len(data):
        fail(f"{SYMBOL} at RVA {rva:#x}: Size {size} does not hold DependentLoadFlags")
    if not flags & LOAD_LIBRARY_SEARCH_SYSTEM32:
        fail(f"{SYMBOL} at RVA {rva:#x}: DependentLoadFlags {flags:#x} lacks {LOAD_LIBRARY_SEARCH_SYSTEM32:#x}")

    current = struct.unpack_from("<II", data, entry)
    if current == (rva, size):
        print(f"set_load_config: {exe}: load configuration already at RVA {rva:#x}")
        return 0
    if current != (0, 0):
        fail(f"{exe}: load-configuration directory points at {current[0]:#x}, not {rva:#x}")
    struct.pack_into("<II", data, entry, rva, size)
    if struct.unpack_from("<I", data, checksum_offset)[0]:
        struct.pack_into("<I", data, checksum_offset, pe_checksum(data, checksum_offset))
    with open(exe, "r+b") as f:
        f.write(data)
    print(f"set_load_config: {exe}: load configuration at RVA {rva:#x}, {size} bytes, "
          f"DependentLoadFlags {flags:#x}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
