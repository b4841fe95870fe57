"""shopflow's durable store: one SQLite database.

Tables:
  meta           key/value: active definitions version, last tick, feed checkpoints
  definitions    every installed definitions document with its three digests
  ledger         normalized events, one row per event identifier (UNIQUE), in
                 arrival order (``sequence``); the raw event is kept beside it
  rejects        raw events that failed normalization, with the reason
  identities     (entity type, hint value) -> entity id, the application's own
                 identity table behind the engine's identity cache
  entities       the current state of every entity
  history        every state an entity went through, with its cause
  relationships  links reported by relate effects
  failures       entities whose events could not be interpreted

Every write of one unit of work happens in one transaction (``with
store.transaction():``), so a crash leaves the database as it was before that
unit started.
"""

from __future__ import annotations

import json
import sqlite3
from collections.abc import Iterable, Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from typing import TYPE_CHECKING, Any, cast

if TYPE_CHECKING:
    from tavelin._core import DefinitionHashes, EntitySnapshot, InterpretFailure, LedgerRow

SCHEMA = """
CREATE TABLE IF NOT EXISTS meta (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS definitions (
    version         TEXT PRIMARY KEY,
    document        TEXT NOT NULL,
    definition_hash TEXT NOT NULL,
    source_hash     TEXT NOT NULL,
    identity_hash   TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ledger (
    sequence         INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id         TEXT NOT NULL UNIQUE,
    source           TEXT NOT NULL,
    event_type       TEXT NOT NULL,
    timestamp        TEXT NOT NULL,
    data             TEXT NOT NULL,
    raw              TEXT NOT NULL,
    resolution_hints TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ledger_by_time ON ledger (timestamp, sequence);
CREATE TABLE IF NOT EXISTS rejects (
    id      INTEGER PRIMARY KEY AUTOINCREMENT,
    source  TEXT NOT NULL,
    raw     TEXT NOT NULL,
    error   TEXT NOT NULL,
    handler TEXT,
    field   TEXT,
    UNIQUE (source, raw)
);
CREATE TABLE IF NOT EXISTS identities (
    entity_type TEXT NOT NULL,
    hint        TEXT NOT NULL,
    entity_id   TEXT NOT NULL,
    PRIMARY KEY (entity_type, hint)
);
CREATE TABLE IF NOT EXISTS entities (
    entity_id          TEXT PRIMARY KEY,
    entity_type        TEXT NOT NULL,
    state              TEXT NOT NULL,
    properties         TEXT NOT NULL,
    last_event_time    TEXT,
    state_entered_time TEXT,
    created_time       TEXT
);
CREATE TABLE IF NOT EXISTS history (
    id                 INTEGER PRIMARY KEY AUTOINCREMENT,
    entity_id          TEXT NOT NULL,
    entity_type        TEXT NOT NULL,
    state              TEXT NOT NULL,
    properties         TEXT NOT NULL,
    last_event_time    TEXT,
    state_entered_time TEXT,
    created_time       TEXT,
    cause              TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS history_by_entity ON history (entity_id, id);
CREATE TABLE IF NOT EXISTS relationships (
    entity_id         TEXT NOT NULL,
    relationship_type TEXT NOT NULL,
    target_entity_id  TEXT NOT NULL,
    PRIMARY KEY (entity_id, relationship_type, target_entity_id)
);
CREATE TABLE IF NOT EXISTS failures (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    entity_id   TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    error       TEXT NOT NULL,
    cause       TEXT NOT NULL
);
"""

LEDGER_COLUMNS = "sequence, event_id, source, event_type, timestamp, data, raw, resolution_hints"
TIME_KEYS = ("last_event_time", "state_entered_time", "created_time")


