"""Read-only connections to a runtime database, for the dashboard.

The dashboard never writes: a SQLite database is opened through a ``mode=ro``
URI with ``query_only`` on, a PostgreSQL session runs every transaction
``READ ONLY``. Connections are pooled (one request borrows one for its whole
duration) and each borrow is one transaction, so every page reads one
consistent snapshot. Messages name the database by its URL with the password
masked.
"""

from __future__ import annotations

import json
import queue
import sqlite3
import threading
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import Any
from urllib.parse import parse_qsl, quote, unquote, urlencode, urlsplit


class DashboardDatabaseError(RuntimeError):
    """The database could not be opened or read; the message names it by its masked URL."""


def mask_url(url: str) -> str:
    """The URL with its password (in the user part or a ``password=`` parameter) replaced by ``***``."""
    try:
        parts = urlsplit(url)
        netloc = parts.netloc
        if parts.password is not None:
            user = parts.username or ""
            host = parts.hostname or ""
            if ":" in host:
                host = f"[{host}]"
            if parts.port is not None:
                host += f":{parts.port}"
            netloc = f"{user}:***@{host}"
        query = parts.query
        pairs = parse_qsl(query, keep_blank_values=True)
        if any(key.lower() == "password" for key, _ in pairs):
            query = urlencode([(k, "***" if k.lower() == "password" else v) for k, v in pairs], safe="*/")
        if netloc == parts.netloc and query == parts.query:
            return url
        # Built by hand: urlunsplit drops the "//" of an empty host (postgresql:///dbname).
        return (f"{parts.scheme}://{netloc}{parts.path}" + (f"?{query}" if query else "")
                + (f"#{parts.fragment}" if parts.fragment else ""))
    except ValueError:
        # An unparseable URL may still hold a password after the scheme: hide everything
        # between "://" and the last "@".
        head, sep, rest = url.partition("://")
        if sep and "@" in rest:
            return f"{head}://***@{rest.rsplit('@', 1)[1]}"
        return url


def _password(url: str) -> str | None:
    try:
        parts = urlsplit(url)
        password = parts.password
        if password is None:
            password = next((v for k, v in parse_qsl(parts.query) if k.lower() == "password"), None)
    except ValueError:
        return None
    return unquote(password) if password else None


def sqlite_path(url: str) -> str:
    """The file path of a ``sqlite:///relative`` or ``sqlite:////absolute`` URL."""
    if not url.startswith("sqlite:"):
        raise ValueError(f"not a SQLite URL: {url}")
    rest = url[len("sqlite://"):] if url.startswith("sqlite://") else ""
    if not rest.startswith("/"):
        raise ValueError(f"a SQLite URL reads sqlite:///relative/path.db or sqlite:////absolute/path.db, not {url}")
    path = rest[1:].split("?", 1)[0]
    if path in ("", ":memory:"):
        raise ValueError(f"{url} names no database file: the dashboard reads a file that a runtime wrote")
    return unquote(path)


class Reader:
    """One read-only transaction: run parameterised queries, decode JSON columns.

    Queries use ``?`` placeholders on both backends; they hold no literal ``?``
    or ``%``.
    """

    def __init__(self, connection: Any, backend: str) -> None:
        self._connection = connection
        self.backend = backend

    def _sql(self, sql: str) -> str:
        return sql.replace("?", "%s") if self.backend == "postgresql" else sql

    def all(self, sql: str, params: Sequence[Any] = ()) -> list[tuple[Any, ...]]:
        cursor = self._connection.execute(self._sql(sql), tuple(params))
        return [tuple(row) for row in cursor.fetchall()]

    def one(self, sql: str, params: Sequence[Any] = ()) -> tuple[Any, ...] | None:
        cursor = self._connection.execute(self._sql(sql), tuple(params))
        row = cursor.fetchone()
        return None if row is None else tuple(row)

    def json(self, value: Any) -> Any:
        """A JSON column's value as Python data (TEXT on SQLite, already decoded jsonb on PostgreSQL).

        Text that does not decode (or nests too deeply for Python) comes back as the text itself.
        """
        if self.backend == "postgresql" or not isinstance(value, (str, bytes)):
            return value
        try:
            return json.loads(value)
        except (ValueError, RecursionError):
            return value


