"""The PostgreSQL storage backend, through psycopg 3.

JSON columns are ``jsonb``; plain inserts of many rows go through ``COPY``.
Every writing transaction takes one advisory lock first, so two runtimes on
one database take turns instead of interleaving their sequence numbers.
psycopg is imported by ``open_postgres`` only, so SQLite users never need it.
"""

from __future__ import annotations

import itertools
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from typing import Any

from tavelin.runtime.storage.base import SCHEMA_VERSION, Storage, StorageError

# Any fixed number: the key of the advisory lock that serializes writers.
WRITE_LOCK = 7_305_114_233

SCHEMA = """
CREATE TABLE IF NOT EXISTS meta (key text PRIMARY KEY, value text NOT NULL);
CREATE TABLE IF NOT EXISTS versions (
    version text PRIMARY KEY, document jsonb NOT NULL, definition_hash text NOT NULL,
    source_hash text NOT NULL, identity_hash text NOT NULL, installed_at text NOT NULL);
CREATE TABLE IF NOT EXISTS ledger (
    sequence bigint PRIMARY KEY, event_id text NOT NULL UNIQUE, source text NOT NULL,
    event_type text NOT NULL, timestamp text NOT NULL, body jsonb NOT NULL);
CREATE INDEX IF NOT EXISTS ledger_by_time ON ledger (timestamp, sequence);
CREATE TABLE IF NOT EXISTS rejects (
    id bigserial PRIMARY KEY, source text NOT NULL, raw text NOT NULL, reason text NOT NULL,
    handler text, field text, position bigint, batch text NOT NULL, created_at text NOT NULL,
    digest text NOT NULL UNIQUE);
CREATE INDEX IF NOT EXISTS rejects_by_source ON rejects (source);
CREATE TABLE IF NOT EXISTS identities (
    entity_type text NOT NULL, hint text NOT NULL, entity_id text NOT NULL, PRIMARY KEY (entity_type, hint));
CREATE INDEX IF NOT EXISTS identities_by_entity ON identities (entity_id);
CREATE TABLE IF NOT EXISTS routes (
    entity_id text NOT NULL, sequence bigint NOT NULL, entity_type text NOT NULL, PRIMARY KEY (entity_id, sequence));
CREATE TABLE IF NOT EXISTS entities (
    entity_id text PRIMARY KEY, entity_type text NOT NULL, state text NOT NULL, properties jsonb NOT NULL,
    last_event_time text, state_entered_time text, created_time text, updated_sequence bigint);
CREATE INDEX IF NOT EXISTS entities_by_type_state ON entities (entity_type, state, entity_id);
CREATE INDEX IF NOT EXISTS entities_by_state_age ON entities (entity_type, state, state_entered_time);
CREATE TABLE IF NOT EXISTS history (
    id bigserial PRIMARY KEY, generation integer NOT NULL, version text NOT NULL,
    entity_id text NOT NULL, entity_type text NOT NULL, state text NOT NULL, properties jsonb NOT NULL,
    relationships jsonb NOT NULL, last_event_time text, state_entered_time text, created_time text,
    cause text NOT NULL, event_id text, as_of text);
CREATE INDEX IF NOT EXISTS history_by_entity ON history (entity_id, generation, id);
CREATE TABLE IF NOT EXISTS relationships (
    entity_id text NOT NULL, relationship_type text NOT NULL, target_entity_id text NOT NULL,
    properties jsonb NOT NULL, event_id text, PRIMARY KEY (entity_id, relationship_type, target_entity_id));
CREATE INDEX IF NOT EXISTS relationships_by_target ON relationships (target_entity_id);
CREATE TABLE IF NOT EXISTS failures (
    id bigserial PRIMARY KEY, entity_id text NOT NULL, entity_type text NOT NULL,
    error text NOT NULL, cause text NOT NULL, event_id text, as_of text, created_at text NOT NULL);
CREATE INDEX IF NOT EXISTS failures_by_entity ON failures (entity_id);
CREATE TABLE IF NOT EXISTS checkpoints (name text PRIMARY KEY, position text NOT NULL, updated_at text NOT NULL);
"""

_cursor_names = itertools.count(1)


class PostgresStorage(Storage):
    """A PostgreSQL database reached through a libpq connection string."""

    backend = "postgresql"
    stores_nul = False
    P = "%s"
    J = "%s::jsonb"

    def __init__(self, conninfo: str, url: str) -> None:
        import psycopg

        self._psycopg = psycopg
        self.url = url
        self._tx: Any = None
        try:
            self._conn = psycopg.connect(conninfo, autocommit=True)
        except psycopg.Error as exc:
            raise self._error("cannot connect", exc) from None
        with self._guard("cannot set up the schema"), self._conn.transaction():
            self._conn.execute("SELECT pg_advisory_xact_lock(%s)", (WRITE_LOCK,))
            self._conn.execute(SCHEMA)
            self._conn.execute("INSERT INTO meta (key, value) VALUES ('schema_version', %s) ON CONFLICT DO NOTHING",
                               (SCHEMA_VERSION,))

    def _error(self, what: str, exc: BaseException) -> StorageError:
        # psycopg's messages never carry the password; the URL shown is masked.
        detail = str(exc).strip() or type(exc).__name__
        return StorageError(f"PostgreSQL database {self.url}: {what}: {detail}")

    @contextmanager
    def _guard(self, what: str) -> Iterator[None]:
        try:
            yield
        except self._psycopg.Error as exc:
            raise self._error(what, exc) from exc

    def close(self) -> None:
        self._conn.close()

    @contextmanager
    def _outer_transaction(self) -> Iterator[None]:
        with self._guard("transaction failed"), self._conn.transaction():
            self._conn.execute("SELECT pg_advisory_xact_lock(%s)", (WRITE_LOCK,))
            yield

    def _execute(self, sql: str, params: Sequence[Any] = ()) -> None:
        with self._guard("write failed"):
            self._conn.execute(sql, params)

    def _executemany(self, sql: str, rows: Sequence[Sequence[Any]]) -> None:
        if rows:
            with self._guard("write failed"), self._conn.cursor() as cur:
                cur.executemany(sql, rows)

    def _query(self, sql: str, params: Sequence[Any] = ()) -> list[tuple[Any, ...]]:
        with self._guard("read failed"), self._conn.cursor() as cur:
            cur.execute(sql, params)
            return cur.fetchall()

    def _stream(self, sql: str, params: Sequence[Any] = (), chunk: int = 5000) -> Iterator[list[tuple[Any, ...]]]:
        # A server-side cursor lives inside a transaction (a savepoint when one is open).
        with self._guard("read failed"), self._conn.transaction(), \
                self._conn.cursor(name=f"tavelin_stream_{next(_cursor_names)}") as cur:
            cur.itersize = chunk
            cur.execute(sql, params)
            while rows := cur.fetchmany(chunk):
                yield rows

    def _in_list(self, column: str, values: Sequence[Any]) -> tuple[str, list[Any]]:
        return f"{column} = ANY(%s)", [list(values)]

    def _bulk_insert(self, table: str, columns: Sequence[str], rows: Sequence[Sequence[Any]],
                     json_columns: Sequence[str] = ()) -> None:
        if not rows:
            return
        with self._guard(f"cannot write to {table}"), self._conn.cursor() as cur, \
                cur.copy(f"COPY {table} ({', '.join(columns)}) FROM STDIN") as copy:
            for row in rows:
                copy.write_row(row)
