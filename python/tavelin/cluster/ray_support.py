"""Starting or joining Ray, and the partition actors on it.

Ray is imported here and only here, so that ``import tavelin`` and the
single-process runtime never load it. Without an address a local Ray
instance is started for the life of the runtime (and stopped with it); with
``"auto"`` or ``"ray://host:port"`` or ``"host:port"`` an existing cluster is
joined and left running.
"""

from __future__ import annotations

import os
import shutil
import tempfile
from typing import Any

try:
    import ray
except ImportError as exc:  # pragma: no cover - depends on the installation
    raise ImportError('the partitioned runtime needs Ray: pip install "tavelin[cluster]"') from exc

# How often Ray may restart a partition actor that died, and retry the call it
# was running. A partition's calls are idempotent (they continue from its
# checkpoint), so a retried call after a restart does no work twice.
MAX_RESTARTS = 20
MAX_TASK_RETRIES = 5


class RayHandle:
    """The Ray instance a partitioned runtime uses; stops it on ``close`` if it started it."""

    def __init__(self, address: str | None, *, num_cpus: int | None = None,
                 object_store_memory: int | None = None) -> None:
        self.started = False
        self.temp_dir: str | None = None
        if ray.is_initialized():
            return
        if address is None:
            # A local instance of our own: short socket paths under a fresh
            # folder, no dashboard, a small object store (batches pass through
            # PostgreSQL, not through Ray's store).
            self.temp_dir = tempfile.mkdtemp(prefix="tavelin-ray-")
            ray.init(num_cpus=num_cpus or os.cpu_count() or 1, include_dashboard=False,
                     object_store_memory=object_store_memory or 200 * 1024 * 1024,
                     _temp_dir=self.temp_dir, configure_logging=False, log_to_driver=False)
            self.started = True
        else:
            ray.init(address=address, configure_logging=False, log_to_driver=False)
            self.started = True

    def close(self) -> None:
        if self.started and ray.is_initialized():
            ray.shutdown()
        self.started = False
        if self.temp_dir is not None:
            shutil.rmtree(self.temp_dir, ignore_errors=True)
            self.temp_dir = None


def partition_actor_class(cpus: float) -> Any:
    """The ``Partition`` class as a Ray actor class: restarted when its process dies."""
    from tavelin.cluster.partition import Partition
    return ray.remote(max_restarts=MAX_RESTARTS, max_task_retries=MAX_TASK_RETRIES, num_cpus=cpus,
                      scheduling_strategy="SPREAD")(Partition)


def get(refs: Any, timeout: float | None = None) -> Any:
    return ray.get(refs, timeout=timeout)


def kill(actor: Any, *, restart: bool) -> None:
    ray.kill(actor, no_restart=not restart)


def actor_errors() -> tuple[type[BaseException], ...]:
    from ray.exceptions import ActorDiedError, ActorUnavailableError, RayActorError
    return (RayActorError, ActorDiedError, ActorUnavailableError)
