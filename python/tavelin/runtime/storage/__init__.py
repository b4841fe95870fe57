"""Storage backends of the runtime, chosen by database URL.

``open_storage("sqlite:///path.db")`` gives the SQLite backend (standard
library); ``open_storage("postgresql://user:pw@host/db")`` the PostgreSQL one
(psycopg 3, imported only then). ``mask_url`` is how a URL appears in any
message: with its password replaced by ``***``.
"""

from __future__ import annotations

import re
from urllib.parse import parse_qsl, urlencode, urlsplit

from tavelin.runtime.storage.base import Storage, StorageError

__all__ = ["Storage", "StorageError", "mask_url", "open_storage"]

SQLITE_PREFIX = "sqlite:///"
POSTGRES_SCHEMES = ("postgresql", "postgres")


def mask_url(url: str) -> str:
    """The URL with any password (in the user part or a ``password=`` parameter) shown as ``***``."""
    if "@" not in url and "password" not in url.lower():
        return url
    try:
        parts = urlsplit(url)
    except ValueError:
        return re.sub(r"//[^@/]*@", "//***@", url)
    netloc = parts.netloc
    if "@" in netloc:
        userinfo, host = netloc.rsplit("@", 1)
        if ":" in userinfo:
            userinfo = userinfo.split(":", 1)[0] + ":***"
        netloc = f"{userinfo}@{host}"
    query = parts.query
    if query:
        pairs = parse_qsl(query, keep_blank_values=True)
        if any(k.lower() == "password" for k, _ in pairs):
            query = urlencode([(k, "***" if k.lower() == "password" else v) for k, v in pairs], safe="*/")
    text = f"{parts.scheme}://{netloc}{parts.path}"
    return text + (f"?{query}" if query else "") + (f"#{parts.fragment}" if parts.fragment else "")


def open_storage(url: str) -> Storage:
    """Open (and create the schema of) the database named by ``url``."""
    if not isinstance(url, str):
        raise TypeError(f"database URL must be str, not {type(url).__name__}")
    shown = mask_url(url)
    if url.startswith(SQLITE_PREFIX):
        path = url[len(SQLITE_PREFIX):]
        if not path:
            raise ValueError(f"database URL {shown!r} names no file: use sqlite:///path/to/file.db")
        from tavelin.runtime.storage.sqlite import SQLiteStorage

        return SQLiteStorage(path, shown)
    scheme = url.split(":", 1)[0].lower()
    if scheme in POSTGRES_SCHEMES:
        try:
            import psycopg  # noqa: F401
        except ImportError:
            raise ValueError(f"database URL {shown!r} needs psycopg 3: pip install 'tavelin[postgres]'") from None
        from tavelin.runtime.storage.postgres import PostgresStorage

        return PostgresStorage(url, shown)
    raise ValueError(f"unsupported database URL {shown!r}: use sqlite:///file.db or postgresql://user@host/dbname")
