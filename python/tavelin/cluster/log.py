"""The batch log: the order in which partitions apply work.

Every unit of work the driver hands to the partitions (a batch of new ledger
events, a tick, a reset before a replay) becomes one numbered row of
``cluster_batches``, written in the same transaction as the ledger rows,
identities, routes and merges it refers to. Each partition keeps the number
of the last batch it committed in ``checkpoints`` (``partition:<index>``)
and applies the rows after it, in order. A partition that died therefore replays exactly
the batches it had not committed.

What each partition reported for a batch is kept in ``cluster_reports``,
committed with its checkpoint, so the driver's report counts every snapshot
and failure once however often a partition was restarted. Once the driver
has read them (every partition has committed the batch), reports and older
log rows are deleted.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from tavelin.runtime.storage.base import Storage, dumps, loads

DDL = (
    """CREATE TABLE IF NOT EXISTS cluster_batches (
        batch       bigint PRIMARY KEY,
        kind        text NOT NULL,
        version     text,
        generation  integer NOT NULL,
        sequences   jsonb NOT NULL,
        as_of       text,
        merges      jsonb NOT NULL,
        options     jsonb NOT NULL,
        created_at  text NOT NULL
    )""",
    # Partitions read a batch's routes by sequence; the runtime's key leads with the entity.
    "CREATE INDEX IF NOT EXISTS cluster_routes_by_sequence ON routes (sequence)",
    """CREATE TABLE IF NOT EXISTS cluster_reports (
        batch     bigint NOT NULL,
        partition integer NOT NULL,
        report    jsonb NOT NULL,
        PRIMARY KEY (batch, partition)
    )""",
)

EVENTS = "events"     # apply ledger events (ingest, or a replay chunk)
TICK = "tick"         # fire time rules as of ``as_of``
RESET = "reset"       # forget every entity (and with options.identities the identity cache) before a replay

PARTITIONS_KEY = "cluster_partitions"


def checkpoint_name(partition: int) -> str:
    return f"partition:{partition}"


@dataclass
class Batch:
    """One row of the batch log."""

    batch: int
    kind: str
    version: str | None
    generation: int
    sequences: list[int] = field(default_factory=list)   # ledger sequences in the order to apply them
    as_of: str | None = None
    merges: list[tuple[str, str]] = field(default_factory=list)              # (from_id, into_id), in order
    options: dict[str, Any] = field(default_factory=dict)


def create_tables(storage: Storage) -> None:
    for statement in DDL:
        storage._execute(statement)


def last_batch(storage: Storage) -> int:
    return int(storage._query("SELECT COALESCE(MAX(batch), 0) FROM cluster_batches")[0][0])


def append(storage: Storage, batch: Batch, created_at: str) -> None:
    """Write ``batch`` (inside the caller's transaction)."""
    storage._execute(storage._sql(
        "INSERT INTO cluster_batches (batch, kind, version, generation, sequences, as_of, merges, options,"
        " created_at) VALUES (?, ?, ?, ?, ?J, ?, ?J, ?J, ?)"),
        (batch.batch, batch.kind, batch.version, batch.generation, dumps(batch.sequences), batch.as_of, dumps([list(m) for m in batch.merges]), dumps(batch.options), created_at))


def batches_after(storage: Storage, after: int, upto: int | None = None) -> list[Batch]:
    """The log rows numbered above ``after`` (and at most ``upto``), in order."""
    limit = "" if upto is None else " AND batch <= ?"
    params: list[Any] = [after] if upto is None else [after, upto]
    rows = storage._query(storage._sql(
        "SELECT batch, kind, version, generation, sequences, as_of, merges, options"
        f" FROM cluster_batches WHERE batch > ?{limit} ORDER BY batch"), params)
    return [Batch(int(r[0]), str(r[1]), r[2], int(r[3]), [int(s) for s in loads(r[4])], r[5],
                  [(str(a), str(b)) for a, b in loads(r[6])], dict(loads(r[7]))) for r in rows]


def save_report(storage: Storage, batch: int, partition: int, report: dict[str, Any]) -> None:
    storage._execute(storage._sql(
        "INSERT INTO cluster_reports (batch, partition, report) VALUES (?, ?, ?J) ON CONFLICT (batch, partition)"
        " DO UPDATE SET report = excluded.report"), (batch, partition, dumps(report)))


def reports(storage: Storage, batch: int) -> dict[int, dict[str, Any]]:
    return {int(p): dict(loads(r)) for p, r in storage._query(storage._sql(
        "SELECT partition, report FROM cluster_reports WHERE batch = ? ORDER BY partition"), (batch,))}


def prune(storage: Storage, reached: int) -> None:
    """Forget what every partition has committed: the reports up to batch ``reached`` and
    the log rows before it (the last stays, so numbering goes on)."""
    storage._execute(storage._sql("DELETE FROM cluster_reports WHERE batch <= ?"), (reached,))
    storage._execute(storage._sql("DELETE FROM cluster_batches WHERE batch < ?"), (reached,))


def partition_checkpoints(storage: Storage, partitions: int) -> list[int]:
    """The last batch each partition committed (0 for one that never did)."""
    return [int(storage.get_checkpoint(checkpoint_name(i)) or 0) for i in range(partitions)]
