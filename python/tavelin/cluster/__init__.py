"""The partitioned runtime: the runtime's interface over entities spread across Ray actors.

``tavelin.cluster.connect(url, partitions=N, ray_address=...)`` opens it on a
PostgreSQL database; ``repartition(url, N)`` changes the partition count
offline. Ray is imported only when a partitioned runtime is opened, so
importing this package costs nothing for single-process users. See
docs/scaling.md.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from tavelin.cluster.ownership import owner

if TYPE_CHECKING:
    from tavelin.cluster.runtime import PartitionedRuntime

__all__ = ["PartitionedRuntime", "connect", "owner", "repartition"]


def connect(url: str, *, partitions: int, ray_address: str | None = None, **options: Any) -> PartitionedRuntime:
    """Open a partitioned runtime; see ``tavelin.cluster.runtime.connect``."""
    from tavelin.cluster.runtime import connect as _connect
    return _connect(url, partitions=partitions, ray_address=ray_address, **options)


def repartition(url: str, partitions: int, **options: Any) -> Any:
    """Change the partition count of a database; see ``tavelin.cluster.repartition``."""
    from tavelin.cluster.repartition import repartition as _repartition
    return _repartition(url, partitions, **options)


def __getattr__(name: str) -> Any:
    if name == "PartitionedRuntime":
        from tavelin.cluster.runtime import PartitionedRuntime
        return PartitionedRuntime
    raise AttributeError(name)
