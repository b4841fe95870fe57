"""The pieces of the partitioned runtime that need no Ray: ownership and imports."""

from __future__ import annotations

import subprocess
import sys

import pytest

from tavelin.cluster import owner


# Owners are not stored: a restarted or repartitioned cluster finds its entities
# by recomputing them, so the hash must give these answers in every process,
# on every machine and in every release.
@pytest.mark.parametrize(("entity_id", "owners"), [
    ("customer-2c6fd2fa2136", [0, 1, 2, 5]),
    ("order-0a1b2c3d4e5f", [0, 0, 2, 0]),
    ("été-1", [0, 1, 0, 5]),
    ("", [0, 0, 1, 4]),
])
def test_owner_is_fixed(entity_id: str, owners: list[int]) -> None:
    assert [owner(entity_id, n) for n in (1, 2, 3, 8)] == owners


def test_owner_survives_a_lone_surrogate() -> None:
    assert owner("x\ud800y", 4) in range(4)


@pytest.mark.parametrize("partitions", [0, -2])
def test_owner_needs_a_partition(partitions: int) -> None:
    with pytest.raises(ValueError, match="partitions must be at least 1"):
        owner("a", partitions)


@pytest.mark.parametrize("statement", [
    "import tavelin",
    "import tavelin.runtime; tavelin.runtime.connect('sqlite:///:memory:').close()",
    "import tavelin.cluster",
])
def test_ray_is_imported_only_by_a_partitioned_runtime(statement: str) -> None:
    code = f"import sys; {statement}; print('ray' in sys.modules)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    assert done.stdout.strip() == "False"
