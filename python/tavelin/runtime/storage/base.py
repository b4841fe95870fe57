"""The storage interface shared by the runtime, the dashboard and a partitioned
runtime, and its SQL implementation common to SQLite and PostgreSQL.

Tables (docs/runtime.md has the columns and indexes): meta, versions, ledger,
rejects, identities, routes, entities, history, relationships, failures,
checkpoints. JSON columns hold compact JSON text (SQLite) or jsonb
(PostgreSQL); read methods return parsed Python values either way.

A backend subclass supplies the connection, the DDL, the placeholder style and
the few statements whose syntax differs. Every database error leaves a method
as ``StorageError`` naming the database by its masked URL.
"""

from __future__ import annotations

import hashlib
import json
import math
from abc import ABC, abstractmethod
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from json.encoder import c_make_encoder, encode_basestring  # type: ignore[attr-defined]
from typing import Any

SCHEMA_VERSION = "1"

# Row shapes (tuples, in column order) that the write methods take.
LedgerInsert = tuple[int, str, str, str, str, str]           # sequence, event_id, source, event_type, timestamp, body
RejectInsert = tuple[str, str, str, "str | None", "str | None", "int | None", str, str]
#              source, raw, reason, handler, field, position, batch, created_at
EntityUpsert = tuple[str, str, str, str, "str | None", "str | None", "str | None", "int | None"]
#              entity_id, entity_type, state, properties, last_event_time, state_entered_time, created_time,
#              updated_sequence
HistoryInsert = tuple[int, str, str, str, str, str, str, "str | None", "str | None", "str | None", str,
                      "str | None", "str | None"]
#              generation, version, entity_id, entity_type, state, properties, relationships, last_event_time,
#              state_entered_time, created_time, cause, event_id, as_of
RelationshipUpsert = tuple[str, str, str, str, "str | None"]  # entity_id, type, target, properties, event_id
FailureInsert = tuple[str, str, str, str, "str | None", "str | None", str]
#              entity_id, entity_type, error, cause, event_id, as_of, created_at
RouteInsert = tuple[str, int, str]                            # entity_id, sequence, entity_type

TABLES = ("ledger", "rejects", "identities", "routes", "entities", "history", "relationships", "failures")
ENTITY_COLUMNS = "entity_id, entity_type, state, properties, last_event_time, state_entered_time, created_time"
HISTORY_COLUMNS = ("id, generation, version, entity_id, entity_type, state, properties, relationships,"
                   " last_event_time, state_entered_time, created_time, cause, event_id, as_of")


def _reject_digest(source: str, raw: str, reason: str) -> str:
    text = "\0".join((source, raw, reason)).encode("utf-8", "surrogatepass")
    return hashlib.sha256(text).hexdigest()


class StorageError(RuntimeError):
    """A database failed (locked, full, gone, ...); the message names the database."""


def dumps(value: Any) -> str:
    """Compact JSON text as stored in JSON columns."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def finite_json(value: Any) -> Any:
    """The value with NaN and the infinities replaced by None (JSON has no such numbers)."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: finite_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite_json(v) for v in value]
    return value


_encode = c_make_encoder(None, None, encode_basestring, None, ":", ",", False, False, False) \
    if c_make_encoder is not None else None


def fast_dumps(value: Any) -> str:
    """``dumps`` for the hot path: the C encoder made once, not per call. Values
    are plain JSON data (str keys); NaN and the infinities are written as null."""
    if _encode is None:
        return dumps(finite_json(value))
    try:
        return "".join(_encode(value, 0))
    except ValueError:          # a non-finite float
        return "".join(_encode(finite_json(value), 0))


def loads(value: Any) -> Any:
    """A JSON column's value: text on SQLite, already parsed on PostgreSQL."""
    return json.loads(value) if isinstance(value, (str, bytes)) else value


