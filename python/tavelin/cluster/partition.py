"""One partition of a partitioned runtime: the entities whose id hashes to it.

A ``Partition`` holds one ``TavelinCore`` with its own entities. It applies
the batch log (``tavelin.cluster.log``) from its own checkpoint forward: for
each batch it takes its routed ledger events (as the driver sent them along,
or from PostgreSQL when it catches up), interprets them, and commits entity
states, history, relationships, failures, its report and its checkpoint in
one transaction. Run as a Ray actor it is restarted when
its process dies; the new process restores its entities from PostgreSQL and
replays the batches after its checkpoint, so nothing is lost or applied twice.

The class is plain Python: the driver wraps it as a Ray actor, and the
offline ``repartition`` step runs it in-process.
"""

from __future__ import annotations

import os
import time
from pathlib import Path
from typing import Any

from tavelin import TavelinCore
from tavelin.cluster import log
from tavelin.cluster.engine import PartitionEngine, Shipment
from tavelin.cluster.ownership import owner
from tavelin.cluster.storage import PartitionStorage


class StalePartition(RuntimeError):
    """Another copy of this partition committed the batch first."""


class Partition:
    """The entities of partition ``index`` out of ``partitions``, kept in step with the batch log."""

    def __init__(self, url: str, index: int, partitions: int, *, workers: int = 1,
                 late_events: str = "replay", stall_file: str | None = None) -> None:
        if not 0 <= index < partitions:
            raise ValueError(f"partition index {index} is outside 0..{partitions - 1}")
        self.index = index
        self.partitions = partitions
        self.storage = PartitionStorage(url, index)
        self.core = TavelinCore(workers)
        self.engine = PartitionEngine(self.storage, self.core, late_events=late_events,
                                      owns=lambda entity_id: owner(entity_id, partitions) == index)
        # Test hook: a partition that finds this file renames it and stalls
        # just before committing, so that a test can kill it mid-batch.
        self.stall_file = stall_file
        self.applied = 0
        self.commit_seconds = 0.0       # time spent in COMMIT, for the scaling model
        self.restore()

    # -- lifecycle ------------------------------------------------------------------
    def restore(self) -> None:
        """Bring the core in line with PostgreSQL: definitions, own entities, checkpoint."""
        self.engine.restore()
        self.applied = int(self.storage.get_checkpoint(log.checkpoint_name(self.index)) or 0)

    def close(self) -> None:
        self.core.close()
        self.storage.close()

    def info(self) -> dict[str, Any]:
        return {"partition": self.index, "pid": os.getpid(), "applied": self.applied,
                "entities_in_memory": self.core.entity_count(), "version": self.engine.version,
                "commit_seconds": self.commit_seconds}

    # -- work -------------------------------------------------------------------------
    def catch_up(self, upto: int | None = None, shipped: dict[int, Shipment] | None = None) -> int:
        """Apply every logged batch after this partition's checkpoint (up to ``upto``);
        returns the number of the last batch committed. ``shipped`` holds, by batch number,
        what the driver sent along of those batches (see ``PartitionEngine.apply``)."""
        for batch in log.batches_after(self.storage, self.applied, upto):
            self._apply(batch, (shipped or {}).get(batch.batch))
        return self.applied

    def _apply(self, batch: log.Batch, shipped: Shipment | None) -> None:
        name = log.checkpoint_name(self.index)
        try:
            with self.storage.transaction():
                committed = int(self.storage.get_checkpoint(name) or 0)
                if committed != self.applied:
                    raise StalePartition(f"partition {self.index} expected to continue after batch"
                                         f" {self.applied}, but batch {committed} is committed")
                report = self.engine.apply(batch, shipped)
                log.save_report(self.storage, batch.batch, self.index, report)
                self.storage.set_checkpoint(name, str(batch.batch), self.engine.now())
                self._maybe_stall()
                committing = time.perf_counter()
            self.commit_seconds += time.perf_counter() - committing
        except BaseException:
            # Memory must never run ahead of what is stored.
            self.restore()
            raise
        self.applied = batch.batch

    def _maybe_stall(self) -> None:
        if self.stall_file is None:
            return
        armed = Path(self.stall_file)
        try:
            armed.rename(armed.with_name(armed.name + f".stalled-{self.index}"))
        except FileNotFoundError:
            return
        time.sleep(120)

    def normalize(self, source: str, raw_events: list[Any], version: str) -> dict[str, Any]:
        """``normalize_for_storage`` of a slice of a large batch, under ``version``."""
        self.engine.use_version(version)
        return dict(self.core.normalize_for_storage(source, raw_events))
