"""The SQLite storage backend: the standard library's sqlite3, WAL mode.

The embedded default. One connection per runtime; ``transaction()`` opens
with ``BEGIN IMMEDIATE`` so the write lock is taken up front, and waits up to
``busy_timeout`` for another writer before failing with a clear error.
"""

from __future__ import annotations

import json
import sqlite3
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from typing import Any

from tavelin.runtime.storage.base import SCHEMA_VERSION, Storage, StorageError

SCHEMA = """
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS versions (
    version TEXT PRIMARY KEY, document TEXT NOT NULL, definition_hash TEXT NOT NULL,
    source_hash TEXT NOT NULL, identity_hash TEXT NOT NULL, installed_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS ledger (
    sequence INTEGER PRIMARY KEY, event_id TEXT NOT NULL UNIQUE, source TEXT NOT NULL,
    event_type TEXT NOT NULL, timestamp TEXT NOT NULL, body TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS ledger_by_time ON ledger (timestamp, sequence);
CREATE TABLE IF NOT EXISTS rejects (
    id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL, raw TEXT NOT NULL, reason TEXT NOT NULL,
    handler TEXT, field TEXT, position INTEGER, batch TEXT NOT NULL, created_at TEXT NOT NULL,
    digest TEXT NOT NULL UNIQUE);
CREATE INDEX IF NOT EXISTS rejects_by_source ON rejects (source);
CREATE TABLE IF NOT EXISTS identities (
    entity_type TEXT NOT NULL, hint TEXT NOT NULL, entity_id TEXT NOT NULL,
    PRIMARY KEY (entity_type, hint)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS identities_by_entity ON identities (entity_id);
CREATE TABLE IF NOT EXISTS routes (
    entity_id TEXT NOT NULL, sequence INTEGER NOT NULL, entity_type TEXT NOT NULL,
    PRIMARY KEY (entity_id, sequence)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS entities (
    entity_id TEXT PRIMARY KEY, entity_type TEXT NOT NULL, state TEXT NOT NULL, properties TEXT NOT NULL,
    last_event_time TEXT, state_entered_time TEXT, created_time TEXT, updated_sequence INTEGER);
CREATE INDEX IF NOT EXISTS entities_by_type_state ON entities (entity_type, state, entity_id);
CREATE INDEX IF NOT EXISTS entities_by_state_age ON entities (entity_type, state, state_entered_time);
CREATE TABLE IF NOT EXISTS history (
    id INTEGER PRIMARY KEY AUTOINCREMENT, generation INTEGER NOT NULL, version TEXT NOT NULL,
    entity_id TEXT NOT NULL, entity_type TEXT NOT NULL, state TEXT NOT NULL, properties TEXT NOT NULL,
    relationships TEXT NOT NULL, last_event_time TEXT, state_entered_time TEXT, created_time TEXT,
    cause TEXT NOT NULL, event_id TEXT, as_of TEXT);
CREATE INDEX IF NOT EXISTS history_by_entity ON history (entity_id, generation, id);
CREATE TABLE IF NOT EXISTS relationships (
    entity_id TEXT NOT NULL, relationship_type TEXT NOT NULL, target_entity_id TEXT NOT NULL,
    properties TEXT NOT NULL, event_id TEXT,
    PRIMARY KEY (entity_id, relationship_type, target_entity_id)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS relationships_by_target ON relationships (target_entity_id);
CREATE TABLE IF NOT EXISTS failures (
    id INTEGER PRIMARY KEY AUTOINCREMENT, entity_id TEXT NOT NULL, entity_type TEXT NOT NULL,
    error TEXT NOT NULL, cause TEXT NOT NULL, event_id TEXT, as_of TEXT, created_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS failures_by_entity ON failures (entity_id);
CREATE TABLE IF NOT EXISTS checkpoints (name TEXT PRIMARY KEY, position TEXT NOT NULL, updated_at TEXT NOT NULL);
"""


class SQLiteStorage(Storage):
    """A SQLite database file (or ``:memory:``)."""

    backend = "sqlite"

    def __init__(self, path: str, url: str, *, busy_timeout: float = 5.0) -> None:
        self.path = path
        self.url = url
        try:
            self._db = sqlite3.connect(path, isolation_level=None, check_same_thread=False, timeout=busy_timeout)
        except sqlite3.Error as exc:
            raise self._error("cannot open the database", exc) from exc
        with self._guard("cannot set up the schema"):
            self._db.execute("PRAGMA journal_mode=WAL")
            self._db.execute("PRAGMA synchronous=NORMAL")
            self._db.execute("PRAGMA cache_size=-65536")     # 64 MiB: index pages of big batches
            self._db.execute("PRAGMA wal_autocheckpoint=8192")   # checkpoint every 32 MiB of WAL, not 4
            self._db.executescript(SCHEMA)
            self._db.execute("INSERT OR IGNORE INTO meta (key, value) VALUES ('schema_version', ?)",
                             (SCHEMA_VERSION,))


    def _error(self, what: str, exc: BaseException) -> StorageError:
        return StorageError(f"SQLite database {self.url}: {what}: {exc}")

    @contextmanager
    def _guard(self, what: str) -> Iterator[None]:
        try:
            yield
        except sqlite3.Error as exc:
            raise self._error(what, exc) from exc

    def close(self) -> None:
        self._db.close()

    @contextmanager
    def _outer_transaction(self) -> Iterator[None]:
        with self._guard("cannot start a transaction"):
            self._db.execute("BEGIN IMMEDIATE")
        try:
            yield
        except BaseException:
            try:
                self._db.execute("ROLLBACK")
            except sqlite3.Error:
                pass            # the transaction is gone already (the database failed)
            raise
        try:
            self._db.execute("COMMIT")
        except sqlite3.Error as exc:
            try:
                self._db.execute("ROLLBACK")
            except sqlite3.Error:
                pass
            raise self._error("cannot commit", exc) from exc


    def _execute(self, sql: str, params: Sequence[Any] = ()) -> None:
        with self._guard("write failed"):
            self._db.execute(sql, params)

    def _executemany(self, sql: str, rows: Sequence[Sequence[Any]]) -> None:
        if rows:
            with self._guard("write failed"):
                self._db.executemany(sql, rows)

    def _query(self, sql: str, params: Sequence[Any] = ()) -> list[tuple[Any, ...]]:
        with self._guard("read failed"):
            return self._db.execute(sql, params).fetchall()

    def _stream(self, sql: str, params: Sequence[Any] = (), chunk: int = 5000) -> Iterator[list[tuple[Any, ...]]]:
        with self._guard("read failed"):
            cursor = self._db.execute(sql, params)
        try:
            while True:
                with self._guard("read failed"):
                    rows = cursor.fetchmany(chunk)
                if not rows:
                    return
                yield rows
        finally:
            cursor.close()

    def _in_list(self, column: str, values: Sequence[Any]) -> tuple[str, list[Any]]:
        return f"{column} IN (SELECT value FROM json_each(?))", [json.dumps(list(values))]

    def _bulk_insert(self, table: str, columns: Sequence[str], rows: Sequence[Sequence[Any]],
                     json_columns: Sequence[str] = ()) -> None:
        if rows:
            marks = ", ".join("?" * len(columns))
            with self._guard(f"cannot write to {table}"):
                self._db.executemany(f"INSERT INTO {table} ({', '.join(columns)}) VALUES ({marks})", rows)