class Storage(ABC):
    """One database holding a runtime's durable state.

    Not thread-safe: one thread at a time per object (the runtime serializes
    its calls). Writes belong inside ``transaction()``.
    """

    backend: str = ""
    url: str = ""            # masked: never holds a password
    stores_nul = True        # can JSON columns hold the escape \u0000 (jsonb cannot)

    # -- connection ---------------------------------------------------------
    @abstractmethod
    def close(self) -> None: ...

    _depth = 0               # transaction() nesting: 0 outside any transaction

    @contextmanager
    def transaction(self) -> Iterator[None]:
        """One atomic unit of work holding the write lock; nested uses join the outer one."""
        if self._depth:
            self._depth += 1
            try:
                yield
            finally:
                self._depth -= 1
            return
        self._depth = 1
        try:
            with self._outer_transaction():
                yield
        finally:
            self._depth = 0

    @property
    def in_transaction(self) -> bool:
        return self._depth > 0

    @abstractmethod
    @contextmanager
    def _outer_transaction(self) -> Iterator[None]:
        """Begin, take the write lock, and commit when the body ends (roll back on an exception)."""
        yield

    # -- statement helpers supplied by the backend ----------------------------
    @abstractmethod
    def _execute(self, sql: str, params: Sequence[Any] = ()) -> None: ...

    @abstractmethod
    def _executemany(self, sql: str, rows: Sequence[Sequence[Any]]) -> None: ...

    @abstractmethod
    def _query(self, sql: str, params: Sequence[Any] = ()) -> list[tuple[Any, ...]]: ...

    @abstractmethod
    def _stream(self, sql: str, params: Sequence[Any] = (), chunk: int = 5000) -> Iterator[list[tuple[Any, ...]]]:
        """Rows of a query in chunks, without holding them all in memory."""
        yield []

    @abstractmethod
    def _in_list(self, column: str, values: Sequence[Any]) -> tuple[str, list[Any]]:
        """A ``column IN (...)`` condition over many values and its parameters."""

    @abstractmethod
    def _bulk_insert(self, table: str, columns: Sequence[str], rows: Sequence[Sequence[Any]],
                     json_columns: Sequence[str] = ()) -> None:
        """Plain inserts of many rows (COPY on PostgreSQL)."""

    P = "?"     # placeholder
    J = "?"     # placeholder of a JSON column

    def _sql(self, text: str) -> str:
        """``?`` placeholders and ``?J`` JSON placeholders in the backend's style."""
        return text.replace("?J", self.J).replace("?", self.P)

    # -- meta and checkpoints ---------------------------------------------------
    def get_meta(self, key: str) -> str | None:
        rows = self._query(self._sql("SELECT value FROM meta WHERE key = ?"), (key,))
        return None if not rows else str(rows[0][0])

    def set_meta(self, key: str, value: str | None) -> None:
        if value is None:
            self._execute(self._sql("DELETE FROM meta WHERE key = ?"), (key,))
        else:
            self._execute(self._sql("INSERT INTO meta (key, value) VALUES (?, ?)"
                                    " ON CONFLICT (key) DO UPDATE SET value = excluded.value"), (key, value))

    def get_checkpoint(self, name: str) -> str | None:
        rows = self._query(self._sql("SELECT position FROM checkpoints WHERE name = ?"), (name,))
        return None if not rows else str(rows[0][0])

    def set_checkpoint(self, name: str, position: str, updated_at: str) -> None:
        self._execute(self._sql(
            "INSERT INTO checkpoints (name, position, updated_at) VALUES (?, ?, ?) ON CONFLICT (name)"
            " DO UPDATE SET position = excluded.position, updated_at = excluded.updated_at"),
            (name, position, updated_at))

    def checkpoints(self) -> dict[str, str]:
        return {str(n): str(p) for n, p in self._query("SELECT name, position FROM checkpoints ORDER BY name")}

    # -- definitions versions ---------------------------------------------------
    def save_version(self, version: str, document: dict[str, Any], hashes: dict[str, str],
                     installed_at: str) -> None:
        self._execute(self._sql(
            "INSERT INTO versions (version, document, definition_hash, source_hash, identity_hash, installed_at)"
            " VALUES (?, ?J, ?, ?, ?, ?) ON CONFLICT (version) DO UPDATE SET document = excluded.document,"
            " definition_hash = excluded.definition_hash, source_hash = excluded.source_hash,"
            " identity_hash = excluded.identity_hash, installed_at = excluded.installed_at"),
            (version, dumps(document), hashes["definition_hash"], hashes["source_hash"], hashes["identity_hash"],
             installed_at))

    def load_version(self, version: str) -> tuple[dict[str, Any], dict[str, str]] | None:
        rows = self._query(self._sql("SELECT document, definition_hash, source_hash, identity_hash FROM versions"
                                     " WHERE version = ?"), (version,))
        if not rows:
            return None
        document, definition_hash, source_hash, identity_hash = rows[0]
        return loads(document), {"definition_hash": definition_hash, "source_hash": source_hash,
                                 "identity_hash": identity_hash}

    # -- ledger -------------------------------------------------------------------
    def existing_event_ids(self, event_ids: Sequence[str]) -> set[str]:
        if not event_ids:
            return set()
        condition, params = self._in_list("event_id", event_ids)
        return {str(r[0]) for r in self._query(f"SELECT event_id FROM ledger WHERE {condition}", params)}

    def next_sequence(self) -> int:
        return int(self._query("SELECT COALESCE(MAX(sequence), 0) + 1 FROM ledger")[0][0])

    def insert_ledger(self, rows: Sequence[LedgerInsert]) -> None:
        self._bulk_insert("ledger", ("sequence", "event_id", "source", "event_type", "timestamp", "body"), rows,
                          json_columns=("body",))

    def ledger_count(self) -> int:
        return int(self._query("SELECT COUNT(*) FROM ledger")[0][0])

    @staticmethod
    def _ledger_dict(sequence: Any, body: Any) -> dict[str, Any]:
        row: dict[str, Any] = loads(body)
        row["sequence"] = int(sequence)
        return row

    def ledger_chunks(self, order: str = "time", chunk: int = 5000) -> Iterator[list[dict[str, Any]]]:
        """Every ledger row (the core's row plus ``sequence``), by event time (ties by
        sequence) or by sequence, in chunks."""
        by = "timestamp, sequence" if order == "time" else "sequence"
        for rows in self._stream(f"SELECT sequence, body FROM ledger ORDER BY {by}", (), chunk):
            yield [self._ledger_dict(s, b) for s, b in rows]

    def ledger_rows_of(self, entity_ids: Sequence[str]) -> dict[str, list[dict[str, Any]]]:
        """The ledger rows routed to each entity, in event-time order."""
        out: dict[str, list[dict[str, Any]]] = {e: [] for e in entity_ids}
        if not entity_ids:
            return out
        condition, params = self._in_list("r.entity_id", entity_ids)
        for entity_id, sequence, body in self._query(
                "SELECT r.entity_id, l.sequence, l.body FROM routes r JOIN ledger l ON l.sequence = r.sequence"
                f" WHERE {condition} ORDER BY r.entity_id, l.timestamp, l.sequence", params):
            out[str(entity_id)].append(self._ledger_dict(sequence, body))
        return out

    def rewrite_ledger(self, updates: Sequence[tuple[int, dict[str, Any]]], drop: Sequence[int]) -> None:
        """Replace rows by their re-normalized form and delete the sequences in ``drop``.
        Identifiers may move between rows, so changed rows first get a placeholder id."""
        if drop:
            self._executemany(self._sql("DELETE FROM routes WHERE sequence = ?"), [(s,) for s in drop])
            self._executemany(self._sql("DELETE FROM ledger WHERE sequence = ?"), [(s,) for s in drop])
        self._executemany(self._sql("UPDATE ledger SET event_id = ? WHERE sequence = ?"),
                          [(f"~{s}", s) for s, _ in updates])
        self._executemany(self._sql(
            "UPDATE ledger SET event_id = ?, event_type = ?, timestamp = ?, body = ?J WHERE sequence = ?"),
            [(row["event_id"], row["event_type"], row["timestamp"], dumps(row), s) for s, row in updates])

    # -- rejects --------------------------------------------------------------------
    def insert_rejects(self, rows: Sequence[RejectInsert]) -> None:
        """Store rejects; one already stored (same source, raw text and reason) is not stored again."""
        self._executemany(self._sql(
            "INSERT INTO rejects (source, raw, reason, handler, field, position, batch, created_at, digest)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (digest) DO NOTHING"),
            [(*row[:1], row[1].replace("\x00", "\\u0000"), *row[2:], _reject_digest(row[0], row[1], row[2]))
             for row in rows])

    def rejects(self) -> list[tuple[int, str, str]]:
        """(id, source, raw) of every reject, oldest first."""
        return [(int(i), str(s), str(r)) for i, s, r in self._query("SELECT id, source, raw FROM rejects ORDER BY id")]

    def delete_rejects(self, ids: Sequence[int]) -> None:
        self._executemany(self._sql("DELETE FROM rejects WHERE id = ?"), [(i,) for i in ids])

    # -- identities -------------------------------------------------------------------
    def find_identities(self, pairs: Sequence[tuple[str, str]]) -> dict[tuple[str, str], str]:
        found: dict[tuple[str, str], str] = {}
        if not pairs:
            return found
        by_type: dict[str, list[str]] = {}
        for entity_type, hint in pairs:
            by_type.setdefault(entity_type, []).append(hint)
        for entity_type, hints in by_type.items():
            condition, params = self._in_list("hint", hints)
            for hint, entity_id in self._query(self._sql(
                    f"SELECT hint, entity_id FROM identities WHERE entity_type = ? AND {condition}"),
                    [entity_type, *params]):
                found[(entity_type, str(hint))] = str(entity_id)
        return found

    def add_identities(self, triples: Sequence[tuple[str, str, str]]) -> None:
        self._executemany(self._sql(
            "INSERT INTO identities (entity_type, hint, entity_id) VALUES (?, ?, ?)"
            " ON CONFLICT (entity_type, hint) DO UPDATE SET entity_id = excluded.entity_id"), triples)

    def identities_of(self, entity_id: str) -> list[tuple[str, str]]:
        return [(str(t), str(h)) for t, h in self._query(self._sql(
            "SELECT entity_type, hint FROM identities WHERE entity_id = ? ORDER BY entity_type, hint"), (entity_id,))]

    def repoint_identities(self, from_id: str, into_id: str) -> None:
        self._execute(self._sql("UPDATE identities SET entity_id = ? WHERE entity_id = ?"), (into_id, from_id))

    def identity_chunks(self, chunk: int = 20000) -> Iterator[list[tuple[str, str, str]]]:
        for rows in self._stream("SELECT entity_type, hint, entity_id FROM identities ORDER BY entity_type, hint",
                                 (), chunk):
            yield [(str(a), str(b), str(c)) for a, b, c in rows]

    # -- routes -----------------------------------------------------------------------------
    def insert_routes(self, rows: Sequence[RouteInsert]) -> None:
        self._bulk_insert("routes", ("entity_id", "sequence", "entity_type"), rows)

    def repoint_routes(self, from_id: str, into_id: str) -> None:
        self._execute(self._sql(
            "INSERT INTO routes (entity_id, sequence, entity_type) SELECT ?, sequence, entity_type FROM routes"
            " WHERE entity_id = ? ON CONFLICT DO NOTHING"), (into_id, from_id))
        self._execute(self._sql("DELETE FROM routes WHERE entity_id = ?"), (from_id,))

    # -- entities ------------------------------------------------------------------------------
    def upsert_entities(self, rows: Sequence[EntityUpsert]) -> None:
        self._executemany(self._sql(
            f"INSERT INTO entities ({ENTITY_COLUMNS}, updated_sequence) VALUES (?, ?, ?, ?J, ?, ?, ?, ?)"
            " ON CONFLICT (entity_id) DO UPDATE SET entity_type = excluded.entity_type, state = excluded.state,"
            " properties = excluded.properties, last_event_time = excluded.last_event_time,"
            " state_entered_time = excluded.state_entered_time, created_time = excluded.created_time,"
            " updated_sequence = excluded.updated_sequence"), rows)

    def delete_entities(self, entity_ids: Sequence[str]) -> None:
        self._executemany(self._sql("DELETE FROM entities WHERE entity_id = ?"), [(e,) for e in entity_ids])
        self._executemany(self._sql("DELETE FROM relationships WHERE entity_id = ?"), [(e,) for e in entity_ids])

    @staticmethod
    def _entity_dict(r: Sequence[Any]) -> dict[str, Any]:
        return {"entity_id": r[0], "entity_type": r[1], "state": r[2], "properties": loads(r[3]),
                "last_event_time": r[4], "state_entered_time": r[5], "created_time": r[6]}

    def get_entity(self, entity_id: str) -> dict[str, Any] | None:
        rows = self._query(self._sql(f"SELECT {ENTITY_COLUMNS} FROM entities WHERE entity_id = ?"), (entity_id,))
        return self._entity_dict(rows[0]) if rows else None

    def entity_chunks(self, entity_type: str | None = None, state: str | None = None,
                      chunk: int = 5000) -> Iterator[list[dict[str, Any]]]:
        """Stored entities ordered by id, in the form ``load_entities`` takes (no relationships)."""
        where, params = [], []
        if entity_type is not None:
            where.append("entity_type = ?")
            params.append(entity_type)
        if state is not None:
            where.append("state = ?")
            params.append(state)
        clause = (" WHERE " + " AND ".join(where)) if where else ""
        for rows in self._stream(self._sql(f"SELECT {ENTITY_COLUMNS} FROM entities{clause} ORDER BY entity_id"),
                                 params, chunk):
            yield [self._entity_dict(r) for r in rows]

    def entity_page(self, entity_type: str | None, state: str | None, after: str | None,
                    limit: int) -> list[dict[str, Any]]:
        """Up to ``limit`` stored entities with ids after ``after``, ordered by id (keyset paging,
        so no cursor stays open between pages)."""
        where: list[str] = []
        params: list[Any] = []
        for column, value in (("entity_type", entity_type), ("state", state), ("entity_id >", after)):
            if value is not None:
                where.append(f"{column} ?" if column.endswith(">") else f"{column} = ?")
                params.append(value)
        clause = (" WHERE " + " AND ".join(where)) if where else ""
        rows = self._query(self._sql(f"SELECT {ENTITY_COLUMNS} FROM entities{clause} ORDER BY entity_id LIMIT ?"),
                           [*params, limit])
        return [self._entity_dict(r) for r in rows]

    # -- history ------------------------------------------------------------------------------------
    def insert_history(self, rows: Sequence[HistoryInsert]) -> None:
        self._bulk_insert("history", ("generation", "version", "entity_id", "entity_type", "state", "properties",
                                      "relationships", "last_event_time", "state_entered_time", "created_time",
                                      "cause", "event_id", "as_of"), rows,
                          json_columns=("properties", "relationships"))

    def history_of(self, entity_id: str, generation: int) -> list[dict[str, Any]]:
        rows = self._query(self._sql(f"SELECT {HISTORY_COLUMNS} FROM history WHERE entity_id = ? AND generation = ?"
                                     " ORDER BY id"), (entity_id, generation))
        return [{"entity_id": r[3], "entity_type": r[4], "state": r[5], "properties": loads(r[6]),
                 "relationships": loads(r[7]), "last_event_time": r[8], "state_entered_time": r[9],
                 "created_time": r[10], "sequence": int(r[0]), "generation": int(r[1]), "version": r[2],
                 "cause": r[11], "event_id": r[12], "as_of": r[13]} for r in rows]

    def delete_history(self, entity_ids: Sequence[str], generation: int) -> None:
        self._executemany(self._sql("DELETE FROM history WHERE entity_id = ? AND generation = ?"),
                          [(e, generation) for e in entity_ids])

    # -- relationships ----------------------------------------------------------------------------------
    def upsert_relationships(self, rows: Sequence[RelationshipUpsert]) -> None:
        self._executemany(self._sql(
            "INSERT INTO relationships (entity_id, relationship_type, target_entity_id, properties, event_id)"
            " VALUES (?, ?, ?, ?J, ?) ON CONFLICT (entity_id, relationship_type, target_entity_id)"
            " DO UPDATE SET properties = excluded.properties, event_id = excluded.event_id"), rows)

    def relationships_of(self, entity_ids: Sequence[str]) -> dict[str, list[dict[str, Any]]]:
        out: dict[str, list[dict[str, Any]]] = {e: [] for e in entity_ids}
        if not entity_ids:
            return out
        condition, params = self._in_list("entity_id", entity_ids)
        for entity_id, rel_type, target, props in self._query(
                "SELECT entity_id, relationship_type, target_entity_id, properties FROM relationships"
                f" WHERE {condition} ORDER BY entity_id, relationship_type, target_entity_id", params):
            out[str(entity_id)].append({"relationship_type": rel_type, "target_entity_id": target,
                                        "properties": loads(props)})
        return out

    def repoint_relationships(self, from_id: str, into_id: str) -> None:
        self._execute(self._sql("UPDATE relationships SET target_entity_id = ? WHERE target_entity_id = ?"
                                " AND NOT EXISTS (SELECT 1 FROM relationships o WHERE o.entity_id ="
                                " relationships.entity_id AND o.relationship_type = relationships.relationship_type"
                                " AND o.target_entity_id = ?)"), (into_id, from_id, into_id))
        self._execute(self._sql("DELETE FROM relationships WHERE entity_id = ? OR target_entity_id = ?"),
                      (from_id, from_id))

    # -- failures ----------------------------------------------------------------------------------------
    def insert_failures(self, rows: Sequence[FailureInsert]) -> None:
        self._bulk_insert("failures", ("entity_id", "entity_type", "error", "cause", "event_id", "as_of",
                                       "created_at"), rows)

    # -- rebuilds and counts --------------------------------------------------------------------------------
    def clear_derived(self, identities: bool) -> None:
        """Delete what a replay of the ledger recreates; history is kept (it is versioned)."""
        for table in ("entities", "relationships", "failures", "routes"):
            self._execute(f"DELETE FROM {table}")
        if identities:
            self._execute("DELETE FROM identities")

    def counts(self) -> dict[str, int]:
        return {table: int(self._query(f"SELECT COUNT(*) FROM {table}")[0][0]) for table in TABLES}

    def query(self, sql: str, params: Sequence[Any] = ()) -> list[tuple[Any, ...]]:
        """A read-only query of the caller's own (parameterised) SQL, for tools and tests."""
        return self._query(self._sql(sql), params)