def dumps(value: Any) -> str:
    """Compact JSON text as stored in the database."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class Store:
    """The SQLite database of one shopflow installation."""

    def __init__(self, path: str | Path) -> None:
        self.path = str(path)
        self.db = sqlite3.connect(self.path, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=NORMAL")
        self.db.executescript(SCHEMA)
        self._depth = 0

    def close(self) -> None:
        self.db.close()

    @contextmanager
    def transaction(self) -> Iterator[None]:
        """One atomic unit of work; nested uses join the outer one."""
        if self._depth:
            self._depth += 1
            try:
                yield
            finally:
                self._depth -= 1
            return
        self.db.execute("BEGIN IMMEDIATE")
        self._depth = 1
        try:
            yield
        except BaseException:
            self._depth = 0
            self.db.execute("ROLLBACK")
            raise
        self._depth = 0
        self.db.execute("COMMIT")

    # -- meta ---------------------------------------------------------------
    def get_meta(self, key: str) -> str | None:
        row = self.db.execute("SELECT value FROM meta WHERE key = ?", (key,)).fetchone()
        return None if row is None else str(row[0])

    def set_meta(self, key: str, value: str | None) -> None:
        if value is None:
            self.db.execute("DELETE FROM meta WHERE key = ?", (key,))
        else:
            self.db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", (key, value))

    # -- definitions --------------------------------------------------------
    def save_definitions(self, version: str, document: dict[str, Any], hashes: DefinitionHashes) -> None:
        self.db.execute(
            "INSERT OR REPLACE INTO definitions VALUES (?, ?, ?, ?, ?)",
            (version, dumps(document), hashes["definition_hash"], hashes["source_hash"], hashes["identity_hash"]),
        )

    def load_definitions(self, version: str) -> tuple[dict[str, Any], DefinitionHashes] | None:
        row = self.db.execute(
            "SELECT document, definition_hash, source_hash, identity_hash FROM definitions WHERE version = ?",
            (version,),
        ).fetchone()
        if row is None:
            return None
        hashes: DefinitionHashes = {"definition_hash": row[1], "source_hash": row[2], "identity_hash": row[3]}
        return cast(dict[str, Any], json.loads(row[0])), hashes

    # -- ledger -------------------------------------------------------------
    def insert_ledger_row(self, row: LedgerRow | dict[str, Any]) -> int | None:
        """Store a ledger row; returns its sequence, or None when the event is already stored."""
        cursor = self.db.execute(
            "INSERT OR IGNORE INTO ledger (event_id, source, event_type, timestamp, data, raw, resolution_hints)"
            " VALUES (?, ?, ?, ?, ?, ?, ?)",
            (row["event_id"], row["source"], row["event_type"], row["timestamp"], dumps(row["data"]),
             dumps(row["raw"]), dumps(row["resolution_hints"])),
        )
        return cursor.lastrowid if cursor.rowcount == 1 else None

    def ledger_count(self) -> int:
        return int(self.db.execute("SELECT COUNT(*) FROM ledger").fetchone()[0])

    def ledger_rows(self, order: str = "time", chunk: int = 2000) -> Iterator[list[dict[str, Any]]]:
        """Ledger rows in chunks, by event time (ties in arrival order) or by arrival."""
        if order == "time":
            first = f"SELECT {LEDGER_COLUMNS} FROM ledger ORDER BY timestamp, sequence LIMIT ?"
            after = (f"SELECT {LEDGER_COLUMNS} FROM ledger WHERE timestamp > ? OR (timestamp = ? AND sequence > ?)"
                     " ORDER BY timestamp, sequence LIMIT ?")
        else:
            first = f"SELECT {LEDGER_COLUMNS} FROM ledger ORDER BY sequence LIMIT ?"
            after = f"SELECT {LEDGER_COLUMNS} FROM ledger WHERE sequence > ? ORDER BY sequence LIMIT ?"
        cursor = self.db.execute(first, (chunk,))
        while True:
            rows = [self._ledger_dict(r) for r in cursor]
            if not rows:
                return
            yield rows
            tail = rows[-1]
            params: tuple[Any, ...]
            if order == "time":
                params = (tail["timestamp"], tail["timestamp"], tail["sequence"], chunk)
            else:
                params = (tail["sequence"], chunk)
            cursor = self.db.execute(after, params)

    @staticmethod
    def _ledger_dict(r: Sequence[Any]) -> dict[str, Any]:
        return {
            "sequence": r[0], "event_id": r[1], "source": r[2], "event_type": r[3], "timestamp": r[4],
            "data": json.loads(r[5]), "raw": json.loads(r[6]), "resolution_hints": json.loads(r[7]),
        }

    def rewrite_ledger(self, updates: Sequence[tuple[int, LedgerRow]], drop: Iterable[int]) -> None:
        """Replace rows by their re-normalized form and delete the sequences in ``drop``.

        Identifiers can move from one row to another, so every changed row first
        gets a placeholder identifier; the final identifiers go in afterwards.
        """
        for sequence in drop:
            self.db.execute("DELETE FROM ledger WHERE sequence = ?", (sequence,))
        self.db.executemany("UPDATE ledger SET event_id = '~' || sequence WHERE sequence = ?",
                            [(s,) for s, _ in updates])
        self.db.executemany(
            "UPDATE ledger SET event_id = ?, event_type = ?, timestamp = ?, data = ?, resolution_hints = ?"
            " WHERE sequence = ?",
            [(row["event_id"], row["event_type"], row["timestamp"], dumps(row["data"]),
              dumps(row["resolution_hints"]), s) for s, row in updates],
        )

    # -- rejects ------------------------------------------------------------
    def insert_reject(self, source: str, raw: str, error: str, handler: str | None, field: str | None) -> None:
        self.db.execute("INSERT OR IGNORE INTO rejects (source, raw, error, handler, field) VALUES (?, ?, ?, ?, ?)",
                        (source, raw, error, handler, field))

    def rejects(self) -> list[tuple[int, str, str]]:
        return [(int(r[0]), str(r[1]), str(r[2])) for r in
                self.db.execute("SELECT id, source, raw FROM rejects ORDER BY id")]

    def delete_rejects(self, ids: Iterable[int]) -> None:
        self.db.executemany("DELETE FROM rejects WHERE id = ?", [(i,) for i in ids])

    # -- identities ---------------------------------------------------------
    def find_identities(self, pairs: Sequence[tuple[str, str]]) -> dict[tuple[str, str], str]:
        found: dict[tuple[str, str], str] = {}
        for start in range(0, len(pairs), 400):
            part = pairs[start:start + 400]
            where = " OR ".join(["(entity_type = ? AND hint = ?)"] * len(part))
            params = [x for pair in part for x in pair]
            for etype, hint, eid in self.db.execute(
                    f"SELECT entity_type, hint, entity_id FROM identities WHERE {where}", params):
                found[(etype, hint)] = eid
        return found

    def add_identities(self, triples: Sequence[tuple[str, str, str]]) -> None:
        self.db.executemany("INSERT OR REPLACE INTO identities VALUES (?, ?, ?)", triples)

    def all_identities(self, chunk: int = 5000) -> Iterator[list[tuple[str, str, str]]]:
        cursor = self.db.execute("SELECT entity_type, hint, entity_id FROM identities ORDER BY rowid")
        while rows := cursor.fetchmany(chunk):
            yield [(str(a), str(b), str(c)) for a, b, c in rows]

    # -- entities, history, relationships, failures -------------------------
    def save_snapshots(self, snapshots: Sequence[EntitySnapshot], cause: str) -> None:
        """Append every snapshot to the history and keep the latest one per entity."""
        latest: dict[str, EntitySnapshot] = {}
        history = []
        links = []
        for snap in snapshots:
            props = dumps(snap["properties"])
            history.append((snap["entity_id"], snap["entity_type"], snap["state"], props,
                            snap["last_event_time"], snap["state_entered_time"], snap["created_time"], cause))
            latest[snap["entity_id"]] = snap
            for rel in snap["relationships"]:
                links.append((snap["entity_id"], rel["relationship_type"], rel["target_entity_id"]))
        self.db.executemany("INSERT INTO history (entity_id, entity_type, state, properties, last_event_time,"
                            " state_entered_time, created_time, cause) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", history)
        self.db.executemany(
            "INSERT OR REPLACE INTO entities VALUES (?, ?, ?, ?, ?, ?, ?)",
            [(s["entity_id"], s["entity_type"], s["state"], dumps(s["properties"]), s["last_event_time"],
              s["state_entered_time"], s["created_time"]) for s in latest.values()],
        )
        self.db.executemany("INSERT OR IGNORE INTO relationships VALUES (?, ?, ?)", links)

    def save_failures(self, failures: Sequence[InterpretFailure], cause: str) -> None:
        self.db.executemany("INSERT INTO failures (entity_id, entity_type, error, cause) VALUES (?, ?, ?, ?)",
                            [(f["entity_id"], f["entity_type"], f["error"], cause) for f in failures])

    def entity_rows(self, chunk: int = 5000) -> Iterator[list[dict[str, Any]]]:
        """Stored entities in the form ``TavelinCore.load_entities`` takes."""
        cursor = self.db.execute("SELECT entity_id, entity_type, state, properties, last_event_time,"
                                 " state_entered_time, created_time FROM entities ORDER BY entity_id")
        while rows := cursor.fetchmany(chunk):
            yield [{"entity_id": r[0], "entity_type": r[1], "state": r[2], "properties": json.loads(r[3]),
                    "last_event_time": r[4], "state_entered_time": r[5], "created_time": r[6]} for r in rows]

    def entity_count(self) -> int:
        return int(self.db.execute("SELECT COUNT(*) FROM entities").fetchone()[0])

    def forget_derived_state(self, identities: bool) -> None:
        """Delete everything that a replay of the ledger recreates."""
        for table in ("entities", "history", "relationships", "failures"):
            self.db.execute(f"DELETE FROM {table}")
        if identities:
            self.db.execute("DELETE FROM identities")

    def history_of(self, entity_id: str) -> list[dict[str, Any]]:
        rows = self.db.execute("SELECT state, properties, last_event_time, state_entered_time, cause"
                               " FROM history WHERE entity_id = ? ORDER BY id", (entity_id,))
        return [{"state": r[0], "properties": json.loads(r[1]), "last_event_time": r[2],
                 "state_entered_time": r[3], "cause": r[4]} for r in rows]

    def count(self, table: str) -> int:
        assert table in {"ledger", "rejects", "identities", "entities", "history", "relationships", "failures"}
        return int(self.db.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0])

    def grouped(self, query: str, params: Sequence[Any] = ()) -> list[tuple[Any, ...]]:
        return [tuple(r) for r in self.db.execute(query, params)]
