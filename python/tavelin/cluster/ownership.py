"""Which partition owns an entity.

An entity belongs to the partition that its id hashes to. The hash is SHA-256
of the id's UTF-8 bytes, so every process, every machine and every Python
version agrees on the owner (Python's own ``hash()`` is salted per process).
"""

from __future__ import annotations

import hashlib
from collections.abc import Iterable


def owner(entity_id: str, partitions: int) -> int:
    """The index (0 to ``partitions`` - 1) of the partition owning ``entity_id``."""
    if partitions < 1:
        raise ValueError(f"partitions must be at least 1, got {partitions}")
    digest = hashlib.sha256(entity_id.encode("utf-8", "surrogatepass")).digest()
    return int.from_bytes(digest[:8], "big") % partitions


def owned(entity_ids: Iterable[str], partition: int, partitions: int) -> list[str]:
    """The ids among ``entity_ids`` that ``partition`` owns, in their order."""
    return [e for e in entity_ids if owner(e, partitions) == partition]
