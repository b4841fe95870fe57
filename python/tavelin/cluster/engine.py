"""What a partition does with one batch of the log, built from the runtime's own steps.

``PartitionEngine`` is the single-process ``Runtime`` narrowed to the entities
one partition owns: its core holds only those entities (and the whole
identity cache, since a relate effect may name any entity); it never
normalizes or resolves (the driver did that and logged the outcome); it
interprets, attributes, replays late entities, persists and ticks with the
runtime's own methods, so a partitioned database ends up with exactly the
rows a single process would write.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable, Sequence
from typing import Any

from tavelin._core import TavelinCore
from tavelin.cluster import log
from tavelin.cluster.storage import PartitionStorage
from tavelin.runtime.reports import TickReport
from tavelin.runtime.runtime import Runtime, _now, _Outcome
from tavelin.runtime.storage import Storage, StorageError
from tavelin.runtime.storage.base import loads

# A batch's part for one partition as the driver sends it along: the ledger rows
# (by sequence) and the routes (entity id, sequence, entity type) it owns.
Shipment = dict[str, Any]


class PartitionEngine(Runtime):
    """A ``Runtime`` over one partition's entities, fed by the batch log."""

    def __init__(self, storage: Storage, core: TavelinCore, *, owns: Callable[[str], bool],
                 late_events: str = "replay") -> None:
        # Runtime.__init__ opens its own storage and restores everything: a
        # partition brings its own storage and restores only what it owns.
        self.batch_size = 5000
        self.progress = False
        self.late_events = late_events
        self._lock = threading.RLock()
        self._closed = False
        self._stale = False
        self._storage = storage
        self._core = core
        self._version = None
        self._document = {}
        self._entity_types = frozenset()
        self._sources = frozenset()
        self._generation = 1
        self._probe = None
        self.restored_entities = 0
        self.restored_identities = 0
        self.owns = owns
        self._prepared: tuple[list[tuple[int, str, str]], dict[str, list[tuple[str, str]]]] | None = None
        self._last_sequence = 0
        self._write_seconds = 0.0

    @staticmethod
    def now() -> str:
        return _now()

    # -- restore ------------------------------------------------------------------
    def _restore(self) -> None:
        """Definitions, the owned entities and the identity cache, from PostgreSQL."""
        self._stale = True
        storage, core = self._storage, self._core
        core.close()
        self._version = None
        self._generation = int(storage.get_meta("generation") or 1)
        self._set_document({})
        self.restored_entities = self.restored_identities = 0
        version = storage.get_meta("active_version")
        if version is not None:
            self.use_version(version)
            for entities in storage.entity_chunks():
                mine = [e for e in entities if self.owns(e["entity_id"])]
                if mine:
                    self.restored_entities += core.load_entities(mine)
            for triples in storage.identity_chunks():
                core.update_cache(triples)
                self.restored_identities += len(triples)
        self._stale = False

    def restore(self) -> None:
        self._restore()

    def _reload_entities(self, ids: list[str] | None) -> None:
        """As the runtime's, for owned entities only (a failed tick reloads with None: all)."""
        if ids is None:
            for chunk in self._storage.entity_chunks():
                mine = [e for e in chunk if self.owns(e["entity_id"])]
                if mine:
                    self._core.load_entities(mine)
            return
        super()._reload_entities([e for e in ids if self.owns(e)])

    def use_version(self, version: str) -> None:
        """Compile and activate ``version`` unless it is active already."""
        if version == self._version:
            return
        stored = self._storage.load_version(version)
        if stored is None:
            raise StorageError(f"database {self._storage.url}: definitions version {version!r}"
                               " is missing from the versions table")
        self._core.compile(version, stored[0])
        self._core.activate(version)
        self._version = version
        self._set_document(stored[0])

    # -- one batch ------------------------------------------------------------------
    def apply(self, batch: log.Batch, shipped: Shipment | None = None) -> dict[str, Any]:
        """Apply one logged batch to the owned entities and write the outcome (inside the
        caller's transaction); returns this partition's part of the batch's report.
        ``shipped``: the batch's rows and routes for this partition as the driver committed
        them, which spares reading them back; without it they are read from PostgreSQL."""
        if batch.version is not None:
            self.use_version(batch.version)
        self._generation = batch.generation
        if batch.kind == log.RESET:
            self._core.clear()
            if batch.options.get("identities"):
                self._core.clear_identity_cache()
            return {}
        if batch.kind == log.TICK:
            assert batch.as_of is not None
            report = TickReport(batch.as_of)
            snapshots = self._tick_persist(batch.as_of, report)
            return {"snapshots": snapshots, "failures": report.failures}
        return self._apply_events(batch, shipped)

    def _apply_events(self, batch: log.Batch, shipped: Shipment | None) -> dict[str, Any]:
        core = self._core
        if batch.identities:
            core.update_cache(batch.identities)
        for from_id, into_id in batch.merges:
            # The driver merged the two in storage; the merged entity lives with
            # the owner of ``into_id``, which takes it from storage.
            if self.owns(from_id):
                core.delete(from_id)
            if self.owns(into_id):
                self._reload_entities([into_id])
        started = time.perf_counter()
        rows, mapping, events_of = self._routed(batch.sequences, shipped)
        read = time.perf_counter()
        self._write_seconds = 0.0
        # The runtime's own _apply does the rest: late events, interpretation, failures,
        # replays, history; _resolve hands it the driver's resolution (see below).
        self._prepared = (mapping, events_of)
        self._last_sequence = max(batch.sequences)
        storage = self._storage
        if isinstance(storage, PartitionStorage):
            storage.upto_sequence = self._last_sequence
        try:
            outcome = self._apply(rows, held=False, check_late=bool(batch.options.get("check_late", True)))
        finally:
            self._prepared = None
            if isinstance(storage, PartitionStorage):
                storage.upto_sequence = None
        done = time.perf_counter()
        # Timings (seconds) feed the scaling model of docs/scaling.md; they take no part in results.
        return {"snapshots": outcome.snapshots, "failures": outcome.failures, "late": outcome.late,
                "events": len(rows), "read_seconds": read - started,
                "cpu_seconds": done - read - self._write_seconds, "write_seconds": self._write_seconds}

    def _resolve(self, rows: list[dict[str, Any]], outcome: _Outcome, held: bool) -> tuple[
            list[tuple[int, str, str]], list[tuple[str, int, str]], dict[str, list[tuple[str, str]]], list[str]]:
        """The driver resolved the batch already: its mapping over this partition's rows, no
        routes to store (the driver stored them), and the entities to test for late events
        (every entity here; one the core does not hold has no last event time, as the runtime's
        test finds for entities new to the batch)."""
        assert self._prepared is not None
        mapping, events_of = self._prepared
        return list(mapping), [], events_of, list(events_of)

    def _persist(self, records: Sequence[tuple[dict[str, Any], str, str | None, str | None]],
                 sequence: int | None) -> None:
        """As the runtime's; an event batch stamps its entities with the batch's last sequence
        (all of the batch's, not only this partition's)."""
        started = time.perf_counter()
        super()._persist(records, None if sequence is None else self._last_sequence)
        self._write_seconds += time.perf_counter() - started

    def _routed(self, sequences: list[int], shipped: Shipment | None
                ) -> tuple[list[dict[str, Any]], list[tuple[int, str, str]], dict[str, list[tuple[str, str]]]]:
        """The batch's ledger rows that concern owned entities (in batch order), the entity
        mapping over them (per event, entity types in name order, as the runtime builds it)
        and per entity its events' (timestamp, event id) in order."""
        routes: dict[int, list[tuple[str, str]]] = {}
        bodies: dict[int, Any]
        if shipped is not None:
            for entity_id, sequence, entity_type in shipped["routes"]:
                routes.setdefault(sequence, []).append((entity_type, entity_id))
            bodies = shipped["rows"]
        else:
            storage = self._storage
            for entity_id, sequence, entity_type in storage._query(storage._sql(
                    "SELECT entity_id, sequence, entity_type FROM routes WHERE sequence = ANY(?)"),
                    (list(sequences),)):
                if self.owns(entity_id):
                    routes.setdefault(int(sequence), []).append((str(entity_type), str(entity_id)))
            bodies = {}
            if routes:
                bodies = {int(s): loads(b) for s, b in storage._query(storage._sql(
                    "SELECT sequence, body FROM ledger WHERE sequence = ANY(?)"), (list(routes),))}
        rows: list[dict[str, Any]] = []
        mapping: list[tuple[int, str, str]] = []
        events_of: dict[str, list[tuple[str, str]]] = {}
        for sequence in sequences:
            targets = routes.get(sequence)
            if not targets:
                continue
            row: dict[str, Any] = dict(bodies[sequence])
            row["sequence"] = sequence
            index = len(rows)
            rows.append(row)
            for entity_type, entity_id in sorted(targets):
                mapping.append((index, entity_id, entity_type))
                events_of.setdefault(entity_id, []).append((row["timestamp"], row["event_id"]))
        return rows, mapping, events_of
