"""PostgreSQL storage for a partition: commits that do not wait for each other.

The runtime's PostgreSQL backend takes one database-wide advisory lock in every
writing transaction, so that two runtimes never interleave their ledger
sequences. Partitions write disjoint entities and never touch the ledger, so
their commits need not queue behind each other: a partition's transaction
takes a lock of its own partition instead. That lock, together with the
checkpoint check in ``Partition``, also keeps a stale copy of a restarted
partition from committing a batch twice.
"""

from __future__ import annotations

import time
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from typing import Any

from tavelin.runtime.storage import Storage, mask_url
from tavelin.runtime.storage.postgres import WRITE_LOCK, PostgresStorage

# Two-key advisory locks (class, object) live apart from the runtime's one-key lock.
PARTITION_LOCK_CLASS = WRITE_LOCK % 2_000_000_000


class PartitionStorage(PostgresStorage):
    """The runtime's PostgreSQL backend whose transactions lock one partition only."""

    def __init__(self, url: str, partition: int) -> None:
        # As PostgresStorage.__init__, without its schema set-up: the driver made the schema,
        # and that set-up takes the database-wide lock, which the driver may hold while it
        # waits for this partition (a partition restarted in the middle of a batch).
        import psycopg

        self._psycopg = psycopg
        self.url = mask_url(url)
        self._tx: Any = None
        self.partition = partition
        try:
            self._conn = psycopg.connect(url, autocommit=True)
        except psycopg.Error as exc:
            raise self._error("cannot connect", exc) from None

    # The last ledger sequence of the batch being applied. The driver may already have
    # committed later batches (it prepares batch k+1 while the partitions apply batch k), so
    # an entity replayed from the ledger must not see their events yet.
    upto_sequence: int | None = None

    def ledger_rows_of(self, entity_ids: Sequence[str]) -> dict[str, list[dict[str, Any]]]:
        rows = super().ledger_rows_of(entity_ids)
        upto = self.upto_sequence
        if upto is None:
            return rows
        return {e: [r for r in found if r["sequence"] <= upto] for e, found in rows.items()}

    @contextmanager
    def _outer_transaction(self) -> Iterator[None]:
        with self._guard("transaction failed"), self._conn.transaction():
            self._conn.execute("SELECT pg_advisory_xact_lock(%s, %s)", (PARTITION_LOCK_CLASS, self.partition))
            yield


def is_postgres_url(url: str) -> bool:
    return isinstance(url, str) and url.split(":", 1)[0].lower() in ("postgresql", "postgres")


# The session lock held by the one driver (or ``repartition``) working on a database.
DRIVER_LOCK = -1


def driver_lock(storage: Storage, patience: float = 3.0) -> None:
    """Take the database's driver lock for the life of ``storage``'s connection, or raise
    if a partitioned runtime (or a repartition) holds it. A driver that has just died
    holds it until the server notices, so a held lock is tried again for ``patience`` seconds."""
    deadline = time.monotonic() + patience
    while not storage._query("SELECT pg_try_advisory_lock(%s, %s)", (PARTITION_LOCK_CLASS, DRIVER_LOCK))[0][0]:
        if time.monotonic() >= deadline:
            raise RuntimeError(f"database {storage.url} is in use by another partitioned runtime or repartition:"
                               " close it first")
        time.sleep(0.1)


def release_driver_lock(storage: Storage) -> None:
    try:
        storage._query("SELECT pg_advisory_unlock(%s, %s)", (PARTITION_LOCK_CLASS, DRIVER_LOCK))
    except Exception:      # the connection is gone, and the lock with it
        pass
