"""Changing the partition count of a database: an offline step.

Every entity's state is in the shared ``entities`` table, and which partition
owns it follows from its id and the partition count, so reassigning entities
needs no copying: the partitions of the old count first apply whatever the
batch log holds for them (in this process, without Ray), then the new count
is recorded and every new partition starts from the same batch. When the
runtime is opened again with the new count, each partition loads the
entities that now hash to it.

No partitioned runtime may be open on the database meanwhile: both take the
same session lock.
"""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass, field

from tavelin.cluster import log
from tavelin.cluster.ownership import owner
from tavelin.cluster.partition import Partition
from tavelin.cluster.storage import driver_lock, is_postgres_url, release_driver_lock
from tavelin.runtime.progress import Progress
from tavelin.runtime.runtime import _now
from tavelin.runtime.storage import mask_url, open_storage


@dataclass
class RepartitionReport:
    """What ``repartition`` did."""

    previous: int               # partition count before (0: the database was never partitioned)
    partitions: int             # partition count now
    entities: int = 0           # stored entities
    moved: int = 0              # entities whose owner changed
    caught_up: int = 0          # batches the old partitions still had to apply
    per_partition: list[int] = field(default_factory=list)   # entities each new partition owns

    @property
    def summary(self) -> str:
        return (f"{self.previous} -> {self.partitions} partitions: {self.entities} entities,"
                f" {self.moved} change owner; per partition {self.per_partition}")


def repartition(url: str, partitions: int, *, workers: int = 1, progress: bool | None = None) -> RepartitionReport:
    """Split the database at ``url`` into ``partitions`` partitions (with no runtime open on it)."""
    if isinstance(partitions, bool) or not isinstance(partitions, int) or partitions < 1:
        raise ValueError(f"partitions must be a positive integer, not {partitions!r}")
    if not is_postgres_url(url):
        raise ValueError(f"a partitioned database is a PostgreSQL database: {mask_url(str(url))!r}"
                         " is not a postgresql:// URL")
    storage = open_storage(url)
    try:
        driver_lock(storage)
        with storage.transaction():
            log.create_tables(storage)
        previous = int(storage.get_meta(log.PARTITIONS_KEY) or 0)
        report = RepartitionReport(previous, partitions)
        last = log.last_batch(storage)
        # The old partitions finish what the log holds for them.
        behind = [i for i, done in enumerate(log.partition_checkpoints(storage, previous)) if done < last]
        for index in behind:
            part = Partition(url, index, previous, workers=workers)
            try:
                before = part.applied
                report.caught_up += part.catch_up(last) - before
            finally:
                part.close()
        counts: Counter[int] = Counter()
        with Progress(max(int(storage.counts()["entities"]), 0), "repartition", enabled=progress) as bar:
            for chunk in storage.entity_chunks(chunk=20000):
                for entity in chunk:
                    entity_id = entity["entity_id"]
                    new = owner(entity_id, partitions)
                    counts[new] += 1
                    if previous and owner(entity_id, previous) != new:
                        report.moved += 1
                report.entities += len(chunk)
                bar.advance(len(chunk))
        if not previous:
            report.moved = 0
        report.per_partition = [counts[i] for i in range(partitions)]
        with storage.transaction():
            now = _now()
            storage.set_meta(log.PARTITIONS_KEY, str(partitions))
            for index in range(partitions):
                storage.set_checkpoint(log.checkpoint_name(index), str(last), now)
            storage._execute(storage._sql("DELETE FROM checkpoints WHERE name LIKE 'partition:%%' AND name <> ALL(?)"),
                             ([log.checkpoint_name(i) for i in range(partitions)],))
        return report
    finally:
        release_driver_lock(storage)
        storage.close()
