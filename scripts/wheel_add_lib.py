"""Adds a shared library to a repaired wheel's tavelin.libs/ folder under its own file name.

    python scripts/wheel_add_lib.py WHEEL LIBRARY

The wheel is rewritten in place with the library added and its RECORD
updated (sha256 and size of the new entry).
"""

from __future__ import annotations

import base64
import hashlib
import os
import sys
import zipfile
from pathlib import Path


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def add(wheel: Path, library: Path) -> None:
    data = library.read_bytes()
    target = f"tavelin.libs/{library.name}"
    temporary = wheel.with_suffix(".tmp")
    with zipfile.ZipFile(wheel) as source, zipfile.ZipFile(temporary, "w", zipfile.ZIP_DEFLATED) as out:
        names = source.namelist()
        if target in names:
            raise SystemExit(f"{wheel.name} already holds {target}")
        record = next(n for n in names if n.endswith(".dist-info/RECORD"))
        for info in source.infolist():
            if info.filename == record:
                continue
            out.writestr(info, source.read(info.filename))
        entry = zipfile.ZipInfo(target, date_time=(2020, 1, 1, 0, 0, 0))
        entry.external_attr = 0o755 << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        out.writestr(entry, data)
        lines = source.read(record).decode().splitlines()
        lines.insert(len(lines) - 1 if lines and lines[-1].startswith(record) else len(lines),
                     record_line(target, data))
        out.writestr(source.getinfo(record), "\n".join(lines) + "\n")
    os.replace(temporary, wheel)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    add(Path(sys.argv[1]), Path(sys.argv[2]))
