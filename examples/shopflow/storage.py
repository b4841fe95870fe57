"""shopflow's read-only view of the runtime's tables (docs/runtime.md), for
summaries and tests: counts and grouped queries of its own SQL."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from tavelin.runtime.storage import Storage

TABLES = {"ledger", "rejects", "identities", "routes", "entities", "history", "relationships", "failures"}


class StoreView:
    """Queries over one runtime's storage (SQLite or PostgreSQL)."""

    def __init__(self, storage: Storage) -> None:
        self.storage = storage
        self.path = storage.url

    def count(self, table: str) -> int:
        if table not in TABLES:
            raise ValueError(f"unknown table {table!r}")
        return int(self.storage.query(f"SELECT COUNT(*) FROM {table}")[0][0])

    def entity_count(self) -> int:
        return self.count("entities")

    def grouped(self, query: str, params: Sequence[Any] = ()) -> list[tuple[Any, ...]]:
        """Rows of a read-only query written with ``?`` placeholders."""
        return [tuple(r) for r in self.storage.query(query, params)]
