"""Checks of pe_check.py for the load configuration: the exe's own imports
must be resolved from the system directory only (DependentLoadFlags)."""

DIR_LOAD_CONFIG = 10
# IMAGE_LOAD_CONFIG_DIRECTORY64: the WORD DependentLoadFlags at offset 78,
# honoured when the structure's Size covers it.
DEPENDENT_LOAD_FLAGS_OFFSET = 78
LOAD_CONFIG_MAX_SIZE = 0x400
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800


def check_load_config(pe, c):
    print("load configuration:")
    rva, size = pe.directory(DIR_LOAD_CONFIG)
    if not c.check(rva != 0 and size != 0, "load-configuration directory present",
                   f"RVA {rva:#x}, size {size}"):
        return
    off = pe.offset(rva)
    own_size = pe.u32(off)
    need = DEPENDENT_LOAD_FLAGS_OFFSET + 2
    if not c.check(need <= own_size <= LOAD_CONFIG_MAX_SIZE and own_size <= size
                   and off + own_size <= len(pe.data),
                   f"structure Size holds DependentLoadFlags ({need}..{LOAD_CONFIG_MAX_SIZE})",
                   f"Size {own_size}, directory size {size}"):
        return
    flags = pe.u16(off + DEPENDENT_LOAD_FLAGS_OFFSET)
    c.check(flags & LOAD_LIBRARY_SEARCH_SYSTEM32,
            "DependentLoadFlags has LOAD_LIBRARY_SEARCH_SYSTEM32 (0x800)",
            f"DependentLoadFlags {flags:#x}")
