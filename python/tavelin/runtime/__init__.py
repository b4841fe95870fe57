"""The durable runtime around the core: ``connect`` opens a database (SQLite or
PostgreSQL) and returns a thread-safe ``Runtime`` that ingests, interprets,
persists and restores. See docs/runtime.md."""

from tavelin.runtime.reports import IngestReport, InstallReport, TickReport
from tavelin.runtime.runtime import Runtime, connect, mint_entity_id
from tavelin.runtime.storage import StorageError, mask_url

__all__ = ["IngestReport", "InstallReport", "Runtime", "StorageError", "TickReport", "connect", "mask_url",
           "mint_entity_id"]
