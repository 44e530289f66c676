#!/usr/bin/python3
"""Checks a built Quorvane.dll as it will ship, read back from the file.

Exports and imports come from binutils' objdump, the version resource from
python3-pefile (both Debian packages): exactly the four exports, undecorated;
export directory name Quorvane.dll; imports only from system DLLs; the
version resource's numbers and strings equal VERSION (the build's project
version), with description and internal name "Quorvane".

Usage: check_dll.py OBJDUMP DLL VERSION
The build runs it with its own objdump and version: the check_dll target
(cmake --build <build dir> --target check_dll).
"""
import re
import subprocess
import sys

import pefile

EXPORTS = {"SetMCUKeeper", "RegMCU", "UnRegMCU", "GetMCU"}
SYSTEM_DLLS = {"kernel32.dll", "ws2_32.dll", "msvcrt.dll"}


def objdump_sections(objdump, dll):
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    export_name = re.search(r"^Name\s+\S+\s+(\S+)$", text, re.M)
    exports = set(re.findall(r"^\s+\[\s*\d+\]\s+(\S+)$", text.split("Export Address Table")[-1]
                             .split("The Function Table")[0], re.M))
    imports = {m.lower() for m in re.findall(r"^\s+DLL Name: (\S+)$", text, re.M)}
    return (export_name.group(1) if export_name else None), exports, imports


def version_strings(dll):
    pe = pefile.PE(dll)
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        return None, None, {}
    fixed = pe.VS_FIXEDFILEINFO[0]
    def dotted(ms, ls):
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return (dotted(fixed.FileVersionMS, fixed.FileVersionLS),
            dotted(fixed.ProductVersionMS, fixed.ProductVersionLS), strings)


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip().split("\n\n")[-1], file=sys.stderr)
        return 64
    objdump, dll, version = sys.argv[1:4]
    failures = []
    export_name, exports, imports = objdump_sections(objdump, dll)
    if export_name != "Quorvane.dll":
        failures.append(f"export directory names {export_name!r}, not 'Quorvane.dll'")
    if exports != EXPORTS:
        failures.append(f"exports {sorted(exports)}, expected exactly {sorted(EXPORTS)}")
    if not imports or not imports <= SYSTEM_DLLS:
        failures.append(f"imports {sorted(imports)}, allowed only {sorted(SYSTEM_DLLS)}")
    file_version, product_version, strings = version_strings(dll)
    if file_version != version or product_version != version:
        failures.append(f"version {file_version}/{product_version}, expected {version}")
    for key in ("FileDescription", "InternalName"):
        if strings.get(key) != "Quorvane":
            failures.append(f"{key} is {strings.get(key)!r}, expected 'Quorvane'")
    for key in ("FileVersion", "ProductVersion"):
        if strings.get(key) != version:
            failures.append(f"{key} string is {strings.get(key)!r}, expected {version!r}")
    if failures:
        for f in failures:
            print(f"{dll}: {f}")
        return 1
    print(f"{dll}: exports {sorted(exports)}; imports {sorted(imports)}; version {file_version}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