class ReadOnlyDatabase:
    """A pool of read-only connections to one runtime database (``sqlite:`` or ``postgresql:`` URL)."""

    def __init__(self, url: str, *, pool_size: int = 4, timeout: float = 10.0) -> None:
        self.url = mask_url(url)
        self._secret = _password(url)
        self._raw_url = url
        self._timeout = timeout
        scheme = url.split(":", 1)[0].lower()
        if scheme == "sqlite":
            self.backend = "sqlite"
            try:
                self._path = Path(sqlite_path(url)).resolve()
            except ValueError as exc:
                raise DashboardDatabaseError(str(exc)) from None
            if not self._path.is_file():
                raise DashboardDatabaseError(f"{self.url}: no database file at {self._path}")
        elif scheme in ("postgresql", "postgres"):
            self.backend = "postgresql"
        else:
            raise DashboardDatabaseError(
                f"{self.url}: unknown database URL scheme; use sqlite:///path.db or postgresql://user@host/dbname")
        self._idle: queue.LifoQueue[Any] = queue.LifoQueue()
        self._slots = threading.BoundedSemaphore(pool_size)
        self._lock = threading.Lock()
        self._closed = False
        # Fail at start, not on the first page, when the database cannot be opened.
        with self.read() as reader:
            reader.one("SELECT 1")

    def _scrub(self, text: str) -> str:
        text = text.replace(self._raw_url, self.url)
        if self._secret:
            text = text.replace(self._secret, "***")
        return text

    def _error(self, what: str, exc: BaseException) -> DashboardDatabaseError:
        return DashboardDatabaseError(self._scrub(f"{self.url}: {what}: {exc}"))

    def _connect(self) -> Any:
        if self.backend == "sqlite":
            uri = "file:" + quote(str(self._path)) + "?mode=ro"
            connection = sqlite3.connect(uri, uri=True, timeout=self._timeout, check_same_thread=False,
                                         isolation_level=None)
            connection.execute("PRAGMA query_only = ON")
            return connection
        try:
            import psycopg
        except ImportError:
            raise DashboardDatabaseError(
                f"{self.url}: PostgreSQL needs psycopg 3 (pip install 'psycopg[binary]')") from None
        session = psycopg.connect(self._raw_url, autocommit=True, connect_timeout=int(self._timeout))
        session.execute("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY")
        session.execute("SET default_transaction_read_only = on")
        session.autocommit = False
        session.read_only = True
        return session

    @contextmanager
    def read(self) -> Iterator[Reader]:
        """Borrow a connection for one read-only transaction."""
        if self._closed:
            raise DashboardDatabaseError(f"{self.url}: the dashboard's database pool is closed")
        if not self._slots.acquire(timeout=self._timeout):
            raise DashboardDatabaseError(f"{self.url}: every connection stayed busy for {self._timeout:g}s")
        connection = None
        healthy = True
        try:
            try:
                connection = self._idle.get_nowait()
            except queue.Empty:
                try:
                    connection = self._connect()
                except DashboardDatabaseError:
                    raise
                except Exception as exc:
                    raise self._error("cannot open the database", exc) from None
            try:
                if self.backend == "sqlite":
                    connection.execute("BEGIN")
                yield Reader(connection, self.backend)
            except (sqlite3.Error, _pg_errors()) as exc:
                healthy = False
                raise self._error("reading failed", exc) from None
            finally:
                if connection is not None:
                    try:
                        connection.rollback() if self.backend == "postgresql" else connection.execute("ROLLBACK")
                    except Exception:
                        healthy = False
        finally:
            if connection is not None:
                if healthy and not self._closed:
                    self._idle.put(connection)
                else:
                    _close_quietly(connection)
            self._slots.release()

    def close(self) -> None:
        self._closed = True
        while True:
            try:
                _close_quietly(self._idle.get_nowait())
            except queue.Empty:
                return


def _pg_errors() -> type[BaseException]:
    try:
        import psycopg
    except ImportError:
        return sqlite3.Error
    return psycopg.Error


def _close_quietly(connection: Any) -> None:
    try:
        connection.close()
    except Exception:
        pass
