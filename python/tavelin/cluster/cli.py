"""The partitioned runtime on the `tavelin` command line.

``add_arguments(parser)`` gives a database command the options
``--partitions N`` and ``--ray-address ADDR``; ``connect_options(args)`` turns
them into keyword arguments of ``tavelin.connect``. ``add_commands(sub)``
registers ``tavelin repartition``. Ray is imported only when a command runs
with ``--partitions``.
"""

from __future__ import annotations

import argparse
import sys
from typing import Any, TextIO


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive whole number, got {text!r}")
    return value


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """``--partitions N`` and ``--ray-address ADDR`` on a command that opens a runtime."""
    group = parser.add_argument_group("partitioned runtime (PostgreSQL databases, needs tavelin[cluster])")
    group.add_argument("--partitions", type=_positive, metavar="N", default=None,
                       help="spread the entities over N Ray actors (the database's partition count;"
                            " change it with 'tavelin repartition')")
    group.add_argument("--ray-address", metavar="ADDR", default=None,
                       help="join this Ray cluster ('auto', HOST:PORT or ray://HOST:PORT); without it a local"
                            " Ray instance is started for the command")


def connect_options(args: argparse.Namespace) -> dict[str, Any]:
    """Keyword arguments for ``tavelin.connect`` from the options of ``add_arguments``."""
    partitions = getattr(args, "partitions", None)
    address = getattr(args, "ray_address", None)
    if partitions is None:
        if address is not None:
            raise ValueError("--ray-address needs --partitions N")
        return {}
    return {"partitions": partitions, "ray_address": address}


def add_commands(sub: Any) -> None:
    """Register ``tavelin repartition`` on the command line's subparsers."""
    p = sub.add_parser(
        "repartition", help="change the partition count of a partitioned database (offline)",
        description="Split a partitioned runtime's PostgreSQL database into N partitions. No runtime may be open "
                    "on the database meanwhile. The old partitions first apply whatever the batch log still "
                    "holds for them; every entity then belongs to the partition its id hashes to among N, and "
                    "the next 'tavelin.connect(url, partitions=N)' loads it there.")
    p.add_argument("--db", metavar="URL", required=True, help="the database (postgresql://...)")
    p.add_argument("--partitions", type=_positive, metavar="N", required=True, help="the new partition count")
    p.set_defaults(run=cmd_repartition)


def cmd_repartition(args: argparse.Namespace, out: TextIO) -> int:
    from tavelin.cluster.repartition import repartition

    try:
        report = repartition(args.db, args.partitions)
    except ValueError as exc:
        from tavelin.cli import UsageError
        raise UsageError(str(exc)) from None
    except RuntimeError as exc:         # the database is in use, or unreachable (the URL is masked)
        print(f"tavelin: {exc}", file=sys.stderr)
        return 1
    print(report.summary, file=out)
    return 0
