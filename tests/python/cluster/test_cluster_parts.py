"""The pieces of the partitioned runtime that need no Ray: ownership, imports, command-line options."""

from __future__ import annotations

import argparse
import subprocess
import sys

import pytest

from tavelin.cluster import cli as cluster_cli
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


def _parse(*argv: str) -> argparse.Namespace:
    parser = argparse.ArgumentParser()
    cluster_cli.add_arguments(parser)
    return parser.parse_args(list(argv))


@pytest.mark.parametrize(("argv", "options"), [
    ((), {}),
    (("--partitions", "4"), {"partitions": 4, "ray_address": None}),
    (("--partitions", "2", "--ray-address", "auto"), {"partitions": 2, "ray_address": "auto"}),
])
def test_command_line_options(argv: tuple[str, ...], options: dict[str, object]) -> None:
    assert cluster_cli.connect_options(_parse(*argv)) == options


def test_ray_address_needs_partitions() -> None:
    with pytest.raises(ValueError, match="--ray-address needs --partitions"):
        cluster_cli.connect_options(_parse("--ray-address", "auto"))


@pytest.mark.parametrize("count", ["0", "-1", "two"])
def test_partition_count_must_be_positive(count: str, capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(SystemExit):
        _parse("--partitions", count)
    assert "expected a positive whole number" in capsys.readouterr().err
