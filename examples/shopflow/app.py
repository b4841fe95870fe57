"""The shopflow application: a thin layer over ``tavelin.connect``.

Everything durable (ledger with event-id dedupe, rejects, identity resolution,
event-time order, entity states and their history, checkpoints, restarts and
the rebuilds a definitions change calls for) is the runtime's work; shopflow
adds its feed format, its summaries and its command line.
"""

from __future__ import annotations

from collections.abc import Iterable
from pathlib import Path
from typing import Any

import tavelin
from tavelin import IngestReport, InstallReport, TavelinCore

from examples.shopflow.storage import StoreView


def database_url(db: str | Path) -> str:
    """A database URL from ``--db``: a URL as it is, a file path as a SQLite URL."""
    text = str(db)
    return text if "://" in text else f"sqlite:///{Path(text)}"


class Shopflow:
    """One installation: a database and the runtime that serves it."""

    def __init__(self, db: str | Path, *, workers: int = 2, batch_size: int = 500,
                 progress: bool | None = None) -> None:
        self.runtime = tavelin.connect(database_url(db), workers=workers, batch_size=batch_size, progress=progress)
        self.store = StoreView(self.runtime.storage)

    def close(self) -> None:
        self.runtime.close()

    def __enter__(self) -> Shopflow:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def core(self) -> TavelinCore:
        return self.runtime.core

    @core.setter
    def core(self, value: TavelinCore) -> None:
        # Tests swap in a core that fails on purpose, as a crash would.
        self.runtime._core = value

    @property
    def version(self) -> str | None:
        return self.runtime.version

    @property
    def restored_entities(self) -> int:
        return self.runtime.restored_entities

    @property
    def restored_identities(self) -> int:
        return self.runtime.restored_identities

    def install(self, document: dict[str, Any], version: str) -> InstallReport:
        """Install a definitions version and migrate the stored data as its digests require."""
        return self.runtime.install(version, document)

    def ingest(self, path: str | Path, *, limit: int | None = None, from_start: bool = False) -> IngestReport:
        """Read a JSON Lines feed of ``{"source": ..., "event": ...}`` lines from its checkpoint on."""
        return self.runtime.ingest_feed(path, limit=limit, from_start=from_start)

    def ingest_events(self, envelopes: Iterable[tuple[str, Any]]) -> IngestReport:
        """Ingest (source, raw event) pairs that did not come from a feed file, source by source."""
        by_source: dict[str, list[Any]] = {}
        for source, raw in envelopes:
            by_source.setdefault(source, []).append(raw)
        report = IngestReport()
        for source, raws in by_source.items():
            report += self.runtime.ingest(source, raws)
        return report

    def tick(self, as_of: str) -> int:
        """Fire the time rules of every entity as of ``as_of``; returns how many entities changed."""
        return self.runtime.tick(as_of).snapshots

    def rebuild(self, *, reset_identity: bool = False) -> tuple[int, int]:
        """Forget all entity state and replay the whole ledger; returns (events, snapshots)."""
        report = self.runtime.rebuild(reset_identity=reset_identity)
        return report.replayed_events, report.snapshots

    def summary(self) -> dict[str, Any]:
        status = self.runtime.status()
        store = self.store
        return {
            "database": status["database"],
            "version": status["version"],
            "hashes": status["hashes"],
            "ledger": dict(store.grouped("SELECT source, COUNT(*) FROM ledger GROUP BY source ORDER BY source")),
            "rejects": dict(store.grouped("SELECT reason, COUNT(*) FROM rejects GROUP BY reason ORDER BY 2 DESC,"
                                          " reason")),
            "identities": status["identities"],
            "history": status["history"],
            "relationships": status["relationships"],
            "failures": status["failures"],
            "last_tick": status["last_tick"],
            "entities": store.grouped("SELECT entity_type, state, COUNT(*) FROM entities"
                                      " GROUP BY entity_type, state ORDER BY entity_type, COUNT(*) DESC, state"),
            "stored_entities": status["entities"],
            "entities_in_memory": status["entities_in_memory"],
        }

    def entity(self, entity_id: str) -> dict[str, Any] | None:
        """The stored entity with its relationships and its whole history."""
        entity = self.runtime.get(entity_id)
        if entity is None:
            return None
        entity["history"] = self.runtime.history(entity_id)
        return entity
